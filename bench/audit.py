"""Benchmark family "audit": the audit from Python, of many files, on Dask and on Spark, each
beside what it is held to, side by side in one run.

    python bench/audit.py [--quick] [--rows N]   (or: scripts/dev bench --family audit)

- `tallio.audit` of an Arrow column in memory against `tallio audit` of the same cells as a
  Parquet file (target: within 1.2x), and the fixed cost of a report on ten cells (target:
  under 1 ms, the audit and its dict).
- A folder of 12 CSV files against one CSV file of their rows (target: the same MB/s).
- tallio.dask.audit on a LocalCluster of 1, 2, 4 and 8 workers over Parquet partitions
  (target: N workers at least 0.8 x N times one), with the merge tasks' share of the work.
- tallio.spark.audit against Spark's own GROUP BY of a normalised column, on local[4].

The messy workload of bench/workloads.py; times are the best of a few rounds (the cluster
ones of two), the machine's load printed beside them; nothing is asserted.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import logging
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from timing import best  # noqa: E402
import workloads  # noqa: E402

ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "bench", "audit")


def load():
    return "load average " + ", ".join(f"{x:.2f}" for x in os.getloadavg())


def command(*args):
    from tallio import cli

    with contextlib.redirect_stdout(io.StringIO()):
        status = cli.main(["audit", *map(str, args), "--column", "gtin", "--json", "--no-progress"])
    if status != 0:
        raise SystemExit(f"tallio audit {args} failed with status {status}")


def texts(n, seed=2):
    return [workloads.cell_text(c) for c in workloads.messy(n, seed)]


def arrow_and_fixed_cost(n):
    import pyarrow as pa
    import pyarrow.parquet as pq

    import tallio

    path = os.path.join(BUILD, f"messy-{n}.parquet")
    if not os.path.exists(path):
        pq.write_table(
            pa.table({"gtin": pa.array(texts(n), pa.string())}), path, row_group_size=1_000_000
        )
    column = pq.read_table(path, columns=["gtin"]).column("gtin")
    file_s = best(lambda: command(path), 3)
    api_s = best(lambda: tallio.audit(column).to_dict(), 3)
    small = pa.array(texts(10, seed=5))
    rounds = []
    for _ in range(300):
        started = time.perf_counter()
        tallio.audit(small).to_dict()
        rounds.append(time.perf_counter() - started)
    rounds.sort()
    median_ms = rounds[len(rounds) // 2] * 1e3
    print(f"\n### tallio.audit of an Arrow column ({n:,} cells; {load()})\n")
    print("| run | seconds | ratio |\n|---|---:|---:|")
    print(f"| `tallio audit` of the Parquet file | {file_s:.3f} | 1.00 |")
    print(f"| `tallio.audit(column)` in memory | {api_s:.3f} | {api_s / file_s:.2f} |")
    print(
        f"\nFixed cost of a report on 10 cells (audit and its dict, median of 300):"
        f" {median_ms:.3f} ms (target under 1 ms: {'met' if median_ms < 1 else 'missed'})"
    )
    print(
        f"Arrow column within 1.2x of the command: {api_s / file_s:.2f}x"
        f" ({'met' if api_s <= 1.2 * file_s else 'missed'})"
    )


def many_files(n):
    folder = os.path.join(BUILD, f"csv-{n}")
    whole = os.path.join(BUILD, f"csv-{n}.csv")
    if not os.path.exists(whole):
        cells = texts(n, seed=3)
        os.makedirs(folder, exist_ok=True)
        with open(whole, "w", encoding="utf-8") as out:
            out.write("sku,gtin,description\n")
            for i, c in enumerate(cells):
                out.write(f'SKU-{i},"{c}",Product {i % 97}\n')
        per = -(-n // 12)
        for f in range(12):
            with open(os.path.join(folder, f"export-{f:02}.csv"), "w", encoding="utf-8") as out:
                out.write("sku,gtin,description\n")
                for i in range(f * per, min(n, (f + 1) * per)):
                    out.write(f'SKU-{i},"{cells[i]}",Product {i % 97}\n')
    size = os.path.getsize(whole) / 1e6
    one_s = best(lambda: command(whole), 3)
    many_s = best(lambda: command(folder), 3)
    print(f"\n### 12 CSV files against one ({n:,} rows, {size:,.0f} MB; {load()})\n")
    print("| run | seconds | MB/s | ratio |\n|---|---:|---:|---:|")
    print(f"| one file | {one_s:.3f} | {size / one_s:,.0f} | 1.00 |")
    print(f"| a folder of 12 | {many_s:.3f} | {size / many_s:,.0f} | {one_s / many_s:.2f} |")


def dask_workers(n, partitions):
    import dask.dataframe as dd
    import distributed
    import pyarrow as pa
    import pyarrow.parquet as pq

    import tallio.dask

    folder = os.path.join(BUILD, f"dask-{n}")
    if not os.path.exists(folder):
        os.makedirs(folder)
        cells = texts(n, seed=4)
        per = -(-n // partitions)
        for p in range(partitions):
            part = cells[p * per : (p + 1) * per]
            pq.write_table(
                pa.table({"gtin": pa.array(part, pa.string())}),
                os.path.join(folder, f"part-{p:03}.parquet"),
            )
    print(f"\n### tallio.dask.audit ({n:,} rows in {partitions} Parquet partitions; {load()})\n")
    print("| workers | seconds | speed-up | target 0.8 x N | merge tasks' share of task time |")
    print("|---:|---:|---:|---|---:|")
    one = None
    for workers in (1, 2, 4, 8):
        with distributed.LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            host="127.0.0.1",
            dashboard_address=None,
            worker_dashboard_address=None,
            silence_logs=logging.ERROR,
        ) as cluster, distributed.Client(cluster) as client:
            frame = dd.read_parquet(folder)
            tallio.dask.audit(frame, "gtin")  # warm the workers' imports
            times, share = [], 0.0
            for _ in range(2):
                with distributed.get_task_stream(client) as stream:
                    started = time.perf_counter()
                    tallio.dask.audit(frame, "gtin")
                    times.append(time.perf_counter() - started)
                total = merge = 0.0
                for task in stream.data:
                    spent = sum(
                        s["stop"] - s["start"]
                        for s in task["startstops"]
                        if s["action"] == "compute"
                    )
                    total += spent
                    if "combine" in str(task["key"]):
                        merge += spent
                share = merge / total if total else 0.0
            wall = min(times)
        one = one or wall
        speedup = one / wall
        met = "met" if speedup >= 0.8 * workers else "missed"
        print(f"| {workers} | {wall:.2f} | {speedup:.2f} | {met} | {share:.1%} |")


def spark_group_by(n, slots):
    import pyarrow as pa
    import pyarrow.parquet as pq
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F

    import tallio.spark

    path = os.path.join(BUILD, f"spark-{n}.parquet")
    if not os.path.exists(path):
        pq.write_table(
            pa.table({"gtin": pa.array(texts(n, seed=6), pa.string())}),
            path,
            row_group_size=500_000,
        )
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    spark = (
        SparkSession.builder.master(f"local[{slots}]")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", str(slots * 2))
        .config("spark.sql.execution.arrow.maxRecordsPerBatch", "100000")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    try:
        frame = spark.read.parquet(path)

        def group_by():
            # The cell without whitespace and dashes, digits only, 8 to 14 of them, padded
            # to fourteen; counted by value: the repeats, as SQL gets them.
            cleaned = F.regexp_replace(F.col("gtin"), r"[\s\-\u00ad\u2010-\u2015\u2212]", "")
            cleaned = F.regexp_replace(cleaned, r"[.,]0+$", "")
            gtin = F.when(cleaned.rlike(r"^[0-9]{8,14}$"), F.lpad(cleaned, 14, "0"))
            (
                frame.select(gtin.alias("g"))
                .where(F.col("g").isNotNull())
                .groupBy("g")
                .count()
                .where(F.col("count") > 1)
                .agg(F.count("*"), F.sum("count"))
                .collect()
            )

        group_by()
        tallio.spark.audit(frame, "gtin")
        sql_s = best(group_by, 2)
        audit_s = best(lambda: tallio.spark.audit(frame, "gtin"), 2)
    finally:
        spark.stop()
    print(f"\n### tallio.spark.audit against a GROUP BY ({n:,} rows, local[{slots}]; {load()})\n")
    print("| run | seconds | ratio |\n|---|---:|---:|")
    print(f"| GROUP BY of a normalised column (repeats only) | {sql_s:.2f} | 1.00 |")
    print(f"| `tallio.spark.audit` (the whole report) | {audit_s:.2f} | {audit_s / sql_s:.2f} |")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small inputs, to try it out")
    parser.add_argument("--rows", type=int, help="rows of the cluster runs")
    parser.add_argument(
        "--skip", nargs="*", default=[], choices=["arrow", "files", "dask", "spark"]
    )
    args = parser.parse_args(argv)
    os.makedirs(BUILD, exist_ok=True)
    rows = args.rows or (400_000 if args.quick else 100_000_000)
    if "arrow" not in args.skip:
        arrow_and_fixed_cost(500_000 if args.quick else 10_000_000)
    if "files" not in args.skip:
        many_files(240_000 if args.quick else 12_000_000)
    if "dask" not in args.skip:
        dask_workers(rows, 32)
    if "spark" not in args.skip:
        spark_group_by(rows, 4)
    return 0


if __name__ == "__main__":
    sys.exit(main())
