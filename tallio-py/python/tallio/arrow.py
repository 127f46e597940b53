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
exactly), a bool as "True" or "False", a decimal as its digits with its scale. A null
cell stays null in `store_form` and `key`; `parse` reads it as the empty cell, with
`raw` and `store_form` null. Chunks keep their boundaries.

The work runs with the GIL released. `threads=None` splits a large column over the
CPUs this process may run on; `threads=1` keeps it on the calling thread.

tallio needs none of pyarrow, polars or pandas: it imports one only when handed one of
its objects, to give back the same kind.
"""

import sys

from tallio import _columns

__all__ = ["store_form", "key", "parse", "PARSE_FIELDS", "ArrowColumn"]

ArrowColumn = _columns.arrow_column_type()

_ALL_FIELDS = _columns.arrow_parse_fields()
# The fields `parse` gives when `fields` is None, in their order.
PARSE_FIELDS = tuple(name for name, by_default in _ALL_FIELDS if by_default)
_FIELD_NAMES = frozenset(name for name, _ in _ALL_FIELDS)

_STORE_FORM, _KEY, _PARSE = 0, 1, 2


def store_form(column, *, threads=None):
    """The text to store, per cell: the canonical fourteen digits for a GTIN, the
    cell's own text otherwise; null stays null. A large_string column, or string_view
    for a string_view column (a polars Series)."""
    return _run(_STORE_FORM, column, None, threads)


def key(column, *, threads=None):
    """The match key as text, per cell, null where there is none (as `key_strings`).
    Typed as `store_form` is."""
    return _run(_KEY, column, None, threads)


def parse(column, *, fields=None, threads=None):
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
    only for too_short and too_long."""
    names = _field_names(fields)
    return _run(_PARSE, column, names, threads)


def _field_names(fields):
    if fields is None:
        return list(PARSE_FIELDS)
    if isinstance(fields, str):
        raise TypeError("fields must be a list of field names, not a str")
    names = list(fields)
    if not names:
        raise ValueError("fields is empty: name at least one parse field, or pass None "
                         "for PARSE_FIELDS")
    for name in names:
        if not isinstance(name, str) or name not in _FIELD_NAMES:
            valid = ", ".join(name for name, _ in _ALL_FIELDS)
            raise ValueError(f"unknown parse field {name!r}; valid fields: {valid}")
    return names


def _threads(threads):
    """The thread count for the kernel; 0 asks it for the CPUs this process may run on,
    which it looks up only for a column large enough to split."""
    if threads is None:
        return 0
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
        f"tallio.store_form_many, tallio.key_strings or tallio.parse_many")


def _export_of(cls):
    for name in ("__arrow_c_stream__", "__arrow_c_array__"):
        if hasattr(cls, name):
            return name
    return None


def _run(operation, column, fields, threads):
    count = 0 if threads is None else _threads(threads)
    kind = _kind(column)
    out = _columns.arrow_run(operation, _source(column), fields or [], count)
    return _same_kind(kind, column, out)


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
    loaded = sys.modules.get(module)
    cls = getattr(loaded, name, None) if loaded is not None else None
    return cls is not None and isinstance(value, cls)


def _same_kind(kind, column, out):
    if kind == "pyarrow.array":
        import pyarrow as pa

        # The capsules imported directly: pa.array's dispatch costs a third of a small call.
        if hasattr(pa.Array, "_import_from_c_capsule"):
            return pa.Array._import_from_c_capsule(*out.__arrow_c_array__())
        return pa.array(out)
    if kind == "pyarrow.chunked":
        import pyarrow as pa

        return pa.chunked_array(out)
    if kind == "polars":
        import polars as pl

        return pl.Series(column.name, out)
    if kind == "pandas":
        import pandas as pd
        import pyarrow as pa

        data = pa.chunked_array(out)
        return pd.Series(pd.arrays.ArrowExtensionArray(data), index=column.index,
                         name=column.name, copy=False)
    return out
