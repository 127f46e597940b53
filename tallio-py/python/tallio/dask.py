# GTIN columns added to a Dask dataframe, partition by partition, through tallio.arrow.
"""GTIN columns added to a Dask (or pandas) dataframe, one call per GTIN column.

    import dask.dataframe as dd
    import tallio.dask

    frame = dd.read_parquet("sales/")
    frame = tallio.dask.add_columns(frame, "gtin", fields=["is_gtin", "reason"])
    frame.to_parquet("sales-clean/")

adds `gtin_store_form`, `gtin_key`, `gtin_is_gtin` and `gtin_reason`. Each partition goes
through the Arrow functions (tallio.arrow) without a Python object per cell, under pandas 2
and 3; text comes back as the column's string dtype and codes as categoricals, which
read_parquet gives back as written, and a missing cell (None, pd.NA, NaN, pd.NaT) stays
missing.
"""

from typing import Optional, Sequence

from tallio import _jobs
from tallio._optional import require

require("dask.dataframe", "dask", "tallio.dask")
require("pandas", "dask", "tallio.dask")
require("pyarrow", "dask", "tallio.dask")
import dask.dataframe as _dd  # noqa: E402 (after the check that names the extra)
import pandas as _pd  # noqa: E402

__all__ = ["add_columns"]


def add_columns(
    frame,
    column: str,
    *,
    store_form: _jobs.Name = True,
    key: _jobs.Name = True,
    fields: Sequence[str] = (),
    threads: Optional[int] = 1,
):
    """Return `frame` with GTIN columns computed from `column` added on the right.

    frame: a Dask dataframe (the work runs partition by partition, lazily) or a pandas
    DataFrame (computed at once); the input is left as it was.
    store_form, key: True adds COLUMN_store_form (the text to store, as
    tallio.store_form) and COLUMN_key (the match key as text, as key_strings); a str gives
    the column that name instead (the name of `column` itself replaces it); False leaves
    it out.
    fields: parse fields (tallio.arrow.parse), each added as COLUMN_FIELD, in that order
    (none by default).
    threads: threads per partition; 1 by default, since Dask already runs a partition per
    worker thread. None splits each partition over all CPUs of the worker.

    Missing cells stay missing in the store form and the key; parse reads them as empty
    cells (reason "empty"). Raises ValueError for a missing column, an unknown field or
    two added columns of one name, at once rather than on the workers.
    """
    if isinstance(frame, _pd.DataFrame):
        outputs = _jobs.plan(column, store_form, key, fields, list(frame.columns))
        return _add(frame, column, outputs, threads)
    if not isinstance(frame, _dd.DataFrame):
        raise TypeError(
            f"tallio: add_columns takes a Dask or pandas DataFrame, not {type(frame).__name__}"
        )
    outputs = _jobs.plan(column, store_form, key, fields, list(frame.columns))
    # The same function over the empty partition gives Dask the output's dtypes.
    meta = _add(frame._meta, column, outputs, threads)
    return frame.map_partitions(
        _add, column, outputs, threads, meta=meta, token="tallio-add-columns"
    )


def _add(partition, column: str, outputs, threads: Optional[int]):
    # Runs on the workers: one partition, a pandas DataFrame, in and out.
    added = _jobs.compute(partition[column], outputs, threads)
    out = partition.copy(deep=False)
    for name, values in added.items():
        out[name] = values
    return out
