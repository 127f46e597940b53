# The package that holds the extension module: it re-exports the module's __all__,
# whose first entry, "__doc__", makes the module's docstring the package's too; the
# package's own help adds where the rest of tallio is.
import sys as _sys
import types as _types


def _refuse_sub_interpreters() -> None:
    # The extension modules may be initialised once per process: made in a sub-interpreter
    # first, they would leave the main interpreter unable to import tallio. From CPython 3.12
    # the module's own check cannot tell the two apart, so the interpreters' IDs decide here.
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            interpreters = __import__(name)
            current, main = interpreters.get_current(), interpreters.get_main()
        except (ImportError, AttributeError):
            continue
        if current != main:
            raise ImportError(
                "tallio: the extension modules load in the main interpreter only,"
                " not in a sub-interpreter"
            )
        return


_refuse_sub_interpreters()
del _refuse_sub_interpreters

from tallio import _tallio  # noqa: E402
from tallio._tallio import *  # noqa: E402,F403
from tallio import _pickling  # noqa: E402,F401  (copyreg reducers: the classes pickle and copy)
from tallio._audit import AuditReport, audit  # noqa: E402,F401  (the command's audit, from Python)

__doc__ = f"""{_tallio.__doc__}

The functions here read one cell (parse, store_form, key) or a list of cells
(parse_many, store_form_many, key_strings). Beside them:

- tallio.arrow: store_form, key, parse and match over Arrow columns (pyarrow,
  polars, pandas, DuckDB), the same kind of column back.
- tallio.gs1: the issuing GS1 organisation of a prefix, UPC-E, variable-measure
  numbers, the ISBN-10, ISSN and ISMN inside a publication GTIN.
- tallio.pandas, tallio.polars, tallio.duckdb: the `gtin` accessor of pandas
  Series, the `gtin` namespace of polars expressions and Series, GTIN functions in
  a DuckDB connection's SQL.
- tallio.audit(source, column): the command's audit of a file or of a column in
  memory, as an AuditReport (typed counts, the JSON, the page, mergeable bytes).
- tallio.dask, tallio.spark: GTIN columns added to Dask and Spark dataframes.
- The command, `tallio audit FILE --column NAME`, `tallio clean` and `tallio match
  LEFT RIGHT --column NAME` (also `python -m tallio`): a report on the GTIN column of
  a CSV file, spreadsheet or Parquet file, the file written back with the column
  cleaned, and two files joined on the match key; `tallio --help`.
"""


class _Package(_types.ModuleType):
    # __version__ comes from the package metadata (pyproject.toml's version, as pip installed
    # it), read on first use: importlib.metadata costs more to import than all of tallio. A
    # property of the module's class rather than a module __getattr__, which help() would
    # list among the package's functions.
    @property
    def __version__(self) -> str:
        from importlib.metadata import PackageNotFoundError, version

        try:
            found = version("tallio")
        except PackageNotFoundError:  # imported from a tree that was never installed
            found = "0+unknown"
        self.__dict__["__version__"] = found
        return found


_sys.modules[__name__].__class__ = _Package
__all__ = list(_tallio.__all__)
