# The `gtin` accessor of pandas Series, registered on import.
"""`Series.gtin`: the GTIN functions as methods of a pandas Series.

    import pandas as pd
    import tallio.pandas  # registers the accessor

    s = pd.Series(["4012345000017", " 4012345000017", "n/a", None])
    s.gtin.store_form()   # the text to store, per cell
    s.gtin.key()          # the match key as text
    s.gtin.is_gtin()      # True, True, False, False (bool, as pandas' .str masks)
    s.gtin.parse(fields=["reason", "allocation"])   # a DataFrame of fields

`tallio.pandas.gtin(s)` is `s.gtin` in a form type checkers see (pandas-stubs know no
registered accessor): `tallio.pandas.gtin(s).key()`.

Each method runs tallio.arrow over the Series' Arrow data (an object column cell by cell,
as the list functions read it) and gives back the Series' index. None, NaN, pd.NA and
pd.NaT are missing, and a missing cell stays missing in the store form, the key and every
parse field; is_gtin gives a mask as pandas' own `.str` methods do (False for a missing
cell in a bool mask, pd.NA in a "boolean" one). Text comes back in the Series' string
family (a pandas 3 `str` column stays `str`, an ArrowDtype keeps its Arrow type; other
columns get `str` under pandas 3 and "string[pyarrow]" under pandas 2); codes as
categoricals; all of it reads back from Parquet as written. Object cells are read as the
command reads a workbook's cells (dates as ISO text, Decimal as its digits, numpy numbers
as Python's); periods, intervals and complex columns are refused with TypeError.
"""

from typing import Optional, Sequence

from tallio._optional import require

require("pandas", "pandas", "tallio.pandas")
require("pyarrow", "pandas", "tallio.pandas")
import pandas as _pd  # noqa: E402 (after the check that names the extra)

from tallio import _pandas_columns, arrow  # noqa: E402 (_pandas_columns imports pyarrow)

__all__ = ["GtinAccessor", "gtin"]


@_pd.api.extensions.register_series_accessor("gtin")
class GtinAccessor:
    """The GTIN methods of a Series, as `series.gtin.METHOD()`."""

    def __init__(self, series: _pd.Series) -> None:
        self._series = series

    def store_form(self, *, threads: Optional[int] = None) -> _pd.Series:
        """The text to store, per cell (tallio.store_form), missing where the cell is."""
        return arrow.store_form(self._series, threads=threads)

    def key(self, *, threads: Optional[int] = None) -> _pd.Series:
        """The match key as text, per cell, missing where there is none."""
        return arrow.key(self._series, threads=threads)

    def parse(
        self, fields: Optional[Sequence[str]] = None, *, threads: Optional[int] = None
    ) -> _pd.DataFrame:
        """A DataFrame of parse fields (tallio.arrow.PARSE_FIELDS, or those named), with the
        Series' index; a missing cell gives a row of missing values."""
        return arrow.parse(self._series, fields=fields, threads=threads, missing="null")

    def is_gtin(self, *, threads: Optional[int] = None) -> _pd.Series:
        """Whether each cell holds a GTIN, a mask as pandas' own `.str` methods give one:
        bool (False for a missing cell) for str, object and numpy columns, "boolean" (pd.NA
        where the cell is missing) for "string" and the masked dtypes, bool[pyarrow] for an
        ArrowDtype."""
        series = self._series
        flags = _pandas_columns.mask(arrow._pandas_is_gtin(series, threads), series)
        return _pd.Series(flags, index=series.index, name=series.name, copy=False)


def gtin(series: _pd.Series) -> GtinAccessor:
    """`series.gtin`, as a function that type checkers see through: pandas-stubs know
    nothing of a registered accessor, so `mypy --strict` refuses `series.gtin.key()` but
    types `tallio.pandas.gtin(series).key()`."""
    if not isinstance(series, _pd.Series):
        raise TypeError(f"tallio.pandas.gtin takes a pandas Series, not {type(series).__name__}")
    accessor: GtinAccessor = series.gtin
    return accessor
