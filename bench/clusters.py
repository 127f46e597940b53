"""The clusters family: one Parquet job on one process, on Dask and on Spark.

    python bench/clusters.py [--quick] [--rows N]

The job reads a messy GTIN column from Parquet (files of 500,000 rows), adds its store
form and its match key, and writes the rows back as Parquet. It runs as a plain script
(pyarrow and tallio.arrow, file by file, one tallio thread), on Dask LocalClusters of 1,
2, 4 and 8 worker processes (one thread each) through tallio.dask, and on Spark
local[1] and local[8] through tallio.spark. Each Spark master runs in a process of its
own; tallio's share of the Spark job is measured two ways: the difference to the same
job with a pass-through mapInArrow that adds two copies of the input column, and the
time tallio.spark's batch function takes inside the Python workers (summed by an
accumulator) over the job's time on all its task slots.

--quick (CI) runs 400,000 rows on one process and Dask with 1 and 2 workers, and skips
Spark with a printed line. Nothing here is a timing gate.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workloads  # noqa: E402

FULL_ROWS = 20_000_000
QUICK_ROWS = 400_000
FILE_ROWS = 500_000
DASK_WORKERS = (1, 2, 4, 8)
SPARK_MASTERS = ("local[1]", "local[8]")


def make_dataset(folder, rows):
    """`rows` rows of Parquet in files of FILE_ROWS (at least eight files): row (int64) and gtin (text, messy,
    nulls included). A messy column of a million cells is made once and repeated."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    marker = os.path.join(folder, f"rows-{rows}")
    if os.path.exists(marker):
        return
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    file_rows = max(1, min(FILE_ROWS, rows // 8))  # at least eight files
    block = min(rows, 1_000_000)
    cells = [None if c is None else str(c) for c in workloads.messy(block)]
    gtin = pa.array(cells, pa.string())
    for start in range(0, rows, file_rows):
        n = min(file_rows, rows - start)
        offset = start % block
        part = gtin.slice(offset, min(n, block - offset))
        while len(part) < n:
            part = pa.concat_arrays([part, gtin.slice(0, n - len(part))])
        table = pa.table({"row": pa.array(range(start, start + n), pa.int64()), "gtin": part})
        pq.write_table(table, os.path.join(folder, f"part-{start // file_rows:05d}.parquet"))
    open(marker, "w").close()


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    return path


def single_process(source, out, threads=1, arrow_threads=None):
    """The plain script: file by file, pyarrow in and out, tallio.arrow in between.
    arrow_threads: pyarrow's CPU threads for the Parquet work (all CPUs by default)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    from tallio import arrow

    saved = pa.cpu_count()
    if arrow_threads:
        pa.set_cpu_count(arrow_threads)
    try:
        return _single_process(source, out, threads, pq, arrow)
    finally:
        pa.set_cpu_count(saved)


def _single_process(source, out, threads, pq, arrow):
    os.makedirs(fresh(out))
    tallio_seconds = 0.0
    started = time.perf_counter()
    for name in sorted(os.listdir(source)):
        if not name.endswith(".parquet"):
            continue
        table = pq.read_table(os.path.join(source, name))
        t = time.perf_counter()
        store = arrow.store_form(table.column("gtin"), threads=threads)
        key = arrow.key(table.column("gtin"), threads=threads)
        tallio_seconds += time.perf_counter() - t
        table = table.append_column("gtin_store_form", store).append_column("gtin_key", key)
        pq.write_table(table, os.path.join(out, name))
    return time.perf_counter() - started, tallio_seconds


def say(text):
    print(f"  .. {text}", file=sys.stderr, flush=True)


def dask_job(workers, source, out, repeats, arrow_threads=None):
    """Best seconds of the job on a LocalCluster of `workers` processes. Dask starts its
    workers with OMP_NUM_THREADS=1, which pyarrow takes as its CPU thread count;
    arrow_threads sets it instead."""
    import logging

    import dask
    import dask.dataframe as dd
    import distributed

    import tallio.dask

    say(f"Dask, {workers} workers")
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    if arrow_threads:
        environ["OMP_NUM_THREADS"] = arrow_threads
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
        return _dask_job(workers, source, out, repeats, distributed, dd, tallio.dask, logging)


def _dask_job(workers, source, out, repeats, distributed, dd, tallio_dask, logging):
    cluster = distributed.LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        worker_dashboard_address=None,
        silence_logs=logging.ERROR,
        memory_limit=None,
    )
    client = distributed.Client(cluster)
    try:
        # The workers import what the job needs before the clock starts.
        client.run(lambda: [__import__(m) for m in ("tallio.dask", "pyarrow.parquet")] and None)
        best = None
        for _ in range(repeats):
            frame = tallio_dask.add_columns(dd.read_parquet(source), "gtin")
            started = time.perf_counter()
            frame.to_parquet(fresh(out), write_index=False)
            seconds = time.perf_counter() - started
            best = seconds if best is None else min(best, seconds)
        return best
    finally:
        client.close()
        cluster.close()


def _pass_through(batches):
    import pyarrow as pa

    for batch in batches:
        gtin = batch.column("gtin")
        yield pa.RecordBatch.from_arrays(
            list(batch.columns) + [gtin, gtin],
            names=batch.schema.names + ["gtin_store_form", "gtin_key"],
        )


def _timed(batches, job, seconds):
    # tallio.spark's own function over each batch, timed inside the Python worker.
    for batch in batches:
        started = time.perf_counter()
        out = next(job(iter([batch])))
        seconds.add(time.perf_counter() - started)
        yield out


def spark_child(master, source, out, repeats):
    """Runs in a process of its own: one Spark session, the jobs, best times as JSON."""
    import functools

    from pyspark.sql import SparkSession

    import tallio.spark
    from tallio import _jobs

    spark = (
        SparkSession.builder.master(master)
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.driver.memory", "8g")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    try:
        frame = spark.read.parquet(source)
        jobs = {
            "tallio": lambda: tallio.spark.add_columns(frame, "gtin"),
            "pass-through": lambda: frame.mapInArrow(
                _pass_through, tallio.spark.output_schema(frame.schema, "gtin")
            ),
        }
        # The same job with tallio's part timed in the workers, summed by an accumulator.
        schema = tallio.spark.output_schema(frame.schema, "gtin")
        outputs = _jobs.plan("gtin", True, True, (), frame.columns)
        inner = functools.partial(
            tallio.spark._batches, column="gtin", outputs=outputs, schema=schema, threads=1
        )
        in_workers = spark.sparkContext.accumulator(0.0)
        jobs["timed"] = lambda: frame.mapInArrow(
            functools.partial(_timed, job=inner, seconds=in_workers), schema
        )
        best = {}
        for _ in range(repeats):
            for name, job in jobs.items():
                in_workers.value = 0.0
                started = time.perf_counter()
                job().write.mode("overwrite").parquet(out)
                seconds = time.perf_counter() - started
                if name == "timed":
                    best["tallio in workers"] = min(
                        best.get("tallio in workers", 1e9), in_workers.value
                    )
                best[name] = min(best.get(name, seconds), seconds)
        best["slots"] = spark.sparkContext.defaultParallelism
        print(json.dumps(best))
    finally:
        spark.stop()


def spark_job(master, source, out, repeats):
    say(f"Spark {master}")
    env = dict(os.environ, PYSPARK_PYTHON=sys.executable, PYSPARK_DRIVER_PYTHON=sys.executable)
    done = subprocess.run(
        [
            sys.executable,
            os.path.abspath(__file__),
            "--spark-child",
            master,
            source,
            out,
            str(repeats),
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=3600,
    )
    if done.returncode != 0:
        raise RuntimeError(f"Spark {master} failed:\n{done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def run(quick=False, rows=None, folder=None):
    """Prints the family's tables; returns the targets as (what, measured, met) rows."""
    try:
        import dask  # noqa: F401
        import pyarrow  # noqa: F401
    except ImportError:
        print("clusters: skipped (needs tallio[dask]: pip install 'tallio[dask]')")
        return []
    rows = rows or (QUICK_ROWS if quick else FULL_ROWS)
    repeats = 1 if quick else 2
    folder = folder or os.path.join("build", "bench", "clusters")
    source = os.path.join(folder, "data")
    print(f"\n## Clusters: {rows:,} rows of Parquet, store form and key added and written back\n")
    t = time.perf_counter()
    make_dataset(source, rows)
    print(
        f"dataset: {len([n for n in os.listdir(source) if n.endswith('.parquet')])} files "
        f"in {source} ({time.perf_counter() - t:.0f} s to make or find)\n"
    )
    out = os.path.join(folder, "out")
    say("single process")

    single = min(single_process(source, out) for _ in range(repeats))
    all_threads = min(single_process(source, out, threads=None)[0] for _ in range(repeats))
    one_arrow = min(single_process(source, out, arrow_threads=1) for _ in range(repeats))
    result = [
        [
            "single process, tallio threads=1",
            f"{single[0]:.2f}",
            "1.00",
            f"tallio {single[1]:.2f} s ({single[1] / single[0]:.0%})",
        ],
        [
            "single process, tallio threads=all",
            f"{all_threads:.2f}",
            f"{single[0] / all_threads:.2f}",
            "",
        ],
        [
            "single process, tallio threads=1, pyarrow on 1 CPU",
            f"{one_arrow[0]:.2f}",
            f"{single[0] / one_arrow[0]:.2f}",
            f"as in a Dask worker; tallio {one_arrow[1]:.2f} s ({one_arrow[1] / one_arrow[0]:.0%})",
        ],
    ]
    dask_seconds = {}
    for workers in DASK_WORKERS[:2] if quick else DASK_WORKERS:
        dask_seconds[workers] = dask_job(workers, source, out, repeats)
        s = dask_seconds[workers]
        result.append(
            [
                f"Dask, {workers} worker{'s' if workers > 1 else ''}",
                f"{s:.2f}",
                f"{single[0] / s:.2f}",
                f"{dask_seconds[1] / s:.2f}x one worker",
            ]
        )
    cpus = len(os.sched_getaffinity(0))
    one_all = dask_job(1, source, out, repeats, arrow_threads=cpus)
    result.append(
        [
            f"Dask, 1 worker, OMP_NUM_THREADS={cpus}",
            f"{one_all:.2f}",
            f"{single[0] / one_all:.2f}",
            "pyarrow on every CPU, as in the plain script",
        ]
    )
    spark = {}
    if quick:
        print(
            "clusters: Spark local[1] and local[8] skipped in --quick (a JVM each, minutes); "
            "scripts/dev bench --family clusters runs them\n"
        )
    else:
        try:
            import pyspark  # noqa: F401
        except ImportError:
            print("clusters: Spark skipped (needs tallio[spark]: pip install 'tallio[spark]')\n")
        else:
            for master in SPARK_MASTERS:
                spark[master] = t = spark_job(master, source, out, repeats)
                s, base = t["tallio"], t["pass-through"]
                share = max(0.0, s - base) / s
                direct = t["tallio in workers"] / (t["timed"] * t["slots"])
                result.append(
                    [
                        f"Spark {master}, tallio.spark",
                        f"{s:.2f}",
                        f"{single[0] / s:.2f}",
                        f"pass-through {base:.2f} s: tallio's share {share:.0%} by "
                        f"difference; timed in the workers {t['tallio in workers']:.2f} s "
                        f"of {t['slots']} x {t['timed']:.2f} s: {direct:.0%}",
                    ]
                )
    print(table(["job", "seconds", "speed-up over one process", "note"], result))

    targets = []
    r = dask_seconds[1] / single[0]
    targets.append(("one Dask worker within 1.2x of the single-process job", f"{r:.2f}x", r <= 1.2))
    r = dask_seconds[1] / one_arrow[0]
    targets.append(("the same, pyarrow on one CPU in both (like for like)", f"{r:.2f}x", r <= 1.2))
    r = one_all / single[0]
    targets.append(
        ("the same, pyarrow on every CPU in both (OMP_NUM_THREADS)", f"{r:.2f}x", r <= 1.2)
    )
    if 4 in dask_seconds:
        r = dask_seconds[1] / dask_seconds[4]
        targets.append(("4 Dask workers at least 3.5x one worker", f"{r:.2f}x", r >= 3.5))
    for master, t in spark.items():
        direct = t["tallio in workers"] / (t["timed"] * t["slots"])
        share = max(0.0, t["tallio"] - t["pass-through"]) / t["tallio"]
        targets.append(
            (
                f"tallio's share of a Spark {master} job under 25% (timed in the workers)",
                f"{direct:.0%}",
                direct < 0.25,
            )
        )
        targets.append(
            (
                f"tallio's share of a Spark {master} job under 25% (by difference)",
                f"{share:.0%}",
                share < 0.25,
            )
        )
    print("\n### Targets (clusters)\n")
    judged = "not judged (quick)" if quick else None
    print(
        table(
            ["target", "measured", ""],
            [[w, m, judged or ("met" if ok else "missed")] for w, m, ok in targets],
        )
    )
    return targets


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_ROWS:,} rows, no Spark (CI)")
    parser.add_argument("--rows", type=int, help=f"rows of Parquet (default {FULL_ROWS:,})")
    parser.add_argument("--folder", help="where the data and the output go (build/bench/clusters)")
    parser.add_argument("--spark-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.spark_child:
        master, source, out, repeats = args.spark_child
        spark_child(master, source, out, int(repeats))
        return 0
    run(quick=args.quick, rows=args.rows, folder=args.folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
