"""The audit of a column spread over partitions, for tallio.dask and tallio.spark: what runs on
the workers and how the client puts it together.

1. Each partition is audited where it is into a state, its rows numbered from 0 (or by its
   own labels), and sent on as (rows, bytes).
2. The states merge in partition order, a few at a time (a tree): the right-hand ones moved
   on by the rows before them, so that the root numbers every row by its place in the frame.
3. The client makes the report. When it shows repeats or collisions, each partition is read a
   second time for the rows of just those GTINs (`candidates`: a few cells per GTIN), which
   the client hands to the report's second reading.

Each step is a pure function of its inputs, so a worker lost mid-job (its tasks run again
elsewhere) changes nothing.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple


# States merged by one task of the tree.
FAN_IN = 8


def arrow_module() -> Any:
    """tallio.arrow, whose helpers for the kind of a column and its capsules (`_kind`,
    `_source`) its stub leaves out."""
    from tallio import arrow

    return arrow


def cells_of(partition: Any) -> Any:
    """A partition's cells as the audit reads them: an Arrow column where the partition
    gives one, else (a pandas object column) a list of its values."""
    if arrow_module()._kind(partition) == "pandas":
        from tallio import _pandas_columns

        found = _pandas_columns.cells(partition)
        return found if found is not None else partition.tolist()
    return partition


def state(
    partition: Any, examples: int, labels: Optional[Sequence[int]] = None
) -> Tuple[int, bytes]:
    """The rows of a partition and its audit's bytes, rows numbered from 0 or by `labels`."""
    from tallio.cli.audit import Audit

    owner = Audit(examples)
    cells = cells_of(partition)
    at: Any = 0 if labels is None else [int(label) for label in labels]
    if isinstance(cells, list):
        owner.add(cells, at)
    else:
        owner.native.add_arrow(arrow_module()._source(cells), at)
    return len(partition), owner.to_bytes()


def combine(parts: Sequence[Tuple[int, bytes]], examples: int, by_label: bool) -> Tuple[int, bytes]:
    """States of consecutive partitions merged into one, each moved on by the rows of those
    before it (not at all when rows are the partitions' own labels)."""
    from tallio.cli.audit import Audit

    if len(parts) == 1:
        return parts[0]
    owner = Audit(examples)
    offset = 0
    for rows, data in parts:
        owner.native.load(data, 0 if by_label else offset)
        offset += rows
    return offset, owner.to_bytes()


def candidates(
    partition: Any, wanted: Sequence[str], examples: int, first: Any
) -> Tuple[Any, List[int]]:
    """The cells of a partition that hold a GTIN of `wanted` (the first `examples` of each),
    as a list or an Arrow column of the partition's own type, and their rows: from `first`
    on, or those `first` lists (the partition's labels)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    import tallio

    cells = cells_of(partition)
    forms: Any
    if isinstance(cells, list):
        forms = pa.array(tallio.store_form_many(cells), type=pa.string())
    else:
        if not isinstance(cells, (pa.Array, pa.ChunkedArray)):
            cells = pa.array(cells)
        cells = cells if isinstance(cells, pa.ChunkedArray) else pa.chunked_array([cells])
        forms = arrow_module().store_form(cells)
    hits = pc.indices_nonzero(pc.is_in(forms, value_set=pa.array(list(wanted), pa.string())))
    keep: List[int] = []
    seen: Dict[str, int] = {}
    # The first rows of each GTIN, in row order: a GTIN on a million rows costs a million
    # steps here only when it is wanted, and then only until it has its rows.
    hit: List[Any] = hits.to_pylist()
    for at, gtin in zip(hit, forms.take(hits).to_pylist()):
        if seen.get(gtin, 0) < examples:
            seen[gtin] = seen.get(gtin, 0) + 1
            keep.append(at)
    rows = (
        [first + at for at in keep] if isinstance(first, int) else [int(first[at]) for at in keep]
    )
    if isinstance(cells, list):
        return [cells[at] for at in keep], rows
    return cells.take(pa.array(keep, type=pa.int64())), rows


def tree(leaves: List[Any], merge: Any) -> Any:
    """The root of a tree over `leaves` (in order), `merge` making a node of FAN_IN of them."""
    level = leaves
    while len(level) > 1:
        level = [merge(level[i : i + FAN_IN]) for i in range(0, len(level), FAN_IN)]
    return level[0]


def offsets(lengths: Sequence[int], first_row: int) -> List[int]:
    """Where each partition's rows start."""
    out, at = [], first_row
    for n in lengths:
        out.append(at)
        at += n
    return out
