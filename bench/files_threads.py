"""The files family, continued: the command on every core. On the 1 GB catalogue of
bench/files.py and on the same data as Parquet, side by side in one run, best of runs:

- `tallio audit` and `tallio clean` with all threads, one thread and 2, 4, 8 (TALLIO_THREADS);
- DuckDB's fastest audit query found (the column loaded in order, `rowid` as row numbers,
  plain cells cast straight to integers, GROUP BY the integer) with all threads and one;
- the Parquet audit against pyarrow reading the column with all threads;
- peak memory (the child's ru_maxrss) and the cost per row at 1M, 5M and 25M rows, and with
  every GTIN distinct against 1,000 distinct.

Nothing is asserted: the figures are printed with the targets, met or missed. The machine's
load average is printed beside them: on a shared machine the thread rows say what the other
processes left.
"""

from __future__ import annotations

import os
import sys

from timing import best

# DuckDB's fastest audit found: the column loaded into a temporary table in the file's order
# (`rowid` gives the row numbers, where row_number() OVER () runs on one thread); cells of 8 to
# 14 plain digits cast straight to an integer, the others trimmed, spaces and dashes taken out
# by one regexp_replace, a fraction of zeros dropped; then each GTIN's count and first row,
# grouped by the integer, and the totals.
DUCKDB_LOAD = """
CREATE OR REPLACE TEMP TABLE cells AS
SELECT gtin FROM read_csv(?, all_varchar = true, header = true)
"""
DUCKDB_AUDIT = """
WITH cleaned AS (
  SELECT rowid AS r, gtin,
         CASE WHEN NOT regexp_full_match(gtin, '[0-9]{8,14}')
              THEN regexp_replace(trim(gtin), '[- ]', '', 'g') END AS t
  FROM cells
), keyed AS (
  SELECT r, CASE WHEN t IS NULL THEN CAST(gtin AS UBIGINT)
                 WHEN regexp_full_match(t, '[0-9]{8,14}([.]0*)?')
                 THEN CAST(split_part(t, '.', 1) AS UBIGINT) END AS g
  FROM cleaned
), counted AS (
  SELECT g, count(*) AS n, min(r) + 2 AS first_row FROM keyed GROUP BY g
)
SELECT sum(n), sum(n) FILTER (WHERE g IS NOT NULL), count(g),
       count(*) FILTER (WHERE g IS NOT NULL AND n > 1)
FROM counted
"""


def _prefix(path: str, rows: int, out: str) -> str:
    """The header and the first `rows` records of `path` (one record a line) as `out`."""
    if os.path.exists(out):
        return out
    with open(path, "rb") as src, open(out + ".part", "wb") as dst:
        for i, line in enumerate(src):
            if i > rows:
                break
            dst.write(line)
    os.replace(out + ".part", out)
    return out


def _column_file(rows: int, distinct: int, out: str) -> str:
    """sku,gtin rows whose GTINs cycle through `distinct` values."""
    if not os.path.exists(out):
        with open(out + ".part", "w", newline="") as f:
            f.write("sku,gtin\r\n")
            step = 100_000
            for start in range(0, rows, step):
                f.write(
                    "".join(
                        f"S{i},{4006381000000 + i % distinct}\r\n"
                        for i in range(start, min(rows, start + step))
                    )
                )
        os.replace(out + ".part", out)
    return out


def run(path: str, build: str, run_child, tallio, quick: bool) -> None:
    mb = os.path.getsize(path) / 1e6
    repeats = 2
    out = os.path.join(build, "clean-out-threads.csv")
    cpus = len(os.sched_getaffinity(0))

    def timed(argv, threads):
        env = dict(os.environ, TALLIO_THREADS=str(threads))
        return min(run_child(argv, env) for _ in range(repeats))

    print(
        f"\n## Files on every core: {mb:,.0f} MB, {cpus} CPUs, load average"
        f" {os.getloadavg()[0]:.1f} at the start\n"
    )
    audit = tallio("audit", path, "-c", "gtin", "--json")
    clean = tallio("clean", path, "-c", "gtin", "-o", out)
    counts = [1, 2, 4, 8, 0]
    audits = {n: timed(audit, n) for n in counts}
    cleans = {n: timed(clean, n) for n in counts}
    one_audit, one_clean = audits[1][0], cleans[1][0]
    print(
        "| threads | audit s | audit MB/s | vs 1 thread | clean s | clean MB/s | vs 1 thread |"
        " audit peak | clean peak |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in counts:
        a, c = audits[n], cleans[n]
        print(
            f"| {n or f'all ({cpus})'} | {a[0]:.2f} | {mb / a[0]:,.0f} | {one_audit / a[0]:.1f}x |"
            f" {c[0]:.2f} | {mb / c[0]:,.0f} | {one_clean / c[0]:.1f}x |"
            f" {a[2] / 1e6:,.0f} MB | {c[2] / 1e6:,.0f} MB |"
        )

    # Before DuckDB and pyarrow grow this process: a child's ru_maxrss starts from the
    # size of the process it was forked from.
    total = 250_000 if quick else 25_000_000
    small = 50_000 if quick else 5_000_000
    rows_of = {}
    for rows in (small // 5, small):
        rows_of[rows] = _prefix(path, rows, os.path.join(build, f"prefix-{rows}.csv"))
    print("\n| cost per row | rows | audit s | ns per row |")
    print("|---|---:|---:|---:|")
    for rows, file in sorted(rows_of.items()):
        a = timed(tallio("audit", file, "-c", "gtin", "--json"), 0)[0]
        print(f"| catalogue | {rows:,} | {a:.2f} | {a / rows * 1e9:.0f} |")
    print(f"| catalogue | {total:,} | {audits[0][0]:.2f} | {audits[0][0] / total * 1e9:.0f} |")
    for distinct in (small, 1000):
        file = _column_file(
            small, distinct, os.path.join(build, f"distinct-{small}-{distinct}.csv")
        )
        a, _, peak = timed(tallio("audit", file, "-c", "gtin", "--json"), 0)
        print(
            f"| {distinct:,} distinct GTINs | {small:,} | {a:.2f} | {a / small * 1e9:.0f}"
            f" (peak {peak / 1e6:,.0f} MB) |"
        )

    import duckdb

    def duck(threads):
        con = duckdb.connect()
        con.execute(f"SET threads = {threads}")
        con.execute("SET enable_progress_bar = false")
        con.execute("SET preserve_insertion_order = true")

        def audit():
            con.execute(DUCKDB_LOAD, [path])
            return con.execute(DUCKDB_AUDIT).fetchall()

        return best(audit, 1)

    duck_all, duck_one = duck(cpus), duck(1)
    print("\n| DuckDB audit query | seconds | tallio audit is |")
    print("|---|---:|---:|")
    print(f"| all threads | {duck_all:.2f} | {duck_all / audits[0][0]:.2f}x faster |")
    print(f"| one thread | {duck_one:.2f} | {duck_one / one_audit:.2f}x faster (on one thread) |")

    import pyarrow.csv as pcsv
    import pyarrow.parquet as pq

    parquet = path[: -len(".csv")] + ".parquet"
    if not os.path.exists(parquet):
        table = pcsv.read_csv(
            path,
            convert_options=pcsv.ConvertOptions(
                column_types={
                    "sku": "string",
                    "gtin": "string",
                    "name": "string",
                    "price": "string",
                    "stock": "string",
                }
            ),
        )
        pq.write_table(table, parquet + ".part", row_group_size=1 << 20)
        del table
        os.replace(parquet + ".part", parquet)
    read_column = best(lambda: pq.read_table(parquet, columns=["gtin"]), 3)
    parquet_audit = timed(tallio("audit", parquet, "-c", "gtin", "--json"), 0)
    import_only = min(
        run_child([sys.executable, "-c", "import tallio.cli, pyarrow.parquet"])[0] for _ in range(3)
    )
    print(f"\n| Parquet ({os.path.getsize(parquet) / 1e6:,.0f} MB) | seconds |")
    print("|---|---:|")
    print(f"| pyarrow reads the column, all threads | {read_column:.2f} |")
    print(
        f"| `tallio audit`, all threads | {parquet_audit[0]:.2f}"
        f" ({parquet_audit[0] - import_only:.2f} without the interpreter's start) |"
    )

    def target(what, measured, met):
        print(f"- {what}: {measured} \u2014 {'met' if met else 'MISSED'}")

    print(f"\nTargets (load average {os.getloadavg()[0]:.1f} at the end)")
    target(
        "audit all threads >= 1 GB/s", f"{mb / audits[0][0]:,.0f} MB/s", mb / audits[0][0] >= 1000
    )
    target(
        "audit >= 3x DuckDB, all threads",
        f"{duck_all / audits[0][0]:.2f}x",
        duck_all / audits[0][0] >= 3,
    )
    target("audit one thread >= 250 MB/s", f"{mb / one_audit:,.0f} MB/s", mb / one_audit >= 250)
    target(
        "audit >= 5x DuckDB, one thread", f"{duck_one / one_audit:.2f}x", duck_one / one_audit >= 5
    )
    target(
        "clean all threads >= 600 MB/s", f"{mb / cleans[0][0]:,.0f} MB/s", mb / cleans[0][0] >= 600
    )
    target("clean one thread >= 250 MB/s", f"{mb / one_clean:,.0f} MB/s", mb / one_clean >= 250)
    for n in (2, 4, 8):
        for what, runs, one in (("audit", audits, one_audit), ("clean", cleans, one_clean)):
            speedup = one / runs[n][0]
            target(
                f"{what} on {n} threads >= {0.7 * n:.1f}x one thread",
                f"{speedup:.1f}x",
                speedup >= 0.7 * n,
            )
    target(
        "Parquet audit within 1.5x of pyarrow reading the column",
        f"{parquet_audit[0] / read_column:.1f}x",
        parquet_audit[0] <= 1.5 * read_column,
    )
    for f in (out,):
        if os.path.exists(f):
            os.unlink(f)
