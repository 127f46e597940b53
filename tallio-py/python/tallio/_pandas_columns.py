# pandas Series into the Arrow kernels and their results back as pandas columns.
"""pandas Series in, pandas out, for tallio.arrow.

In: an Arrow-backed or masked array (string, Int64, ArrowDtype) hands pyarrow its data
itself (`__arrow_array__`); another Series that exports Arrow data (pandas 3) its capsule;
the rest (pandas 2's numpy and categorical columns) goes through pyarrow's own conversion,
`pa.Array.from_pandas`, which reads NaN in a float column as null. An object column is
read cell by cell as the list functions read them: str, int (bool included, as str()
writes it) and float, each group through the kernel of its Arrow type and put back in
order; None, NaN, pd.NA and pd.NaT are missing. Any other cell raises the list functions'
own TypeError.

Out: the store form and the key as text of the input's string dtype where it has one (a
pandas 3 `str` column stays `str`), else pandas' "string" (pyarrow-backed by default from
pandas 3 on; under pandas 2 as pd.options.mode.string_storage says); the parse fields as a
DataFrame: text likewise, codes as categoricals whose categories are the whole table of
that code (so that frames concatenate without turning them into object), flags and
counts Arrow-backed. All of these read back from Parquet (pandas, Dask) as they were
written.
"""

import numpy as np
import pandas as pd
import pyarrow as pa

from tallio import _forms, _tallio


def cells(series):
    """The Arrow form of `series` for the kernels: an object with Arrow capsules, or, for
    an object column, None (read it with `run_mixed`)."""
    if len(series) == 0:
        # One empty chunk rather than none, so that each code comes with its whole table.
        return pa.array([], type=pa.large_string())
    if series.dtype == object:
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


def run_mixed(series, kernel):
    """`kernel` (an Arrow column in, an Arrow column out) over an object column, one run
    per kind of cell, the results put back in the column's order."""
    values = series.to_numpy(dtype=object, copy=False)
    missing = pd.isna(values)
    texts, text_at, floats, float_at, null_at = [], [], [], [], []
    for at, cell in enumerate(values):
        if missing[at]:
            null_at.append(at)
        elif isinstance(cell, str):
            texts.append(cell)
            text_at.append(at)
        elif isinstance(cell, float):
            floats.append(cell)
            float_at.append(at)
        elif isinstance(cell, int):
            texts.append(str(cell))  # as the list functions read an int, bool included
            text_at.append(at)
        else:
            _tallio.store_form_many([cell])  # raises the list functions' TypeError
            raise TypeError(f"expected str, int, float or None, got {type(cell).__name__}")
    try:
        text_array = pa.array(texts, type=pa.large_string())
    except (pa.ArrowException, UnicodeError):
        _tallio.store_form_many(texts)  # a str UTF-8 cannot encode: the list's TypeError
        raise
    groups = [
        (text_array, text_at),
        (pa.array(floats, type=pa.float64()), float_at),
        (pa.nulls(len(null_at), type=pa.large_string()), null_at),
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


def text(data, like):
    """The text column `data` (Arrow) as a pandas array of `like`'s string dtype, where it
    has one, else pandas' "string"."""
    data = _chunked(data)
    dtype = like.dtype
    if isinstance(dtype, pd.ArrowDtype) and _is_text(dtype.pyarrow_dtype):
        return pd.arrays.ArrowExtensionArray(data)
    if not isinstance(dtype, pd.StringDtype):
        # pandas' own "string", of the storage pandas is set to (pyarrow by default from
        # pandas 3 on, pd.options.mode.string_storage before): what read_parquet gives back.
        dtype = pd.StringDtype()
    return dtype.__from_arrow__(data)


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
