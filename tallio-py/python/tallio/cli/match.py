"""`tallio match`: two files' GTIN columns joined on the match key, with what matched, how,
and what did not, as the report dict that the text and JSON renderings are made from.

Each side is read by its input as the audit reads it (`Input.feed`), into an `Audit` (what
the side's cells hold: rows, GTINs, refusals by reason, repeats and collisions) and into the
GTIN number of every row. The side of the smaller file is read first and held in the core's
hash table; the other is read through it window by window on the worker threads, counted
as it comes, and not kept.
"""

from __future__ import annotations

import argparse
import copy
import math
import os
import sys
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import tallio
from tallio import _columns
from tallio.cli import files, match_page, output, report
from tallio.cli.audit import Audit
from tallio.cli.errors import CsvError, Failure

KINDS: Tuple[str, ...] = _columns.match_kinds()
# Rows shown for each kind of match: a few in a terminal, more on a page.
EXAMPLES = 3
EXAMPLES_ON_A_PAGE = 20


class Side:
    """One side of the match, fed by an input as an `Audit` is: the audit of its column, and
    the GTIN number of each row, kept on the first reading only."""

    def __init__(self, examples: int) -> None:
        self.audit = Audit(examples)
        self.gtins = _columns.match_side()
        self._first_reading = True

    def add(self, cells: Any, rows: Union[int, Sequence[int]]) -> bool:
        if self._first_reading:
            listed = cells if isinstance(cells, list) else cells.to_pylist()
            _columns.match_side_add(self.gtins, listed, rows if isinstance(rows, int) else list(rows))
        return self.audit.add(cells, rows)

    def add_arrow(self, column: Any, first_row: int) -> bool:
        if self._first_reading:
            capsules = (column.__arrow_c_stream__() if hasattr(column, "num_chunks")
                        else column.__arrow_c_array__())
            _columns.match_side_add_arrow(self.gtins, capsules, first_row)
        return self.audit.add_arrow(column, first_row)

    def add_csv(self, scanner: Any, data: bytes, last: bool) -> Tuple[Optional[Any], bool]:
        return self.audit.add_csv(scanner, data, last, self.gtins if self._first_reading else None)

    def read(self, source: Any) -> Dict[str, Any]:
        """Reads `source` whole, then again as far as the audit's examples need; the side's
        report: what the input says about itself and the audit."""
        source.feed(self)
        described = source.describe()
        self._first_reading = False
        if self.audit.settle():
            source.feed(self)
        return {**described, **self.audit.to_json()}


def _row(side: Tuple[Optional[int], Optional[str]]) -> Dict[str, Any]:
    row, gtin = side
    return {"row": row, "gtin": gtin}


def _valid(gtin: Optional[str]) -> bool:
    parsed = tallio.parse(gtin or "").gtin
    return parsed is not None and parsed.check_digit_is_valid


def _pair(kind: str, left: Any, right: Any) -> Dict[str, Any]:
    shown: Dict[str, Any] = {"left": _row(left), "right": _row(right)}
    if kind == "check_digit":
        valid = [side for side, (_, gtin) in (("left", left), ("right", right)) if _valid(gtin)]
        shown["valid_check_digit"] = valid[0] if valid else None
    return shown


def joined(summary: Dict[str, Any]) -> Dict[str, Any]:
    """The counts and first rows of each kind of match, from the join's summary."""
    matches: Dict[str, Any] = {}
    for kind in KINDS:
        count, rows = summary[kind]
        if kind in ("left_only", "right_only"):
            index = 0 if kind == "left_only" else 1
            matches[kind] = {"count": count, "examples": [_row(r[index]) for r in rows]}
        else:
            matches[kind] = {"count": count,
                             "examples": [_pair(kind, a, b) for a, b in rows]}
    return matches


def _size(path: str) -> float:
    """The bytes of a side's file, for choosing the side held in the table; standard input,
    or a file that cannot be looked at (its reading will say why), counts as the larger."""
    if path == "-":
        return math.inf
    try:
        return os.stat(path).st_size
    except OSError:
        return math.inf


def _side_args(args: argparse.Namespace, right: bool) -> argparse.Namespace:
    """The arguments of one side as the inputs read them (file, column, sheet, delimiter,
    encoding): the right side's own where given, else those of both sides."""
    side = copy.copy(args)
    side.file = args.right if right else args.left
    if right:
        side.column = args.right_column or args.column
        for name in ("sheet", "delimiter", "encoding"):
            own = getattr(args, f"right_{name}")
            if own is not None:
                setattr(side, name, own)
    return side


def _read(args: argparse.Namespace, side: Side, examples: int) -> Dict[str, Any]:
    """One side read into `side`; its report. What stops it is said about its own file."""
    path = "<stdin>" if args.file == "-" else args.file
    try:
        source = files.open_input(args, second_reading=examples > 0)
        try:
            return side.read(source)
        finally:
            source.close()
    except Failure as error:
        error.path = error.path or path
        raise
    except CsvError as error:
        raise Failure(str(error), path) from None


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
    examples = args.examples
    if examples is None:
        examples = EXAMPLES if page is None else EXAMPLES_ON_A_PAGE
    # The side of the smaller file goes into the join's table, read first; the other is read
    # through the table window by window, and none of its rows is kept.
    built_left = _size(args.left) < _size(args.right)
    built, streamed = Side(examples), Side(examples)
    built_report = _read(_side_args(args, not built_left), built, examples)
    run_ = _columns.match_stream(built.gtins, built_left, args.region, 0, examples,
                                 streamed.gtins)
    streamed_report = _read(_side_args(args, built_left), streamed, examples)
    reports = (built_report, streamed_report) if built_left else (streamed_report, built_report)
    result = {
        "region": args.region,
        "left": reports[0],
        "right": reports[1],
        "matches": joined(_columns.match_finish(run_)),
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
        pairs = sum(result["matches"][k]["count"] for k in ("same_gtin", "check_digit", "measure"))
        sys.stdout.write(f"{page}: {report.counted(pairs, 'pair')} of rows that match"
                         f" ({len(document.encode('utf-8')):,} bytes)\n")


def _shown(e: Dict[str, Any]) -> str:
    return f"row {e['row']} {e['gtin']}" if e["gtin"] else f"row {e['row']}"


def render(result: Dict[str, Any]) -> str:
    """The match report as text for a terminal, one fact a line."""
    lines: List[str] = []
    out = lines.append
    for name in ("left", "right"):
        side = result[name]
        refused = side["refused"]
        reasons = ", ".join(f"{reason} {t['count']}" for reason, t in refused["by_reason"].items()
                            if t["count"])
        out(f"{name:<6} {report.title(side)}")
        out(f"       {report.counted(side['rows'], 'row')}, {report.counted(side['gtins'], 'GTIN')}"
            + (f", {refused['count']} without one ({reasons})" if refused["count"] else ""))
        repeats = side["repeated_gtins"]
        collisions = side["key_collisions"]
        if repeats["gtins"] or collisions["keys"]:
            out(f"       on several rows: {report.counted(repeats['gtins'], 'GTIN')} on"
                f" {report.counted(repeats['rows'], 'row')},"
                f" {report.counted(collisions['keys'], 'key')} with several GTINs on"
                f" {report.counted(collisions['rows'], 'row')} (a join multiplies them)")
    if result["region"]:
        out(f"variable-measure numbers read by the rules of {result['region'].upper()}")
    out("")
    labels = {"same_gtin": "the same GTIN", "check_digit": "check digit differs",
              "measure": "measure taken out", "left_only": "left rows matching nothing",
              "right_only": "right rows matching nothing"}
    for kind in KINDS:
        t = result["matches"][kind]
        if kind in ("left_only", "right_only"):
            shown = ", ".join(_shown(e) for e in t["examples"])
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
