"""The audit report as one HTML page: self-contained (no network, no file beside it), readable
without JavaScript, with bars where a share says more than a count and sortable tables of the
rows to act on. Every cell of the file is hostile text and is escaped as such."""

from __future__ import annotations

import base64
import hashlib
import html
import os
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from tallio.cli.report import RAW_SHOWN

GUESS_WORDING = {
    "looks_like_internal_code": "fewer than eight significant digits, so GS1 never issued it:"
    " perhaps an in-store PLU code",
    "measure_field_looks_zeroed": "a restricted-circulation number ending in five zeros whose"
    " check digit no longer fits: perhaps a variable-weight code with its measure zeroed",
}
CLEANING_WORDING = {
    "whitespace": "spaces, tabs or no-break spaces removed",
    "dashes": "dashes or other separators removed",
    "fraction": "a fractional part dropped (a number that went through a spreadsheet)",
}
# The top-level entries of the report that say where it comes from, in the order shown; any
# other plain entry a kind of input adds is shown after them under its own name.
SOURCE_LABELS = {
    "file": "file",
    "format": "format",
    "sheet": "sheet",
    "column": "column",
    "delimiter": "delimiter",
    "row_groups": "row groups",
    "blank_lines": "blank lines skipped",
    "ragged_rows": "ragged rows",
}
COUNTED = ("rows", "gtins")

STYLE = """
:root{--ink:#1d2327;--mute:#5f6b73;--line:#d9dee2;--card:#f5f7f8;--ok:#2e7d4f;
--clean:#7cc49a;--bad1:#d9534f;--bad2:#f0a04b;--bad3:#9b59b6;--bad4:#e6c229;--bad5:#8d6e63;
--track:#e8ecef;--accent:#2866b1}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--ink);
background:#fff}
header{padding:1.2rem 2rem .6rem;border-bottom:1px solid var(--line)}
h1{font-size:1.35rem;margin:0 0 .3rem}
h2{font-size:1.1rem;margin:0 0 .5rem}
main{padding:0 2rem 2rem;max-width:72rem}
section{margin:1.4rem 0 0}
.meta{margin:0;color:var(--mute)}
.meta b{color:var(--ink);font-weight:600}
.note{color:var(--mute);margin:.2rem 0 .6rem}
.cards{display:flex;flex-wrap:wrap;gap:.8rem;margin:.4rem 0 .8rem}
.card{background:var(--card);border-radius:6px;padding:.5rem .9rem;min-width:9rem}
.card .n{display:block;font-size:1.5rem;font-weight:650;font-variant-numeric:tabular-nums}
.card .l{color:var(--mute)}
.pair{display:flex;flex-wrap:wrap;gap:0 2.5rem}
table{border-collapse:collapse;margin:.3rem 0}
th,td{padding:.22rem .6rem;text-align:left;vertical-align:top;border-bottom:1px solid var(--line)}
th{font-weight:600;white-space:nowrap}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
th button{font:inherit;font-weight:600;border:0;background:none;padding:0;cursor:pointer;
color:var(--accent)}
th[aria-sort=ascending] button::after{content:" \\25B2"}
th[aria-sort=descending] button::after{content:" \\25BC"}
svg.bar{width:7rem;height:.8rem;vertical-align:middle}
svg.share{width:100%;max-width:60rem;height:1.6rem;display:block;margin:.3rem 0}
.track{fill:var(--track)}
.c0{fill:var(--ok)}.c1{fill:var(--clean)}.c2{fill:var(--bad1)}.c3{fill:var(--bad2)}
.c4{fill:var(--bad3)}.c5{fill:var(--bad4)}.c6{fill:var(--bad5)}.c7{fill:var(--accent)}
.key{display:inline-block;width:.8rem;height:.8rem;vertical-align:middle}
code{font:13px/1.4 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
code.raw{white-space:pre-wrap;overflow-wrap:anywhere;unicode-bidi:isolate;background:#fff6d6;
padding:0 .15rem;border-radius:2px}
code.raw:empty::after{content:"empty";color:var(--mute);font-style:italic}
code.raw i{font-style:normal;color:#b00020;background:#fde2e4}
code.raw s{text-decoration:none;color:var(--mute)}
ul.rows{margin:0;padding:0;list-style:none}
ul.rows li{display:inline-block;margin:0 .9rem .15rem 0}
table.wide{width:100%}
td.rows{min-width:18rem}
td.what{min-width:13rem}
.none{color:var(--mute)}
footer{padding:1rem 2rem;color:var(--mute);border-top:1px solid var(--line);font-size:.85rem}
"""

# Table sorting, and nothing else: the page reads the same without it. A click on a header of
# a sortable table orders its rows by that column (numbers by value, through data-sort), a
# second click reverses; ties keep the page's order.
SCRIPT = """
document.querySelectorAll("table.sortable").forEach(function (table) {
  var heads = table.tHead.rows[0].cells;
  Array.prototype.forEach.call(heads, function (th, column) {
    var button = document.createElement("button");
    button.type = "button";
    while (th.firstChild) button.appendChild(th.firstChild);
    th.appendChild(button);
    button.addEventListener("click", function () {
      var up = th.getAttribute("aria-sort") !== "ascending";
      Array.prototype.forEach.call(heads, function (h) { h.removeAttribute("aria-sort"); });
      th.setAttribute("aria-sort", up ? "ascending" : "descending");
      var numeric = th.hasAttribute("data-numeric");
      var body = table.tBodies[0];
      var rows = Array.prototype.map.call(body.rows, function (row, i) {
        var cell = row.cells[column];
        var value = cell.getAttribute("data-sort");
        if (value === null) value = cell.textContent;
        return {row: row, i: i, value: numeric ? Number(value) : value};
      });
      rows.sort(function (a, b) {
        var order = a.value < b.value ? -1 : a.value > b.value ? 1 : 0;
        return (up ? order : -order) || a.i - b.i;
      });
      rows.forEach(function (r) { body.appendChild(r.row); });
    });
  });
});
"""


def _digest(text: str) -> str:
    return "sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode()


# Nothing may load: no network, no file, no frame, no form. Only the page's own stylesheet and
# script run, named by their hashes, so that no markup a cell could smuggle in would run.
CSP = (
    "default-src 'none'; "
    f"style-src '{_digest(STYLE)}'; "
    f"script-src '{_digest(SCRIPT)}'; "
    "img-src 'none'; base-uri 'none'; form-action 'none'"
)


def _visible(text: str, mark: bool) -> str:
    """`text` escaped for HTML, each character that would not show (controls, format and
    separator characters other than the space, lone surrogates) written as its backslash
    escape, as Python's repr writes it; wrapped in <i> when `mark`."""
    out: List[str] = []
    plain_from = 0
    for i, ch in enumerate(text):
        if ch == " " or ch.isprintable():
            continue
        out.append(html.escape(text[plain_from:i]))
        escape = repr(ch)[1:-1]
        out.append(f"<i>{escape}</i>" if mark else escape)
        plain_from = i + 1
    out.append(html.escape(text[plain_from:]))
    return "".join(out)


def text(value: Any) -> str:
    """Any value as HTML text, safe in an element or a quoted attribute."""
    return _visible(str(value), mark=False)


def raw(cell: Any) -> str:
    """A cell as read, in a <code> that keeps its spaces and shows what would not show."""
    cell = cell if isinstance(cell, str) else str(cell)
    shown = _visible(cell[:RAW_SHOWN], mark=True)
    if len(cell) > RAW_SHOWN:
        shown += f"<s>\u2026 {len(cell) - RAW_SHOWN:,} more characters</s>"
    return f'<code class="raw">{shown}</code>'


def count(n: int) -> str:
    return f"{n:,}"


def percent(part: int, whole: int) -> str:
    if whole <= 0:
        return "\u2013"
    share = 100 * part / whole
    if share == 0:
        return "0%"
    if share < 0.1:
        return "<0.1%"
    return f"{share:.1f}%"


def _width(part: int, whole: int) -> str:
    return f"{100 * part / whole:.3f}".rstrip("0").rstrip(".") if whole > 0 else "0"


def bar(part: int, whole: int, colour: int = 7) -> str:
    """A bar of `part` out of `whole`, on a track of the whole."""
    return (
        '<svg class="bar" viewBox="0 0 100 1" preserveAspectRatio="none" aria-hidden="true">'
        '<rect class="track" width="100" height="1"/>'
        f'<rect class="c{colour}" width="{_width(part, whole)}" height="1"/></svg>'
    )


def share_bar(parts: Sequence[Tuple[str, int, int]], whole: int) -> str:
    """One bar split into `parts` (label, count, colour), each with its share as a tooltip."""
    rects = ['<rect class="track" width="100" height="1"/>']
    x = 0
    for label, n, colour in parts:
        if n <= 0 or whole <= 0:
            continue
        rects.append(
            f'<rect class="c{colour}" x="{_width(x, whole)}" width="{_width(n, whole)}"'
            f' height="1"><title>{text(label)}: {count(n)} ({percent(n, whole)})</title></rect>'
        )
        x += n
    return (
        '<svg class="share" viewBox="0 0 100 1" preserveAspectRatio="none" role="img"'
        f' aria-label="shares of the {count(whole)} rows">{"".join(rects)}</svg>'
    )


def swatch(colour: int) -> str:
    return (
        '<svg class="key" viewBox="0 0 1 1" aria-hidden="true">'
        f'<rect class="c{colour}" width="1" height="1"/></svg>'
    )


def where(example: Dict[str, Any]) -> str:
    """An example's row: "row 7", or in a report of several files "<i>a.csv</i> row 7"."""
    if "file" in example:
        return f"<i>{text(example['file'])}</i> row {count(example['row'])}"
    return f"row {count(example['row'])}"


def file_cell(example: Dict[str, Any]) -> str:
    """The cell naming an example's file in a table, in a report of several files."""
    return f"<td>{text(example['file'])}</td>" if "file" in example else ""


def rows_list(examples: Iterable[Dict[str, Any]], total: int) -> str:
    """The rows shown of a kind of cell, each with its cell as read, and how many more."""
    items = [f"<li>{where(e)} {raw(e['raw'])}</li>" for e in examples]
    more = total - len(items)
    if more > 0:
        items.append(f'<li class="none">and {count(more)} more</li>')
    return f'<ul class="rows">{"".join(items)}</ul>' if items else '<span class="none">-</span>'


def first_row(examples: List[Dict[str, Any]]) -> str:
    """The data-sort attribute of a list of rows: its first row number."""
    return f' data-sort="{examples[0]["row"]}"' if examples else ' data-sort="0"'


def table(
    head: Sequence[str],
    body: List[str],
    sortable: bool = False,
    ident: str = "",
    wide: bool = False,
) -> str:
    """A table with the header cells `head` (pre-rendered <th>...</th>) and rows `body`;
    `wide` ones take the page's width, for their lists of rows."""
    classes = " ".join(c for c, on in (("sortable", sortable), ("wide", wide)) if on)
    attrs = (f' id="{ident}"' if ident else "") + (f' class="{classes}"' if classes else "")
    return (
        f"<table{attrs}><thead><tr>{''.join(head)}</tr></thead>"
        f"<tbody>{''.join(body)}</tbody></table>"
    )


def th(label: str, numeric: bool = False, by_row: bool = False) -> str:
    """A header cell; a numeric column (or a list of rows, `by_row`) sorts by value."""
    if numeric:
        return f'<th class="n" data-numeric>{label}</th>'
    return f"<th data-numeric>{label}</th>" if by_row else f"<th>{label}</th>"


def num(n: int, ident: str = "") -> str:
    """A table cell holding a count, sortable by its value."""
    attr = f' id="{ident}"' if ident else ""
    return f'<td class="n" data-sort="{n}"{attr}>{count(n)}</td>'


def _source(report: Dict[str, Any]) -> str:
    """What the report says about its input, one entry after another."""
    names = [n for n in SOURCE_LABELS if n in report]
    names += [
        n
        for n, v in report.items()
        if n not in SOURCE_LABELS and n not in COUNTED and isinstance(v, (str, int, float))
    ]
    parts = []
    for name in names:
        value = report[name]
        if value is None or (name == "blank_lines" and not value):
            continue
        shown = repr(value) if name == "delimiter" else value
        parts.append(f"{text(SOURCE_LABELS.get(name, name))} <b>{text(shown)}</b>")
    return " \u00b7 ".join(parts)


def _summary(r: Dict[str, Any]) -> str:
    rows, gtins = r["rows"], r["gtins"]
    refused = r["refused"]
    cleaned = r["cleaned"]["count"]
    parts: List[Tuple[str, int, int]] = [
        ("GTINs as they stood", gtins - cleaned, 0),
        ("GTINs after cleaning", cleaned, 1),
    ]
    for i, (reason, t) in enumerate(refused["by_reason"].items()):
        parts.append((f"refused: {reason}", t["count"], 2 + i % 5))
    legend = [
        f'<tr><td>{swatch(colour)} {text(label)}</td>{num(n)}<td class="n">'
        f"{percent(n, rows)}</td></tr>"
        for label, n, colour in parts
    ]
    cards = "".join(
        f'<div class="card"><span class="n" id="{ident}">{count(n)}</span>'
        f'<span class="l">{label}</span></div>'
        for ident, n, label in (
            ("count-rows", rows, "rows read"),
            ("count-gtins", gtins, f"GTINs ({percent(gtins, rows)})"),
            ("count-refused", refused["count"], f"refused ({percent(refused['count'], rows)})"),
            ("count-cleaned", cleaned, "cleaned to read"),
        )
    )
    return (
        '<section id="summary"><h2>What the column holds</h2>'
        f'<div class="cards">{cards}</div>{share_bar(parts, rows)}'
        f"{table([th('kind of cell'), th('rows', True), th('share', True)], legend)}</section>"
    )


def _refused(r: Dict[str, Any]) -> str:
    rows = r["rows"]
    body = [
        f'<tr><td><code>{text(reason)}</code></td><td class="what">{text(t["message"])}</td>'
        f'{num(t["count"], "refused-" + text(reason))}<td class="n">{percent(t["count"], rows)}'
        f"</td><td>{bar(t['count'], rows, 2 + i % 5)}</td>"
        f'<td class="rows">{rows_list(t["examples"], t["count"])}</td></tr>'
        for i, (reason, t) in enumerate(r["refused"]["by_reason"].items())
    ]
    head = [
        th("reason"),
        th("why"),
        th("rows", True),
        th("of rows", True),
        th(""),
        th("first rows"),
    ]
    return (
        '<section id="refused"><h2>Refused cells</h2>'
        '<p class="note">Cells that hold no GTIN, by reason, as tallio words it.</p>'
        f"{table(head, body, wide=True)}</section>"
    )


def _lost(r: Dict[str, Any]) -> str:
    lost = r.get("lost_information")
    if lost is None:
        return ""
    body = [
        f'<tr><td><code>{text(code)}</code></td><td class="what">{text(t["message"])}</td>'
        f"{num(t['count'], 'lost-' + text(code))}"
        f'<td class="rows">{rows_list(t["examples"], t["count"])}</td></tr>'
        for code, t in lost["by_kind"].items()
    ]
    head = [th("what was lost"), th("why"), th("GTINs", True), th("first rows")]
    return (
        '<section id="lost"><h2>Read with information lost</h2>'
        f'<p class="note"><span id="lost-count">{count(lost["count"])}</span> of the GTINs'
        " were read from a cell whose reading dropped more than a spreadsheet adds: clean"
        " keeps these cells as they are and match leaves them out.</p>"
        f"{table(head, body, wide=True)}</section>"
    )


def _hints(r: Dict[str, Any]) -> str:
    hints = r.get("hints")
    if hints is None:
        return ""
    body = [
        f'<tr><td><code>{text(code)}</code></td><td class="what">{text(t["message"])}</td>'
        f"{num(t['count'], 'hint-' + text(code))}"
        f'<td class="rows">{rows_list(t["examples"], t["count"])}</td></tr>'
        for code, t in hints.items()
    ]
    head = [th("hint"), th("what the cell most likely is"), th("rows", True), th("first rows")]
    return (
        '<section id="hints"><h2>Hints</h2>'
        '<p class="note">What an export most likely made of these cells.</p>'
        f"{table(head, body, wide=True)}</section>"
    )


def _cleaned(r: Dict[str, Any]) -> str:
    cleaned = r["cleaned"]
    gtins = r["gtins"]
    body = [
        f"<tr><td><code>{text(name)}</code></td>"
        f'<td class="what">{text(CLEANING_WORDING.get(name, ""))}</td>'
        f'{num(cleaned[name]["count"], "cleaned-" + text(name))}<td class="n">'
        f"{percent(cleaned[name]['count'], gtins)}</td><td>{bar(cleaned[name]['count'], gtins, 1)}"
        f'</td><td class="rows">{rows_list(cleaned[name]["examples"], cleaned[name]["count"])}'
        "</td></tr>"
        for name in CLEANING_WORDING
        if name in cleaned
    ]
    head = [
        th("cleaning"),
        th("what"),
        th("GTINs", True),
        th("of GTINs", True),
        th(""),
        th("first rows"),
    ]
    n = cleaned["count"]
    return (
        '<section id="cleaned"><h2>Cleaned to read</h2>'
        f'<p class="note">{count(n)} {"GTIN" if n == 1 else "GTINs"} ({percent(n, gtins)})'
        f" {'was' if n == 1 else 'were'} read only after cleaning; one cell may need more than"
        " one kind.</p>"
        f"{table(head, body, wide=True)}</section>"
    )


def _kinds(r: Dict[str, Any]) -> str:
    gtins = r["gtins"]
    encodings = [
        f'<tr><td>{text(name)}</td>{num(n, "encoding-" + text(name))}<td class="n">'
        f"{percent(n, gtins)}</td><td>{bar(n, gtins, 0)}</td></tr>"
        for name, n in r["encodings"].items()
    ]
    allocations = [
        f'<tr><td><code>{text(name)}</code><br><span class="note">{text(a["description"])}'
        f'</span></td>{num(a["count"], "allocation-" + text(name))}<td class="n">'
        f"{percent(a['count'], gtins)}</td><td>{bar(a['count'], gtins, 7)}</td></tr>"
        for name, a in r["allocations"].items()
    ]
    share = [th("GTINs", True), th("of GTINs", True), th("")]
    return (
        '<section id="kinds"><h2>Encodings and GS1 allocations</h2><div class="pair">'
        f"<div>{table([th('encoding')] + share, encodings)}</div>"
        f"<div>{table([th('allocation')] + share, allocations)}</div></div></section>"
    )


def _check_digits(r: Dict[str, Any]) -> str:
    checks = r["check_digits"]
    wrong = checks["wrong"]
    gtins = r["gtins"]
    parts = [("check digit valid", checks["valid"], 0), ("check digit wrong", wrong["count"], 2)]
    body = [
        f"<tr>{file_cell(e)}{num(e['row'])}<td>{raw(e['raw'])}</td>"
        f"<td><code>{text(e['gtin'])}</code></td>"
        f'<td class="n">{text(e["check_digit"])}</td>'
        f'<td class="n">{text(e["expected_check_digit"])}</td></tr>'
        for e in wrong["examples"]
    ]
    more = wrong["count"] - len(body)
    head = [
        *([th("file")] if "files" in r else []),
        th("row", True),
        th("cell"),
        th("read as"),
        th("carries", True),
        th("GS1 Mod-10 expects", True),
    ]
    listing = table(head, body, sortable=True, ident="wrong-check-digits") if body else ""
    return (
        '<section id="check-digits"><h2>Check digits</h2>'
        f'<p class="note"><span id="check-valid">{count(checks["valid"])}</span> valid, '
        f'<span id="check-wrong">{count(wrong["count"])}</span> wrong'
        f" ({percent(wrong['count'], gtins)} of GTINs).</p>{share_bar(parts, gtins)}"
        f"{listing}"
        + (f'<p class="note">and {count(more)} more</p>' if more > 0 else "")
        + "</section>"
    )


def _guesses(r: Dict[str, Any]) -> str:
    body = [
        f"<tr><td><code>{text(name)}</code></td>"
        f'<td class="what">{text(GUESS_WORDING.get(name, ""))}</td>'
        f'{num(t["count"], "guess-" + text(name))}<td class="rows">'
        f"{rows_list(t['examples'], t['count'])}</td></tr>"
        for name, t in r["guesses"].items()
    ]
    head = [th("guess"), th("what it suggests"), th("GTINs", True), th("first rows")]
    return (
        '<section id="guesses"><h2>Guesses</h2>'
        '<p class="note">Named as guesses: worth a look, not facts about the GTIN.</p>'
        f"{table(head, body, wide=True)}</section>"
    )


def _more(shown: int, total: int, what: str, plural: str) -> str:
    left = total - shown
    noun = what if left == 1 else plural
    return f'<p class="note">and {count(left)} more {noun}</p>' if left > 0 else ""


def _collisions(r: Dict[str, Any]) -> str:
    c = r["key_collisions"]
    body = [
        f"<tr><td><code>{text(group['key'])}</code></td><td><code>{text(g['gtin'])}</code></td>"
        f'{num(g["count"])}<td class="rows"{first_row(g["examples"])}>'
        f"{rows_list(g['examples'], g['count'])}</td></tr>"
        for group in c["examples"]
        for g in group["gtins"]
    ]
    head = [th("match key"), th("GTIN"), th("rows", True), th("rows and cells", by_row=True)]
    listing = table(head, body, sortable=True, ident="collisions", wide=True) if body else ""
    return (
        '<section id="collisions"><h2>Match-key collisions</h2>'
        f'<p class="note"><span id="collision-keys">{count(c["keys"])}</span>'
        f" {'key' if c['keys'] == 1 else 'keys'} on "
        f'<span id="collision-rows">{count(c["rows"])}</span>'
        f" {'row' if c['rows'] == 1 else 'rows'}: the same first thirteen"
        " digits with different GTINs, most often a check digit typed differently.</p>"
        f"{listing}{_more(len(c['examples']), c['keys'], 'key', 'keys')}</section>"
    )


def _repeats(r: Dict[str, Any]) -> str:
    rep = r["repeated_gtins"]
    body = [
        f"<tr><td><code>{text(g['gtin'])}</code></td>{num(g['count'])}"
        f'<td class="rows"{first_row(g["examples"])}>{rows_list(g["examples"], g["count"])}'
        "</td></tr>"
        for g in rep["examples"]
    ]
    head = [th("GTIN"), th("rows", True), th("rows and cells", by_row=True)]
    listing = table(head, body, sortable=True, ident="repeats", wide=True) if body else ""
    return (
        '<section id="repeats"><h2>Repeated GTINs</h2>'
        f'<p class="note"><span id="repeat-gtins">{count(rep["gtins"])}</span>'
        f" {'GTIN' if rep['gtins'] == 1 else 'GTINs'} on "
        f'<span id="repeat-rows">{count(rep["rows"])}</span>'
        f" {'row' if rep['rows'] == 1 else 'rows'}: one product listed more"
        " than once, whatever the cells looked like.</p>"
        f"{listing}{_more(len(rep['examples']), rep['gtins'], 'GTIN', 'GTINs')}</section>"
    )


def render(report: Dict[str, Any], version: Optional[str] = None) -> str:
    """The report of `Audit.to_json` (with the file's entries the command adds) as one HTML
    page. A pure function of the report: the same report gives the same bytes."""
    name = report.get("file")
    column = report.get("column")
    if name is not None:
        name = os.path.basename(str(name)) or name
    title = (
        "tallio audit"
        + (f": {name}" if name is not None else "")
        + (f", column {column}" if column is not None else "")
    )
    made_by = f"tallio {version}" if version else "tallio"
    sections = "".join(
        part(report)
        for part in (
            _summary,
            _refused,
            _hints,
            _lost,
            _cleaned,
            _kinds,
            _check_digits,
            _guesses,
            _collisions,
            _repeats,
        )
    )
    return (
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
        f'<meta http-equiv="Content-Security-Policy" content="{CSP}">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        '<meta name="referrer" content="no-referrer">'
        f"<title>{text(title)}</title><style>{STYLE}</style></head>\n<body>"
        f'<header><h1>{text(title)}</h1><p class="meta" id="source">{_source(report)}</p></header>\n'
        f"<main>{sections}</main>\n"
        f"<footer>Written by {text(made_by)}. Rows are numbered as a spreadsheet shows them:"
        " the header is row 1. A click on a table's header sorts it (that alone needs"
        f" JavaScript).</footer><script>{SCRIPT}</script></body></html>\n"
    )
