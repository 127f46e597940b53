"""The command on spreadsheets: cells read in their own types (a number as the float the
workbook holds, read as the list functions read it), rows numbered as the sheet shows them,
clean writing a new CSV or .xlsx and never the workbook, and one line for every failure."""

import csv
import datetime
import io
import os
import sys
from pathlib import Path

import pytest

from tallio import cli
from command import audit_json, reason_codes, run, written, written_reasons

calamine = pytest.importorskip("python_calamine")
xlsxwriter = pytest.importorskip("xlsxwriter")

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


def write_book(path, sheets, at=(0, 0)):
    """A workbook of `sheets` ({name: rows}), each sheet's rows starting at cell `at`; a
    float is a number cell, a str a text cell, None no cell at all."""
    book = xlsxwriter.Workbook(str(path), {"strings_to_numbers": False})
    when = book.add_format({"num_format": "yyyy-mm-dd"})
    for name, rows in sheets.items():
        sheet = book.add_worksheet(name)
        for r, row in enumerate(rows):
            for c, value in enumerate(row):
                r0, c0 = at[0] + r, at[1] + c
                if value is None:
                    continue
                if isinstance(value, bool):
                    sheet.write_boolean(r0, c0, value)
                elif isinstance(value, (int, float)):
                    sheet.write_number(r0, c0, value)
                elif isinstance(value, datetime.date):
                    sheet.write_datetime(r0, c0, value, when)
                else:
                    sheet.write_string(r0, c0, value)
    book.close()
    return path


# A sheet whose header stands on row 3 in column C, with an empty row inside the data.
SHEET = [
    ["sku", "gtin", "note"],
    ["A1", 4006381333931.0, "a number cell"],  # row 4
    ["A2", " 4006381333931 ", "text with spaces"],  # row 5
    [None, None, None],  # row 6: empty, skipped
    ["A3", "04006381333931", "text keeps its zero"],  # row 7
    ["A4", 7390525907741.0, "right check digit"],  # row 8
    ["A5", datetime.date(2024, 1, 2), "a date"],  # row 9
    ["A6", None, "no cell"],  # row 10
    ["A7", True, "a bool"],  # row 11
    ["A8", 123456.0, "too short"],  # row 12
]


@pytest.fixture
def book(tmp_path):
    return write_book(tmp_path / "book.xlsx", {"Items": SHEET}, at=(2, 2))


def test_audit_reads_cells_in_their_types_and_numbers_rows_as_the_sheet(capsys, book):
    report = audit_json(capsys, book)
    assert (report["sheet"], report["blank_lines"], report["rows"]) == ("Items", 1, 8)
    refused = {
        r: [(e["row"], e["raw"]) for e in t["examples"]]
        for r, t in report["refused"]["by_reason"].items()
    }
    assert refused == {
        "empty": [(10, "")],
        "non_numeric": [(9, "2024-01-02T00:00:00"), (11, "True")],
        "too_short": [(12, "123456.0")],
        "too_long": [],
    }
    assert report["cleaned"]["fraction"]["examples"] == [
        {"row": 4, "raw": "4006381333931.0"},
        {"row": 8, "raw": "7390525907741.0"},
    ]
    assert report["repeated_gtins"]["examples"][0]["examples"] == [
        {"row": 4, "raw": "4006381333931.0"},
        {"row": 5, "raw": " 4006381333931 "},
        {"row": 7, "raw": "04006381333931"},
    ]


# Floats a workbook may hold, each read by the list path's float text.
FLOATS = [
    4012345000017.0,
    7390525907741.0,
    1e16,
    9999999999999998.0,
    0.0001,
    0.00001,
    -0.0,
    12345678.5,
    4.01234500001e12,
    123.0,
    2.5e-7,
    1e300,
    14012345000082.0,
]


def test_a_number_cell_is_read_exactly_as_the_list_path_reads_the_float(capsys, tmp_path):
    book = write_book(tmp_path / "n.xlsx", {"S": [["gtin"]] + [[f] for f in FLOATS]})
    out = tmp_path / "n.csv"
    status, _, err = run(capsys, "clean", book, "-c", "gtin", "-o", out, "--add-reason")
    assert (status, err) == (0, "")
    rows = list(csv.reader(io.StringIO(out.read_text(encoding="utf-8"))))
    assert rows[0] == ["gtin", "gtin_reason"]
    assert [r[0] for r in rows[1:]] == written(FLOATS)
    assert reason_codes([r[1] for r in rows[1:]]) == [r or "" for r in written_reasons(FLOATS)]


def test_the_sample_workbook_reads_like_the_catalogue_with_excel_numbers(capsys):
    xlsx = audit_json(capsys, EXAMPLES / "catalogue.xlsx")
    text = audit_json(capsys, EXAMPLES / "catalogue.csv")
    assert (xlsx["rows"], xlsx["sheet"]) == (text["rows"], "Catalogue")
    # Every cell Excel made a number lost nothing but its ".0"; the scientific-notation cells
    # became the (wrong) numbers Excel rounded them to.
    assert xlsx["cleaned"]["fraction"]["count"] > text["cleaned"]["fraction"]["count"]
    assert xlsx["gtins"] > text["gtins"]
    sheet = calamine.CalamineWorkbook.from_path(
        str(EXAMPLES / "catalogue.xlsx")
    ).get_sheet_by_index(0)
    kinds = {type(row[1]) for row in sheet.iter_rows()}
    assert kinds == {str, float}


@pytest.mark.parametrize(
    "sheet,expected", [(None, "First"), ("Second", "Second"), ("1", "Second"), ("0", "First")]
)
def test_sheet_by_name_or_index_from_zero(capsys, tmp_path, sheet, expected):
    book = write_book(
        tmp_path / "two.xlsx",
        {"First": [["gtin"], ["4006381333931"]], "Second": [["gtin"], [1.0], [2.0]]},
    )
    report = audit_json(capsys, book, *(["--sheet", sheet] if sheet else []))
    assert (report["sheet"], report["rows"]) == (expected, 1 if expected == "First" else 2)


def test_other_spreadsheet_formats_read_the_same_cells(capsys, tmp_path):
    xlwt = pytest.importorskip("xlwt")
    odf = pytest.importorskip("odf.opendocument")
    from odf.table import Table, TableCell, TableRow
    from odf.text import P

    rows = [["gtin"], [4006381333931.0], [" 7390525907741 "], ["n/a"]]
    xls = tmp_path / "b.xls"
    wb = xlwt.Workbook()
    ws = wb.add_sheet("S")
    for r, row in enumerate(rows):
        ws.write(r, 0, row[0])
    wb.save(str(xls))
    ods = tmp_path / "b.ods"
    doc = odf.OpenDocumentSpreadsheet()
    table = Table(name="S")
    for row in rows:
        tr = TableRow()
        value = row[0]
        if isinstance(value, float):
            cell = TableCell(valuetype="float", value=repr(value))
        else:
            cell = TableCell(valuetype="string")
        cell.addElement(P(text=str(value)))
        tr.addElement(cell)
        table.addElement(tr)
    doc.spreadsheet.addElement(table)
    doc.save(str(ods))
    xlsx = write_book(tmp_path / "b.xlsx", {"S": rows})
    reports = [audit_json(capsys, p) for p in (xlsx, xls, ods)]
    for report in reports:
        del report["file"]
    assert reports[0]["gtins"] == 2
    assert reports[1] == reports[0] and reports[2] == reports[0]


def test_clean_to_csv_writes_the_sheet_with_the_column_in_its_store_form(capsys, book, tmp_path):
    out = tmp_path / "out.csv"
    status, stdout, err = run(capsys, "clean", book, "-c", "gtin", "-o", out, "--add-key")
    assert (status, err) == (0, "")
    assert stdout == f"{out}: 8 rows, 5 cells rewritten to their store form, added gtin_key\n"
    assert out.read_bytes().decode() == (
        "sku,gtin,note,gtin_key\r\n"
        "A1,04006381333931,a number cell,04006381333930\r\n"
        "A2,04006381333931,text with spaces,04006381333930\r\n"
        "\r\n"
        "A3,04006381333931,text keeps its zero,04006381333930\r\n"
        "A4,07390525907741,right check digit,07390525907740\r\n"
        "A5,2024-01-02T00:00:00,a date,\r\n"
        "A6,,no cell,\r\n"
        "A7,True,a bool,\r\n"
        "A8,123456.0,too short,\r\n"
    )


def test_clean_to_xlsx_keeps_the_cells_where_they_were_and_the_column_as_text(
    capsys, book, tmp_path
):
    out = tmp_path / "out.xlsx"
    status, _, err = run(capsys, "clean", book, "-c", "gtin", "-o", out, "--add-reason")
    assert (status, err) == (0, "")
    before = calamine.CalamineWorkbook.from_path(str(book)).get_sheet_by_index(0)
    after = calamine.CalamineWorkbook.from_path(str(out)).get_sheet_by_index(0)
    assert (after.name, after.start) == ("Items", before.start)
    old, new = list(before.iter_rows()), list(after.iter_rows())
    for o, n in zip(old, new):
        assert n[0] == o[0] and n[2] == o[2]  # every other cell in its own type
    assert [r[1] for r in new[2:]] == [
        "gtin",
        "04006381333931",
        "04006381333931",
        "",
        "04006381333931",
        "07390525907741",
        "2024-01-02T00:00:00",
        "",
        "True",
        "123456.0",
    ]
    assert [r[3] for r in new[2:]] == [
        "gtin_reason",
        "",
        "",
        "",
        "",
        "",
        "non_numeric",
        "empty",
        "non_numeric",
        "too_short",
    ]
    assert isinstance(new[3][2], str) and new[8][0] == "A5"
    # The column carries the text format, so that what Excel shows stays text.
    import zipfile

    xml = zipfile.ZipFile(out).read("xl/styles.xml").decode()
    assert '<xf numFmtId="49"' in xml


def test_clean_writes_csv_to_standard_output(capfd, book):
    status = cli.main(["clean", str(book), "-c", "gtin", "-o", "-"])
    out, err = capfd.readouterr()
    assert status == 0 and out.startswith("sku,gtin,note\r\nA1,04006381333931,")
    assert err == "-: 8 rows, 5 cells rewritten to their store form\n"


@pytest.mark.parametrize("how", ["same path", "relative path", "symlink", "hard link"])
def test_clean_refuses_to_write_over_the_workbook(capsys, book, tmp_path, monkeypatch, how):
    before = book.read_bytes()
    if how == "same path":
        out = book
    elif how == "relative path":
        monkeypatch.chdir(tmp_path)
        os.mkdir("sub")
        out = Path("sub") / ".." / book.name
    elif how == "symlink":
        out = tmp_path / "link.xlsx"
        out.symlink_to(book)
    else:
        out = tmp_path / "hard.xlsx"
        os.link(book, out)
    status, stdout, err = run(capsys, "clean", book, "-c", "gtin", "-o", out)
    assert (status, stdout) == (1, "")
    assert err == f"tallio: {out}: is the input file: give another file to write\n"
    assert book.read_bytes() == before
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")]


def _password_protected(tmp_path, book):
    crypto = pytest.importorskip("msoffcrypto.format.ooxml")
    path = tmp_path / "locked.xlsx"
    with open(book, "rb") as src, open(path, "wb") as sink:
        crypto.OOXMLFile(src).encrypt("secret", sink)
    return path


def _damaged(tmp_path, book):
    path = tmp_path / "damaged.xlsx"
    path.write_bytes(book.read_bytes()[:2000])
    return path


def _text(tmp_path, book):
    path = tmp_path / "text.xlsx"
    path.write_text("gtin\n1\n")
    return path


def _empty_sheet(tmp_path, book):
    return write_book(tmp_path / "blank.xlsx", {"Blank": []})


BAD = [
    (_damaged, [], "not a workbook tallio can read: invalid Zip archive: Could not find EOCD"),
    (_password_protected, [], "the workbook is password-protected: save a copy without a password"),
    (_text, [], "not a workbook tallio can read: invalid Zip archive: Could not find EOCD"),
    (_empty_sheet, [], "sheet 'Blank' is empty: no header row"),
    (lambda tmp, book: book, ["--sheet", "Prices"], "no sheet 'Prices'; the workbook has 'Items'"),
    (
        lambda tmp, book: book,
        ["--sheet", "4"],
        "no sheet 4 (sheets count from 0); the workbook has 1: 'Items'",
    ),
    (lambda tmp, book: book, ["--delimiter", ";"], "--delimiter applies to CSV files only"),
    (
        lambda tmp, book: book,
        ["-c", "GTIN"],
        "no column 'GTIN' (did you mean 'gtin'?); the header has 'sku', 'gtin', 'note'",
    ),
]


@pytest.mark.parametrize("make,more,message", BAD, ids=[b[2][:30] for b in BAD])
@pytest.mark.parametrize("command", ["audit", "clean"])
def test_bad_workbooks_give_one_line_and_write_nothing(
    capsys, book, tmp_path, command, make, more, message
):
    src = make(tmp_path, book)
    out = tmp_path / "out.csv"
    column = [] if "-c" in more else ["-c", "gtin"]
    args = [command, src, *column, *more] + (["-o", out] if command == "clean" else [])
    listed = sorted(os.listdir(tmp_path))
    status, stdout, err = run(capsys, *args)
    assert (status, stdout, err) == (1, "", f"tallio: {src}: {message}\n")
    assert sorted(os.listdir(tmp_path)) == listed


@pytest.mark.parametrize(
    "module,args,message",
    [
        (
            "python_calamine",
            ["audit", "{book}", "-c", "gtin"],
            "tallio: reading .xlsx needs python-calamine: pip install 'tallio[excel]'",
        ),
        (
            "xlsxwriter",
            ["clean", "{book}", "-c", "gtin", "-o", "{tmp}/out.xlsx"],
            "tallio: writing .xlsx needs xlsxwriter: pip install 'tallio[excel]'",
        ),
    ],
)
def test_a_missing_extra_is_named_in_one_line(
    capsys, monkeypatch, book, tmp_path, module, args, message
):
    monkeypatch.setitem(sys.modules, module, None)  # import now raises ImportError
    argv = [a.format(book=book, tmp=tmp_path) for a in args]
    status, stdout, err = run(capsys, *argv)
    assert (status, stdout, err) == (1, "", message + "\n")
    assert sorted(os.listdir(tmp_path)) == ["book.xlsx"]


def test_a_workbook_is_told_by_its_bytes_when_its_name_says_nothing(capsys, book, tmp_path):
    plain = tmp_path / "export"
    plain.write_bytes(book.read_bytes())
    assert audit_json(capsys, plain)["sheet"] == "Items"


def test_the_column_can_be_read_twice(book):
    """The audit reads a column a second time for the rows of its examples."""
    import argparse

    from tallio.cli import files

    source = files.open_input(
        argparse.Namespace(
            file=str(book), column="gtin", sheet=None, delimiter=None, no_progress=True
        )
    )
    try:
        first, second = list(source.batches()), list(source.batches())
    finally:
        source.close()
    assert first == second and first[0][1][:2] == [4, 5]
    assert source.describe()["blank_lines"] == 1
