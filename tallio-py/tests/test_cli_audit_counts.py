"""The audit's repeats and match-key collisions against a slow, obviously correct model, with
their example rows (the first rows of a GTIN are read again at the end, as far as needed),
for several limits of examples, through a file, standard input and the batch interface."""

import json
import random
import subprocess
import sys

import pytest

from tallio import cli, parse
from tallio.cli.audit import Audit

from command import run


def model(cells, first_row, limit):
    """key_collisions and repeated_gtins as the report gives them, from every row kept."""
    by_gtin = {}  # in the order first seen
    for row, cell in enumerate(cells, first_row):
        gtin = parse(cell).gtin
        if gtin is not None:
            by_gtin.setdefault(gtin.value, []).append((row, cell))
    by_key = {}
    for gtin in by_gtin:
        by_key.setdefault(gtin[:13] + "0", []).append(gtin)

    def shown(gtin):
        seen = by_gtin[gtin]
        return {
            "gtin": gtin,
            "count": len(seen),
            "examples": [{"row": r, "raw": c} for r, c in seen[:limit]],
        }

    colliding = [(k, gs) for k, gs in by_key.items() if len(gs) > 1]
    repeated = [g for g, seen in by_gtin.items() if len(seen) > 1]
    return {
        "key_collisions": {
            "keys": len(colliding),
            "rows": sum(len(by_gtin[g]) for _, gs in colliding for g in gs),
            "examples": [
                {"key": k, "gtins": [shown(g) for g in gs]} for k, gs in colliding[:limit]
            ],
        },
        "repeated_gtins": {
            "gtins": len(repeated),
            "rows": sum(len(by_gtin[g]) for g in repeated),
            "examples": [shown(g) for g in repeated[:limit]],
        },
    }


def column(seed, rows=400):
    """Cells that repeat and collide often: a few GTIN-13 bases, any check digit, padded,
    spaced or plain, among refusals."""
    rng = random.Random(seed)
    bases = [f"{rng.randrange(10**11, 10**12):012d}" for _ in range(12)]
    cells = []
    for _ in range(rows):
        r = rng.random()
        if r < 0.1:
            cells.append(rng.choice(["", "n/a", "123"]))
            continue
        gtin = rng.choice(bases) + str(rng.choice([rng.randrange(10), 3, 3, 3]))
        cells.append(rng.choice([gtin, "0" + gtin, f" {gtin} ", gtin]))
    return cells


def csv_bytes(cells):
    return ("sku,gtin\r\n" + "".join(f"{i},{c}\r\n" for i, c in enumerate(cells))).encode()


CASES = [(seed, limit) for seed in range(4) for limit in (0, 1, 2, 3, 7)]


@pytest.mark.parametrize("seed,limit", CASES)
def test_repeats_and_collisions_match_the_model_through_a_file(capsys, tmp_path, seed, limit):
    cells = column(seed)
    path = tmp_path / "in.csv"
    path.write_bytes(csv_bytes(cells))
    assert cli.main(["audit", str(path), "-c", "gtin", "--json", "--examples", str(limit)]) == 0
    report = json.loads(capsys.readouterr().out)
    expected = model(cells, 2, limit)
    assert {k: report[k] for k in expected} == expected


@pytest.mark.parametrize("seed,limit", CASES[::3])
def test_repeats_and_collisions_match_the_model_in_batches(seed, limit):
    cells = column(seed)
    audit = Audit(limit)
    for start in range(0, len(cells), 37):  # uneven batches, first rows as numbers and lists
        batch = cells[start : start + 37]
        rows = 2 + start if start % 2 else list(range(2 + start, 2 + start + len(batch)))
        audit.add(batch, rows)
    if audit.settle():
        for start in range(0, len(cells), 50):
            if not audit.add(cells[start : start + 50], 2 + start):
                break
    report = audit.to_json()
    expected = model(cells, 2, limit)
    assert {k: report[k] for k in expected} == expected


def test_standard_input_is_read_once_and_its_example_rows_found_again(tmp_path):
    cells = column(7)
    done = subprocess.run(
        [sys.executable, "-m", "tallio.cli", "audit", "-", "-c", "gtin", "--json"],
        input=csv_bytes(cells),
        capture_output=True,
        check=False,
    )
    assert (done.returncode, done.stderr) == (0, b"")
    report = json.loads(done.stdout)
    expected = model(cells, 2, 3)
    assert report["file"] == "-"
    assert {k: report[k] for k in expected} == expected


def test_the_counts_hold_no_python_object_per_gtin():
    """200,000 distinct GTINs cost the interpreter's allocator nothing that lasts: they are
    kept as integers in C++ (a dict of their texts would hold tens of megabytes)."""
    import tracemalloc

    cells = [f"{4000000000000 + i * 10:013d}" for i in range(200_000)]
    audit = Audit(0)
    tracemalloc.start()
    try:
        for start in range(0, len(cells), 50_000):
            audit.add(cells[start : start + 50_000], 2 + start)
        held, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert held < 1 << 20
    report = audit.to_json()
    assert report["gtins"] == 200_000 and report["repeated_gtins"]["gtins"] == 0


def test_examples_zero_shows_counts_and_no_rows(capsys, tmp_path):
    path = tmp_path / "in.csv"
    path.write_bytes(csv_bytes(column(1)))
    assert cli.main(["audit", str(path), "-c", "gtin", "--examples", "0"]) == 0
    text = capsys.readouterr().out
    assert "row " not in text and "match-key collisions" in text


def big_column(seed, rows=60_000):
    """Mostly distinct GTINs with repeats and check-digit twins: partitions of megabytes."""
    rng = random.Random(seed)
    bases, cells = [], []
    for _ in range(rows):
        twin = bases and rng.random() < 0.02
        bases.append(rng.choice(bases) if twin else rng.randrange(10**11, 10**12))
        cells.append(f"{bases[-1]}{rng.randrange(10)}")
        if rng.random() < 0.2:
            cells.append(rng.choice(cells))
    return cells


@pytest.mark.parametrize("threads", [1, 6])
def test_a_tiny_memory_budget_spills_and_reports_the_same(capsys, monkeypatch, tmp_path, threads):
    """--memory far below what the distinct GTINs need: they go through temporary files in
    TMPDIR, none of which is left, and the report is the same, example for example, for
    CSV and Parquet."""
    pq = pytest.importorskip("pyarrow.parquet")
    import pyarrow as pa

    cells = big_column(threads)
    spill = tmp_path / "spill"
    spill.mkdir()
    csv = tmp_path / "in.csv"
    csv.write_bytes(csv_bytes(cells))
    parquet = tmp_path / "in.parquet"
    pq.write_table(pa.table({"gtin": cells}), parquet)
    monkeypatch.setenv("TALLIO_THREADS", str(threads))
    monkeypatch.setenv("TMPDIR", str(spill))
    for path in (csv, parquet):
        reports = []
        for memory in ([], ["--memory", "64K"]):
            status, out, err = run(capsys, "audit", path, "-c", "gtin", "--json", *memory)
            assert (status, err) == (0, "")
            reports.append(json.loads(out))
        assert reports[0] == reports[1]
        assert reports[0]["key_collisions"]["keys"] > 0
        assert list(spill.iterdir()) == []


@pytest.mark.parametrize(
    "size,error",
    [
        ("2G", None),
        ("512m", None),
        ("1048576", None),
        ("64KiB", None),
        ("0", "'0' is not a size: give bytes, or a number with K, M, G or T (such as 2G)"),
        ("2X", "'2X' is not a size: give bytes, or a number with K, M, G or T (such as 2G)"),
        ("-1G", "'-1G' is not a size: give bytes, or a number with K, M, G or T (such as 2G)"),
    ],
)
def test_memory_takes_a_size(capsys, tmp_path, size, error):
    path = tmp_path / "in.csv"
    path.write_bytes(csv_bytes(column(2)))
    args = ["audit", str(path), "-c", "gtin", "--json", f"--memory={size}"]
    if error is None:
        status, out, err = run(capsys, *args)
        assert (status, err) == (0, "")
        assert json.loads(out)["gtins"] > 0
    else:
        with pytest.raises(SystemExit) as exit:
            cli.main(args)
        assert exit.value.code == 2
        assert capsys.readouterr().err.splitlines()[-1].endswith(f"argument --memory: {error}")


def test_a_spill_that_cannot_be_written_is_one_line(capsys, monkeypatch, tmp_path):
    path = tmp_path / "in.csv"
    path.write_bytes(csv_bytes(big_column(3)))
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    status, out, err = run(capsys, "audit", path, "-c", "gtin", "--memory", "16K")
    assert (status, out) == (1, "")
    assert err == (
        f"tallio: {path}: cannot make a temporary file for the audit in {tmp_path / 'missing'}:"
        " No such file or directory\n"
    )
