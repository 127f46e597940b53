"""Benchmark family "frames": the forms dataframe users write, side by side in one run.

    python bench/frames.py [--quick] [--no-spark]   (or: scripts/dev bench --family frames)

On 10,000,000 messy cells (--quick: 20,000; bench/workloads.py), the text to store, each
form against a direct tallio.arrow call on a pyarrow string column of the same cells:

- pandas: the Series.gtin accessor on a pandas `str` column (pandas Series out), and
  tallio.arrow on the same Series; then, on 2,000,000 of the cells, the accessor's
  store_form and is_gtin on every dtype a GTIN column comes in (str, string, object,
  ArrowDtype, category, float64, Int64) against tallio.arrow on the pyarrow column of the
  same values;
- polars: the Expr.gtin namespace in an eager select, a lazy query and a streaming query,
  and the Series namespace;
- DuckDB: gtin_store_form in SQL over the same Arrow table, one DuckDB thread and all of
  them, against DuckDB's own trim/regexp_replace/lpad expression;
- the fixed cost of one call: tallio.arrow on 2,048 cells (a DuckDB vector) less 2,048
  times the per-cell cost measured on the long column, and on no cells at all;
- Spark (a local[2] session on 127.0.0.1): tallio.spark.store_form in withColumn against
  add_columns, each written to Spark's no-op sink.

All on one thread unless a row says otherwise; best of a few interleaved runs. Nothing
here is a timing gate: the figures are printed and nothing more.
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import arrow as arrow_family  # noqa: E402  (bench/arrow.py: columns and DuckDB's query)

FULL_CELLS = 10_000_000
QUICK_CELLS = 20_000
VECTOR = 2_048


def small_call(function, column, calls):
    """Seconds per call of `function(column)`, the best of a few rounds of `calls` calls."""
    best = float("inf")
    for _ in range(5):
        started = time.perf_counter()
        for _ in range(calls):
            function(column)
        best = min(best, (time.perf_counter() - started) / calls)
    return best


PANDAS_CELLS = 2_000_000


def pandas_columns(cells):
    """(dtype name, Series, the pyarrow column of the same values) for each dtype a GTIN
    column comes in: text columns of the messy cells, number columns of their digits."""
    import numpy as np
    import pandas as pd
    import pyarrow as pa

    text = pa.array(cells, pa.string())
    numbers = pa.array(
        [float(c) if c and c.isdigit() and len(c) < 16 else None for c in cells], pa.float64()
    )
    integers = numbers.cast(pa.int64())
    out = [
        ("object (str cells)", pd.Series(np.array(cells, dtype=object)), text),
        ("string[pyarrow]", pd.Series(pd.array(cells, dtype="string[pyarrow]")), text),
        ("string[python]", pd.Series(pd.array(cells, dtype="string[python]")), text),
        ("ArrowDtype(string)", pd.Series(pd.array(text, dtype=pd.ArrowDtype(pa.string()))), text),
        ("category", pd.Series(cells, dtype="category"), text.dictionary_encode()),
        ("float64", pd.Series(numbers.to_numpy(zero_copy_only=False)), numbers),
        ("Int64", pd.Series(pd.array(integers.to_pylist(), dtype="Int64")), integers),
    ]
    if hasattr(pd.StringDtype(), "na_value"):
        str_dtype = pd.StringDtype("pyarrow", na_value=float("nan"))
        out.insert(0, ("str", pd.Series(pd.array(cells, dtype=str_dtype)), text))
    return out


def pandas_rows(cells, repeats):
    """Rows of the pandas accessor against a direct tallio.arrow call on the pyarrow column
    of the same values, per dtype, and the targets they meet or miss (within 1.2x)."""
    import tallio.arrow as ta
    import tallio.pandas  # noqa: F401

    rows, targets = [], []
    n = len(cells)
    for name, series, column in pandas_columns(cells):
        times = arrow_family.interleaved(
            [
                ("direct store_form", lambda c: ta.store_form(c, threads=1), column),
                ("accessor store_form", lambda s: s.gtin.store_form(threads=1), series),
                (
                    "direct is_gtin",
                    lambda c: ta.parse(c, fields=["is_gtin"], threads=1, missing="null"),
                    column,
                ),
                ("accessor is_gtin", lambda s: s.gtin.is_gtin(threads=1), series),
            ],
            repeats,
        )
        ratios = [
            times[f"accessor {job}"] / times[f"direct {job}"] for job in ("store_form", "is_gtin")
        ]
        rows.append(
            [name]
            + [arrow_family.fmt(times[k] * 1e9 / n) for k in times]
            + [f"{r:.2f}x" for r in ratios]
        )
        for job, ratio in zip(("store_form", "is_gtin"), ratios):
            targets.append(
                [
                    f"pandas {name}: s.gtin.{job}() within 1.2x of tallio.arrow on its pyarrow column",
                    f"{ratio:.2f}x",
                    "met" if ratio <= 1.2 else "missed",
                ]
            )
    header = [
        "dtype",
        "direct store_form",
        "accessor store_form",
        "direct is_gtin",
        "accessor is_gtin",
        "store_form ratio",
        "is_gtin ratio",
    ]
    return header, rows, targets


def spark_times(cells, repeats):
    """Seconds of the add_columns job and of the column function on `cells`, best of runs."""
    import pyarrow as pa
    import pyarrow.parquet as pq
    from pyspark.sql import SparkSession

    import tallio.spark

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    with tempfile.TemporaryDirectory() as folder:
        pq.write_table(
            pa.table({"gtin": pa.array(cells, pa.string())}),
            os.path.join(folder, "cells.parquet"),
            row_group_size=1_000_000,
        )
        spark = (
            SparkSession.builder.master("local[2]")
            .config("spark.driver.host", "127.0.0.1")
            .config("spark.driver.bindAddress", "127.0.0.1")
            .config("spark.ui.enabled", "false")
            .config("spark.sql.execution.arrow.maxRecordsPerBatch", "10000")
            .getOrCreate()
        )
        spark.sparkContext.setLogLevel("ERROR")
        try:
            frame = spark.read.parquet(os.path.join(folder, "cells.parquet"))
            jobs = {
                "add_columns": lambda: tallio.spark.add_columns(frame, "gtin", key=False),
                "column function": lambda: frame.withColumn(
                    "gtin_store_form", tallio.spark.store_form("gtin")
                ),
                "no tallio (the frame itself)": lambda: frame,
            }
            times = {name: float("inf") for name in jobs}
            for _ in range(repeats):
                for name, job in jobs.items():
                    started = time.perf_counter()
                    job().write.format("noop").mode("overwrite").save()
                    times[name] = min(times[name], time.perf_counter() - started)
            return times
        finally:
            spark.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_CELLS:,} cells (CI)")
    parser.add_argument("--no-spark", action="store_true", help="leave the Spark rows out")
    args = parser.parse_args(argv)

    import duckdb
    import pandas as pd
    import polars as pl
    import pyarrow as pa

    import tallio.arrow as ta
    import tallio.duckdb
    import tallio.pandas  # noqa: F401
    import tallio.polars  # noqa: F401

    n = QUICK_CELLS if args.quick else FULL_CELLS
    repeats = 2 if args.quick else 3
    all_threads = arrow_family.cpus()
    cells = arrow_family.texts("messy", n)
    column = pa.array(cells, pa.string())
    table_in = pa.table({"g": column})
    series_pd = (
        pd.Series(
            pd.array(column, dtype=pd.StringDtype("pyarrow", na_value=float("nan"))), name="gtin"
        )
        if hasattr(pd.StringDtype(), "na_value")
        else pd.Series(column.to_pandas(types_mapper=pd.ArrowDtype), name="gtin")
    )
    series_pl = pl.Series("gtin", column)
    frame_pl = pl.DataFrame({"gtin": series_pl})
    g = pl.col("gtin").gtin

    one = duckdb.connect()
    one.execute("SET threads TO 1")
    tallio.duckdb.register(one)
    many = duckdb.connect()
    many.execute(f"SET threads TO {all_threads}")
    tallio.duckdb.register(many)

    def duck_sql(con, sql):
        def run(table):
            con.register("cells", table)
            out = pa.table(con.sql(sql))
            con.unregister("cells")
            return out

        return run

    def duck_udf(con):
        return duck_sql(con, "SELECT gtin_store_form(g) AS s FROM cells")

    print(f"## The frame forms ({n:,} messy cells, {all_threads} CPUs available)\n")
    times = arrow_family.interleaved(
        [
            (
                "tallio.arrow.store_form(pyarrow column)",
                lambda c: ta.store_form(c, threads=1),
                column,
            ),
            (
                "tallio.arrow.store_form(pandas Series)",
                lambda s: ta.store_form(s, threads=1),
                series_pd,
            ),
            ("pandas: s.gtin.store_form()", lambda s: s.gtin.store_form(threads=1), series_pd),
            (
                "tallio.arrow.store_form(polars Series)",
                lambda s: ta.store_form(s, threads=1),
                series_pl,
            ),
            ("polars: Series.gtin.store_form()", lambda s: s.gtin.store_form(threads=1), series_pl),
            (
                "polars: select(pl.col(...).gtin.store_form())",
                lambda f: f.select(g.store_form()),
                frame_pl,
            ),
            (
                "polars: the same, lazy",
                lambda f: f.lazy().select(g.store_form()).collect(),
                frame_pl,
            ),
            (
                "polars: the same, streaming",
                lambda f: f.lazy().select(g.store_form()).collect(engine="streaming"),
                frame_pl,
            ),
            (
                "DuckDB: the cells alone (SELECT g), 1 thread",
                duck_sql(one, "SELECT g AS s FROM cells"),
                table_in,
            ),
            ("DuckDB: gtin_store_form, 1 thread", duck_udf(one), table_in),
            (f"DuckDB: gtin_store_form, {all_threads} threads", duck_udf(many), table_in),
            ("DuckDB: trim/regexp_replace/lpad, 1 thread", arrow_family.duckdb_query(1), table_in),
            (
                f"DuckDB: trim/regexp_replace/lpad, {all_threads} threads",
                arrow_family.duckdb_query(all_threads),
                table_in,
            ),
        ],
        repeats,
    )
    base = times["tallio.arrow.store_form(pyarrow column)"]
    rows = [[name, arrow_family.fmt(t * 1e9 / n), f"{t / base:.2f}x"] for name, t in times.items()]
    print("### The text to store (ns per cell, against tallio.arrow on a pyarrow column)\n")
    print(arrow_family.table(["form", "ns/cell", "vs direct"], rows))

    import pandas as _pandas

    pandas_cells = cells[: min(n, PANDAS_CELLS)]
    header, pandas_table, pandas_targets = pandas_rows(pandas_cells, repeats)
    print(
        f"\n### pandas {_pandas.__version__}: the accessor on each dtype against tallio.arrow on"
        f" the pyarrow column of the same values ({len(pandas_cells):,} cells, ns per cell)\n"
    )
    print(arrow_family.table(header, pandas_table))

    # The fixed cost of a call: what a call costs beyond its cells, as the intercept of a
    # least-squares line through calls on 512 to 4,096 cells (the same first cells, so the
    # same cache state), and as a call on no cells.
    def direct(c):
        return ta.store_form(c, threads=1)

    sizes = [512, 1024, VECTOR, 2 * VECTOR]
    calls = [small_call(direct, column.slice(0, size), 1_000) for size in sizes]
    mean_size, mean_call = sum(sizes) / len(sizes), sum(calls) / len(calls)
    slope = sum((x - mean_size) * (y - mean_call) for x, y in zip(sizes, calls)) / sum(
        (x - mean_size) ** 2 for x in sizes
    )
    fixed = mean_call - slope * mean_size
    small = calls[sizes.index(VECTOR)]
    none = small_call(direct, column.slice(0, 0), 2_000)
    small_pl = small_call(lambda s: s.gtin.store_form(threads=1), series_pl.slice(0, VECTOR), 2_000)
    small_pd = small_call(lambda s: s.gtin.store_form(threads=1), series_pd.iloc[:VECTOR], 2_000)
    print("\n### One call on a small column (µs per call)\n")
    print(
        arrow_family.table(
            ["call", "µs"],
            [
                [f"tallio.arrow.store_form, pyarrow, {VECTOR:,} cells", f"{small * 1e6:.1f}"],
                [
                    "  fixed cost: the intercept of calls on 512 to 4,096 cells",
                    f"{fixed * 1e6:.1f}",
                ],
                ["  per cell at these sizes (ns)", f"{slope * 1e9:.1f}"],
                ["tallio.arrow.store_form, pyarrow, no cells", f"{none * 1e6:.1f}"],
                [f"polars Series.gtin.store_form, {VECTOR:,} cells", f"{small_pl * 1e6:.1f}"],
                [f"pandas s.gtin.store_form, {VECTOR:,} cells", f"{small_pd * 1e6:.1f}"],
            ],
        )
    )

    # group_by().agg(): the expression inside agg runs once per group, against the key
    # computed first and aggregated (groups of 100 rows).
    grouped = frame_pl.with_columns(group=pl.int_range(pl.len()) // 100)
    agg = arrow_family.interleaved(
        [
            (
                "inside agg: agg(pl.col(...).gtin.key().n_unique())",
                lambda f: f.group_by("group").agg(g.key().n_unique()),
                grouped,
            ),
            (
                'key first: with_columns(key=...).group_by().agg(pl.col("key").n_unique())',
                lambda f: (
                    f.with_columns(key=g.key()).group_by("group").agg(pl.col("key").n_unique())
                ),
                grouped,
            ),
        ],
        repeats,
    )
    # A map_batches that is not marked elementwise runs once per group: a tenth of the cells.
    tenth = grouped.head(n // 10)
    agg[
        "not elementwise: agg(pl.col(...).map_batches(tallio.arrow.key).n_unique()), "
        "a tenth of the cells"
    ] = (
        arrow_family.interleaved(
            [
                (
                    "plain",
                    lambda f: f.group_by("group").agg(
                        pl.col("gtin").map_batches(ta.key, return_dtype=pl.String).n_unique()
                    ),
                    tenth,
                ),
            ],
            1,
        )["plain"]
        * 10
    )
    print(f"\n### polars group_by().agg() over {n // 100:,} groups of 100 rows (ns per cell)\n")
    print(
        arrow_family.table(
            ["query", "ns/cell"], [[name, arrow_family.fmt(t * 1e9 / n)] for name, t in agg.items()]
        )
    )

    # The accessor and the namespace against a direct call on the same pandas or polars
    # Series (which gives the same kind back), then against the pyarrow column.
    targets = []
    for name, direct_name in (
        ("pandas: s.gtin.store_form()", "tallio.arrow.store_form(pandas Series)"),
        ("polars: Series.gtin.store_form()", "tallio.arrow.store_form(polars Series)"),
        ("polars: select(pl.col(...).gtin.store_form())", "tallio.arrow.store_form(polars Series)"),
        ("polars: the same, lazy", "tallio.arrow.store_form(polars Series)"),
        ("polars: the same, streaming", "tallio.arrow.store_form(polars Series)"),
    ):
        ratio = times[name] / times[direct_name]
        targets.append(
            [
                f"{name} within 1.2x of {direct_name}",
                f"{ratio:.2f}x ({times[name] / base:.2f}x of the pyarrow column)",
                "met" if ratio <= 1.2 else "missed",
            ]
        )
    ratio = times["DuckDB: gtin_store_form, 1 thread"] / base
    targets.append(
        [
            "DuckDB gtin_store_form, 1 thread, within 2x of a direct call",
            f"{ratio:.2f}x",
            "met" if ratio <= 2 else "missed",
        ]
    )
    # DuckDB's own share: scanning the table and handing the result over as Arrow.
    ratio = (
        times["DuckDB: gtin_store_form, 1 thread"]
        - times["DuckDB: the cells alone (SELECT g), 1 thread"]
    ) / base
    targets.append(
        [
            "  the same, less the query without the function",
            f"{ratio:.2f}x",
            "met" if ratio <= 2 else "missed",
        ]
    )
    for threads in (1, all_threads):
        ratio = (
            times[
                f"DuckDB: trim/regexp_replace/lpad, {threads} thread" + ("s" if threads > 1 else "")
            ]
            / times[f"DuckDB: gtin_store_form, {threads} thread" + ("s" if threads > 1 else "")]
        )
        targets.append(
            [
                f"DuckDB gtin_store_form faster than DuckDB's expression, {threads} "
                f"thread{'s' if threads > 1 else ''}",
                f"{ratio:.1f}x faster",
                "met" if ratio > 1 else "missed",
            ]
        )
    targets.append(
        [
            f"fixed cost of a call on {VECTOR:,} cells under 5 µs",
            f"{fixed * 1e6:.1f} µs",
            "met" if fixed < 5e-6 else "missed",
        ]
    )

    if not args.no_spark:
        spark = spark_times(cells, repeats)
        work = {k: v - spark["no tallio (the frame itself)"] for k, v in spark.items()}
        print("\n### Spark, local[2], written to the no-op sink (s)\n")
        print(
            arrow_family.table(
                ["job", "s", "beyond reading the frame"],
                [[k, f"{v:.2f}", f"{work[k]:.2f}"] for k, v in spark.items()],
            )
        )
        ratio = spark["column function"] / spark["add_columns"]
        targets.append(
            [
                "Spark column function within 1.2x of add_columns",
                f"{ratio:.2f}x",
                "met" if ratio <= 1.2 else "missed",
            ]
        )
    targets += pandas_targets
    print("\n### Targets\n")
    print(arrow_family.table(["target", "measured", ""], targets))
    return 0


if __name__ == "__main__":
    sys.exit(main())
