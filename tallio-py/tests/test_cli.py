"""The tallio command: the audit report's numbers and shape, clean keeping every other byte,
reading CSV in its usual shapes and in chunks, and one clear line for each failure."""

import csv
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from tallio import cli
from tallio.cli import csvfile, progress
from command import run, audit_json

ROOT = Path(__file__).resolve().parents[2]
CATALOGUE = ROOT / "examples" / "catalogue.csv"

# One row of each kind; the row numbers are those a spreadsheet shows (the header is row 1).
SHOP = (
    "sku,gtin,name\r\n"
    'A1,4006381333931,"Pen, blue"\r\n'  # 2  GTIN-13, check digit right
    "A2, 4006381333932 ,Pen red\r\n"  # 3  spaces; check digit wrong; same key as row 2
    "A3,7390525907742.0,Ink\r\n"  # 4  a float from a spreadsheet
    "A4,n/a,Pencil\r\n"  # 5  non_numeric
    "A5,04006381333931,Pen blue\r\n"  # 6  row 2 again, padded to fourteen digits
    "A6,,Eraser\r\n"  # 7  empty
    "A7,1234567,Ruler\r\n"  # 8  too_short
    "A8,123456789012345,Glue\r\n"  # 9  too_long
    "A9,978-0-306-40615-7,Book\r\n"  # 10 dashes; an ISBN
    "B1,00004011,Banana\r\n"  # 11 GTIN-8, an in-store PLU: check digit wrong
    "B2,2012345000000,Cheese\r\n"  # 12 weighed goods, price field zeroed: check digit wrong
    "B3,10012345678902,Case of pens\r\n"  # 13 GTIN-14 case pack
)


@pytest.fixture
def shop(tmp_path):
    path = tmp_path / "shop.csv"
    path.write_bytes(SHOP.encode())
    return path


def test_audit_counts_every_kind_of_cell(capsys, shop):
    report = audit_json(capsys, shop)
    assert (report["rows"], report["gtins"], report["refused"]["count"]) == (12, 8, 4)
    by_reason = {r: (t["count"], t["examples"]) for r, t in report["refused"]["by_reason"].items()}
    assert by_reason == {
        "empty": (1, [{"row": 7, "raw": ""}]),
        "non_numeric": (1, [{"row": 5, "raw": "n/a"}]),
        "too_short": (1, [{"row": 8, "raw": "1234567"}]),
        "too_long": (1, [{"row": 9, "raw": "123456789012345"}]),
    }
    cleaned = report["cleaned"]
    assert cleaned["count"] == 3
    assert {k: cleaned[k]["examples"] for k in ("whitespace", "dashes", "fraction")} == {
        "whitespace": [{"row": 3, "raw": " 4006381333932 "}],
        "dashes": [{"row": 10, "raw": "978-0-306-40615-7"}],
        "fraction": [{"row": 4, "raw": "7390525907742.0"}],
    }
    assert report["encodings"] == {"GTIN-8": 1, "GTIN-12": 0, "GTIN-13": 6, "GTIN-14": 1}
    assert {n: a["count"] for n, a in report["allocations"].items()} == {
        "company_prefix": 4,
        "isbn": 1,
        "restricted_circulation_company": 1,
        "restricted_circulation_region": 1,
        "upc_company_prefix": 1,
    }
    assert report["allocations"]["isbn"]["description"] == "International ISBN Agency, for books"
    checks = report["check_digits"]
    assert checks["valid"] == 5 and checks["wrong"]["count"] == 3
    assert checks["wrong"]["examples"][0] == {
        "row": 3,
        "raw": " 4006381333932 ",
        "gtin": "04006381333932",
        "check_digit": 2,
        "expected_check_digit": 1,
    }
    assert [e["row"] for e in checks["wrong"]["examples"]] == [3, 11, 12]
    guesses = report["guesses"]
    assert [e["row"] for e in guesses["looks_like_internal_code"]["examples"]] == [11]
    assert [e["row"] for e in guesses["measure_field_looks_zeroed"]["examples"]] == [12]
    assert report["key_collisions"] == {
        "keys": 1,
        "rows": 3,
        "examples": [
            {
                "key": "04006381333930",
                "gtins": [
                    {
                        "gtin": "04006381333931",
                        "count": 2,
                        "examples": [
                            {"row": 2, "raw": "4006381333931"},
                            {"row": 6, "raw": "04006381333931"},
                        ],
                    },
                    {
                        "gtin": "04006381333932",
                        "count": 1,
                        "examples": [{"row": 3, "raw": " 4006381333932 "}],
                    },
                ],
            }
        ],
    }
    repeats = report["repeated_gtins"]
    assert (repeats["gtins"], repeats["rows"]) == (1, 2)
    assert repeats["examples"][0]["gtin"] == "04006381333931"


def test_audit_json_shape_is_the_same_whatever_the_file_holds(capsys, tmp_path):
    path = tmp_path / "one.csv"
    path.write_text("gtin\n4006381333931\n")
    report = audit_json(capsys, path)
    assert list(report) == [
        "file",
        "column",
        "delimiter",
        "blank_lines",
        "rows",
        "gtins",
        "lost_information",
        "refused",
        "hints",
        "cleaned",
        "encodings",
        "allocations",
        "check_digits",
        "guesses",
        "key_collisions",
        "repeated_gtins",
    ]
    assert list(report["refused"]["by_reason"]) == ["empty", "non_numeric", "too_short", "too_long"]
    assert report["refused"]["by_reason"]["too_long"] == {
        "message": "More than 14 digits \u2014 not a GTIN",
        "count": 0,
        "examples": [],
    }
    assert list(report["cleaned"]) == ["count", "examples", "whitespace", "dashes", "fraction"]
    assert list(report["guesses"]) == ["looks_like_internal_code", "measure_field_looks_zeroed"]
    assert report["key_collisions"] == {"keys": 0, "rows": 0, "examples": []}


def test_audit_examples_limits_the_rows_shown(capsys, tmp_path):
    path = tmp_path / "many.csv"
    path.write_text("gtin\n" + "x\n" * 10)
    t = audit_json(capsys, path, "--examples", "2")["refused"]["by_reason"]["non_numeric"]
    assert t["count"] == 10 and [e["row"] for e in t["examples"]] == [2, 3]


def test_audit_text_report(capsys, shop):
    status, out, err = run(capsys, "audit", shop, "--column", "gtin")
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[0] == f"{shop}: column 'gtin', delimiter ','"
    facts = {line[:32].strip(): line[32:40].strip() for line in lines if line[32:40].strip()}
    assert facts["rows read"] == "12" and facts["GTINs"] == "8" and facts["refused"] == "4"
    assert facts["check digits wrong"] == "3" and facts["match-key collisions"] == "1"
    assert "  row 3 ' 4006381333932 ': 04006381333932 carries 2, GS1 Mod-10 expects 1" in lines
    assert "    04006381333932  row 3 ' 4006381333932 '" in lines


# The same three cells, laid out as CSV files come: (file bytes, extra arguments).
LAYOUTS = {
    "comma, LF": (b"id,gtin\n1,4006381333931\n2,abc\n3,12345670\n", []),
    "BOM, CRLF, no last line end": (
        b"\xef\xbb\xbfid,gtin\r\n1,4006381333931\r\n2,abc\r\n3,12345670",
        [],
    ),
    "CR only": (b"id,gtin\r1,4006381333931\r2,abc\r3,12345670\r", []),
    "semicolon, told from the header": (
        b"id;gtin;price\n1;4006381333931;1,5\n2;abc;2,0\n3;12345670;3\n",
        [],
    ),
    "tab given": (b"id\tgtin\n1\t4006381333931\n2\tabc\n3\t12345670\n", ["--delimiter", "tab"]),
    "quoted, a quote and a line break inside": (
        b'"id","gtin"\n"1","4006381333931"\n"2 ""two""\nlines","abc"\n"3","12345670"\n',
        [],
    ),
    "quoted header name": (b'id,"gtin"\n1,4006381333931\n2,abc\n3,12345670\n', []),
    "blank lines": (b"id,gtin\n1,4006381333931\n\n2,abc\n3,12345670\n\n", []),
    "one column": (b"gtin\n4006381333931\nabc\n12345670\n", []),
}


@pytest.mark.parametrize("name", list(LAYOUTS))
def test_audit_reads_the_usual_csv_layouts(capsys, tmp_path, name):
    data, more = LAYOUTS[name]
    path = tmp_path / "layout.csv"
    path.write_bytes(data)
    report = audit_json(capsys, path, *more)
    assert (report["rows"], report["gtins"]) == (3, 2)
    assert report["refused"]["by_reason"]["non_numeric"]["examples"][0]["raw"] == "abc"
    assert report["encodings"]["GTIN-8"] == 1


def test_one_column_file_reads_a_blank_line_as_an_empty_cell(capsys, tmp_path):
    path = tmp_path / "one.csv"
    path.write_bytes(b"gtin\n4006381333931\n\n12345670\n")
    report = audit_json(capsys, path)
    assert report["rows"] == 3 and report["refused"]["by_reason"]["empty"]["count"] == 1


@pytest.mark.parametrize("chunk_bytes", [1, 2, 7, 64])
def test_chunk_boundaries_change_nothing(capsys, tmp_path, monkeypatch, chunk_bytes):
    """Records, quoted line breaks, CRLF pairs and multi-byte characters cut across reads."""
    expected_report = audit_json(capsys, CATALOGUE)
    assert run(capsys, "clean", CATALOGUE, "-c", "gtin", "-o", tmp_path / "a.csv")[0] == 0
    monkeypatch.setattr(csvfile, "CHUNK_BYTES", chunk_bytes)
    assert audit_json(capsys, CATALOGUE) == expected_report
    assert run(capsys, "clean", CATALOGUE, "-c", "gtin", "-o", tmp_path / "b.csv")[0] == 0
    assert (tmp_path / "a.csv").read_bytes() == (tmp_path / "b.csv").read_bytes()


MESSY = (
    b"\xef\xbb\xbf"
    b'sku;gtin;"name; quoted";note\r\n'
    b'1;" 4006381333931";"Pen ""blue""";  spaced  \r\n'
    b"2;4006381333931.0;Ink;\r\n"
    b"\r\n"
    b'3;n/a;"two\nlines";x\n'
    b"4;04006381333931;;\r"
    b"5;978-0-306-40615-7;Book;last, no line end"
)


def test_clean_rewrites_only_the_column_and_keeps_every_other_byte(capsys, tmp_path):
    src, out = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_bytes(MESSY)
    status, stdout, err = run(capsys, "clean", src, "--column", "gtin", "-o", out)
    assert (status, err) == (0, "")
    assert out.read_bytes() == (
        b"\xef\xbb\xbf"
        b'sku;gtin;"name; quoted";note\r\n'
        b'1;"04006381333931";"Pen ""blue""";  spaced  \r\n'
        b"2;04006381333931;Ink;\r\n"
        b"\r\n"
        b'3;n/a;"two\nlines";x\n'
        b"4;04006381333931;;\r"
        b"5;09780306406157;Book;last, no line end"
    )
    assert stdout == f"{out}: 5 rows, 3 cells rewritten to their store form\n"


def test_clean_adds_key_and_reason_columns(capsys, tmp_path):
    src, out = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_bytes(b"gtin,name\r\n4006381333932,Pen\r\nabc,\r\n1234567,x\r\n")
    status, _, err = run(capsys, "clean", src, "-c", "gtin", "-o", out, "--add-key", "--add-reason")
    assert (status, err) == (0, "")
    assert out.read_bytes() == (
        b"gtin,name,gtin_key,gtin_reason\r\n"
        b"04006381333932,Pen,04006381333930,\r\n"
        b"abc,,,non_numeric\r\n"
        b"1234567,x,,too_short\r\n"
    )


def test_cleaning_the_catalogue_changes_the_gtin_column_alone(capsys, tmp_path):
    once, twice = tmp_path / "once.csv", tmp_path / "twice.csv"
    assert run(capsys, "clean", CATALOGUE, "-c", "gtin", "-o", once)[0] == 0
    assert run(capsys, "clean", once, "-c", "gtin", "-o", twice)[0] == 0
    assert twice.read_bytes() == once.read_bytes()  # the store form is its own store form
    before = list(csv.reader(io.StringIO(CATALOGUE.read_text("utf-8-sig"), newline="")))
    after = list(csv.reader(io.StringIO(once.read_text("utf-8-sig"), newline="")))
    assert len(before) == len(after) and once.read_bytes()[:3] == b"\xef\xbb\xbf"
    from tallio import store_form

    for old, new in zip(before[1:], after[1:]):
        assert new[:1] + new[2:] == old[:1] + old[2:]
        assert new[1] == store_form(old[1])


def test_clean_may_write_over_its_input(capsys, tmp_path):
    path = tmp_path / "shop.csv"
    path.write_bytes(b"gtin\n 4006381333931\n")
    assert run(capsys, "clean", path, "-c", "gtin", "-o", path)[0] == 0
    assert path.read_bytes() == b"gtin\n04006381333931\n"
    assert os.listdir(tmp_path) == ["shop.csv"]


ERRORS = [
    # (file bytes or None for no file, extra arguments, the message after "tallio: FILE: ")
    (None, [], "No such file or directory"),
    (b"", [], "the file is empty: no header row"),
    (
        b"sku,GTIN\n1,2\n",
        [],
        "no column 'gtin' (did you mean 'GTIN'?); the header has 'sku', 'GTIN'",
    ),
    (b"sku;ean\n1;2\n", [], "no column 'gtin'; the header has 'sku', 'ean'"),
    (
        b"gtin,sku,gtin\n1,2,3\n",
        [],
        "the header names column 'gtin' 2 times (columns #1, #3): give the one to read by its"
        " position, as --column '#3'",
    ),
    (b"sku,gtin\n1,2\n", ["--column", "#3"], "no column #3: the header has 2 (#1 to #2)"),
    (b"sku,gtin\n1,2\n", ["--column", "#0"], "no column #0: the header has 2 (#1 to #2)"),
    (
        b"gtin\n\xff\xfe\n",
        [],
        "row 2: not UTF-8 text (byte 0xff at offset 5); if the file"
        " comes from Excel on Windows, try --encoding cp1252",
    ),
    (b"\xff\xfeg\x00", [], "the file is UTF-16 text; save it as UTF-8"),
    (b'gtin,name\n1,"open\n2,x\n', [], "row 2: a quoted field is never closed"),
    (
        b'gtin,name\n1,ab"c\n',
        [],
        "row 2: a double quote inside a field that does not start with one",
    ),
    (b'gtin,name\n1,"ab"c\n', [], "row 2: text after the closing quote of a field ('c\\n')"),
    (
        b'gtin,name\n1,"a"b,"c"\n',
        [],
        "row 2: text after the closing quote of a field ('b,\"c\"\\n')",
    ),
    (
        b"gtin,name\n1,a\n2,b,c\n",
        [],
        "row 3: 3 fields where the header has 2 (delimiter ',':"
        " if that is not the file's, give it with -d)",
    ),
    (
        b"gtin,name,price\n1,a,2\n2\n",
        [],
        "row 3: 1 field where the header has 3 (delimiter ',':"
        " if that is not the file's, give it with -d)",
    ),
]


RAGGED = b"sku,gtin,name\r\n1, 4006381333931,a\r\n2\r\n3,96385074,b,extra\r\n\r\n4,x,c\r\n"


def test_flexible_reads_ragged_rows_counts_them_and_never_pads_them(capsys, tmp_path):
    src, out = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_bytes(RAGGED)
    status, stdout, err = run(capsys, "audit", src, "-c", "gtin", "--flexible", "--json")
    report = json.loads(stdout)
    assert (status, err) == (0, "")
    # The short row has no cell of the column: it is not among the rows read.
    assert (report["ragged_rows"], report["blank_lines"], report["rows"], report["gtins"]) == (
        2,
        1,
        3,
        2,
    )
    status, stdout, err = run(capsys, "audit", src, "-c", "gtin", "--flexible")
    assert stdout.splitlines()[0].endswith(
        "(1 blank line skipped) (2 ragged rows: another width than the header's)"
    )
    assert run(capsys, "clean", src, "-c", "gtin", "--flexible", "--add-key", "-o", out)[0] == 0
    # Ragged rows written as they were, nothing added to them; the others as always.
    assert out.read_bytes() == (
        b"sku,gtin,name,gtin_key\r\n1,04006381333931,a,04006381333930\r\n2\r\n"
        b"3,00000096385074,b,extra\r\n\r\n4,x,c,\r\n"
    )
    # Without --flexible, the first ragged row stops the run.
    assert run(capsys, "audit", src, "-c", "gtin")[2].startswith(
        f"tallio: {src}: row 3: 1 field where the header has 3"
    )


@pytest.mark.parametrize(
    "data,column,cleaned",
    [
        # A column by its position from 1; its name then names the added column.
        (
            b"sku,ean\n1, 4006381333931\n",
            "#2",
            b"sku,ean,ean_key\n1,04006381333931,04006381333930\n",
        ),
        # Of two columns of one name, the one given by position.
        (
            b"gtin,gtin\n1,96385074\n",
            "#2",
            b"gtin,gtin,gtin_key\n1,00000096385074,00000096385070\n",
        ),
        # A column named like a position is read by its name.
        (b"#1,#2\nx,96385074\n", "#2", b"#1,#2,#2_key\nx,00000096385074,00000096385070\n"),
    ],
)
def test_a_column_by_its_position(capsys, tmp_path, data, column, cleaned):
    src, out = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_bytes(data)
    status, stdout, err = run(capsys, "audit", src, "-c", column, "--json")
    assert (status, err) == (0, "")
    assert json.loads(stdout)["column"] == cleaned.split(b",")[1].split(b"\n")[0].decode()
    assert run(capsys, "clean", src, "-c", column, "-o", out, "--add-key")[0] == 0
    assert out.read_bytes() == cleaned


@pytest.mark.parametrize("data,more,message", ERRORS, ids=[e[2][:30] for e in ERRORS])
@pytest.mark.parametrize("command", ["audit", "clean"])
def test_failures_give_one_line_and_write_nothing(capsys, tmp_path, command, data, more, message):
    src, out = tmp_path / "in.csv", tmp_path / "out.csv"
    if data is not None:
        src.write_bytes(data)
    out.write_bytes(b"kept")
    args = [command, src, "--column", "gtin", *more] + (["-o", out] if command == "clean" else [])
    status, stdout, err = run(capsys, *args)
    assert (status, stdout, err) == (1, "", f"tallio: {src}: {message}\n")
    assert out.read_bytes() == b"kept"
    assert sorted(os.listdir(tmp_path)) == (["in.csv"] if data is not None else []) + ["out.csv"]


def test_a_failure_late_in_a_long_file_leaves_out_as_it_was(capsys, tmp_path, monkeypatch):
    monkeypatch.setattr(csvfile, "CHUNK_BYTES", 64)  # many chunks are written before the bad row
    src, out = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_bytes(b"gtin\n" + b"4006381333931\n" * 100 + b'"unclosed\n')
    out.write_bytes(b"kept")
    status, _, err = run(capsys, "clean", src, "-c", "gtin", "-o", out)
    assert (status, err) == (1, f"tallio: {src}: row 102: a quoted field is never closed\n")
    assert out.read_bytes() == b"kept" and sorted(os.listdir(tmp_path)) == ["in.csv", "out.csv"]


def test_clean_into_a_missing_folder(capsys, shop, tmp_path):
    out = tmp_path / "no" / "out.csv"
    status, _, err = run(capsys, "clean", shop, "-c", "gtin", "-o", out)
    assert (status, err) == (1, f"tallio: {out}: no such folder {out.parent}\n")


def test_clean_refuses_to_add_a_column_the_header_has(capsys, tmp_path):
    src, out = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_bytes(b"gtin,gtin_key\n1,2\n")
    status, _, err = run(capsys, "clean", src, "-c", "gtin", "-o", out, "--add-key")
    assert (status, err) == (1, f"tallio: {src}: the header already has a column 'gtin_key'\n")
    assert not out.exists()


@pytest.mark.parametrize("delimiter", ['"', "ab", "", "\n"])
def test_a_delimiter_must_be_one_character_other_than_a_quote(capsys, shop, delimiter):
    with pytest.raises(SystemExit) as exit:
        cli.main(["audit", str(shop), "-c", "gtin", "--delimiter", delimiter])
    assert exit.value.code == 2
    assert "is not a delimiter" in capsys.readouterr().err


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream,drawn", [(Terminal, True), (io.StringIO, False)])
def test_progress_bar_only_on_a_terminal(capsys, monkeypatch, stream, drawn):
    clock = iter(range(0, 10**6))
    monkeypatch.setattr(progress.time, "monotonic", lambda: next(clock))
    monkeypatch.setattr(csvfile, "CHUNK_BYTES", 256)
    monkeypatch.setattr(sys, "stderr", stream())
    assert cli.main(["audit", str(CATALOGUE), "-c", "gtin"]) == 0
    err = sys.stderr.getvalue()
    assert ("\r[" in err) is drawn
    assert err.endswith("\r" + " " * 60 + "\r") is drawn


@pytest.mark.parametrize("command", [["-m", "tallio"], ["-m", "tallio.cli"]])
def test_runs_as_a_module_and_stays_quiet_on_a_pipe(command, shop):
    done = subprocess.run(
        [sys.executable, *command, "audit", str(shop), "--column", "gtin"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert "rows read" in done.stdout


def test_console_script_is_declared():
    from importlib.metadata import distribution

    [script] = [e for e in distribution("tallio").entry_points if e.group == "console_scripts"]
    assert (script.name, script.value) == ("tallio", "tallio.cli:main")


def test_console_script_runs_where_pip_put_it(shop):
    script = Path(sys.executable).with_name("tallio")
    if not script.exists():
        pytest.skip("installed with --target: no script beside the interpreter")
    done = subprocess.run(
        [str(script), "audit", str(shop), "-c", "gtin", "--json"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0 and json.loads(done.stdout)["rows"] == 12


def test_version_comes_from_the_package_metadata(capsys):
    import tallio
    from importlib.metadata import version

    assert tallio.__version__ == version("tallio")
    with pytest.raises(SystemExit) as exit:
        cli.main(["--version"])
    assert exit.value.code == 0
    assert capsys.readouterr().out == f"tallio {tallio.__version__}\n"


def test_audit_takes_batches_of_any_cells_with_first_row_or_row_list():
    """Other readers (spreadsheets, Parquet) feed the same accumulator: cell values that are
    not text, a first row number or one number per cell; the examples show the cell text."""
    from tallio.cli.audit import Audit

    split = Audit()
    split.add(["4006381333931", 4006381333932], 2)
    split.add([None, 7390525907742.0], [10, 12])
    whole = Audit()
    whole.add(["4006381333931", "4006381333932", "", "7390525907742.0"], [2, 3, 10, 12])
    assert split.to_json() == whole.to_json()
    report = split.to_json()
    assert report["refused"]["by_reason"]["empty"]["examples"] == [{"row": 10, "raw": ""}]
    assert report["cleaned"]["fraction"]["examples"] == [{"row": 12, "raw": "7390525907742.0"}]
    with pytest.raises(ValueError):
        split.add(["1"], [1, 2])


# 4 rows: two GTINs read whole, one that lost information, one refused: 50% hold a GTIN.
FAIL_UNDER = [
    (["--fail-under", "50"], 0, ""),
    (
        ["--fail-under", "50.5%"],
        3,
        "50.00% of the rows hold a GTIN read whole, under --fail-under 50.5",
    ),
    (
        ["--fail-under", "100", "--json"],
        3,
        "50.00% of the rows hold a GTIN read whole, under --fail-under 100",
    ),
    (["--fail-under", "0"], 0, ""),
]


@pytest.mark.parametrize("more,status,said", FAIL_UNDER)
def test_fail_under_sets_the_exit_status_after_the_report(capsys, tmp_path, more, status, said):
    src = tmp_path / "in.csv"
    src.write_bytes(b"gtin\n4006381333931\n96385074\n4006381333931.5\nn/a\n")
    got, stdout, err = run(capsys, "audit", src, "-c", "gtin", *more)
    assert (got, err) == (status, f"tallio: {src}: {said}\n" if said else "")
    assert stdout.startswith("{" if "--json" in more else f"{src}: column 'gtin'")


@pytest.mark.parametrize("value", ["-1", "101", "most"])
def test_fail_under_takes_a_percentage(capsys, shop, value):
    with pytest.raises(SystemExit) as exit:
        cli.main(["audit", str(shop), "-c", "gtin", "--fail-under", value])
    assert exit.value.code == 2
    assert f"{value!r} is not a percentage: give 0 to 100" in capsys.readouterr().err
