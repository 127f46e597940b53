"""`tallio match` against the slow model of the Arrow tests (a pandas merge on the match key,
the measure taken out for a region), over seeded pairs of messy catalogues written as every
kind of file the command reads; the report's text; what stops it, said in one line."""

import json
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

from tallio import _tallio
from command import run
from test_arrow_match import catalogues, model

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
feather = pytest.importorskip("pyarrow.feather")
xlsxwriter = pytest.importorskip("xlsxwriter")

KINDS = ("same_gtin", "check_digit", "measure", "left_only", "right_only")


def write(kind, path, cells):
    """The cells as the gtin column of a file of `kind`, beside a name column; the cells as
    that file gives them back (a CSV cell has no null)."""
    names = [f"item {i}" for i in range(len(cells))]
    if kind == "csv":
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write("name,gtin\r\n")
            for name, cell in zip(names, cells):
                text = "" if cell is None else cell
                f.write(
                    f'{name},"{text}"\r\n' if "," in text or " " in text else f"{name},{text}\r\n"
                )
        return ["" if c is None else c for c in cells]
    if kind == "xlsx":
        book = xlsxwriter.Workbook(str(path), {"strings_to_numbers": False})
        sheet = book.add_worksheet("items")
        sheet.write_row(0, 0, ["name", "gtin"])
        for i, (name, cell) in enumerate(zip(names, cells), start=1):
            sheet.write_string(i, 0, name)
            if cell:
                sheet.write_string(i, 1, cell)
        book.close()
        return [c or None for c in cells]
    table = pa.table({"name": names, "gtin": pa.array(cells, pa.string())})
    if kind == "parquet":
        pq.write_table(table, path, row_group_size=700)
    else:
        feather.write_feather(table, path, chunksize=900)
    return cells


SUFFIX = {"csv": ".csv", "xlsx": ".xlsx", "parquet": ".parquet", "arrow": ".arrow"}


@pytest.mark.parametrize("region", [None, "SE"])
@pytest.mark.parametrize(
    "left_kind, right_kind",
    [("csv", "csv"), ("csv", "xlsx"), ("parquet", "arrow"), ("xlsx", "parquet")],
)
def test_match_counts_and_shows_what_the_model_finds(
    tmp_path, capsys, left_kind, right_kind, region
):
    left_cells, right_cells = catalogues(sum(map(ord, left_kind + right_kind)), 1200, 2000)
    left_path = tmp_path / f"left{SUFFIX[left_kind]}"
    right_path = tmp_path / f"right{SUFFIX[right_kind]}"
    left_read = write(left_kind, left_path, left_cells)
    right_read = write(right_kind, right_path, right_cells)
    expected = model(left_read, right_read, region)
    args = ["match", left_path, right_path, "--column", "gtin", "--json", "--examples", "4"]
    status, out, err = run(capsys, *args, *(["--region", region] if region else []))
    assert (status, err) == (0, "")
    report = json.loads(out)
    assert report["left"]["rows"] == len(left_cells)
    assert report["right"]["rows"] == len(right_cells)
    for kind in KINDS:
        shown = report["matches"][kind]
        assert shown["count"] == sum(1 for *_, k in expected if k == kind), kind
        assert len(shown["examples"]) == min(4, shown["count"])
        for example in shown["examples"]:
            # Rows are numbered as a spreadsheet shows them: the header is row 1.
            if kind == "left_only":
                assert (example["row"] - 2, None, kind) in expected
            elif kind == "right_only":
                assert (None, example["row"] - 2, kind) in expected
            else:
                assert (example["left"]["row"] - 2, example["right"]["row"] - 2, kind) in expected


LEFT = "name,gtin\nA,4006381333931\nB,4006381333932\nC,n/a\nD,2302148210869\nE,12345670\n"
RIGHT = "gtin;name\n04006381333931;x\n2302148200006;y\n96385074;z\n;w\n"


def test_the_text_report_says_how_each_pair_matched(tmp_path, capsys):
    (tmp_path / "l.csv").write_text(LEFT)
    (tmp_path / "r.csv").write_text(RIGHT)
    status, out, err = run(
        capsys,
        "match",
        tmp_path / "l.csv",
        tmp_path / "r.csv",
        "-c",
        "gtin",
        "--region",
        "se",
        "--no-progress",
    )
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[1] == "       5 rows, 4 GTINs, 1 without one (non_numeric 1)"
    assert "variable-measure numbers read by the rules of SE" in lines
    body = "\n".join(lines[lines.index("") + 1 :])
    assert body == (
        "the same GTIN                        1  left row 2 04006381333931 ~ right row 2 04006381333931\n"
        "check digit differs                  1  left row 3 04006381333932 ~ right row 2 04006381333931"
        " (valid: right)\n"
        "measure taken out                    1  left row 5 02302148210869 ~ right row 3 02302148200006\n"
        "left rows matching nothing           2  row 4 'n/a', row 6 '12345670' 00000012345670\n"
        "right rows matching nothing          2  row 4 '96385074' 00000096385074, row 5 ''"
    )


def test_one_side_may_be_standard_input(tmp_path):
    (tmp_path / "l.csv").write_text(LEFT)
    child = subprocess.run(
        [
            sys.executable,
            "-m",
            "tallio.cli",
            "match",
            str(tmp_path / "l.csv"),
            "-",
            "-c",
            "gtin",
            "--json",
        ],
        input=RIGHT.encode(),
        capture_output=True,
        check=False,
    )
    assert (child.returncode, child.stderr) == (0, b"")
    report = json.loads(child.stdout)
    assert (report["right"]["file"], report["right"]["rows"]) == ("-", 4)
    assert report["matches"]["same_gtin"]["count"] == 1
    # The side on standard input is read again from its copy for the cells it shows.
    assert report["matches"]["right_only"]["examples"] == [
        {"row": 3, "raw": "2302148200006", "gtin": "02302148200006"},
        {"row": 4, "raw": "96385074", "gtin": "00000096385074"},
        {"row": 5, "raw": "", "gtin": None},
    ]


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["l.csv", "r.csv", "-c", "gtin", "--right-column", "nope"],
            "tallio: {r}: no column 'nope'; the header has 'gtin', 'name'\n",
        ),
        (["l.csv", "missing.csv", "-c", "gtin"], "tallio: {missing}: No such file or directory\n"),
        (["-", "-", "-c", "gtin"], "tallio: <stdin>: standard input can be one side only\n"),
        (
            ["l.csv", "r.csv", "-c", "gtin", "--right-sheet", "2"],
            "tallio: {r}: --sheet applies to spreadsheets only\n",
        ),
    ],
)
def test_what_stops_it_is_one_line_about_its_file(tmp_path, capsys, args, message):
    (tmp_path / "l.csv").write_text(LEFT)
    (tmp_path / "r.csv").write_text(RIGHT)
    paths = {name: str(tmp_path / name) for name in ("l.csv", "r.csv", "missing.csv")}
    status, out, err = run(capsys, "match", *[paths.get(a, a) for a in args])
    assert (status, out) == (1, "")
    assert err == message.format(r=paths["r.csv"], missing=paths["missing.csv"])


def test_an_unknown_region_is_a_usage_error(tmp_path, capsys):
    with pytest.raises(SystemExit) as stopped:
        run(capsys, "match", "a.csv", "b.csv", "-c", "gtin", "--region", "XX")
    assert stopped.value.code == 2
    assert "unknown region 'XX'; known regions: DE, DK" in capsys.readouterr().err


def test_the_readme_example_gives_what_the_readme_shows(capsys, monkeypatch):
    root = Path(__file__).resolve().parents[2]
    readme = (root / "README.md").read_text(encoding="utf-8")
    command, shown = re.search(
        r"```sh\n(tallio match [^\n]*)\n```\n\n```text\n(.*?)```", readme, re.S
    ).groups()
    monkeypatch.chdir(root)
    status, out, err = run(capsys, *shlex.split(command)[1:])
    assert (status, err, out) == (0, "", shown)


calamine = pytest.importorskip("python_calamine")
pacsv = pytest.importorskip("pyarrow.csv")
COLUMNS = [
    "name_left",
    "gtin_left",
    "name_right",
    "gtin_right",
    "left_row",
    "right_row",
    "left_key",
    "right_key",
    "match",
]


def _text(cell):
    """A cell read back as text: a whole number without ".0", "" for none."""
    if cell is None:
        return ""
    if isinstance(cell, float) and cell.is_integer():
        return str(int(cell))
    return cell if isinstance(cell, str) else str(cell)


def read_back(path):
    """The joined rows of an output file as lists of text ("" for an empty cell or a null),
    under its header."""
    if path.suffix == ".xlsx":
        rows = calamine.CalamineWorkbook.from_path(str(path)).get_sheet_by_index(0).to_python()
        return rows[0], [[_text(cell) for cell in row] for row in rows[1:]]
    if path.suffix == ".csv":
        options = pacsv.ConvertOptions(column_types={n: pa.string() for n in COLUMNS})
        table = pacsv.read_csv(path, convert_options=options)
    elif path.suffix == ".parquet":
        table = pq.read_table(path)
    else:
        table = feather.read_table(path)
    return table.column_names, [[_text(c) for c in row.values()] for row in table.to_pylist()]


def joined_model(left, right, region):
    """The model's pairs in the documented order (pairs by left row, then right row; then
    the left rows alone; then the right ones) as the rows -o writes: each side's name and
    GTIN cell, then the kind."""
    place = {"left_only": 1, "right_only": 2}
    pairs = sorted(
        model(left, right, region),
        key=lambda t: (
            place.get(t[2], 0),
            -1 if t[0] is None else t[0],
            -1 if t[1] is None else t[1],
        ),
    )

    def side(cells, row):
        return ["", ""] if row is None else [f"item {row}", cells[row] or ""]

    def number(row):  # the row a spreadsheet shows: the header is row 1
        return "" if row is None else str(row + 2)

    def key(cells, row):
        return "" if row is None else (_tallio.key_strings([cells[row]])[0] or "")

    return [
        side(left, a) + side(right, b) + [number(a), number(b), key(left, a), key(right, b), kind]
        for a, b, kind in pairs
    ]


@pytest.mark.parametrize("out_kind", ["csv", "xlsx", "parquet", "arrow"])
@pytest.mark.parametrize(
    "left_kind, right_kind, region",
    [("csv", "xlsx", "SE"), ("parquet", "csv", None), ("arrow", "parquet", "SE")],
)
def test_o_writes_the_joined_rows_the_model_finds(
    tmp_path, capsys, left_kind, right_kind, region, out_kind
):
    left_cells, right_cells = catalogues(sum(map(ord, left_kind + out_kind)), 700, 1100)
    left_path = tmp_path / f"left{SUFFIX[left_kind]}"
    right_path = tmp_path / f"right{SUFFIX[right_kind]}"
    left_read = write(left_kind, left_path, left_cells)
    right_read = write(right_kind, right_path, right_cells)
    out = tmp_path / f"joined{SUFFIX[out_kind]}"
    args = [
        "match",
        left_path,
        right_path,
        "-c",
        "gtin",
        "--json",
        *(["--region", region] if region else []),
    ]
    plain = run(capsys, *args)
    status, report, err = run(capsys, *args, "-o", out)
    # The report is the same with -o; standard error says what was written.
    assert (status, report) == plain[:2]
    names, rows = read_back(out)
    assert names == COLUMNS
    assert rows == joined_model(left_read, right_read, region)
    counts = {kind: t["count"] for kind, t in json.loads(report)["matches"].items()}
    pairs = counts["same_gtin"] + counts["check_digit"] + counts["measure"]
    assert err == (
        f"{out}: {len(rows)} rows written, {pairs} pairs of rows that match,"
        f" {counts['left_only']} left only, {counts['right_only']} right only\n"
    )


def test_o_keeps_every_column_and_suffixes_the_names_both_sides_have(tmp_path, capsys):
    (tmp_path / "l.csv").write_text("gtin,match,price\n4006381333931,x,1.5\n12345670,y,2\n")
    (tmp_path / "r.tsv").write_text("sku\tgtin\tprice\n7\t04006381333931\t3\n")
    out = tmp_path / "j.parquet"
    status, _, _ = run(
        capsys, "match", tmp_path / "l.csv", tmp_path / "r.tsv", "-c", "gtin", "-o", out
    )
    assert status == 0
    assert pq.read_table(out).to_pydict() == {
        "gtin_left": ["4006381333931", "12345670"],
        "match_left": ["x", "y"],
        "price_left": ["1.5", "2"],
        "sku": ["7", None],
        "gtin_right": ["04006381333931", None],
        "price_right": ["3", None],
        "left_row": [2, 3],
        "right_row": [2, None],
        "left_key": ["04006381333930", "00000012345670"],
        "right_key": ["04006381333930", None],
        "match": ["same_gtin", "left_only"],
    }


@pytest.mark.parametrize(
    "out, message",
    [
        ("l.csv", "tallio: {l}: is the input file: give another file to write\n"),
        (
            "j.xls",
            "tallio: {d}/j.xls: cannot write .xls: give -o a .csv, .xlsx, .parquet or .arrow"
            " file\n",
        ),
        ("-", "tallio: <stdout>: the report goes to standard output: give -o a file\n"),
        ("gtin_left.csv", None),
    ],
)
def test_o_refusals_are_one_line_and_write_nothing(tmp_path, capsys, out, message):
    (tmp_path / "l.csv").write_text("gtin,gtin_right\n4006381333931,1\n")
    (tmp_path / "r.csv").write_text("gtin\n4006381333931\n")
    before = sorted(p.name for p in tmp_path.iterdir())
    target = out if out == "-" else tmp_path / out
    status, stdout, err = run(
        capsys, "match", tmp_path / "l.csv", tmp_path / "r.csv", "-c", "gtin", "-o", target
    )
    assert (status, stdout) == (1, "")
    if message is None:  # the right side's gtin would be named as a column the left has
        message = "tallio: {l}: the joined rows would have two columns 'gtin_right': rename one\n"
    assert err == message.format(l=tmp_path / "l.csv", d=tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_the_readme_example_of_o_writes_what_it_says(tmp_path, capsys, monkeypatch):
    root = Path(__file__).resolve().parents[2]
    readme = (root / "README.md").read_text(encoding="utf-8")
    command = re.search(r"```sh\n(tallio match [^\n]* -o [^\n]*)\n```", readme).group(1)
    (tmp_path / "examples").symlink_to(root / "examples")
    monkeypatch.chdir(tmp_path)
    status, out, err = run(capsys, *shlex.split(command)[1:])
    written = shlex.split(command)[-1]
    assert (status, err.split(":")[0]) == (0, written)
    assert f"{len(read_back(tmp_path / written)[1])} rows written" in err


LONG = "x" * (5 << 20)  # longer than a block of pyarrow's CSV reader


@pytest.mark.parametrize(
    "data, more, cells, names",
    [
        (
            b'\xef\xbb\xbfsep=;\r\nname;gtin\r\n"a\r\nb";4006381333931\r\n',
            [],
            ["4006381333931"],
            ["a\r\nb"],
        ),
        (b"gtin\r4006381333931\r12345670\r", [], ["4006381333931", "12345670"], None),
        (b"gtin\n4006381333931\n\n12345670\n", [], ["4006381333931", "", "12345670"], None),
        (b"gtin\n", [], [], None),
        (
            b"name;gtin\ncaf\xe9;4006381333931\n",
            ["--right-encoding", "cp1252"],
            ["4006381333931"],
            ["caf\u00e9"],
        ),
        (f"name,gtin\n{LONG},12345670\n".encode(), [], ["12345670"], [LONG]),
    ],
)
def test_o_reads_each_csv_record_as_the_audit_reads_it(tmp_path, capsys, data, more, cells, names):
    (tmp_path / "l.csv").write_text("gtin\n")
    (tmp_path / "r.csv").write_bytes(data)
    out = tmp_path / "j.arrow"
    status, _, err = run(
        capsys, "match", tmp_path / "l.csv", tmp_path / "r.csv", "-c", "gtin", *more, "-o", out
    )
    assert status == 0, err
    table = feather.read_table(out)
    assert table.column("gtin_right").to_pylist() == cells
    assert table.column("match").to_pylist() == ["right_only"] * len(cells)
    if names is not None:
        assert table.column("name").to_pylist() == names


def test_o_writes_what_a_workbook_has_no_type_for_as_text(tmp_path, capsys):
    import datetime

    stamp = datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)
    pq.write_table(
        pa.table(
            {
                "gtin": ["4006381333931"],
                "ratio": [float("nan")],
                "seen": pa.array([stamp], pa.timestamp("s", tz="UTC")),
            }
        ),
        tmp_path / "l.parquet",
    )
    (tmp_path / "r.csv").write_text("gtin\n04006381333931\n")
    out = tmp_path / "j.xlsx"
    status, _, err = run(
        capsys, "match", tmp_path / "l.parquet", tmp_path / "r.csv", "-c", "gtin", "-o", out
    )
    assert status == 0, err
    assert read_back(out)[1] == [
        [
            "4006381333931",
            "nan",
            "2024-05-06 07:08:09+00:00",
            "04006381333931",
            "2",
            "2",
            "04006381333930",
            "04006381333930",
            "same_gtin",
        ]
    ]


# An option of both sides applies to the side it fits; an own option must fit its side.
SIDE_OPTIONS = [
    (("csv", "xlsx"), ["--encoding", "cp1252"], None),
    (("xlsx", "csv"), ["--encoding", "cp1252"], None),
    (("csv", "xlsx"), ["-d", ";"], None),
    (("xlsx", "csv"), ["--sheet", "items"], None),
    (("xlsx", "xlsx"), ["--encoding", "cp1252"], "{r}: --encoding applies to CSV files only"),
    (("csv", "xlsx"), ["--right-encoding", "cp1252"], "{r}: --encoding applies to CSV files only"),
]


@pytest.mark.parametrize("kinds,more,message", SIDE_OPTIONS)
def test_an_option_of_both_sides_applies_where_it_fits(tmp_path, capsys, kinds, more, message):
    cells = ["4006381333931", "\u00e9"]
    paths = []
    # The smaller file is read first: the right one here, of one row.
    for name, kind in zip(("l", "r"), kinds):
        path = tmp_path / f"{name}{SUFFIX[kind]}"
        write(kind, path, cells if name == "l" else cells[:1])
        if kind == "csv" and "-d" in more:
            path.write_text(path.read_text(encoding="utf-8").replace(",", ";"), encoding="utf-8")
        if kind == "csv" and "--encoding" in more:
            path.write_bytes(path.read_text(encoding="utf-8").encode("cp1252"))
        paths.append(path)
    status, out, err = run(capsys, "match", *paths, "-c", "gtin", "--json", *more)
    if message is None:
        assert (status, err) == (0, "")
        assert json.loads(out)["matches"]["same_gtin"]["count"] == 1
    else:
        assert (status, out) == (1, "")
        assert err == "tallio: " + message.format(l=paths[0], r=paths[1]) + "\n"


def test_the_delimiter_hint_names_an_option_match_has(tmp_path, capsys):
    left, right = tmp_path / "l.csv", tmp_path / "r.csv"
    left.write_text("name;gtin\nx;4006381333931\n")
    right.write_text("name,gtin\nx,4006381333931\n")
    status, _, err = run(capsys, "match", left, right, "-c", "gtin", "--delimiter", ",")
    assert status == 1 and "give -d ';'" in err
    status, _, err = run(
        capsys, "match", left, right, "-c", "gtin", "-d", ";", "--right-delimiter", ","
    )
    assert (status, err) == (0, "")


def _placeholder_sides(tmp_path, rows):
    """Two files sharing one placeholder code on `rows` rows each, beside a few real GTINs."""
    paths = []
    for name in ("l", "r"):
        path = tmp_path / f"{name}.csv"
        body = "".join(f"{name}{i},4000000000006\n" for i in range(rows))
        path.write_text(f"name,gtin\n{body}x,4006381333931\n")
        paths.append(path)
    return paths


def test_a_placeholder_on_many_rows_is_counted_and_o_refuses_it(tmp_path, capsys):
    left, right = _placeholder_sides(tmp_path, 1100)
    status, out, err = run(capsys, "match", left, right, "-c", "gtin", "--json")
    assert (status, err) == (0, "")
    result = json.loads(out)
    assert result["pairs"] == {
        "count": 1100 * 1100 + 1,
        "limit": 10_000_000,
        "widest": {"key": "04000000000000", "left_rows": 1100, "right_rows": 1100},
    }
    said = (
        "the join gives 1,210,001 pairs of rows, more than --max-pairs 1,000,000 (key"
        " 04000000000000 stands on 1,100 left rows and 1,100 right rows)"
    )
    status, out, _ = run(capsys, "match", left, right, "-c", "gtin", "--max-pairs", "1,000,000")
    assert status == 0 and f"note: {said}\n" in out
    page = tmp_path / "m.html"
    status, _, _ = run(
        capsys, "match", left, right, "-c", "gtin", "--max-pairs", "1000000", "--html", page
    )
    assert status == 0 and "The join gives 1,210,001 pairs" in page.read_text(encoding="utf-8")
    joined = tmp_path / "j.parquet"
    status, out, err = run(
        capsys, "match", left, right, "-c", "gtin", "--max-pairs", "1000000", "-o", joined
    )
    assert (status, out) == (1, "")
    assert err == f"tallio: {joined}: not written: {said}; raise --max-pairs to write them\n"
    assert not joined.exists()
    status, _, err = run(
        capsys, "match", left, right, "-c", "gtin", "--max-pairs", "2000000", "-o", joined
    )
    assert (status, err) == (
        0,
        f"{joined}: 1210001 rows written, 1210001 pairs of rows that"
        " match, 0 left only, 0 right only\n",
    )
    assert pq.read_metadata(joined).num_rows == 1100 * 1100 + 1


# Rows that match nothing, each with its cell as read: padded, refused, empty, a short GTIN, a
# reading that lost information, a cell past the 200 characters shown. Row 2 of each side
# matches.
ALONE_LEFT = ["4006381333931", " 4006381333948 ", "n/a", "", "12345670", "4006381333931.5"]
ALONE_RIGHT = ["04006381333931", "96385074", "9" * 250]
ALONE = {
    "left_only": [
        (3, " 4006381333948 ", "04006381333948"),
        (4, "n/a", None),
        (5, "", None),
        (6, "12345670", "00000012345670"),
        (7, "4006381333931.5", None),
    ],
    "right_only": [(3, "96385074", "00000096385074"), (4, "9" * 250, None)],
}


@pytest.mark.parametrize("examples", [0, 2, 10])
@pytest.mark.parametrize(
    "left_kind, right_kind", [("csv", "parquet"), ("xlsx", "csv"), ("parquet", "xlsx")]
)
def test_rows_that_match_nothing_are_shown_with_their_cells(
    tmp_path, capsys, left_kind, right_kind, examples
):
    left = tmp_path / f"left{SUFFIX[left_kind]}"
    right = tmp_path / f"right{SUFFIX[right_kind]}"
    write(left_kind, left, ALONE_LEFT)
    write(right_kind, right, ALONE_RIGHT)
    status, out, err = run(
        capsys, "match", left, right, "-c", "gtin", "--json", "--examples", examples
    )
    assert (status, err) == (0, "")
    matches = json.loads(out)["matches"]
    assert matches["same_gtin"]["count"] == 1
    for kind, rows in ALONE.items():
        shown = [
            {
                "row": row,
                "raw": raw[:200],
                **({"raw_length": 250} if len(raw) > 200 else {}),
                "gtin": gtin,
            }
            for row, raw, gtin in rows[:examples]
        ]
        assert matches[kind] == {"count": len(rows), "examples": shown}, kind


def test_the_text_and_the_page_show_the_cells_of_rows_that_match_nothing(tmp_path, capsys):
    left, right, page = tmp_path / "l.parquet", tmp_path / "r.csv", tmp_path / "m.html"
    pq.write_table(pa.table({"gtin": pa.array([4006381333931, 12345670], pa.int64())}), left)
    right.write_text("gtin\n4006381333931\n' 96385074\n")
    status, out, err = run(capsys, "match", left, right, "-c", "gtin", "--no-progress")
    assert (status, err) == (0, "")
    assert out.splitlines()[-2:] == [
        "left rows matching nothing           1  row 3 '12345670' 00000012345670",
        'right rows matching nothing          1  row 3 "\' 96385074"',
    ]
    status, out, err = run(capsys, "match", left, right, "-c", "gtin", "--html", page)
    assert (status, err) == (0, "")
    document = page.read_text(encoding="utf-8")
    shown = {
        kind: re.search(rf'<table id="rows-{kind}".*?<tbody>(.*?)</tbody>', document, re.S)[1]
        for kind in ("left_only", "right_only")
    }
    assert shown == {
        "left_only": '<tr><td class="n" data-sort="3">3</td><td><code class="raw">12345670</code>'
        '</td><td><code class="raw">00000012345670</code></td></tr>',
        "right_only": '<tr><td class="n" data-sort="3">3</td><td><code class="raw">&#x27;'
        ' 96385074</code></td><td><span class="none">no GTIN</span></td></tr>',
    }
