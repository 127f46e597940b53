"""`tallio audit`: what the cells of one column hold, counted batch by batch, with the first
rows of each kind, as the report dict that the text and JSON renderings are made from."""

from __future__ import annotations

import argparse
import sys
from typing import Any, Dict, Iterator, List, Sequence, Tuple, Union

from tallio._tallio import key_strings, parse, parse_many
from tallio import __version__
from tallio.cli import files, html, output, report

ENCODINGS = report.ENCODINGS
CLEANING = report.CLEANING
GUESSES = report.GUESSES
# One cell per refusal, so that the report can name every reason with the module's own
# sentence, those that did not occur included.
_REASON_CELLS = ("", "x", "1", "1" * 15)


class Tally:
    """How many cells of one kind, and the first few of them."""

    __slots__ = ("count", "examples", "limit")

    def __init__(self, limit: int) -> None:
        self.count = 0
        self.examples: List[Dict[str, Any]] = []
        self.limit = limit

    def add(self, row: int, raw: str, **more: Any) -> None:
        if self.count < self.limit:
            self.examples.append(dict(row=row, raw=raw, **more))
        self.count += 1

    def to_json(self) -> Dict[str, Any]:
        return {"count": self.count, "examples": self.examples}


class Audit:
    """Reads a column chunk by chunk (`add`) and keeps the counts of the report. `examples`
    is how many rows each kind of cell, and each collision, shows."""

    def __init__(self, examples: int = 3) -> None:
        self.limit = examples
        self.rows = 0
        self.gtins = 0
        self.messages = {p.reason: p.message for p in map(parse, _REASON_CELLS)}
        self.refused = {reason: Tally(examples) for reason in self.messages}
        self.cleaned = Tally(examples)
        self.cleaning = {name: Tally(examples) for name in CLEANING}
        self.encodings = dict.fromkeys(ENCODINGS, 0)
        self.allocations: Dict[str, List[Any]] = {}  # name -> [GS1's wording, count]
        self.wrong_check_digits = Tally(examples)
        self.guesses = {name: Tally(examples) for name in GUESSES}
        # Every GTIN by its match key. A key seen once holds its check digit, row and cell (a
        # file of a million distinct GTINs keeps a million of these, so they are small); a key
        # seen again holds a Tally per GTIN. Keys with more than one GTIN are the collisions,
        # GTINs with more than one row the repeats.
        self.by_key: Dict[str, Union[Tuple[str, int, str], Dict[str, Tally]]] = {}

    def add(self, cells: Any, rows: Union[int, Sequence[int]]) -> None:
        """Counts one batch of the column. `cells` is a list of cell values (str, int, float
        or None), or a column with `to_pylist()` (an Arrow array); `rows` is the row number
        of its first cell, the others following one by one, or one row number per cell.
        Examples show each cell as its text (a float as its shortest decimal)."""
        if not isinstance(cells, list):
            cells = cells.to_pylist()
        if isinstance(rows, int):
            rows = range(rows, rows + len(cells))
        elif len(rows) != len(cells):
            raise ValueError(f"{len(cells)} cells but {len(rows)} row numbers")
        self.rows += len(cells)
        for row, p, key in zip(rows, parse_many(cells), key_strings(cells)):
            cell = p.raw
            gtin = p.gtin
            if gtin is None or key is None:
                assert p.reason is not None
                self.refused[p.reason].add(row, cell)
                continue
            self.gtins += 1
            if p.was_cleaned:
                self.cleaned.add(row, cell)
                if p.removed_whitespace:
                    self.cleaning["whitespace"].add(row, cell)
                if p.removed_separators:
                    self.cleaning["dashes"].add(row, cell)
                if p.dropped_fraction:
                    self.cleaning["fraction"].add(row, cell)
            self.encodings[gtin.encoding] += 1
            name = gtin.allocation
            allocation = self.allocations.get(name)
            if allocation is None:
                allocation = self.allocations[name] = [gtin.allocation_description, 0]
            allocation[1] += 1
            value = gtin.value
            if not gtin.check_digit_is_valid:
                wrong = self.wrong_check_digits
                if wrong.count < wrong.limit:
                    wrong.add(
                        row,
                        cell,
                        gtin=value,
                        check_digit=gtin.check_digit,
                        expected_check_digit=gtin.expected_check_digit,
                    )
                else:
                    wrong.count += 1
            if gtin.looks_like_internal_code:
                self.guesses["looks_like_internal_code"].add(row, cell, gtin=value)
            if gtin.measure_field_looks_zeroed:
                self.guesses["measure_field_looks_zeroed"].add(row, cell, gtin=value)
            self._sighted(key, value, row, cell)

    def _sighted(self, key: str, value: str, row: int, cell: str) -> None:
        seen = self.by_key.get(key)
        if seen is None:
            self.by_key[key] = (value[13], row, cell)
            return
        if isinstance(seen, tuple):
            digit, first_row, first_cell = seen
            first = Tally(self.limit)
            first.add(first_row, first_cell)
            seen = self.by_key[key] = {key[:13] + digit: first}
        tally = seen.get(value)
        if tally is None:
            tally = seen[value] = Tally(self.limit)
        tally.add(row, cell)

    def _groups(self) -> Iterator[Tuple[str, Dict[str, Tally]]]:
        """The keys seen more than once, with a Tally per GTIN, in the order first seen."""
        for key, seen in self.by_key.items():
            if isinstance(seen, dict):
                yield key, seen

    def _collisions(self) -> Dict[str, Any]:
        keys = [(k, g) for k, g in self._groups() if len(g) > 1]
        return {
            "keys": len(keys),
            "rows": sum(t.count for _, g in keys for t in g.values()),
            "examples": [
                {"key": k, "gtins": [{"gtin": v, **t.to_json()} for v, t in g.items()]}
                for k, g in keys[: self.limit]
            ],
        }

    def _repeats(self) -> Dict[str, Any]:
        repeated = [(v, t) for _, g in self._groups() for v, t in g.items() if t.count > 1]
        return {
            "gtins": len(repeated),
            "rows": sum(t.count for _, t in repeated),
            "examples": [{"gtin": v, **t.to_json()} for v, t in repeated[: self.limit]],
        }

    def to_json(self) -> Dict[str, Any]:
        """The report as plain data: dicts, lists, str and int."""
        return {
            "rows": self.rows,
            "gtins": self.gtins,
            "refused": {
                "count": self.rows - self.gtins,
                "by_reason": {
                    reason: {"message": self.messages[reason], **tally.to_json()}
                    for reason, tally in self.refused.items()
                },
            },
            "cleaned": {
                **self.cleaned.to_json(),
                **{name: tally.to_json() for name, tally in self.cleaning.items()},
            },
            "encodings": dict(self.encodings),
            "allocations": {
                name: {"description": wording, "count": count}
                for name, (wording, count) in sorted(
                    self.allocations.items(), key=lambda item: -item[1][1]
                )
            },
            "check_digits": {
                "valid": self.gtins - self.wrong_check_digits.count,
                "wrong": self.wrong_check_digits.to_json(),
            },
            "guesses": {name: tally.to_json() for name, tally in self.guesses.items()},
            "key_collisions": self._collisions(),
            "repeated_gtins": self._repeats(),
        }


# Rows shown for each kind of cell: a few in a terminal, more on a page, where the tables
# of collisions and repeats are there to be sorted.
EXAMPLES = 3
EXAMPLES_ON_A_PAGE = 20


def run(args: argparse.Namespace) -> None:
    """`tallio audit`: reads the input's column batch by batch, then writes the report: as
    text or JSON on standard output, and as a page when `--html` names one (written once the
    whole column is read, so a failed run leaves no page and an old one as it was)."""
    page = getattr(args, "html", None)
    if page is not None and page != "-":
        output.check_target(page, args.file)
    examples = args.examples
    if examples is None:
        examples = EXAMPLES if page is None else EXAMPLES_ON_A_PAGE
    source = files.open_input(args)
    audit = Audit(max(examples, 0))
    try:
        for cells, rows in source.batches():
            audit.add(cells, rows)
    finally:
        source.close()
    result = {**source.describe(), **audit.to_json()}
    if page is None:
        sys.stdout.write(report.to_json_text(result) if args.json else report.render(result))
        return
    document = html.render(result, __version__)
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
            f"{page}: {result['rows']} rows, {result['gtins']} GTINs,"
            f" {result['refused']['count']} refused ({len(document.encode('utf-8')):,} bytes)\n"
        )
