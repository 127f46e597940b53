"""The DuckDB family: tallio's SQL functions inside DuckDB, side by side in one run.

    python bench/duckdb_sql.py [--quick]

Over a DuckDB table of messy cells (bench/workloads.py's "messy" column), at 1, 2, 4, 8 and
every CPU's DuckDB threads:
- gtin_key from the extension against DuckDB's own lpad(trim(g), 14, '0'), and the cells
  alone (count(g));
- gtin_parse with one field named, and the whole STRUCT projected to that field;
- the Python UDFs the functions fall back to, at 1 thread and at every CPU's.

Each query counts its results, so that what is timed is the function, not the transfer of
its rows out of DuckDB. Best of a few interleaved runs. In --quick mode every query's
answers are checked against tallio.arrow on the same column; nothing is a timing gate.
"""

import argparse
import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import arrow as arrow_family  # noqa: E402  (bench/arrow.py: columns, timing, tables)

FULL_CELLS = 10_000_000
QUICK_CELLS = 50_000


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small column, two rounds")
    args = parser.parse_args(argv)

    import duckdb
    import pyarrow as pa

    import tallio.arrow as ta
    import tallio.duckdb

    n = QUICK_CELLS if args.quick else FULL_CELLS
    repeats = 2 if args.quick else 3
    cpus = arrow_family.cpus()
    counts = sorted({t for t in (1, 2, 4, 8, cpus) if t <= cpus})
    column = pa.array(arrow_family.texts("messy", n), pa.string())

    con = tallio.duckdb.connect()
    con.register("arrow_cells", pa.table({"g": column}))
    con.execute("CREATE TABLE cells AS SELECT g FROM arrow_cells")
    con.unregister("arrow_cells")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the fallback's, expected here
        udf = duckdb.connect()
        tallio.duckdb.register(udf)
    udf.register("arrow_cells", pa.table({"g": column}))
    udf.execute("CREATE TABLE cells AS SELECT g FROM arrow_cells")
    udf.unregister("arrow_cells")

    queries = {
        "cells alone: count(g)": "SELECT count(g) FROM cells",
        "lpad(trim(g), 14, '0')": "SELECT count(lpad(trim(g), 14, '0')) FROM cells",
        "gtin_key(g)": "SELECT count(gtin_key(g)) FROM cells",
        "gtin_parse(g, 'reason').reason": "SELECT count(gtin_parse(g, 'reason').reason) FROM cells",
        "gtin_parse(g).reason": "SELECT count(gtin_parse(g).reason) FROM cells",
    }

    status = 0
    if args.quick:
        status = check(con, column, ta)

    def timed(connection, sql, threads):
        def run(_):
            connection.execute(f"SET threads TO {threads}")
            return connection.execute(sql).fetchall()

        return run

    jobs = [
        (f"{name} @{t}", timed(con, sql, t), None) for t in counts for name, sql in queries.items()
    ]
    for t in sorted({1, cpus}):
        jobs.append((f"UDF gtin_key(g) @{t}", timed(udf, queries["gtin_key(g)"], t), None))
    times = arrow_family.interleaved(jobs, repeats)

    print(f"## DuckDB: the extension's functions ({n:,} messy cells, {cpus} CPUs available)\n")
    print("### Seconds per query at each DuckDB thread count\n")
    header = ["query"] + [f"{t} thr" for t in counts]
    rows = [[name] + [f"{times[f'{name} @{t}']:.3f}" for t in counts] for name in queries]
    print(arrow_family.table(header, rows))

    key = [times[f"gtin_key(g) @{t}"] for t in counts]
    lpad = [times[f"lpad(trim(g), 14, '0') @{t}"] for t in counts]
    one_field = [times[f"gtin_parse(g, 'reason').reason @{t}"] for t in counts]
    print("\n### Ratios\n")
    print(
        arrow_family.table(
            header,
            [
                ["gtin_key / lpad(trim)"] + [f"{k / p:.2f}x" for k, p in zip(key, lpad)],
                ["gtin_key speed-up over 1 thread"] + [f"{key[0] / k:.2f}x" for k in key],
                ["  the same as a share of the thread count"]
                + [f"{key[0] / k / t:.2f}" for k, t in zip(key, counts)],
                ["gtin_parse one field / gtin_key"]
                + [f"{f / k:.2f}x" for f, k in zip(one_field, key)],
            ],
        )
    )
    print("\n### The Python UDF fallback (seconds)\n")
    print(
        arrow_family.table(
            ["query", "threads", "s", "vs the extension"],
            [
                ["UDF gtin_key(g)", str(t), f"{times[f'UDF gtin_key(g) @{t}']:.3f}"]
                + [f"{times[f'UDF gtin_key(g) @{t}'] / times[f'gtin_key(g) @{t}']:.1f}x"]
                for t in sorted({1, cpus})
            ],
        )
    )
    print()
    return status


def check(con, column, ta):
    """Non-zero, with a line saying which, where a function's answers differ from
    tallio.arrow's on the same cells."""
    got = con.execute(
        "SELECT gtin_store_form(g), gtin_key(g), gtin_reason(g), "
        "gtin_parse(g, 'reason').reason FROM cells"
    ).fetchall()
    reasons = ta.parse(column, fields=["reason"], missing="null").flatten()[0].to_pylist()
    want = list(
        zip(ta.store_form(column).to_pylist(), ta.key(column).to_pylist(), reasons, reasons)
    )
    if got != want:
        print("duckdb_sql: the extension's answers differ from tallio.arrow's", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
