"""Benchmark family "spreadsheets": `tallio audit` on an .xlsx and on a Parquet file, each
against the library that reads the file on its own, side by side in one run.

    python bench/spreadsheets.py [--quick]      (or: scripts/dev bench --family spreadsheets)

- .xlsx: 1,000,000 rows (--quick: 20,000) of a supplier catalogue whose GTIN column is the
  messy workload (numbers, text, empty cells), written once with XlsxWriter and kept under
  build/bench/. The floor is python-calamine's own read of the sheet (open, then
  `to_python()`); the target is an audit within 3x of it.
- Parquet: a file of at least 1 GB (--quick: about 10 MB) in row groups of 1,000,000 rows,
  the messy GTIN column as text beside wider columns. The floor is pyarrow reading that one
  column (`pyarrow.parquet.read_table(path, columns=["gtin"])`); the target is an audit
  within 2x of it.

Times are the best of a few rounds, measured in this process; nothing is asserted.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from timing import best  # noqa: E402
import workloads  # noqa: E402

ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "bench")
XLSX_ROWS = {False: 1_000_000, True: 20_000}
PARQUET_BYTES = {False: 1 << 30, True: 10 << 20}
GROUP_ROWS = {False: 1_000_000, True: 50_000}
PHRASES = [
    "Oat biscuits",
    "Dark chocolate 70%",
    "Rye crispbread",
    "Apple juice",
    "Green tea",
    "Screwdriver set",
    "Wood screws 4x40",
    "Masking tape",
    "LED bulb E27",
    "Stapler",
]


def audit(path):
    from tallio import cli

    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        status = cli.main(["audit", path, "--column", "gtin", "--json", "--no-progress"])
    if status != 0:
        raise SystemExit(f"tallio audit {path} failed with status {status}")
    return sink.getvalue()


def make_xlsx(rows):
    import xlsxwriter

    path = os.path.join(BUILD, f"catalogue-{rows}.xlsx")
    if os.path.exists(path):
        return path
    os.makedirs(BUILD, exist_ok=True)
    rng = random.Random(14)
    cells = workloads.messy(rows)
    temporary = path + ".part"
    book = xlsxwriter.Workbook(temporary, {"constant_memory": True, "strings_to_numbers": False})
    sheet = book.add_worksheet("Catalogue")
    sheet.write_row(0, 0, ["sku", "gtin", "description", "price"])
    for r, cell in enumerate(cells, start=1):
        sheet.write_string(r, 0, f"SKU-{r}")
        if isinstance(cell, (int, float)):
            sheet.write_number(r, 1, cell)
        elif cell:
            sheet.write_string(r, 1, cell)
        sheet.write_string(r, 2, PHRASES[r % len(PHRASES)])
        sheet.write_number(r, 3, rng.randrange(49, 4999) / 100)
    book.close()
    os.replace(temporary, path)
    return path


def make_parquet(size, group_rows):
    import pyarrow as pa
    import pyarrow.parquet as pq

    path = os.path.join(BUILD, f"catalogue-{size >> 20}MB.parquet")
    if os.path.exists(path):
        return path
    os.makedirs(BUILD, exist_ok=True)
    rng = random.Random(15)
    schema = pa.schema(
        [
            ("sku", pa.string()),
            ("gtin", pa.string()),
            ("description", pa.string()),
            ("notes", pa.string()),
            ("price", pa.float64()),
        ]
    )
    temporary = path + ".part"
    done = 0
    with pq.ParquetWriter(temporary, schema) as writer:
        while os.path.getsize(temporary) < size:
            n = group_rows
            # A messy column of its own in every row group: GTINs come back only by chance.
            gtins = [
                workloads.cell_text(c) if c is not None else None
                for c in workloads.messy(n, seed=1000 + done // n)
            ]
            # Notes that compress like text people type: a few words, a number, a date.
            notes = [
                f"{PHRASES[rng.randrange(10)]} lot {rng.randrange(10**9)}"
                f" checked {rng.randrange(1, 29):02d}.{rng.randrange(1, 13):02d}."
                for _ in range(n)
            ]
            table = pa.table(
                {
                    "sku": pa.array([f"SKU-{done + i}" for i in range(n)]),
                    "gtin": pa.array(gtins, pa.string()),
                    "description": pa.array([PHRASES[rng.randrange(10)] for _ in range(n)]),
                    "notes": pa.array(notes),
                    "price": pa.array([rng.randrange(49, 4999) / 100 for _ in range(n)]),
                },
                schema=schema,
            )
            writer.write_table(table, row_group_size=n)
            done += n
    os.replace(temporary, path)
    return path


def target(label, ratio, limit):
    met = "met" if ratio <= limit else "missed"
    return f"| {label} | {ratio:.2f}x | within {limit}x | {met} |"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small files, few rounds (CI)")
    args, _ = parser.parse_known_args(argv)
    quick = args.quick
    repeats = 2 if quick else 3

    import pyarrow.parquet as pq
    import python_calamine

    print(f"\n## Files: spreadsheets and Parquet{' (quick)' if quick else ''}\n")
    rows = XLSX_ROWS[quick]
    started = time.perf_counter()
    xlsx = make_xlsx(rows)
    made = time.perf_counter() - started

    def calamine_read():
        book = python_calamine.CalamineWorkbook.from_path(xlsx)
        book.get_sheet_by_index(0).to_python()
        book.close()

    read_x = best(calamine_read, repeats)
    audit_x = best(lambda: audit(xlsx), repeats)

    size = PARQUET_BYTES[quick]
    started = time.perf_counter()
    parquet = make_parquet(size, GROUP_ROWS[quick])
    made += time.perf_counter() - started
    meta = pq.ParquetFile(parquet).metadata
    read_p = best(lambda: pq.read_table(parquet, columns=["gtin"]), repeats)
    audit_p = best(lambda: audit(parquet), 1 if not quick else repeats)  # minutes a round

    print(f"(files made or found under build/bench/ in {made:.1f} s)\n")
    print("| file | rows | size | reader alone | tallio audit | ratio |")
    print("|---|---|---|---|---|---|")
    print(
        f"| .xlsx (python-calamine `to_python`) | {rows:,} | {os.path.getsize(xlsx) / 1e6:.0f} MB"
        f" | {read_x:.2f} s | {audit_x:.2f} s | {audit_x / read_x:.2f}x |"
    )
    print(
        f"| Parquet (pyarrow reads the column) | {meta.num_rows:,} |"
        f" {os.path.getsize(parquet) / 1e6:.0f} MB | {read_p:.2f} s | {audit_p:.2f} s |"
        f" {audit_p / read_p:.2f}x |"
    )
    print("\n| target | measured | wanted | |")
    print("|---|---|---|---|")
    print(target(f".xlsx audit / calamine read ({rows:,} rows)", audit_x / read_x, 3))
    print(
        target(
            f"Parquet audit / pyarrow column read ({os.path.getsize(parquet) / 1e9:.2f} GB)",
            audit_p / read_p,
            2,
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
