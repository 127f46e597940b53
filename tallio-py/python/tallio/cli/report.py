"""The audit report, rendered from its dict (the single source of every rendering): as text
for a terminal, or as JSON."""

from __future__ import annotations

import json
from typing import Any, Dict, List, Optional

# What the command says of the GTIN cells whose reading threw information away (the core's
# lost_information), by its code: clean keeps them as they are, match leaves them out.
LOSS_WORDING = {
    "nonzero_fraction": "a fraction other than .0, which no spreadsheet adds (or two codes"
    " joined by a comma)",
    "signed_number": "a minus before the digits: the text of a negative number",
}
# What a cell most likely is, by the core's hint codes.
HINT_WORDING = {
    "scientific_notation": "a number in scientific notation, its last digits lost:"
    " re-export the column as text",
    "text_marker": "a spreadsheet's leading apostrophe (its text marker) before a GTIN",
    "formula_guard": 'a formula ="..." around a GTIN, as exports write it to keep the zeros',
    "direction_mark": "a left-to-right or right-to-left mark beside a GTIN",
    "joined_codes": "two codes joined by a separator in one cell",
}

# A raw cell longer than this is cut in every rendering, with its full length said: the
# report stays small whatever a file holds.
RAW_SHOWN = 200


def counted(count: int, noun: str, plural: Optional[str] = None) -> str:
    """`count` and the noun agreeing with it: "1 key", "2 keys", "0 GTINs"."""
    return f"{count} {noun if count == 1 else (plural or noun + 's')}"


def printable(text: str) -> str:
    """`text` with each character that a terminal would not show as itself (controls, escape
    sequences, format and separator characters other than the space, lone surrogates)
    written as its backslash escape, as Python's repr writes it."""
    if text.isprintable():
        return text
    return "".join(c if c == " " or c.isprintable() else repr(c)[1:-1] for c in text)


def raw_text(raw: Any) -> str:
    """A cell as the text report shows it: quoted and escaped, cut after RAW_SHOWN
    characters with its full length said."""
    raw = raw if isinstance(raw, str) else str(raw)
    if len(raw) <= RAW_SHOWN:
        return repr(raw)
    return f"{raw[:RAW_SHOWN]!r}\u2026 ({len(raw):,} characters)"


def where(example: Dict[str, Any]) -> str:
    """An example's row as the text report names it: "row 7", or with the file it is from
    when the report is of several, "a.csv row 7"."""
    if "file" in example:
        return f"{printable(example['file'])} row {example['row']}"
    return f"row {example['row']}"


def _rows(examples: List[Dict[str, Any]], count: int) -> str:
    if not examples:
        return ""
    shown = ", ".join(f"{where(e)} {raw_text(e['raw'])}" for e in examples)
    more = count - len(examples)
    return shown + (f", and {more} more" if more > 0 else "")


def title(report: Dict[str, Any]) -> str:
    """The first line of the text report: the file, the column and how it was read."""
    text = f"{printable(report['file'])}: column {report['column']!r}"
    if "delimiter" in report:
        text += f", delimiter {report['delimiter']!r}"
    if "sheet" in report:
        text += f", sheet {report['sheet']!r}"
    for key, one, many in (
        ("row_groups", "row group", "row groups"),
        ("record_batches", "record batch", "record batches"),
    ):
        if key in report:
            n = report[key]
            text += f", {report['format']}, {n} {one if n == 1 else many}"
    if report.get("blank_lines"):
        text += f" ({counted(report['blank_lines'], 'blank line')} skipped)"
    if "ragged_rows" in report:  # read with --flexible
        text += (
            f" ({counted(report['ragged_rows'], 'ragged row')}: another width than the header's)"
        )
    return text


def _cut(value: Any) -> Any:
    """`value` with each example's raw cell longer than RAW_SHOWN characters cut, and its
    full length given beside it as "raw_length"."""
    if isinstance(value, list):
        return [_cut(v) for v in value]
    if not isinstance(value, dict):
        return value
    out = {k: _cut(v) for k, v in value.items()}
    raw = value.get("raw")
    if isinstance(raw, str) and len(raw) > RAW_SHOWN:
        out["raw"] = raw[:RAW_SHOWN]
        out["raw_length"] = len(raw)
    return out


def too_many_pairs(pairs: Dict[str, Any]) -> Optional[str]:
    """What to say of a join whose pairs pass the limit: their count and its widest key."""
    count, limit, widest = pairs["count"], pairs["limit"], pairs["widest"]
    if count <= limit:
        return None
    said = f"the join gives {count:,} pairs of rows, more than --max-pairs {limit:,}"
    if widest is not None:
        said += (
            f" (key {widest['key']} stands on {widest['left_rows']:,} left rows and"
            f" {widest['right_rows']:,} right rows)"
        )
    return said


def to_json_text(report: Dict[str, Any]) -> str:
    """The report as JSON text, UTF-8 characters kept, one line end at the end; raw cells
    longer than RAW_SHOWN characters cut, their length given as "raw_length"."""
    return json.dumps(_cut(report), ensure_ascii=False, indent=2) + "\n"


def render(report: Dict[str, Any], header: Optional[str] = None) -> str:
    """The report as text for a terminal, one fact a line, under `header` (default: the
    title that the report's own file and column give)."""
    if header is None and "file" in report:
        header = title(report)
    lines: List[str] = []
    out = lines.append

    def line(label: str, count: int, note: str = "", indent: int = 0) -> None:
        text = f"{' ' * indent}{label:<{32 - indent}} {count:>7}"
        out(f"{text}  {note}" if note else text)

    def tally(label: str, t: Dict[str, Any], indent: int = 2) -> None:
        line(label, t["count"], _rows(t["examples"], t["count"]), indent)

    def groups_left(shown: int, total: int, what: str) -> None:
        if total > shown:
            left = total - shown
            out(f"    and {left} more {what if left == 1 else what + 's'}")

    if header:
        out(header)
        out("")
    line("rows read", report["rows"])
    line("GTINs", report["gtins"])
    lost = report.get("lost_information")
    if lost is not None:
        line("information lost", lost["count"], "not written by clean, not matched", 2)
        for code, t in lost["by_kind"].items():
            if not t["count"]:
                continue
            line(code, t["count"], t["message"], 4)
            if t["examples"]:
                out(f"{'':<42}{_rows(t['examples'], t['count'])}")
    refused = report["refused"]
    line("refused", refused["count"])
    for reason, t in refused["by_reason"].items():
        line(reason, t["count"], t["message"], 2)
        if t["examples"]:
            out(f"{'':<42}{_rows(t['examples'], t['count'])}")
    # Only the hints that name a cell: most files need none.
    hints = {code: t for code, t in (report.get("hints") or {}).items() if t["count"]}
    if hints:
        out("")
        out("hints (what a cell most likely is)")
        for code, t in hints.items():
            line(code, t["count"], t["message"], 2)
            if t["examples"]:
                out(f"{'':<42}{_rows(t['examples'], t['count'])}")

    out("")
    cleaned = report["cleaned"]
    line("cleaned to read", cleaned["count"], "(one cell may need more than one)")
    for name, t in cleaned.items():
        if isinstance(t, dict):  # the kinds of cleaning, beside the total's count and rows
            tally(name, t)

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
            f"  {where(e)} {raw_text(e['raw'])}: {e['gtin']} carries {e['check_digit']},"
            f" GS1 Mod-10 expects {e['expected_check_digit']}"
        )
    if wrong["count"] > len(wrong["examples"]):
        out(f"  and {wrong['count'] - len(wrong['examples'])} more")

    out("")
    out("guesses (named as guesses)")
    for name, t in report["guesses"].items():
        tally(name, t)

    out("")
    collisions = report["key_collisions"]
    line(
        "match-key collisions",
        collisions["keys"],
        f"{'key' if collisions['keys'] == 1 else 'keys'}, on {counted(collisions['rows'], 'row')}",
    )
    out("  (same first thirteen digits, different GTINs: a check digit typed differently)")
    for c in collisions["examples"]:
        out(f"  key {c['key']}:")
        for g in c["gtins"]:
            out(f"    {g['gtin']}  {_rows(g['examples'], g['count'])}")
    groups_left(len(collisions["examples"]), collisions["keys"], "key")
    repeats = report["repeated_gtins"]
    line(
        "repeated GTINs",
        repeats["gtins"],
        f"{'GTIN' if repeats['gtins'] == 1 else 'GTINs'}, on {counted(repeats['rows'], 'row')}",
    )
    for g in repeats["examples"]:
        out(f"    {g['gtin']}  {_rows(g['examples'], g['count'])}")
    groups_left(len(repeats["examples"]), repeats["gtins"], "GTIN")
    return "\n".join(lines) + "\n"
