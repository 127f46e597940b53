"""`tallio audit`: what the cells of one column hold, counted batch by batch, with the first
rows of each kind, as the report dict that the text, JSON and HTML renderings are made from.

The counts live in C++ (tallio._columns): a fixed size per distinct GTIN, whatever the
length of the file. The first rows of a GTIN only matter once it comes back (a repeat, a
match-key collision), so those rows are read again, up to the last one needed, at the end.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence, Union

import tallio
from tallio import _columns
from tallio._tallio import parse
from tallio.cli import files, html, output, report

ENCODINGS = report.ENCODINGS
CLEANING = report.CLEANING
GUESSES = report.GUESSES
# One cell per refusal, so that the report can name every reason with the module's own
# sentence, those that did not occur included; in the order the counts keep them.
_REASON_CELLS = ("", "x", "1", "1" * 15)


def _tally(counted: Any) -> Dict[str, Any]:
    count, examples = counted
    return {"count": count, "examples": [{"row": row, "raw": raw} for row, raw in examples]}


def _shown(gtin: str, count: int, examples: List[Any]) -> Dict[str, Any]:
    return {"gtin": gtin, **_tally((count, examples))}


class Audit:
    """The audit of one column, fed batch by batch (`add`), then read out as the report dict
    (`to_json`). `examples` is how many rows each kind of cell, and each collision, shows."""

    def __init__(self, examples: int = 3) -> None:
        if examples < 0:
            raise ValueError("examples must not be negative")
        self.limit = examples
        self.counts = _columns.audit_counts(examples)
        self.messages = {p.reason: p.message for p in map(parse, _REASON_CELLS)}

    @staticmethod
    def _batch(cells: Any, rows: Union[int, Sequence[int]]) -> Any:
        if not isinstance(cells, list):
            cells = cells.to_pylist()
        if not isinstance(rows, int):
            rows = list(rows)
            if len(rows) != len(cells):
                raise ValueError(f"{len(cells)} cells but {len(rows)} row numbers")
        return cells, rows

    def add(self, cells: Any, rows: Union[int, Sequence[int]]) -> None:
        """Counts one batch of the column. `cells` is a list of cell values (str, int, float
        or None), or a column with `to_pylist()` (an Arrow array); `rows` is the row number
        of its first cell, the others following one by one, or one row number per cell.
        Examples show each cell as its text (a float as its shortest decimal)."""
        cells, rows = self._batch(cells, rows)
        _columns.audit_add(self.counts, cells, rows, False)

    def recall_until(self) -> int:
        """The last row that a second reading must give again (0: none is needed)."""
        return int(_columns.audit_recall_until(self.counts))

    def recall(self, cells: Any, rows: Union[int, Sequence[int]]) -> bool:
        """One batch of the second reading, from the first row on, as `add` took it; False
        once nothing more is needed."""
        cells, rows = self._batch(cells, rows)
        return bool(_columns.audit_add(self.counts, cells, rows, True))

    def to_json(self) -> Dict[str, Any]:
        """The report as plain data: dicts, lists, str and int."""
        r = _columns.audit_report(self.counts)
        wrong_count, wrong = r["wrong_check_digits"]
        wrong_examples = []
        for row, raw, gtin in wrong:
            parsed = parse(gtin).gtin
            assert parsed is not None
            wrong_examples.append({
                "row": row, "raw": raw, "gtin": gtin, "check_digit": parsed.check_digit,
                "expected_check_digit": parsed.expected_check_digit,
            })
        allocations = sorted(r["allocations"], key=lambda a: -a[2])
        keys, colliding_rows, groups = r["collisions"]
        repeated, repeated_rows, repeats = r["repeats"]
        return {
            "rows": r["rows"],
            "gtins": r["gtins"],
            "refused": {
                "count": r["rows"] - r["gtins"],
                "by_reason": {
                    reason: {"message": message, **_tally(counted)}
                    for (reason, message), counted in zip(self.messages.items(), r["refused"])
                },
            },
            "cleaned": {
                **_tally(r["cleaned"]),
                **{name: _tally(counted) for name, counted in zip(CLEANING, r["cleaning"])},
            },
            "encodings": dict(zip(ENCODINGS, r["encodings"])),
            "allocations": {
                name: {"description": wording, "count": count}
                for name, wording, count in allocations
            },
            "check_digits": {
                "valid": r["gtins"] - wrong_count,
                "wrong": {"count": wrong_count, "examples": wrong_examples},
            },
            "guesses": {
                name: {"count": count, "examples": [
                    {"row": row, "raw": raw, "gtin": gtin} for row, raw, gtin in examples
                ]}
                for name, (count, examples) in zip(GUESSES, r["guesses"])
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


def feed(source: Any, audit: Audit,
         reopen: Optional[Callable[[], Any]] = None) -> Dict[str, Any]:
    """Reads the whole input into the audit, then again as far as its examples need (an input
    with `recall_into` reads itself again; any other is opened anew by `reopen`). Returns what
    the input says about itself after the first reading."""
    if hasattr(source, "audit_into"):
        source.audit_into(audit.counts)
    else:
        for cells, rows in source.batches():
            audit.add(cells, rows)
    described: Dict[str, Any] = source.describe()
    if audit.recall_until() == 0:
        return described
    if hasattr(source, "recall_into"):
        source.recall_into(audit.counts)
        return described
    again = reopen() if reopen is not None else source
    try:
        for cells, rows in again.batches():
            if not audit.recall(cells, rows):
                break
    finally:
        if again is not source:
            again.close()
    return described


# Rows shown for each kind of cell: a few in a terminal, more on a page, where the tables
# of collisions and repeats are there to be sorted.
EXAMPLES = 3
EXAMPLES_ON_A_PAGE = 20


def run(args: argparse.Namespace) -> None:
    """`tallio audit`: reads the input's column, then writes the report: as text or JSON on
    standard output, and as a page when `--html` names one (written once the whole column is
    read, so a failed run leaves no page and an old one as it was)."""
    page = getattr(args, "html", None)
    if page is not None and page != "-":
        output.check_target(page, args.file)
    examples = args.examples
    if examples is None:
        examples = EXAMPLES if page is None else EXAMPLES_ON_A_PAGE
    source = files.open_input(args, second_reading=examples > 0)
    audit = Audit(examples)
    try:
        described = feed(source, audit, lambda: files.open_input(args))
    finally:
        source.close()
    result = {**described, **audit.to_json()}
    if page is None:
        sys.stdout.write(report.to_json_text(result) if args.json else report.render(result))
        return
    document = html.render(result, tallio.__version__)
    if page == "-":
        sys.stdout.flush()
        sys.stdout.buffer.write(document.encode("utf-8"))
        sys.stdout.buffer.flush()
        return
    with output.replacing(page) as sink:
        sink.write(document.encode("utf-8"))
    if args.json:
        sys.stdout.write(report.to_json_text(result))
    else:
        sys.stdout.write(
            f"{page}: {report.counted(result['rows'], 'row')},"
            f" {report.counted(result['gtins'], 'GTIN')},"
            f" {result['refused']['count']} refused ({len(document.encode('utf-8')):,} bytes)\n"
        )
