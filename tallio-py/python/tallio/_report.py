"""The audit of one column: what its cells hold, counted, with the first rows of each kind,
as a dictionary for JSON or as text for a terminal."""

from __future__ import annotations

from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

from tallio._tallio import key_strings, parse, parse_many

ENCODINGS = ("GTIN-8", "GTIN-12", "GTIN-13", "GTIN-14")
# One cell per refusal, so that the report can name every reason with the module's own
# sentence, those that did not occur included.
_REASON_CELLS = ("", "x", "1", "1" * 15)
# What was cleaned: whitespace (removed_whitespace), dashes (removed_separators), a fractional
# part (dropped_fraction).
CLEANING = ("whitespace", "dashes", "fraction")
GUESSES = ("looks_like_internal_code", "measure_field_looks_zeroed")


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

    def add(self, rows: List[int], cells: List[str]) -> None:
        """Counts one chunk of the column: the cells and the rows they stand on."""
        self.rows += len(cells)
        for row, cell, p, key in zip(rows, cells, parse_many(cells), key_strings(cells)):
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


def _rows(examples: List[Dict[str, Any]], count: int) -> str:
    shown = ", ".join(f"row {e['row']} {e['raw']!r}" for e in examples)
    more = count - len(examples)
    return shown + (f", and {more} more" if more > 0 else "")


def render(report: Dict[str, Any], header: Optional[str] = None) -> str:
    """The report of `Audit.to_json` as text for a terminal, one fact a line."""
    lines: List[str] = []
    out = lines.append

    def line(label: str, count: int, note: str = "", indent: int = 0) -> None:
        text = f"{' ' * indent}{label:<{32 - indent}} {count:>7}"
        out(f"{text}  {note}" if note else text)

    def tally(label: str, t: Dict[str, Any], indent: int = 2) -> None:
        line(label, t["count"], _rows(t["examples"], t["count"]), indent)

    def groups_left(shown: int, total: int, what: str) -> None:
        if total > shown:
            out(f"    and {total - shown} more {what}")

    if header:
        out(header)
        out("")
    line("rows read", report["rows"])
    line("GTINs", report["gtins"])
    refused = report["refused"]
    line("refused", refused["count"])
    for reason, t in refused["by_reason"].items():
        line(reason, t["count"], t["message"], 2)
        if t["examples"]:
            out(f"{'':<42}{_rows(t['examples'], t['count'])}")

    out("")
    cleaned = report["cleaned"]
    line("cleaned to read", cleaned["count"], "(one cell may need more than one)")
    for name in CLEANING:
        tally(name, cleaned[name])

    out("")
    out("encodings")
    for name, count in report["encodings"].items():
        line(name, count, indent=2)
    out("allocations")
    for name, a in report["allocations"].items():
        line(name, a["count"], a["description"], 2)

    out("")
    checks = report["check_digits"]
    wrong = checks["wrong"]
    line("check digits valid", checks["valid"])
    line("check digits wrong", wrong["count"])
    for e in wrong["examples"]:
        out(
            f"  row {e['row']} {e['raw']!r}: {e['gtin']} carries {e['check_digit']},"
            f" GS1 Mod-10 expects {e['expected_check_digit']}"
        )

    out("")
    out("guesses (named as guesses)")
    for name, t in report["guesses"].items():
        tally(name, t)

    out("")
    collisions = report["key_collisions"]
    line("match-key collisions", collisions["keys"], f"keys, on {collisions['rows']} rows")
    out("  (same first thirteen digits, different GTINs: a check digit typed differently)")
    for c in collisions["examples"]:
        out(f"  key {c['key']}:")
        for g in c["gtins"]:
            out(f"    {g['gtin']}  {_rows(g['examples'], g['count'])}")
    groups_left(len(collisions["examples"]), collisions["keys"], "keys")
    repeats = report["repeated_gtins"]
    line("repeated GTINs", repeats["gtins"], f"GTINs, on {repeats['rows']} rows")
    for g in repeats["examples"]:
        out(f"    {g['gtin']}  {_rows(g['examples'], g['count'])}")
    groups_left(len(repeats["examples"]), repeats["gtins"], "GTINs")
    return "\n".join(lines) + "\n"
