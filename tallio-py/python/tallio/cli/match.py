"""`tallio match`: two files' GTIN columns joined on the match key, with what matched, how,
and what did not, as the report dict that the text and JSON renderings are made from.

Each side is read by its input as the audit reads it (`Input.feed`), into an `Audit` (what
the side's cells hold: rows, GTINs, refusals by reason, repeats and collisions) and into
the one `_engine.Join` of the run. The side of the smaller file is read first and held in
the join's hash table; the other is read through it window by window on the worker
threads, counted as it comes, and not kept. Once the join has ended, each side is read
again as far as its audit's examples and the cells of the rows shown that match nothing
need, and the join gives the report of the matches. With `-o`, each side's every column is
read too (the input's `table`): to CSV the join writes the joined rows itself from the
sides' fields (`Join.write_csv`); to another kind they are a pyarrow Table made from the
join's pairs of the two columns, in the order the core gives them.
"""

from __future__ import annotations

import argparse
import contextlib
import copy
import math
import os
import sys
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import tallio
from tallio import _engine
from tallio.cli import clean, columnar, files, match_page, output, report, sheets
from tallio.cli.audit import Audit
from tallio.cli.errors import CsvError, Failure
from tallio.cli.kinds import CSV, JOINED, SPREADSHEET, kind_of, output_kind

KINDS: Tuple[str, ...] = _engine.Join.kinds
# Rows shown for each kind of match: a few in a terminal, more on a page.
EXAMPLES = 3
EXAMPLES_ON_A_PAGE = 20


class Side:
    """One side of the match, fed by an input as an `Audit` is: the audit of its column, and
    the join, which takes the GTIN number of each row on the first reading and the cells of
    the rows it shows on the second."""

    row_offset = 0  # a side is one file, its rows as the input numbers them

    def __init__(self, examples: int, join: Any) -> None:
        self.audit = Audit(examples)
        self.join = join

    def add(self, cells: Any, rows: Union[int, Sequence[int]]) -> bool:
        listed = cells if isinstance(cells, list) else cells.to_pylist()
        wanted = self.join.add(listed, rows if isinstance(rows, int) else list(rows))
        return self.audit.add(cells, rows) or wanted

    def add_arrow(self, column: Any, first_row: int) -> bool:
        capsules = (
            column.__arrow_c_stream__()
            if hasattr(column, "num_chunks")
            else column.__arrow_c_array__()
        )
        wanted = self.join.add_arrow(capsules, first_row)
        return self.audit.add_arrow(column, first_row) or wanted

    def add_csv(self, scanner: Any, source: Tuple[Any, ...], progress: Any) -> Optional[Any]:
        return self.audit.add_csv(scanner, source, progress, self.join)

    def read_again(self, source: Any, left: bool) -> None:
        """Reads `source` again as far as the audit's examples and the join's rows shown
        need, once the join has ended."""
        wanted = self.join.read_again(left)
        if self.audit.settle() or wanted:
            source.feed(self)


# The pairs of rows `-o` writes unless --max-pairs says more: a joined file of this many rows
# is large already, and a key on many rows of both sides gives their product.
MAX_PAIRS = 10_000_000


def pair_count(matches: Dict[str, Any], widest: Any, limit: int) -> Dict[str, Any]:
    """The join's pairs of rows (counted from the keys' rows on each side, never made), the
    key on many rows that gives the most (or None), and `limit`, the most -o writes."""
    return {
        "count": sum(matches[kind]["count"] for kind in KINDS if kind not in _PLACE),
        "limit": limit,
        "widest": None
        if widest is None
        else {"key": widest[0], "left_rows": widest[1], "right_rows": widest[2]},
    }


def _size(path: str) -> float:
    """The bytes of a side's file, for choosing the side held in the table; standard input,
    or a file that cannot be looked at (its reading will say why), counts as the larger."""
    if path == "-":
        return math.inf
    try:
        return os.stat(path).st_size
    except OSError:
        return math.inf


# The options of one side that fit only some kinds of file, and the kind each fits.
_SIDE_OPTIONS = {
    "sheet": SPREADSHEET,
    "delimiter": CSV,
    "encoding": CSV,
    "skip_lines": CSV,
    "flexible": CSV,
}


def _side_args(args: argparse.Namespace, right: bool) -> argparse.Namespace:
    """The arguments of one side as the inputs read them (file, column, sheet, delimiter,
    encoding): the right side's own where given, else those of both sides. An option of both
    sides applies to each side it fits (--encoding cp1252 to the CSV side of a CSV file and
    a workbook), and is refused only when it fits neither."""
    side = copy.copy(args)
    side.file = args.right if right else args.left
    other = args.left if right else args.right
    if right:
        side.column = args.right_column or args.column
    for name, fits in _SIDE_OPTIONS.items():
        own = getattr(args, f"right_{name}") if right else None
        if own is not None:
            setattr(side, name, own)
            continue
        shared = getattr(args, name)
        if shared is None or (name == "encoding" and shared.is_utf8):
            continue
        if kind_of(side.file) != fits and kind_of(other) == fits:
            setattr(side, name, None)  # the other side's
    return side


@contextlib.contextmanager
def _about(args: argparse.Namespace) -> Iterator[None]:
    """What stops the reading of one side is said about its own file."""
    path = "<stdin>" if args.file == "-" else args.file
    try:
        yield
    except Failure as error:
        error.path = error.path or path
        raise
    except CsvError as error:
        raise Failure(str(error), path) from None


def _table(source: Any, described: Dict[str, Any]) -> Any:
    """A side's every record (the input's `table`: a pyarrow Table and the column to join
    on), for the joined rows."""
    table = source.table()
    if table[0].num_rows != described["rows"]:  # the join would not be the report's
        raise Failure(
            f"its records read as {table[0].num_rows} rows, not the"
            f" {described['rows']} of its column: the joined rows cannot be written"
        )
    return table


# Where the joined rows of each kind of match go: the pairs, then each side's rows alone.
_PLACE = {"left_only": 1, "right_only": 2}


# The columns the joined rows end with: each row's number and key on each side, and the kind.
ADDED = ["left_row", "right_row", "left_key", "right_key", "match"]


def joined_names(left: Sequence[str], right: Sequence[str]) -> List[str]:
    """The columns of the joined rows: the left side's, the right side's, then ADDED; a
    name that both sides have, or one of ADDED, gets `_left` or `_right` after it."""
    both = (set(left) & set(right)) | set(ADDED)
    names = (
        [f"{n}_left" if n in both else n for n in left]
        + [f"{n}_right" if n in both else n for n in right]
        + ADDED
    )
    for n in (set(left) | set(right)) & both:
        for made in (f"{n}_left", f"{n}_right"):
            if names.count(made) > 1:
                raise Failure(f"the joined rows would have two columns {made!r}: rename one")
    return names


def _capsules(column: Any) -> Any:
    """The Arrow capsules of a pyarrow column: a stream for a chunked one, else an array."""
    if hasattr(column, "num_chunks"):
        return column.__arrow_c_stream__()
    return column.__arrow_c_array__()


def joined_rows(
    left: Any, right: Any, region: Optional[str], rows: Tuple[List[int], List[int]]
) -> Any:
    """The joined rows of two sides, each a Table and its column to join on (`Input.table`):
    a pyarrow Table of the left side's columns, the right side's, each row's number (from
    `rows`, the row numbers of each side's rows) and match key on each side, and `match`;
    the pairs by left row then right row, then the left rows that match nothing, then the
    right ones."""
    import pyarrow as pa

    (left_table, left_column), (right_table, right_column) = left, right
    # The command's join (a cell whose reading lost information matches nothing, as in the
    # report), its rows in the written order.
    pairs: Any = pa.RecordBatchReader.from_stream(
        _engine.arrow_match(
            _capsules(left_column),
            _capsules(right_column),
            region,
            _engine.worker_threads(),
            True,
            True,
        )
    ).read_all()
    positions = (pairs.column("left"), pairs.column("right"))
    numbers = [pa.array(r, pa.int64()).take(p) for r, p in zip(rows, positions)]
    keys = [
        columnar.cleaned_columns(pa, columnar.as_array(pa, column), pa.string())[1].take(p)
        for column, p in zip((left_column, right_column), positions)
    ]
    columns = (
        left_table.take(positions[0]).columns
        + right_table.take(positions[1]).columns
        + numbers
        + keys
        + [pairs.column("match").cast(pa.string())]
    )
    names = joined_names(left_table.column_names, right_table.column_names)
    return pa.Table.from_arrays(columns, names=names)


def write_joined(out: str, kind: str, table: Any) -> str:
    """The joined rows written to `out` as `kind`; the summary of what was written."""
    clean.write_table(out, kind, table)
    counts = table.column("match").value_counts().to_pylist()
    return _written(out, {c["values"]: c["counts"] for c in counts})


def write_joined_csv(out: str, join: Any, left: Any, right: Any) -> str:
    """The joined rows of `join` written to `out` as CSV by the core, straight from the
    fields of the two sides (each a Table and its column to join on, `Input.table`), in the
    order and with the columns of `joined_rows`; the summary of what was written."""
    import pyarrow as pa

    names = joined_names(left[0].column_names, right[0].column_names)

    def fields(table: Any) -> List[Any]:
        texts = []
        for column in table.columns:
            chunks = [sheets.text_array(pa, chunk) for chunk in column.chunks]
            texts.append(pa.chunked_array(chunks, None if chunks else pa.string()))
        return [_capsules(column) for column in texts]

    target = output.Output(out)
    target.open()
    try:
        target.write(_engine.CsvWriter().rows([names]))
        counts, error = join.write_csv(target.fd, fields(left[0]), fields(right[0]))
        if error:
            raise target.fail(OSError(error, os.strerror(error)))
        target.commit()
    except BaseException:
        target.discard()
        raise
    return _written(out, dict(zip(KINDS, counts)))


def _written(out: str, by_kind: Dict[str, int]) -> str:
    """The summary of the joined rows written to `out`, `by_kind` the rows of each kind."""
    pairs = sum(by_kind.get(k, 0) for k in KINDS if k not in _PLACE)
    return (
        f"{report.printable(out)}: {report.counted(sum(by_kind.values()), 'row')} written,"
        f" {report.counted(pairs, 'pair')} of rows that match,"
        f" {by_kind.get('left_only', 0)} left only, {by_kind.get('right_only', 0)}"
        " right only\n"
    )


def run(args: argparse.Namespace) -> None:
    """`tallio match`: reads both sides, joins them, writes the report as text or JSON on
    standard output, and as a page when `--html` names one (written once both sides are read
    and joined, so a failed run leaves no page and an old one as it was)."""
    if args.left == "-" and args.right == "-":
        raise Failure("standard input can be one side only")
    page = args.html
    if page is not None and page != "-":
        for path in (args.left, args.right):
            output.check_target(page, path)
    out = args.output
    out_kind = CSV
    if out is not None:
        if output.Output(out).to_stdout:
            raise Failure(
                "the report goes to standard output: give -o a file", path=output.shown(out)
            )
        out_kind = output_kind(out, CSV, JOINED)
        for path in (args.left, args.right):
            output.check_target(out, path)
    examples = args.examples
    if examples is None:
        examples = EXAMPLES if page is None else EXAMPLES_ON_A_PAGE
    # The side of the smaller file goes into the join's table, read first; the other is read
    # through the table window by window, and none of its rows is kept. Once the join has
    # ended, each side is read again as far as its audit's examples and the cells of the
    # rows shown that match nothing need.
    built_left = _size(args.left) < _size(args.right)
    join = _engine.Join(built_left, args.region, examples, out is not None)
    # (its arguments, the side, whether it is the left), the built side first
    sides = [
        (_side_args(args, not left), Side(examples, join), left)
        for left in (built_left, not built_left)
    ]
    reports: Dict[bool, Dict[str, Any]] = {}
    tables: Dict[bool, Any] = {}
    with contextlib.ExitStack() as open_files:
        sources = []
        for side_args, side, left in sides:
            with _about(side_args):
                source = files.open_input(side_args, second_reading=examples > 0 or out is not None)
                open_files.callback(source.close)
                source.feed(side)
                reports[left] = source.describe()
            sources.append(source)
            if len(sources) == 1:
                join.stream()  # the built side is whole
        join.finish()
        for (side_args, side, left), source in zip(sides, sources):
            with _about(side_args):
                side.read_again(source, left)
                reports[left] = {**reports[left], **side.audit.to_json()}
                if out is not None:
                    tables[left] = _table(source, reports[left])
    made = join.report()
    pairs = pair_count(made["matches"], made["widest"], args.max_pairs)
    said = report.too_many_pairs(pairs)
    if out is not None and said is not None:
        raise Failure(f"not written: {said}; raise --max-pairs to write them", path=out)
    if out is not None:
        # Written before the report, which a failed write stops; the summary goes to
        # standard error, beside the report, and counts the rows written.
        if out_kind == CSV:
            written = write_joined_csv(out, join, tables[True], tables[False])
        else:
            joined = joined_rows(tables[True], tables[False], args.region, join.rows())
            written = write_joined(out, out_kind, joined)
        sys.stderr.write(written)
    result = {
        "region": args.region,
        "left": reports[True],
        "right": reports[False],
        "pairs": pairs,
        "matches": made["matches"],
    }
    if page is None:
        sys.stdout.write(report.to_json_text(result) if args.json else render(result))
        return
    document = match_page.render(result, tallio.__version__)
    if not output.write_page(page, document):
        return
    if args.json:
        sys.stdout.write(report.to_json_text(result))
    else:
        paired = result["pairs"]["count"]
        sys.stdout.write(
            f"{page}: {report.counted(paired, 'pair')} of rows that match"
            f" ({len(document.encode('utf-8')):,} bytes)\n"
        )


def _shown(e: Dict[str, Any]) -> str:
    return f"row {e['row']} {e['gtin']}" if e["gtin"] else f"row {e['row']}"


def _alone(e: Dict[str, Any]) -> str:
    """A row that matches nothing: its row, its cell as read and its GTIN, when it holds one."""
    shown = f"row {e['row']} {report.raw_text(e['raw'])}"
    return f"{shown} {e['gtin']}" if e["gtin"] else shown


def render(result: Dict[str, Any]) -> str:
    """The match report as text for a terminal, one fact a line."""
    lines: List[str] = []
    out = lines.append
    for name in ("left", "right"):
        side = result[name]
        refused = side["refused"]
        reasons = ", ".join(
            f"{reason} {t['count']}" for reason, t in refused["by_reason"].items() if t["count"]
        )
        out(f"{name:<6} {report.title(side)}")
        out(
            f"       {report.counted(side['rows'], 'row')}, {report.counted(side['gtins'], 'GTIN')}"
            + (f", {refused['count']} without one ({reasons})" if refused["count"] else "")
        )
        lost = side["lost_information"]["count"]
        if lost:
            out(
                f"       {report.counted(lost, 'GTIN')} read with information lost (a fraction"
                " other than .0, a sign): not matched"
            )
        repeats = side["repeated_gtins"]
        collisions = side["key_collisions"]
        if repeats["gtins"] or collisions["keys"]:
            out(
                f"       on several rows: {report.counted(repeats['gtins'], 'GTIN')} on"
                f" {report.counted(repeats['rows'], 'row')},"
                f" {report.counted(collisions['keys'], 'key')} with several GTINs on"
                f" {report.counted(collisions['rows'], 'row')} (a join multiplies them)"
            )
    if result["region"]:
        out(f"variable-measure numbers read by the rules of {result['region'].upper()}")
    said = report.too_many_pairs(result["pairs"])
    if said:
        out(f"note: {said}")
    out("")
    labels = {
        "same_gtin": "the same GTIN",
        "check_digit": "check digit differs",
        "measure": "measure taken out",
        "left_only": "left rows matching nothing",
        "right_only": "right rows matching nothing",
    }
    for kind in KINDS:
        t = result["matches"][kind]
        if kind in ("left_only", "right_only"):
            shown = ", ".join(_alone(e) for e in t["examples"])
        else:
            parts = []
            for e in t["examples"]:
                text = f"left {_shown(e['left'])} ~ right {_shown(e['right'])}"
                if kind == "check_digit":
                    valid = e["valid_check_digit"]
                    text += f" (valid: {valid})" if valid else " (neither valid)"
                parts.append(text)
            shown = "; ".join(parts)
        more = t["count"] - len(t["examples"])
        if more > 0 and shown:
            shown += f", and {more} more"
        out(f"{labels[kind]:<28} {t['count']:>9}  {shown}".rstrip())
    return "\n".join(lines) + "\n"
