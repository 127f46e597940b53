"""`tallio audit`: what the cells of one column hold, counted batch by batch, with the first
rows of each kind, as the report dict that the text, JSON and HTML renderings are made from.

The counts live in C++ (tallio._engine.Audit): a fixed size per distinct GTIN, whatever the
length of the file, one part per worker thread, merged when the reading ends. The first rows
of a GTIN only matter once it comes back (a repeat, a match-key collision), so once the
merged counts show which GTINs the report shows, the input is read a second time, from its
start, until those rows are found.

Every input (CSV, a sheet, Parquet or Arrow IPC) is an `Input`: it says what it is
(`describe`) and hands its cells to the audit (`feed`), once to count them and, when the
audit asks, once more for the examples; `Audit.read` runs the two readings.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any, Dict, List, Optional, Protocol, Sequence, Tuple, Union

import tallio
from tallio import _engine
from tallio.cli import files, html, many, output, report


class Input(Protocol):
    """What the audit reads."""

    def describe(self) -> Dict[str, Any]:
        """What the report says about the input before its counts (after a first `feed`)."""

    def feed(self, audit: "Audit") -> None:
        """Hands every cell of the target column to `audit`, from the first row on, through
        `add`, `add_arrow` or `add_csv`; called a second time for the examples, when it may
        stop as soon as one of those returns False."""


def _tally(counted: Tuple[int, List[Any]]) -> Dict[str, Any]:
    count, examples = counted
    return {"count": count, "examples": [{"row": row, "raw": raw} for row, raw in examples]}


def _shown(gtin: str, count: int, examples: List[Any]) -> Dict[str, Any]:
    return {"gtin": gtin, **_tally((count, examples))}


class Audit:
    """The audit of one column, the one owner of its native state: fed by an input (`read`,
    or `add` batch by batch), then read out as the report dict (`to_json`). `examples` is
    how many rows each kind of cell, and each collision, shows; `memory` the bytes its
    distinct GTINs may hold before they spill to temporary files (None: a quarter of the
    memory available)."""

    def __init__(self, examples: int = 3, memory: Optional[int] = None) -> None:
        if examples < 0:
            raise ValueError("examples must not be negative")
        if memory is not None and memory <= 0:
            raise ValueError("memory must be positive")
        self.limit = examples
        self.native = _engine.Audit(examples, memory or 0)
        # Added to every row the inputs give: where this input's rows start among those of
        # several merged into one audit.
        self.row_offset = 0

    def _more(self) -> bool:
        return not self.native.settled or self.native.wants_examples()

    def add(self, cells: Any, rows: Union[int, Sequence[int]]) -> bool:
        """Feeds one batch of the column. `cells` is a list of cell values (str, int, float
        or None), or a column with `to_pylist()`; `rows` is the row number of its first
        cell, the others following one by one, or one row number per cell, rising from
        batch to batch. Examples show each cell as its text (a float as its shortest
        decimal). Returns whether the audit wants more (False once a second reading has all
        the rows it looks for)."""
        if not isinstance(cells, list):
            cells = cells.to_pylist()
        if not isinstance(rows, int):
            rows = [row + self.row_offset for row in rows]
            if len(rows) != len(cells):
                raise ValueError(f"{len(cells)} cells but {len(rows)} row numbers")
        else:
            rows += self.row_offset
        self.native.add(cells, rows)
        return self._more()

    def add_arrow(self, column: Any, first_row: int) -> bool:
        """Feeds an Arrow column (an array, or a chunked array) over its Arrow buffers, no
        Python object per cell, its cells on the worker threads; as `add` otherwise."""
        capsules = (
            column.__arrow_c_stream__()
            if hasattr(column, "num_chunks")
            else column.__arrow_c_array__()
        )
        self.native.add_arrow(capsules, first_row + self.row_offset)
        return self._more()

    def add_csv(
        self, scanner: Any, source: Tuple[Any, ...], progress: Any, gtins: Any = None
    ) -> Optional[Any]:
        """Feeds the records of a CSV file that the scanner (csv_scanner) reads from
        `source` (the input's file descriptor and where to start), to the end, or for the
        examples until the audit wants no more; `progress(bytes)` is called now and then.
        The scanner's problem, or None. `gtins`, a side of `tallio match`, also gets each
        row's GTIN. The scanner numbers the rows itself: it is made with `row_offset` added
        to its first."""
        return _engine.csv_audit(scanner, source, self.native, gtins, progress)

    def settle(self) -> bool:
        """Ends the counting: the parts merged, the repeats and collisions found. Whether a
        second reading is wanted for the rows they are shown with (asked again, once
        settled)."""
        if self.native.settled:
            return self.native.wants_examples()
        return self.native.settle()

    def to_bytes(self) -> bytes:
        """The counts as the checked bytes that `AuditReport.to_bytes` gives (settled first)."""
        self.settle()
        return self.native.to_bytes()

    def read(self, source: Input) -> Dict[str, Any]:
        """Reads `source` whole, then again as far as the examples need; what the input
        says about itself after the first reading."""
        source.feed(self)
        described = source.describe()
        if self.settle():
            source.feed(self)
        return described

    def to_json(self) -> Dict[str, Any]:
        """The report as plain data: dicts, lists, str and int."""
        self.settle()
        r = self.native.report()
        wrong_count, wrong = r["wrong_check_digits"]
        wrong_examples = [
            {
                "row": row,
                "raw": raw,
                "gtin": gtin,
                "check_digit": check_digit,
                "expected_check_digit": expected_check_digit,
            }
            for row, raw, gtin, check_digit, expected_check_digit in wrong
        ]
        allocations = sorted(r["allocations"], key=lambda a: -a[2])
        keys, colliding_rows, groups = r["collisions"]
        repeated, repeated_rows, repeats = r["repeats"]
        lost = {
            code: {
                "message": report.LOSS_WORDING[code],
                "count": count,
                "examples": [{"row": row, "raw": raw, "gtin": gtin} for row, raw, gtin in examples],
            }
            for code, (count, examples) in r["lost"].items()
        }
        return {
            "rows": r["rows"],
            "gtins": r["gtins"],
            "lost_information": {
                "count": sum(kind["count"] for kind in lost.values()),
                "by_kind": lost,
            },
            "refused": {
                "count": r["rows"] - r["gtins"],
                "by_reason": {
                    reason: {"message": message, **_tally(counted)}
                    for reason, (message, counted) in r["refused"].items()
                },
            },
            "hints": {
                code: {"message": report.HINT_WORDING[code], **_tally(counted)}
                for code, counted in r["hints"].items()
            },
            "cleaned": {
                **_tally(r["cleaned"]),
                **{name: _tally(counted) for name, counted in r["cleaning"].items()},
            },
            "encodings": r["encodings"],
            "allocations": {
                name: {"description": wording, "count": count}
                for name, wording, count in allocations
            },
            "check_digits": {
                "valid": r["gtins"] - wrong_count,
                "wrong": {"count": wrong_count, "examples": wrong_examples},
            },
            "guesses": {
                name: {
                    "count": count,
                    "examples": [
                        {"row": row, "raw": raw, "gtin": gtin} for row, raw, gtin in examples
                    ],
                }
                for name, (count, examples) in r["guesses"].items()
            },
            "key_collisions": {
                "keys": keys,
                "rows": colliding_rows,
                "examples": [
                    {"key": key, "gtins": [_shown(*member) for member in members]}
                    for key, members in groups
                ],
            },
            "repeated_gtins": {
                "gtins": repeated,
                "rows": repeated_rows,
                "examples": [_shown(*shown) for shown in repeats],
            },
        }


# The exit status of an audit whose share of GTINs falls under --fail-under: apart from 1
# (a failure) and 2 (a usage error), so that CI can tell the three apart.
UNDER_THRESHOLD = 3


class UnderThreshold(Exception):
    """The share of rows that hold a GTIN read whole is under --fail-under."""


def gtin_share(result: Dict[str, Any]) -> float:
    """The percentage of rows that hold a GTIN read whole (100 for no rows)."""
    rows = result["rows"]
    whole = result["gtins"] - result["lost_information"]["count"]
    return 100.0 if rows == 0 else 100.0 * whole / rows


def check_threshold(result: Dict[str, Any], threshold: Optional[float]) -> None:
    """Raises UnderThreshold when `threshold` is given and the share is under it."""
    if threshold is None:
        return
    share = gtin_share(result)
    if share < threshold:
        raise UnderThreshold(
            f"{share:.2f}% of the rows hold a GTIN read whole, under --fail-under {threshold:g}"
        )


# Rows shown for each kind of cell: a few in a terminal, more on a page, where the tables
# of collisions and repeats are there to be sorted.
EXAMPLES = 3
EXAMPLES_ON_A_PAGE = 20


def run(args: argparse.Namespace) -> None:
    """`tallio audit`: reads the input's column, then writes the report: as text or JSON on
    standard output, and as a page when `--html` names one (written once the whole column is
    read, so a failed run leaves no page and an old one as it was)."""
    page = getattr(args, "html", None)
    examples = args.examples
    if examples is None:
        examples = EXAMPLES if page is None else EXAMPLES_ON_A_PAGE
    given = getattr(args, "files", [args.file])
    if many.is_many(given):
        paths = many.expand(given)
        if page is not None and page != "-":
            for path in paths:
                output.check_target(page, path)
        described, merged = many.read(
            args, paths, lambda: Audit(examples, getattr(args, "memory", None))
        )
        result = many.name_rows({**described, **merged.to_json()}, paths)
    else:
        if page is not None and page != "-":
            output.check_target(page, args.file)
        source = files.open_input(args, second_reading=examples > 0)
        audit = Audit(examples, getattr(args, "memory", None))
        try:
            described = audit.read(source)
        finally:
            source.close()
        result = {**described, **audit.to_json()}
    write_report(args, page, result)
    check_threshold(result, getattr(args, "fail_under", None))


def write_report(args: argparse.Namespace, page: Optional[str], result: Dict[str, Any]) -> None:
    """The report as text or JSON on standard output, and as a page when `page` names one."""
    if page is None:
        sys.stdout.write(report.to_json_text(result) if args.json else report.render(result))
        return
    document = html.render(result, tallio.__version__)
    if not output.write_page(page, document):
        return
    if args.json:
        sys.stdout.write(report.to_json_text(result))
    else:
        sys.stdout.write(
            f"{report.printable(page)}: {report.counted(result['rows'], 'row')},"
            f" {report.counted(result['gtins'], 'GTIN')},"
            f" {result['refused']['count']} refused ({len(document.encode('utf-8')):,} bytes)\n"
        )
