"""The report of `tallio match` as one self-contained HTML page, in the audit page's style and
with its stylesheet, script and Content-Security-Policy: the two sides, how their rows met,
the first pairs of each kind, the rows that match nothing and the keys on several rows."""

from __future__ import annotations

import os
from typing import Any, Dict, List, Optional

from tallio.cli import html
from tallio.cli.report import too_many_pairs
from tallio.cli.html import count, num, percent, share_bar, swatch, table, text, th

KIND_LABELS = {
    "same_gtin": "the same GTIN",
    "check_digit": "the same key, the check digit differs",
    "measure": "the same key once the measure is taken out",
    "left_only": "left rows that match nothing",
    "right_only": "right rows that match nothing",
}


def _gtin(e: Dict[str, Any]) -> str:
    return html.raw(e["gtin"]) if e["gtin"] else '<span class="none">no GTIN</span>'


def _sides(result: Dict[str, Any]) -> str:
    body = []
    for name in ("left", "right"):
        side = result[name]
        body.append(
            f"<tr><td>{name}</td><td>{text(side['file'])}</td><td>{text(side['column'])}</td>"
            f"{num(side['rows'], f'{name}-rows')}{num(side['gtins'], f'{name}-gtins')}"
            f"{num(side['refused']['count'], f'{name}-refused')}"
            f"{num(side['repeated_gtins']['gtins'], f'{name}-repeated')}"
            f"{num(side['key_collisions']['keys'], f'{name}-collisions')}</tr>"
        )
    head = [
        th("side"),
        th("file"),
        th("column"),
        th("rows", True),
        th("GTINs", True),
        th("no GTIN", True),
        th("GTINs on several rows", True),
        th("keys with several GTINs", True),
    ]
    region = result.get("region")
    note = (
        f"<p>Variable-measure numbers are read by the rules of <b>{text(region)}</b>.</p>"
        if region
        else ""
    )
    said = too_many_pairs(result["pairs"]) if "pairs" in result else None
    if said:
        note += f'<p class="note" id="too-many-pairs">{text(said[0].upper() + said[1:])}.</p>'
    return (
        f'<section id="sides"><h2>The two sides</h2>{table(head, body, ident="side-table")}'
        f"{note}<p>A GTIN or a key on several rows of a side meets every row of the other"
        " side that holds it: a join multiplies such rows.</p></section>"
    )


def _kinds(result: Dict[str, Any]) -> str:
    matches = result["matches"]
    whole = sum(t["count"] for t in matches.values())
    parts = [(KIND_LABELS[k], t["count"], i) for i, (k, t) in enumerate(matches.items())]
    legend = [
        f"<tr><td>{swatch(colour)} {text(label)}</td>{num(n, f'kind-{kind}')}"
        f'<td class="n">{percent(n, whole)}</td></tr>'
        for kind, (label, n, colour) in zip(matches, parts)
    ]
    return (
        '<section id="kinds"><h2>How the rows met</h2>'
        f"<p>{count(whole)} rows of the join: one per pair, one per row that matches nothing.</p>"
        f"{share_bar(parts, whole)}"
        f"{table([th('kind'), th('rows', True), th('share', True)], legend)}</section>"
    )


def _pairs(result: Dict[str, Any], kind: str) -> str:
    t = result["matches"][kind]
    head = [th("left row", True), th("left GTIN"), th("right row", True), th("right GTIN")]
    if kind == "check_digit":
        head.append(th("valid check digit"))
    body = []
    for e in t["examples"]:
        left, right = e["left"], e["right"]
        cells = (
            f"{num(left['row'])}<td>{_gtin(left)}</td>{num(right['row'])}<td>{_gtin(right)}</td>"
        )
        if kind == "check_digit":
            cells += f"<td>{text(e['valid_check_digit'] or 'neither')}</td>"
        body.append(f"<tr>{cells}</tr>")
    return _section(kind, t, table(head, body, sortable=True, ident=f"pairs-{kind}"))


def _unmatched(result: Dict[str, Any], kind: str) -> str:
    t = result["matches"][kind]
    side = result["left" if kind == "left_only" else "right"]
    body = [
        f"<tr>{num(e['row'])}<td>{html.raw(e['raw'])}</td><td>{_gtin(e)}</td></tr>"
        for e in t["examples"]
    ]
    shown = table(
        [th("row", True), th("cell"), th("GTIN")], body, sortable=True, ident=f"rows-{kind}"
    )
    reasons = [
        f"<tr><td>{text(reason)}</td><td>{text(r['message'])}</td>{num(r['count'])}"
        f"<td>{html.rows_list(r['examples'], r['count'])}</td></tr>"
        for reason, r in side["refused"]["by_reason"].items()
        if r["count"]
    ]
    if reasons:
        shown += "<p>Of these, the rows that hold no GTIN, by reason:</p>" + table(
            [th("reason"), th("why"), th("rows", True), th("first rows", by_row=True)],
            reasons,
            ident=f"reasons-{kind}",
            wide=True,
        )
    return _section(kind, t, shown)


def _section(kind: str, t: Dict[str, Any], shown: str) -> str:
    more = t["count"] - len(t["examples"])
    tail = f'<p class="none">and {count(more)} more</p>' if more > 0 else ""
    return (
        f'<section id="{kind}"><h2>{text(KIND_LABELS[kind])}: {count(t["count"])}</h2>'
        f"{shown if t['examples'] else ''}{tail}</section>"
    )


def render(result: Dict[str, Any], version: Optional[str] = None) -> str:
    """The match report as one HTML page. A pure function of the report."""
    names = [
        os.path.basename(str(result[s]["file"])) or str(result[s]["file"])
        for s in ("left", "right")
    ]
    title = f"tallio match: {names[0]} ~ {names[1]}"
    made_by = f"tallio {version}" if version else "tallio"
    sections: List[str] = [_sides(result), _kinds(result)]
    sections += [_pairs(result, k) for k in ("same_gtin", "check_digit", "measure")]
    sections += [_unmatched(result, k) for k in ("left_only", "right_only")]
    return (
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
        f'<meta http-equiv="Content-Security-Policy" content="{html.CSP}">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        '<meta name="referrer" content="no-referrer">'
        f"<title>{text(title)}</title><style>{html.STYLE}</style></head>\n<body>"
        f"<header><h1>{text(title)}</h1></header>\n<main>{''.join(sections)}</main>\n"
        f"<footer>Written by {text(made_by)}. Rows are numbered as a spreadsheet shows them:"
        " the header is row 1. A click on a table's header sorts it (that alone needs"
        f" JavaScript).</footer><script>{html.SCRIPT}</script></body></html>\n"
    )
