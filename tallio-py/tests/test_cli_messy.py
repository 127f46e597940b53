"""Cells as spreadsheets and ERP exports make them, through the command: a reading that lost
information is reported on its own line, kept as it was by clean and never matched; the
common export accidents are named by a hint in every rendering and in the reason column."""

import csv
import io
import json

import pytest

from command import audit_json, run

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

# cell, what the audit says of it (a loss code, or the refusal's reason), the hint, and what
# clean writes for it (None: the cell as it was).
MESSY = [
    ("4006381333931.5", "nonzero_fraction", None, None),
    ("12345678.5", "nonzero_fraction", None, None),
    ("4006381333931.4006381333948", "nonzero_fraction", "joined_codes", None),
    ("4006381333931,4006381333948", "nonzero_fraction", "joined_codes", None),
    ("-4006381333931", "signed_number", None, None),
    ("\u22124006381333931", "signed_number", None, None),
    ("4.00638E+12", "non_numeric", "scientific_notation", None),
    ("'04006381333931", "non_numeric", "text_marker", None),
    ('="04006381333931"', "non_numeric", "formula_guard", None),
    ("4006381333931\u200e", "non_numeric", "direction_mark", None),
    ("4006381333931;4006381333948", "non_numeric", "joined_codes", None),
    ("4006381333931 4006381333948", "too_long", "joined_codes", None),
    # A spreadsheet's .0, a dash between digits and one after them lose nothing.
    ("4006381333931.0", None, None, "04006381333931"),
    ("4006-381-333931", None, None, "04006381333931"),
    ("4006381333931-", None, None, "04006381333931"),
]
LOSSES = ("nonzero_fraction", "signed_number")


def _csv(path, cells):
    with open(path, "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(["sku", "gtin"])
        writer.writerows([i, c] for i, c in enumerate(cells))
    return path


@pytest.fixture
def messy(tmp_path):
    return _csv(tmp_path / "messy.csv", [c for c, *_ in MESSY])


def test_the_report_puts_each_messy_cell_on_its_own_line(capsys, messy):
    report = audit_json(capsys, messy, "--examples", "20")
    lost = report["lost_information"]
    hints = report["hints"]
    for row, (cell, said, hint, _) in enumerate(MESSY, 2):
        if said in LOSSES:
            examples = lost["by_kind"][said]["examples"]
            assert (row, cell) in [(e["row"], e["raw"]) for e in examples]
        elif said is not None:
            assert {"row": row, "raw": cell} in report["refused"]["by_reason"][said]["examples"]
        if hint is not None:
            assert {"row": row, "raw": cell} in hints[hint]["examples"]
    assert lost["count"] == sum(said in LOSSES for _, said, *_ in MESSY)
    assert sum(t["count"] for t in hints.values()) == sum(h is not None for *_, h, _ in MESSY)
    # The cell-level counts stay as each cell reads alone.
    assert report["gtins"] == sum(said is None or said in LOSSES for _, said, *_ in MESSY)

    status, text, err = run(capsys, "audit", messy, "-c", "gtin")
    assert (status, err) == (0, "")
    assert "  information lost                     6  not written by clean, not matched" in text
    assert "    signed_number                      2  a minus before the digits" in text
    assert "  scientific_notation                  1  a number in scientific notation" in text
    assert "re-export the column as text" in text


def test_the_page_shows_the_losses_and_the_hints(capsys, messy, tmp_path):
    page = tmp_path / "r.html"
    status, _, err = run(capsys, "audit", messy, "-c", "gtin", "--html", page)
    assert (status, err) == (0, "")
    document = page.read_text(encoding="utf-8")
    assert '<span id="lost-count">6</span>' in document
    assert 'id="lost-signed_number">2<' in document
    assert 'id="hint-joined_codes">4<' in document
    assert "re-export the column as text" in document


def _expected(cell, said, hint, written):
    reason = None if said is None else (f"{said}:{hint}" if hint else said)
    return (cell if written is None else written), reason


@pytest.mark.parametrize("out_suffix", [".csv", ".parquet"])
def test_clean_keeps_a_cell_that_lost_information_with_its_code(capsys, tmp_path, out_suffix):
    cells = [c for c, *_ in MESSY]
    if out_suffix == ".csv":
        src = _csv(tmp_path / "messy.csv", cells)
    else:
        src = tmp_path / "messy.parquet"
        pq.write_table(pa.table({"sku": list(range(len(cells))), "gtin": cells}), src)
    out = tmp_path / f"out{out_suffix}"
    status, _, err = run(capsys, "clean", src, "-c", "gtin", "-o", out, "--add-key", "--add-reason")
    assert (status, err) == (0, "")
    if out_suffix == ".csv":
        rows = list(csv.reader(io.StringIO(out.read_text(encoding="utf-8"))))[1:]
        got = [(r[1], r[2] or None, r[3] or None) for r in rows]
    else:
        table = pq.read_table(out)
        got = list(zip(*(table.column(n).to_pylist() for n in ("gtin", "gtin_key", "gtin_reason"))))
    for (cell, said, hint, written), (value, key, reason) in zip(MESSY, got):
        assert (value, reason) == _expected(cell, said, hint, written), cell
        assert (key is None) == (written is None), cell


def test_a_number_cell_that_lost_information_is_kept(capsys, tmp_path):
    src = tmp_path / "n.parquet"
    values = [4006381333931.5, -4006381333931.0, 4006381333931.0, -4006381333931]
    pq.write_table(pa.table({"gtin": pa.array(values[:3]), "i": pa.array([1, 2, 3])}), src)
    out = tmp_path / "out.parquet"
    status, _, err = run(capsys, "clean", src, "-c", "gtin", "-o", out, "--add-reason")
    assert (status, err) == (0, "")
    table = pq.read_table(out)
    assert table.column("gtin").to_pylist() == [
        "4006381333931.5",
        "-4006381333931.0",
        "04006381333931",
    ]
    assert table.column("gtin_reason").to_pylist() == ["nonzero_fraction", "signed_number", None]
    ints = tmp_path / "i.parquet"
    pq.write_table(pa.table({"gtin": pa.array([values[3]], pa.int64())}), ints)
    report = audit_json(capsys, ints)
    assert report["lost_information"]["by_kind"]["signed_number"]["examples"] == [
        {"row": 2, "raw": "-4006381333931", "gtin": "04006381333931"}
    ]


def test_match_never_meets_a_cell_that_lost_information(capsys, tmp_path, messy):
    right = _csv(tmp_path / "right.csv", ["4006381333931", "12345670"])
    status, out, err = run(capsys, "match", messy, right, "-c", "gtin", "--json")
    assert (status, err) == (0, "")
    result = json.loads(out)
    same = result["matches"]["same_gtin"]
    # Only the cells read whole meet the right side's 4006381333931.
    assert same["count"] == 3
    assert result["left"]["lost_information"]["count"] == 6
    joined = tmp_path / "j.csv"
    status, _, err = run(capsys, "match", messy, right, "-c", "gtin", "-o", joined)
    assert status == 0
    rows = list(csv.DictReader(io.StringIO(joined.read_text(encoding="utf-8"))))
    met = {r["gtin_left"] for r in rows if r["match"] == "same_gtin"}
    assert met == {"4006381333931.0", "4006-381-333931", "4006381333931-"}


# The added columns for a few cells: key, reason, check, cleaning, encoding.
ADDED = [
    ("4006381333931", ("04006381333930", None, "valid", None, "GTIN-13")),
    (
        " 4006-381-333932.0",
        ("04006381333930", None, "wrong", "whitespace+dashes+fraction", "GTIN-13"),
    ),
    ("96385074", ("00000096385070", None, "valid", None, "GTIN-8")),
    ("4006381333931.5", (None, "nonzero_fraction", None, None, None)),
    ("4.00638E+12", (None, "non_numeric:scientific_notation", None, None, None)),
]
ADD = ["--add-key", "--add-reason", "--add-check", "--add-cleaning", "--add-encoding"]
NAMES = ["gtin_key", "gtin_reason", "gtin_check", "gtin_cleaning", "gtin_encoding"]


@pytest.mark.parametrize("kind", ["csv", "parquet", "xlsx"])
def test_clean_adds_the_check_the_cleaning_and_the_encoding(capsys, tmp_path, kind):
    cells = [c for c, _ in ADDED]
    if kind == "csv":
        src = _csv(tmp_path / "in.csv", cells)
    elif kind == "parquet":
        src = tmp_path / "in.parquet"
        pq.write_table(pa.table({"sku": list(range(len(cells))), "gtin": cells}), src)
    else:
        xlsxwriter = pytest.importorskip("xlsxwriter")
        src = tmp_path / "in.xlsx"
        book = xlsxwriter.Workbook(str(src))
        sheet = book.add_worksheet()
        sheet.write_row(0, 0, ["sku", "gtin"])
        for i, cell in enumerate(cells, 1):
            sheet.write_number(i, 0, i)
            sheet.write_string(i, 1, cell)
        book.close()
    out = tmp_path / ("out.parquet" if kind == "parquet" else "out.csv")
    status, _, err = run(capsys, "clean", src, "-c", "gtin", "-o", out, *ADD)
    assert (status, err) == (0, "")
    if kind == "parquet":
        table = pq.read_table(out)
        got = list(zip(*(table.column(n).to_pylist() for n in NAMES)))
    else:
        rows = list(csv.DictReader(io.StringIO(out.read_text(encoding="utf-8"))))
        got = [tuple(r[n] or None for n in NAMES) for r in rows]
    assert got == [fields for _, fields in ADDED]


def _write_kind(kind, path, cells):
    """A file of `kind` with the columns sku (numbers) and gtin (text cells)."""
    if kind == "csv":
        return _csv(path, cells)
    if kind == "xlsx":
        xlsxwriter = pytest.importorskip("xlsxwriter")
        book = xlsxwriter.Workbook(str(path))
        sheet = book.add_worksheet()
        sheet.write_row(0, 0, ["sku", "gtin"])
        for i, cell in enumerate(cells, 1):
            sheet.write_number(i, 0, i - 1)
            sheet.write_string(i, 1, cell)
        book.close()
        return path
    table = pa.table({"sku": list(range(len(cells))), "gtin": cells})
    if kind == "parquet":
        pq.write_table(table, path)
    else:
        import pyarrow.feather as feather

        feather.write_feather(table, path)
    return path


def _read_kind(kind, path):
    """The sku and gtin columns of a file clean wrote, as text."""
    if kind == "csv":
        rows = list(csv.DictReader(io.StringIO(path.read_text(encoding="utf-8"))))
        return [(r["sku"], r["gtin"], r["gtin_reason"] or None) for r in rows]
    if kind == "xlsx":
        calamine = pytest.importorskip("python_calamine")
        rows = calamine.CalamineWorkbook.from_path(str(path)).get_sheet_by_index(0).to_python()
        return [(str(int(s)), g, r or None) for s, g, r in rows[1:]]
    import pyarrow.feather as feather

    table = pq.read_table(path) if kind == "parquet" else feather.read_table(path)
    columns = (table.column(n).to_pylist() for n in ("sku", "gtin", "gtin_reason"))
    # A workbook's numbers are floats.
    return [(str(int(s)), g, r) for s, g, r in zip(*columns)]


CONVERSIONS = [
    ("csv", "parquet"),
    ("csv", "xlsx"),
    ("csv", "arrow"),
    ("parquet", "csv"),
    ("parquet", "xlsx"),
    ("arrow", "csv"),
    ("xlsx", "parquet"),
]


@pytest.mark.parametrize("source,target", CONVERSIONS)
def test_clean_writes_any_kind_from_any_kind(capsys, tmp_path, source, target):
    cells = [c for c, *_ in MESSY]
    src = _write_kind(source, tmp_path / f"in.{source}", cells)
    out = tmp_path / f"out.{target}"
    status, stdout, err = run(capsys, "clean", src, "-c", "gtin", "-o", out, "--add-reason")
    assert (status, err) == (0, "")
    assert (
        stdout == f"{out}: {len(cells)} rows, column 'gtin' in its store form, added gtin_reason\n"
    )
    expected = [
        (str(i),) + _expected(cell, said, hint, written)
        for i, (cell, said, hint, written) in enumerate(MESSY)
    ]
    assert _read_kind(target, out) == expected


@pytest.mark.parametrize("target", ["-", "out.csv", "out.parquet"])
def test_problems_only_writes_the_rows_that_need_attention(capsys, tmp_path, target):
    src = _csv(tmp_path / "in.csv", ["4006381333931", "4006381333932", "n/a", "-4006381333931"])
    out = "-" if target == "-" else tmp_path / target
    status, stdout, err = run(capsys, "clean", src, "-c", "gtin", "-o", out, "--problems-only")
    summary = "4 rows, column 'gtin' in its store form, 3 rows needing attention written\n"
    if target == "-":
        assert (status, err) == (0, f"<stdout>: {summary}")
        rows = list(csv.reader(io.StringIO(stdout)))
    else:
        assert (status, stdout, err) == (0, f"{out}: {summary}", "")
        table = (
            [["sku", "gtin"]] + [[r["sku"], r["gtin"]] for r in pq.read_table(out).to_pylist()]
            if target.endswith(".parquet")
            else None
        )
        rows = table or list(csv.reader(io.StringIO(out.read_text(encoding="utf-8"))))
    assert rows == [["sku", "gtin"], ["1", "04006381333932"], ["2", "n/a"], ["3", "-4006381333931"]]
