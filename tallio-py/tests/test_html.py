"""The audit report as an HTML page: the counts of the JSON report, hostile cells shown as
text and never as markup, nothing loaded from anywhere, a small page; and `--html` in the
command, beside the text and JSON reports."""

import json
import os
from html.parser import HTMLParser
from pathlib import Path

import pytest

from tallio import __version__, cli
from tallio.cli import html

ROOT = Path(__file__).resolve().parents[2]
CATALOGUE = ROOT / "examples" / "catalogue.csv"

# Cells that would be markup, script or an attribute break-out if written into the page as
# they are, and characters that would not show (or would turn the line around) if not escaped.
HOSTILE = [
    "<script>document.title='pwned'</script>",
    '"><img src=x onerror="document.title=\'pwned\'">',
    "' onmouseover='document.title=1' x='",
    "</code></td></tr></table><svg onload=alert(1)>",
    "&lt;b&gt; &amp; &#x3c;",
    "<!-- <style>body{display:none}</style>",
    "4006381333931\u202e lanigiro",  # right-to-left override
    "40063\x0181333931\x7f",  # control characters
    "4006381333931\u00a0",  # no-break space, which the cleaning removes
]
SHOWN = {  # how a cell reads on the page, where that differs from the cell
    "4006381333931\u202e lanigiro": "4006381333931\\u202e lanigiro",
    "40063\x0181333931\x7f": "40063\\x0181333931\\x7f",
    "4006381333931\u00a0": "4006381333931\\xa0",
}


class Page(HTMLParser):
    """What a browser would build from the page, as far as the tests need it: every element
    with its attributes, the text of each element with an id, the raw cells as shown and the
    contents of <script> and <style>."""

    def __init__(self, document: str) -> None:
        super().__init__(convert_charrefs=True)
        self.elements = []
        self.by_id = {}
        self.raws = []
        self.scripts = []
        self.styles = []
        self._open = []  # (tag, id, is a raw cell, collected text)
        self.feed(document)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.elements.append((tag, attrs))
        if tag in ("meta", "br", "rect", "input", "link", "img"):
            return
        self._open.append((tag, attrs.get("id"), attrs.get("class") == "raw", []))

    def handle_startendtag(self, tag, attrs):
        self.elements.append((tag, dict(attrs)))

    def handle_endtag(self, tag):
        while self._open:
            name, ident, is_raw, parts = self._open.pop()
            text = "".join(parts)
            if ident:
                self.by_id[ident] = text
            if is_raw:
                self.raws.append(text)
            if name == "script":
                self.scripts.append(text)
            if name == "style":
                self.styles.append(text)
            if self._open:
                self._open[-1][3].append(text)
            if name == tag:
                break

    def handle_data(self, data):
        if self._open:
            self._open[-1][3].append(data)


def audit(capsys, path, *more):
    status = cli.main(["audit", str(path), "--column", "gtin", *map(str, more)])
    out, err = capsys.readouterr()
    return status, out, err


def json_report(capsys, path, *more):
    status, out, err = audit(capsys, path, "--json", *more)
    assert (status, err) == (0, "")
    return json.loads(out)


@pytest.fixture
def hostile_csv(tmp_path):
    path = tmp_path / "hostile.csv"
    quoted = ['"' + cell.replace('"', '""') + '"' for cell in HOSTILE]
    path.write_bytes(("gtin\n" + "\n".join(quoted) + "\n").encode("utf-8"))
    return path


def test_hostile_cells_show_as_text_and_never_as_markup(capsys, hostile_csv):
    report = json_report(capsys, hostile_csv, "--examples", 20)
    page = Page(html.render(report))
    tags = {tag for tag, _ in page.elements}
    assert not tags & {"img", "iframe", "object", "embed", "link", "a", "form", "base"}
    assert [tag for tag, _ in page.elements if tag == "script"] == ["script"]
    assert page.scripts == [html.SCRIPT] and page.styles == [html.STYLE]
    assert not [(t, a) for t, a in page.elements for name in a if name.startswith("on")]
    for cell in HOSTILE:
        assert SHOWN.get(cell, cell) in page.raws, cell


def test_nothing_on_the_page_loads_from_anywhere(capsys):
    page_text = html.render(json_report(capsys, CATALOGUE, "--examples", 20))
    page = Page(page_text)
    assert not [(t, a) for t, a in page.elements if {"src", "href", "srcset", "action"} & set(a)]
    assert "url(" not in page_text and "@import" not in page_text
    policy = [
        a["content"]
        for t, a in page.elements
        if t == "meta" and a.get("http-equiv") == "Content-Security-Policy"
    ]
    assert policy == [html.CSP] and html.CSP.startswith("default-src 'none'; ")
    assert "'unsafe-inline'" not in html.CSP


@pytest.mark.parametrize(
    "raw, shown",
    [
        ("\ud800", "\\ud800"),  # a lone surrogate cannot be written as UTF-8: shown as its escape
        ("a\x00b", "a\\x00b"),
        ("\t\r\n", "\\t\\r\\n"),
        ("\u2028\ufeff\u200b", "\\u2028\\ufeff\\u200b"),
        ("  two spaces  ", "  two spaces  "),
        ("x" * (html.RAW_SHOWN + 5), "x" * html.RAW_SHOWN + "\u2026 5 more characters"),
    ],
)
def test_characters_that_would_not_show_are_written_as_escapes(capsys, tmp_path, raw, shown):
    path = tmp_path / "one.csv"
    path.write_text("gtin\nx\n", encoding="utf-8")
    report = json_report(capsys, path)
    report["refused"]["by_reason"]["non_numeric"]["examples"] = [{"row": 2, "raw": raw}]
    report["file"] = "\udcff.csv"  # an undecodable byte in a file name, as argv gives it
    document = html.render(report)
    document.encode("utf-8")
    page = Page(document)
    assert shown in page.raws
    assert page.by_id["count-rows"] == "1"


def test_the_page_shows_the_counts_of_the_json_report(capsys, tmp_path):
    report = json_report(capsys, CATALOGUE)
    out = tmp_path / "report.html"
    status, printed, err = audit(capsys, CATALOGUE, "--json", "--html", out)
    assert (status, err) == (0, "")
    both = json.loads(printed)
    document = out.read_text(encoding="utf-8")
    assert document == html.render(both, __version__)
    page = Page(document)
    shown = {
        ident: int(text.replace(",", ""))
        for ident, text in page.by_id.items()
        if text.replace(",", "").isdigit()
    }
    expected = {
        "count-rows": report["rows"],
        "count-gtins": report["gtins"],
        "count-refused": report["refused"]["count"],
        "count-cleaned": report["cleaned"]["count"],
        "check-valid": report["check_digits"]["valid"],
        "check-wrong": report["check_digits"]["wrong"]["count"],
        "collision-keys": report["key_collisions"]["keys"],
        "collision-rows": report["key_collisions"]["rows"],
        "repeat-gtins": report["repeated_gtins"]["gtins"],
        "repeat-rows": report["repeated_gtins"]["rows"],
        **{f"refused-{r}": t["count"] for r, t in report["refused"]["by_reason"].items()},
        **{f"cleaned-{n}": report["cleaned"][n]["count"] for n in html.CLEANING_WORDING},
        **{f"encoding-{n}": c for n, c in report["encodings"].items()},
        **{f"allocation-{n}": a["count"] for n, a in report["allocations"].items()},
        **{f"guess-{n}": t["count"] for n, t in report["guesses"].items()},
    }
    assert {k: shown.get(k) for k in expected} == expected
    # Only the rows shown differ between the terminal's report and the page's.
    assert both["key_collisions"]["keys"] == len(both["key_collisions"]["examples"])
    assert len(report["key_collisions"]["examples"]) == 3


def test_the_page_stays_small(capsys, tmp_path):
    catalogue = html.render(json_report(capsys, CATALOGUE, "--examples", 20))
    assert len(catalogue.encode("utf-8")) < 100_000
    # Long hostile cells are cut, so that a page of many examples stays small too.
    path = tmp_path / "long.csv"
    path.write_text("gtin\n" + ("<" * 100_000 + "\n") * 30, encoding="utf-8")
    long_cells = html.render(json_report(capsys, path, "--examples", 20))
    assert len(long_cells.encode("utf-8")) < 200_000


@pytest.mark.parametrize(
    "source, line",
    [
        (
            {"file": "a.csv", "column": "gtin", "delimiter": ";", "blank_lines": 0},
            "file a.csv \u00b7 column gtin \u00b7 delimiter ';'",
        ),
        (
            {"file": "b.xlsx", "column": "gtin", "sheet": "Catalogue", "blank_lines": 2},
            "file b.xlsx \u00b7 sheet Catalogue \u00b7 column gtin \u00b7 blank lines skipped 2",
        ),
        (
            {
                "file": "c.parquet",
                "column": "gtin",
                "format": "Parquet",
                "row_groups": 4,
                "x": "<y>",
            },
            "file c.parquet \u00b7 format Parquet \u00b7 column gtin \u00b7 row groups 4 \u00b7 x <y>",
        ),
    ],
)
def test_the_page_says_what_it_read(capsys, tmp_path, source, line):
    path = tmp_path / "one.csv"
    path.write_text("gtin\nx\n", encoding="utf-8")
    report = {**json_report(capsys, path), "blank_lines": None, "delimiter": None, **source}
    page = Page(html.render(report))
    meta = [t for t, a in page.elements if a.get("class") == "meta"]
    assert meta == ["p"]
    assert page.by_id["source"] == line


def test_an_empty_column_gives_a_page(capsys, tmp_path):
    path = tmp_path / "empty.csv"
    path.write_text("gtin\n", encoding="utf-8")
    page = Page(html.render(json_report(capsys, path)))
    assert (page.by_id["count-rows"], page.by_id["count-gtins"]) == ("0", "0")


def test_html_writes_the_page_and_says_so(capsys, tmp_path):
    out = tmp_path / "report.html"
    status, printed, err = audit(capsys, CATALOGUE, "--html", out)
    assert (status, err) == (0, "")
    size = out.stat().st_size
    assert printed == f"{out}: 311 rows, 288 GTINs, 23 refused ({size:,} bytes)\n"
    assert not [p for p in os.listdir(tmp_path) if p != "report.html"]
    status, printed, err = audit(capsys, CATALOGUE, "--html", "-")
    assert (status, err) == (0, "")
    assert printed == out.read_text(encoding="utf-8")


@pytest.mark.parametrize(
    "more, message",
    [
        (["--column", "nope"], "no column 'nope'"),
        (["--html", "{input}"], "{input}: is the input file: give another file to write"),
        (["--html", "{tmp}/no/such/report.html"], "no such folder {tmp}/no/such"),
        (["--html", "{tmp}"], "{tmp}: is a folder: give a file to write"),
        (["--html", ""], "{input}: the file to write has no name"),
    ],
)
def test_a_failed_run_leaves_the_old_page_as_it_was(capsys, tmp_path, more, message):
    source = tmp_path / "in.csv"
    source.write_bytes(CATALOGUE.read_bytes())
    out = tmp_path / "report.html"
    out.write_text("old page")
    fill = {"input": str(source), "tmp": str(tmp_path)}
    more = [m.format(**fill) for m in more]
    if "--html" not in more:
        more += ["--html", str(out)]
    status = cli.main(["audit", str(source), "--column", "gtin", *more])
    _, err = capsys.readouterr()
    assert status == 1 and message.format(**fill) in err and err.count("\n") == 1
    assert out.read_text() == "old page"
    assert source.read_bytes() == CATALOGUE.read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["in.csv", "report.html"]


def test_the_page_on_standard_output_takes_no_json(capsys):
    with pytest.raises(SystemExit) as exit:
        cli.main(["audit", str(CATALOGUE), "--column", "gtin", "--html", "-", "--json"])
    assert exit.value.code == 2
    assert "--html - writes the page to standard output" in capsys.readouterr().err


def test_counts_agree_with_their_nouns(capsys, tmp_path):
    src, page = tmp_path / "in.csv", tmp_path / "r.html"
    src.write_text("gtin\n4006381333931\n4006381333932\n4006381333931\n")
    status, _, err = (
        cli.main(["audit", str(src), "-c", "gtin", "--html", str(page)]),
        *capsys.readouterr(),
    )
    assert (status, err) == (0, "")
    document = page.read_text(encoding="utf-8")
    assert (
        '<span id="collision-keys">1</span> key on <span id="collision-rows">3</span> rows'
        in document
    )
    assert (
        '<span id="repeat-gtins">1</span> GTIN on <span id="repeat-rows">2</span> rows' in document
    )
