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
