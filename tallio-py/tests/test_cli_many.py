"""`tallio audit FILE...`, a folder, a glob: one report of the files as the report of one file
holding all their rows, each example named with its file and its row there."""

import json
import random

import pytest

from command import run

SOURCE_KEYS = {
    "file",
    "column",
    "format",
    "row_groups",
    "record_batches",
    "delimiter",
    "blank_lines",
    "files",
}


def _cells(n, seed):
    """Cells of every kind, with repeats across the whole column and collisions."""
    rng = random.Random(seed)
    odd = ["", "n/a", "123", " 4006381333931 ", "4006-381-333931", "96385074", "2000000000008"]
    out = []
    for _ in range(n):
        if rng.random() < 0.3:
            out.append(rng.choice(odd))
        else:
            out.append(f"40063813339{rng.randrange(10, 60)}")
    return out


def _write_csv(path, cells):
    path.write_text("gtin\n" + "".join(f"{c}\n" for c in cells))


def _expected(whole, bounds, names):
    """The one file's report with each example's row moved into the part that holds it."""

    def move(value):
        if isinstance(value, list):
            return [move(v) for v in value]
        if not isinstance(value, dict):
            return value
        out = {k: move(v) for k, v in value.items()}
        if "row" in value and "raw" in value:
            cell = value["row"] - 2  # the file's first row is row 2
            part = max(i for i, start in enumerate(bounds) if start <= cell)
            out = {"file": names[part], **out, "row": cell - bounds[part] + 2}
        return out

    return move({k: v for k, v in whole.items() if k not in SOURCE_KEYS})


def _counts(report):
    return {k: v for k, v in report.items() if k not in SOURCE_KEYS}


@pytest.mark.parametrize(
    "n, cuts, examples",
    [(40, [10, 25], 3), (300, [1, 2, 150], 5), (12, [6], 0), (500, [100, 200, 300, 400], 20)],
)
def test_files_report_as_one_file_of_their_rows(capsys, tmp_path, n, cuts, examples):
    cells = _cells(n, n)
    _write_csv(tmp_path / "whole.csv", cells)
    bounds = [0, *cuts]
    names = []
    for i, (a, b) in enumerate(zip(bounds, [*cuts, n])):
        name = str(tmp_path / "parts" / f"{i:02}.csv")
        names.append(name)
        (tmp_path / "parts").mkdir(exist_ok=True)
        _write_csv(tmp_path / "parts" / f"{i:02}.csv", cells[a:b])
    more = ["--column", "gtin", "--json", "--examples", str(examples)]
    status, out, err = run(capsys, "audit", tmp_path / "whole.csv", *more)
    whole = json.loads(out)
    expected = _expected(whole, bounds, names)
    # Named one by one, as a folder, and as a glob the shell left alone.
    for given in (names, [tmp_path / "parts"], [tmp_path / "parts" / "*.csv"]):
        status, out, err = run(capsys, "audit", *given, *more)
        assert (status, err) == (0, "")
        report = json.loads(out)
        assert _counts(report) == expected
        assert [f["file"] for f in report["files"]] == names


def test_a_parquet_dataset_and_csv_exports_in_one_report(capsys, tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    cells = _cells(90, 7)
    dataset = tmp_path / "dataset" / "year=2026"
    dataset.mkdir(parents=True)
    for i in range(3):
        pq.write_table(
            pa.table({"gtin": cells[30 * i : 30 * (i + 1)]}), dataset / f"part-{i}.parquet"
        )
    (tmp_path / "dataset" / "_SUCCESS").write_text("")
    (tmp_path / "dataset" / ".hidden.parquet").write_text("not parquet")
    _write_csv(tmp_path / "whole.csv", cells)
    status, out, err = run(capsys, "audit", tmp_path / "whole.csv", "-c", "gtin", "--json")
    names = [str(dataset / f"part-{i}.parquet") for i in range(3)]
    expected = _expected(json.loads(out), [0, 30, 60], names)
    status, out, err = run(capsys, "audit", tmp_path / "dataset", "-c", "gtin", "--json")
    assert (status, err) == (0, "")
    report = json.loads(out)
    assert _counts(report) == expected
    assert report["file"] == f"{tmp_path / 'dataset'} (3 files)"


def test_text_and_page_name_each_rows_file(capsys, tmp_path):
    _write_csv(tmp_path / "a.csv", ["4006381333931", "x"])
    _write_csv(tmp_path / "b.csv", ["4006381333932", "4006381333931"])
    status, out, err = run(capsys, "audit", tmp_path / "a.csv", tmp_path / "b.csv", "-c", "gtin")
    assert status == 0
    assert f"{tmp_path / 'a.csv'} row 3 'x'" in out
    assert (
        f"04006381333931  {tmp_path / 'a.csv'} row 2 '4006381333931',"
        f" {tmp_path / 'b.csv'} row 3 '4006381333931'" in out
    )
    page = tmp_path / "page.html"
    run(capsys, "audit", tmp_path / "a.csv", tmp_path / "b.csv", "-c", "gtin", "--html", page)
    html = page.read_text()
    assert f"<i>{tmp_path / 'b.csv'}</i> row 3" in html
    assert f"<td>{tmp_path / 'b.csv'}</td>" in html  # the wrong check digit's file


@pytest.mark.parametrize(
    "given, message",
    [
        (["a.csv", "missing.csv"], "missing.csv: No such file or directory"),
        (["empty"], "empty: holds no file tallio reads"),
        (["none-*.csv"], "none-*.csv: the pattern matches no file"),
        (["a.csv", "-"], "standard input ('-') cannot be read beside other files"),
        (["a.csv", "bad.csv"], "bad.csv: no column 'gtin'"),
    ],
)
def test_one_bad_file_fails_the_run_in_one_line(capsys, tmp_path, monkeypatch, given, message):
    monkeypatch.chdir(tmp_path)
    _write_csv(tmp_path / "a.csv", ["4006381333931"])
    (tmp_path / "bad.csv").write_text("sku\n1\n")
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty" / "notes.md").write_text("")
    status, out, err = run(capsys, "audit", *given, "-c", "gtin")
    assert (status, out) == (1, "")
    assert err.count("\n") == 1 and message in err, err


def test_the_python_audit_reads_a_folder(tmp_path):
    import tallio

    (tmp_path / "in").mkdir()
    _write_csv(tmp_path / "in" / "a.csv", ["4006381333931", "x"])
    _write_csv(tmp_path / "in" / "b.csv", ["4006381333931"])
    report = tallio.audit(tmp_path / "in", "gtin")
    assert report.rows == 3
    (shown,) = report.repeated_gtins.examples
    assert [e.row for e in shown.examples] == [2, 2]
    assert report.to_dict()["repeated_gtins"]["examples"][0]["examples"][1]["file"] == str(
        tmp_path / "in" / "b.csv"
    )
