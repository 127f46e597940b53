# GTIN columns added to a Dask dataframe, partition by partition, through tallio.arrow.
"""GTIN columns added to a Dask (or pandas) dataframe, one call per GTIN column.

    import dask.dataframe as dd
    import tallio.dask

    frame = dd.read_parquet("sales/")
    frame = tallio.dask.add_columns(frame, "gtin", fields=["is_gtin", "reason"])
    frame.to_parquet("sales-clean/")

adds `gtin_store_form`, `gtin_key`, `gtin_is_gtin` and `gtin_reason`. A Dask Series has
the pandas accessor's methods too, partition by partition: `frame["gtin"].gtin.key()`,
`.store_form()`, `.is_gtin()`, `.parse(fields=[...])`. Each partition goes
through the Arrow functions (tallio.arrow) without a Python object per cell, under pandas 2
and 3; text comes back as the column's string dtype and codes as categoricals, which
read_parquet gives back as written, and a missing cell (None, pd.NA, NaN, pd.NaT) stays
missing.
"""

from typing import Optional, Sequence

import tallio.arrow
from tallio import _jobs
from tallio._optional import require

require("dask.dataframe", "dask", "tallio.dask")
require("pandas", "dask", "tallio.dask")
require("pyarrow", "dask", "tallio.dask")
import dask.dataframe as _dd  # noqa: E402 (after the check that names the extra)
import pandas as _pd  # noqa: E402

import tallio.pandas  # noqa: E402,F401 (the pandas accessor each partition runs)

__all__ = ["add_columns", "GtinAccessor"]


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


@_dd.extensions.register_series_accessor("gtin")
class GtinAccessor:
    """The GTIN methods of a Dask Series, as `series.gtin.METHOD()`: the pandas accessor
    (tallio.pandas) over each partition, lazily, in its dtypes (masks as pandas' `.str`
    gives them, text in the column's string family, codes as categoricals of the whole
    table, which the meta knows). `threads` is per partition, 1 by default as in
    add_columns."""

    def __init__(self, series) -> None:
        self._series = series

    def _map(self, method: str, *args, threads: Optional[int] = 1):
        # The same method over the empty partition gives Dask the output's dtypes.
        meta = _method(self._series._meta, method, args, threads)
        return self._series.map_partitions(
            _method, method, args, threads, meta=meta, token=f"tallio-{method}"
        )

    def store_form(self, *, threads: Optional[int] = 1):
        """The text to store, per cell, missing where the cell is."""
        return self._map("store_form", threads=threads)

    def key(self, *, threads: Optional[int] = 1):
        """The match key as text, per cell, missing where there is none."""
        return self._map("key", threads=threads)

    def is_gtin(self, *, threads: Optional[int] = 1):
        """Whether each cell holds a GTIN, a mask as the pandas accessor gives it."""
        return self._map("is_gtin", threads=threads)

    def parse(self, fields: Optional[Sequence[str]] = None, *, threads: Optional[int] = 1):
        """A Dask DataFrame of parse fields (tallio.arrow.PARSE_FIELDS, or those named), a
        missing cell a row of missing values."""
        if fields is not None:
            fields = list(tallio.arrow._field_names(fields))  # checked here, not on workers
        return self._map("parse", fields, threads=threads)


def _method(partition: _pd.Series, method: str, args, threads: Optional[int]):
    # Runs on the workers, named by its module so that unpickling it there imports tallio.dask
    # and with it the pandas accessor.
    return getattr(partition.gtin, method)(*args, threads=threads)
