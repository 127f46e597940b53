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

    report = tallio.dask.audit(frame, "gtin")

is the audit of the column (tallio.audit's AuditReport): each partition counted on its
worker, the counts merged in a tree on the workers, the report made on the client.
"""

from typing import Optional, Sequence

from tallio import _audit_jobs, _jobs
from tallio._optional import require

require("dask.dataframe", "dask", "tallio.dask")
require("pandas", "dask", "tallio.dask")
import dask.dataframe as _dd  # noqa: E402 (after the check that names the extra)
import pandas as _pd  # noqa: E402

__all__ = ["add_columns", "audit"]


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


def audit(frame, column: str, *, examples: int = 3, rows: str = "position", first_row: int = 0):
    """The audit of `column` of the Dask dataframe `frame`, as tallio.audit reports a column.

    Each partition is audited on its worker; the states merge in a tree of tasks, on the
    workers too, and only the merged one comes to the client. rows="position" numbers the
    rows by their place in the frame, the partitions in order, from `first_row` (2 gives the
    numbers the command gives a file of the same rows under a header); rows="index" by the
    frame's index, which must hold non-negative integers rising within each partition.
    The rows of the repeats and collisions shown are found by a second pass over the
    partitions, which then hand over only the cells of those GTINs.
    """
    from dask import compute, delayed

    from tallio._audit import AuditReport

    if rows not in ("position", "index"):
        raise ValueError(f"rows is 'position' or 'index', not {rows!r}")
    if isinstance(examples, bool) or not isinstance(examples, int) or examples < 0:
        raise ValueError("examples must be a count: 0 or more")
    if not isinstance(frame, _dd.DataFrame):
        raise TypeError(f"tallio: audit takes a Dask DataFrame, not {type(frame).__name__}")
    if column not in frame.columns:
        raise ValueError(
            f"no column {column!r}; the frame has {', '.join(map(str, frame.columns))}"
        )
    by_label = rows == "index"
    parts = frame[column].to_delayed()
    state = delayed(_state, pure=True)
    leaves = [state(part, examples, by_label) for part in parts]
    merge = delayed(_audit_jobs.combine, pure=True)
    root = _audit_jobs.tree(leaves, lambda group: merge(group, examples, by_label))
    lengths = [delayed(len, pure=True)(part) for part in parts]
    (_, data), lengths = compute(root, lengths)
    report = AuditReport.merge([data], [0 if by_label else first_row], examples=examples)
    wanted = report.wanted
    if wanted:
        starts = _audit_jobs.offsets(lengths, first_row)
        found = compute(
            *[
                delayed(_candidates, pure=True)(part, wanted, examples, None if by_label else at)
                for part, at in zip(parts, starts)
            ]
        )
        for cells, labels in found:
            if labels:
                report.add_examples(cells, rows=labels)
    return report


def _state(series, examples: int, by_label: bool):
    # Runs on the workers: one partition's column, a pandas Series.
    return _audit_jobs.state(series, examples, series.index if by_label else None)


def _candidates(series, wanted, examples: int, first):
    return _audit_jobs.candidates(
        series, wanted, examples, series.index if first is None else first
    )
