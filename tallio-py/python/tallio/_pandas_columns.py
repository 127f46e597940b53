# pandas Series into the Arrow kernels and their results back as pandas columns.
"""pandas Series in, pandas out, for tallio.arrow.

In: an Arrow-backed or masked array (string, Int64, ArrowDtype) hands pyarrow its data
itself (`__arrow_array__`); another Series that exports Arrow data (pandas 3) its capsule;
the rest (pandas 2's numpy and categorical columns) goes through pyarrow's own conversion,
`pa.Array.from_pandas`, which reads NaN in a float column as null. A sparse column is read
as its dense values. A column whose values are no text or numbers (periods, intervals,
complex numbers; timestamps and durations, which the kernels refuse) raises the list
functions' TypeError naming the dtype: its integer storage is never read as digits.

An object column is read cell by cell as the command reads a workbook's cells: str, int
(bool included, as str() writes it), float, Decimal (its digits with its scale, as a
decimal column), numpy's numbers as the Python numbers they stand for (a float32 by the
float32 rule of the kernels), dates, times and durations as their ISO text, which no GTIN
reading accepts; None, NaN, pd.NA and pd.NaT are missing. A cell of another kind that
pandas columns hold (bytes, complex, a Period or an Interval) is refused on its own, read
as its repr; only a cell of a kind no column holds in practice (a dict, an object of one's
own) raises TypeError, naming its row.

Out: the store form and the key as text of the input's string family: a StringDtype
stays as it is (a pandas 3 `str` column stays `str`, `string[python]` stays so), an
ArrowDtype keeps its Arrow type, and any other column gets the text dtype pandas itself
infers for text where that is a StringDtype (pandas 3's `str`), else "string[pyarrow]".
`is_gtin` as pandas' own `.str` methods give masks: "boolean" (missing stays pd.NA) for a
masked or "string" column, bool[pyarrow] for an ArrowDtype, else plain bool with False for
a missing cell. The parse fields as a DataFrame: text likewise, codes as categoricals whose
categories are the whole table of that code (so that frames concatenate without turning
them into object), flags and counts Arrow-backed. All of these read back from Parquet
(pandas, Dask) as they were written.
"""

import datetime
import decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute  # noqa: F401 (pa.compute)

from tallio import _forms, _tallio
from tallio._cell_text import date_text


def cells(series):
    """The Arrow form of `series` for the kernels: an object with Arrow capsules, or, for
    an object column, None (read it with `run_mixed`)."""
    dtype = series.dtype
    if isinstance(dtype, pd.SparseDtype):
        series = series.sparse.to_dense()
        dtype = series.dtype
    refused = _refused_values(dtype)
    if refused is not None:
        raise TypeError(
            f"expected str, int, float or None, got {refused} (a pandas column of dtype "
            f"{dtype}): read a column of text or numbers"
        )
    if len(series) == 0:
        # One empty chunk rather than none, so that each code comes with its whole table.
        return pa.array([], type=pa.large_string())
    if dtype == np.dtype(object):
        values = series.to_numpy(dtype=object, copy=False)
        if pd.api.types.infer_dtype(values, skipna=True) in ("string", "empty"):
            # Only str and missing cells: pyarrow reads them in one pass.
            try:
                return pa.array(values, type=pa.large_string(), from_pandas=True)
            except (pa.ArrowException, UnicodeError):
                return None  # an unencodable str: the mixed path raises the list's error
        return None
    array = series.array
    if hasattr(type(array), "__arrow_array__"):
        # Arrow-backed and masked arrays give pyarrow their data themselves (in place for
        # the Arrow-backed), cheaper than the Series' capsule, which pandas makes anew.
        return array.__arrow_array__()
    if hasattr(type(series), "__arrow_c_stream__"):
        return series
    return pa.Array.from_pandas(series)


def _refused_values(dtype):
    """The name of the values of a column of `dtype` when they hold no cell text (their
    storage, a Period's ordinal or an Interval's bounds, is no GTIN), else None."""
    if isinstance(dtype, pd.CategoricalDtype):
        return _refused_values(dtype.categories.dtype)
    if isinstance(dtype, pd.PeriodDtype):
        return "Period"
    if isinstance(dtype, pd.IntervalDtype):
        return "Interval"
    if isinstance(dtype, np.dtype) and dtype.kind == "c":
        return "complex"
    return None


def run_mixed(series, kernel):
    """`kernel` (an Arrow column in, an Arrow column out) over an object column, one run
    per kind of cell, the results put back in the column's order."""
    values = series.to_numpy(dtype=object, copy=False)
    missing = pd.isna(values)
    # The cells of each Arrow type, and the rows they came from.
    texts, floats, floats32 = _Group(pa.large_string()), _Group(pa.float64()), _Group(pa.float32())
    nulls = _Group(pa.large_string())
    for at, cell in enumerate(values):
        kind = type(cell)
        if missing[at]:
            nulls.add(None, at)
        elif kind is str:
            texts.add(cell, at)
        elif kind is float:
            floats.add(cell, at)
        elif kind is int or kind is bool:
            texts.add(str(cell), at)  # as the list functions read an int, bool included
        elif isinstance(cell, (np.float32, np.float16)):
            floats32.add(float(cell), at)  # a float16 widens exactly
        elif isinstance(cell, (float, np.floating)):
            floats.add(float(cell), at)
        else:
            texts.add(_other_text(cell, at), at)
    try:
        text_array = texts.array()
    except (pa.ArrowException, UnicodeError):
        _tallio.store_form_many(texts.values)  # a str UTF-8 cannot encode: the list's TypeError
        raise
    groups = [(text_array, texts.rows)] + [
        (group.array(), group.rows) for group in (floats, floats32, nulls)
    ]
    # An empty column still runs once, for the result's type.
    groups = [group for group in groups if group[1]] or groups[:1]
    results = [pa.array(kernel(array)) for array, _ in groups]
    if len(results) == 1:
        return results[0]
    order = np.concatenate([np.asarray(at, dtype=np.int64) for _, at in groups])
    inverse = np.empty(len(order), dtype=np.int64)
    inverse[order] = np.arange(len(order), dtype=np.int64)
    return pa.concat_arrays(results).take(pa.array(inverse))


class _Group:
    """The cells of one Arrow type in an object column, with their rows."""

    def __init__(self, kind):
        self.kind, self.values, self.rows = kind, [], []

    def add(self, value, row):
        self.values.append(value)
        self.rows.append(row)

    def array(self):
        return pa.array(self.values, type=self.kind)


def _other_text(cell, row):
    """The text of an object cell that is no str, int or float (see the module's doc)."""
    if isinstance(cell, str):  # a subclass: numpy's str_ among them
        return str.__str__(cell)
    if isinstance(cell, int):  # a subclass, as the list functions read it
        return str(cell)
    if isinstance(cell, np.bool_):
        return str(bool(cell))
    if isinstance(cell, np.integer):
        return str(int(cell))
    if isinstance(cell, decimal.Decimal):
        return format(cell, "f")  # its digits with its scale, as a decimal column reads
    if isinstance(cell, (datetime.date, datetime.time, datetime.timedelta)):
        return date_text(cell)  # pandas' Timestamp and Timedelta among them
    if isinstance(cell, (np.datetime64, np.timedelta64)):
        return date_text(
            pd.Timestamp(cell) if isinstance(cell, np.datetime64) else pd.Timedelta(cell)
        )
    if isinstance(cell, (bytes, bytearray, complex, np.complexfloating, pd.Period, pd.Interval)):
        # Refused: their repr holds a quote, a parenthesis or a letter, no GTIN.
        return repr(cell)
    try:
        _tallio.store_form(cell)  # raises the list functions' own TypeError
    except TypeError as error:
        raise TypeError(f"row {row} (counting from 0): {error}") from None
    raise TypeError(f"row {row} (counting from 0): expected str, int, float or None")


def text(data, like):
    """The text column `data` (Arrow) as a pandas array of `like`'s string family (see the
    module's doc)."""
    data = _chunked(data)
    dtype = like.dtype
    if isinstance(dtype, pd.ArrowDtype):
        kind = dtype.pyarrow_dtype if _is_text(dtype.pyarrow_dtype) else data.type
        return pd.arrays.ArrowExtensionArray(data.cast(kind) if data.type != kind else data)
    if not isinstance(dtype, pd.StringDtype):
        dtype = _inferred_text()
    return dtype.__from_arrow__(data)


def mask(flags, like):
    """The bool column `flags` (Arrow, False where the cell is missing) as pandas' own
    string methods give a mask for `like` (see the module's doc): plain bool as it is, or
    with the missing cells made missing."""
    flags = _chunked(flags)
    dtype = like.dtype
    if isinstance(dtype, pd.ArrowDtype) or getattr(dtype, "na_value", None) is pd.NA:
        # bool[pyarrow], or "boolean" for "string", Int64, boolean and Float64 columns.
        missing = like.isna().to_numpy()
        if missing.any():
            valid = pa.array(~missing)
            flags = pa.chunked_array(
                [pa.compute.if_else(valid, flags.combine_chunks(), pa.scalar(None, pa.bool_()))]
            )
        if isinstance(dtype, pd.ArrowDtype):
            return pd.arrays.ArrowExtensionArray(flags)
        # pandas-stubs does not declare the Arrow conversion of an extension dtype.
        return pd.BooleanDtype().__from_arrow__(flags)  # type: ignore[attr-defined]
    return flags.to_numpy()


# The text dtype of results for a column without one, once looked up.
_INFERRED_TEXT: list = []


def _inferred_text():
    # What pandas makes of a list of str: pandas 3's `str` (a StringDtype), or object under
    # pandas 2, where "string[pyarrow]" keeps the text in Arrow.
    if not _INFERRED_TEXT:
        dtype = pd.Series(["4012345000017"]).dtype
        _INFERRED_TEXT.append(
            dtype if isinstance(dtype, pd.StringDtype) else pd.StringDtype("pyarrow")
        )
    return _INFERRED_TEXT[0]


def series(data, like):
    """The text column `data` as a Series with `like`'s index and name."""
    return pd.Series(text(data, like), index=like.index, name=like.name, copy=False)


def frame(data, like, missing=None):
    """The struct column `data` (Arrow) as a DataFrame of its fields, `like`'s index; the
    rows where `missing` (a numpy bool array, or None) is True all null."""
    data = _chunked(data)
    if missing is not None:
        data = _forms.keep_missing(data, missing)
    fields = [chunk.flatten() for chunk in data.chunks]
    columns = {}
    for at, field in enumerate(data.type):
        values = pa.chunked_array([chunk[at] for chunk in fields], type=field.type)
        columns[field.name] = _column(values, like)
    return pd.DataFrame(columns, index=like.index, copy=False)


def _column(values, like):
    kind = values.type
    if pa.types.is_dictionary(kind):
        # The kernels give the whole table of a code as the dictionary of every chunk.
        return pd.Categorical(values.to_pandas())
    if _is_text(kind):
        return text(values, like)
    return pd.arrays.ArrowExtensionArray(values)


def _is_text(kind):
    return (
        pa.types.is_string(kind)
        or pa.types.is_large_string(kind)
        or getattr(pa.types, "is_string_view", lambda _: False)(kind)
    )


def _chunked(data):
    if isinstance(data, pa.ChunkedArray):
        return data
    if isinstance(data, pa.Array):
        return pa.chunked_array([data], type=data.type)
    return pa.chunked_array(data)
