"""GTIN work on Arrow columns, without a Python object per cell.

`store_form`, `key` and `parse` take any object that exports Arrow data through the
Arrow PyCapsule interface (`__arrow_c_stream__` or `__arrow_c_array__`): a pyarrow
Array, ChunkedArray or one-column Table, a polars Series, a pandas Series, a DuckDB
relation of one column, nanoarrow and arro3 arrays. They give back the same kind of
object: a pyarrow Array for an Array, a ChunkedArray for a ChunkedArray or Table, a
polars Series with the input's name, a pandas Series (Arrow-backed) with the input's
index and name; anything else gets an `ArrowColumn`, a small object that exports
`__arrow_c_stream__` and `__arrow_c_array__` for any Arrow library to import.

Cells are read as the list functions read them: a string as its text, an integer as
the text `str()` gives, a float64 by the float text of the list path (float32 widened
exactly below 2^24; from 2^24 on, where float32 skips integers, as its own shortest
exponent text, which is no GTIN), a bool as "True" or "False", a decimal as its digits with its scale. A null
cell stays null in `store_form` and `key`; `parse` reads it as the empty cell, with
`raw` and `store_form` null. Chunks keep their boundaries.

The work runs with the GIL released. `threads=None` splits a large column over the
CPUs this process may run on; `threads=1` keeps it on the calling thread.

tallio needs none of pyarrow, polars or pandas: it imports one only when handed one of
its objects, to give back the same kind.
"""

import os as _os
import sys as _sys

from tallio import _engine
from tallio._capsules import ArrowArrayExportable, ArrowStreamExportable

__all__ = [
    "store_form",
    "key",
    "parse",
    "match",
    "PARSE_FIELDS",
    "MATCH_KINDS",
    "ArrowColumn",
    "ArrowStreamExportable",
    "ArrowArrayExportable",
]

ArrowColumn = _engine.arrow_column_type()

_ALL_FIELDS = _engine.arrow_parse_fields()
# The fields `parse` gives when `fields` is None, in their order.
PARSE_FIELDS = tuple(name for name, by_default in _ALL_FIELDS if by_default)
_FIELD_NAMES = frozenset(name for name, _ in _ALL_FIELDS)

_STORE_FORM, _KEY, _PARSE = 0, 1, 2

# The kinds of `match`, in the order of their dictionary codes.
MATCH_KINDS = _engine.Join.kinds


def store_form(column, *, threads=None):
    """The text to store, per cell: the canonical fourteen digits for a GTIN, the
    cell's own text otherwise; null stays null. A large_string column, or string_view
    for a string_view column (a polars Series)."""
    return _run(_STORE_FORM, column, None, threads)


def key(column, *, threads=None):
    """The match key as text, per cell, null where there is none (as `key_strings`).
    Typed as `store_form` is."""
    return _run(_KEY, column, None, threads)


def parse(column, *, fields=None, threads=None, missing="empty"):
    """A struct column with one field per attribute of `Parsed` and `Gtin14`, flattened
    and named as those attributes are (PARSE_FIELDS). `fields=[...]` computes and
    returns only those, in that order.

    Types: `raw`, `store_form`, `value`, `shortest` and `key` large_string;
    `is_gtin`, `was_cleaned`, the three `removed_*`/`dropped_*` flags,
    `check_digit_is_valid` and the four `is_*`/`looks_*`/`measure_*` flags bool;
    `digits` int64; `significant_digits`, `check_digit`, `expected_check_digit` and
    `indicator_digit` int8; `reason`, `message`, `encoding`, `indicator`,
    `allocation` and `allocation_description` dictionary<int8, string>. GTIN-only
    fields (`value` onwards) are null for a cell that is not a GTIN; `digits` is set
    only for too_short and too_long.

    `missing="empty"` reads a null cell as the empty cell (reason "empty"; `raw` and
    `store_form` null), as the command counts it; `missing="null"` gives a null row, every
    field null, as the dataframe libraries' own functions do (this one needs pyarrow).

    A pandas Series gives a DataFrame of the fields with the Series' index: the codes as
    categoricals of the code's whole table, text as the Series' string dtype (else
    pandas' "string"), flags and counts Arrow-backed."""
    names = _field_names(fields)
    if missing not in ("empty", "null"):
        raise ValueError(f"missing must be 'empty' or 'null', got {missing!r}")
    return _run(_PARSE, column, names, threads, keep_missing=missing == "null")


def match(left, right, *, region=None, threads=None):
    """Two columns joined on the match key: one row per pair of a left and a right row
    whose GTINs share the key, and one per row that matches nothing.

    The result has three columns: `left` and `right`, the rows' positions (from 0) in
    their column, null for the side a row does not have, and `match`, one of MATCH_KINDS:
    `same_gtin` (the same GTIN), `check_digit` (the same key, a different check digit),
    `measure` (the same key once the measure of a variable-measure number of `region` is
    zeroed, as `tallio.gs1.without_measure` does: a scale label and its product),
    `left_only` and `right_only` (a row that holds no GTIN or whose key the other side
    lacks). Without `region` no measure is taken out.

    Rows come in the order of the longer column (the left when both are as long), each
    followed by its matches in the other's row order; then the shorter column's rows that
    match nothing, in their order. The shorter column is held in a hash table, the longer
    read through it on `threads` threads.

    A pyarrow Table for a pyarrow left column, a polars DataFrame for a polars Series, a
    pandas DataFrame (Arrow-backed) for a pandas Series, an `ArrowColumn` of structs
    otherwise."""
    if region is not None and not isinstance(region, str):
        raise TypeError(f"region must be str or None, not {type(region).__name__}")
    count = _threads(threads)
    out = _engine.arrow_match(_match_source(left), _match_source(right), region, count)
    kind = _kind(left)
    if kind in ("pyarrow.array", "pyarrow.chunked"):
        import pyarrow as pa

        return pa.RecordBatchReader.from_stream(out).read_all()
    if kind == "polars":
        import polars as pl

        return pl.DataFrame(out)
    if kind == "pandas":
        import pandas as pd
        import pyarrow as pa

        table = pa.RecordBatchReader.from_stream(out).read_all()
        return table.to_pandas(types_mapper=pd.ArrowDtype)
    return out


def _fields_doc():
    # The names that `fields` takes, from the module's own table, for help(parse).
    import textwrap

    by_name = [name for name, by_default in _ALL_FIELDS if not by_default]
    text = (
        f"Fields, in their default order: {', '.join(PARSE_FIELDS)}. Given only when named"
        f" in `fields` (GS1 answers that need no region; large_string, null where there is"
        f" none): {', '.join(by_name)}."
    )
    return "\n\n" + textwrap.fill(text, 84, initial_indent="    ", subsequent_indent="    ")


if parse.__doc__:  # None under python -OO
    parse.__doc__ += _fields_doc()


def _field_names(fields):
    if fields is None:
        return list(PARSE_FIELDS)
    if isinstance(fields, str):
        raise TypeError("fields must be a list of field names, not a str")
    names = list(fields)
    if not names:
        raise ValueError(
            "fields is empty: name at least one parse field, or pass None for PARSE_FIELDS"
        )
    for name in names:
        if not isinstance(name, str) or name not in _FIELD_NAMES:
            valid = ", ".join(name for name, _ in _ALL_FIELDS)
            raise ValueError(f"unknown parse field {name!r}; valid fields: {valid}")
    return names


def _threads(threads):
    if threads is None:
        try:
            return max(1, len(_os.sched_getaffinity(0)))
        except (AttributeError, OSError):
            return max(1, _os.cpu_count() or 1)
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    return min(threads, 1024)


_EXPORTS = {}


def _source(column):
    """The Arrow capsules of `column`: a stream, or a schema and array pair. Which one a
    type gives is looked up once (a missing attribute costs an exception each time)."""
    cls = type(column)
    try:
        export = _EXPORTS[cls]
    except KeyError:
        export = _EXPORTS[cls] = _export_of(cls)
    except TypeError:  # a type that cannot be a dict key
        export = _export_of(cls)
    if export is not None:
        return getattr(column, export)()
    raise TypeError(
        f"tallio.arrow needs an Arrow column (an object with __arrow_c_stream__ or "
        f"__arrow_c_array__), got {cls.__name__}; for a list of Python values use "
        f"tallio.store_form_many, tallio.key_strings or tallio.parse_many"
    )


def _export_of(cls):
    for name in ("__arrow_c_stream__", "__arrow_c_array__"):
        if hasattr(cls, name):
            return name
    return None


_NO_FIELDS = []


def _pandas_is_gtin(series, threads):
    """The is_gtin flags of a pandas Series as a pyarrow ChunkedArray, a missing cell read
    as the empty cell (False), without the DataFrame parse builds."""
    import pyarrow as pa

    count = 0 if threads is None else _threads(threads)
    out = pa.chunked_array(_run_pandas_arrow(_PARSE, series, ["is_gtin"], count))
    return pa.chunked_array([chunk.field(0) for chunk in out.chunks], type=pa.bool_())


def _run(operation, column, fields, threads, keep_missing=False):
    # None is 0 for the kernel: the CPUs this process may run on, which it looks up only
    # for a column large enough to split.
    count = 0 if threads is None else _threads(threads)
    kind = _kind(column)
    if kind == "pandas":
        return _run_pandas(operation, column, fields, count, keep_missing)
    out = _engine.arrow_run(operation, _source(column), fields or _NO_FIELDS, count)
    if keep_missing:
        import pyarrow as pa

        from tallio import _forms

        out = _forms.keep_missing(pa.chunked_array(out), _forms.missing_of(column))
    return _same_kind(kind, column, out)


def _match_source(column):
    """The Arrow capsules of one side of a match. A pandas Series is read as the other
    functions read it; an object column of mixed cells stands as its store forms, which
    hold the same GTINs row for row (null where a cell holds none)."""
    if _kind(column) != "pandas":
        return _source(column)
    from tallio import _pandas_columns

    cells = _pandas_columns.cells(column)
    if cells is None:
        cells = _pandas_columns.run_mixed(
            column, lambda part: _engine.arrow_run(_STORE_FORM, _source(part), _NO_FIELDS, 1)
        )
    return _source(cells)


def _run_pandas_arrow(operation, series, fields, count):
    """The kernel's Arrow output for a pandas Series, read as the module's doc says."""
    from tallio import _pandas_columns

    def kernel(cells):
        return _engine.arrow_run(operation, _source(cells), fields or _NO_FIELDS, count)

    cells = _pandas_columns.cells(series)
    return kernel(cells) if cells is not None else _pandas_columns.run_mixed(series, kernel)


def _run_pandas(operation, series, fields, count, keep_missing):
    from tallio import _pandas_columns

    out = _run_pandas_arrow(operation, series, fields, count)
    if operation == _PARSE:
        missing = series.isna().to_numpy() if keep_missing else None
        return _pandas_columns.frame(out, series, missing)
    return _pandas_columns.series(out, series)


_KINDS = {}


def _kind(column):
    """Which library made `column`, judged by its type, without importing any; a type is
    judged once."""
    cls = type(column)
    try:
        return _KINDS[cls]
    except KeyError:
        kind = _KINDS[cls] = _kind_of_type(column)
        return kind
    except TypeError:  # a type that cannot be a dict key
        return _kind_of_type(column)


def _kind_of_type(column):
    module = type(column).__module__ or ""
    top = module.split(".", 1)[0]
    name = type(column).__name__
    if top == "pyarrow":
        if name == "ChunkedArray" or name == "Table":
            return "pyarrow.chunked"
        if name == "RecordBatch" or _isinstance_named(column, "pyarrow", "Array"):
            return "pyarrow.array"
        return None
    if top == "polars" and name == "Series":
        return "polars"
    if top == "pandas" and name == "Series":
        return "pandas"
    return None


def _isinstance_named(value, module, name):
    """Whether `value` is an instance of module.name, when that module is loaded."""
    loaded = _sys.modules.get(module)
    cls = getattr(loaded, name, None) if loaded is not None else None
    return cls is not None and isinstance(value, cls)


_TO_PYARROW = []  # how an ArrowColumn becomes a pyarrow Array, once looked up


def _to_pyarrow_array():
    """pyarrow's own import of an array's capsules where it has one: pa.array's dispatch
    costs a third of a small call."""
    import pyarrow as pa

    if not hasattr(pa.Array, "_import_from_c_capsule"):
        return pa.array
    capsules = pa.Array._import_from_c_capsule
    return lambda column: capsules(*column.__arrow_c_array__())


def _same_kind(kind, column, out):
    if kind == "pyarrow.array":
        if type(out) is ArrowColumn:
            if not _TO_PYARROW:
                _TO_PYARROW.append(_to_pyarrow_array())
            return _TO_PYARROW[0](out)
        import pyarrow as pa

        if isinstance(out, pa.ChunkedArray):
            return out.combine_chunks()
        return pa.array(out)
    if kind == "pyarrow.chunked":
        import pyarrow as pa

        return pa.chunked_array(out)
    if kind == "polars":
        import polars as pl

        return pl.Series(column.name, out)
    return out
