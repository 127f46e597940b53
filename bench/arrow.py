"""Benchmark family "arrow": tallio.arrow over Arrow columns, side by side in one run.

    python bench/arrow.py [--quick] [--core-bench PATH]   (or: scripts/dev bench --family arrow)

On 10,000,000 cells (--quick: 20,000), clean and messy (bench/workloads.py; a million
distinct cells repeated), as a pyarrow string column with nulls where the list has None:

- one thread: arrow.store_form against the core's store_form per cell (Google
  Benchmark, when --core-bench names the built target) and against store_form_many on
  the same cells as a list; arrow.key against key_strings and against arrow.store_form;
  arrow.parse with the default fields and with the six code fields alone against
  arrow.store_form; the same pipeline as a pyarrow.compute expression and as a DuckDB
  query on one thread;
- a polars String Series end to end (Series in, Series out) against the polars-native
  expression on one thread (a child process with POLARS_MAX_THREADS=1), and with all
  threads against a DuckDB query with all threads (trim, regexp_replace, lpad);
- threads: arrow.store_form on N = 1, 2, 4, 8 threads;
- the fixed cost of a call: arrow.store_form on 2,048 cells (DuckDB's vector) less 2,048
  times the cost of one more cell (from a call on 65,536 cells), and a call on one cell;
- transient memory beyond input and output, per cell, read from a child process's
  peak resident set.

Every figure is measured in this run on this machine; nothing is asserted. OpenBLAS,
which numpy brings along with pyarrow and polars, is kept to one thread: its idle
threads spin for seconds after start and take cores from every pipeline measured.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before numpy is imported, by anyone

import argparse  # noqa: E402
import gc  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workloads  # noqa: E402

FULL_CELLS = 10_000_000
QUICK_CELLS = 20_000
DISTINCT = 1_000_000

# The polars and DuckDB pipelines of the issue: strip whitespace and dashes, drop a
# fraction, pad to 14 when 8 to 14 digits are left. Their \s misses U+00A0 and the
# other characters tallio removes, so on a messy column they are faster than right.
SKIPPED_RE = r"[\s\-]"
FRACTION_RE = r"[.,][0-9]+$"
GTIN_RE = r"^[0-9]{8,14}$"


def texts(name, n):
    """The column's cells as text, None for a missing cell."""
    base = workloads.make(name, min(n, DISTINCT))
    cells = [None if c is None else workloads.cell_text(c) for c in base]
    repeats, rest = divmod(n, len(cells))
    return cells * repeats + cells[:rest]


def best(function, argument, repeats):
    times = []
    gc.collect()
    for _ in range(repeats):
        started = time.perf_counter()
        out = function(argument)
        times.append(time.perf_counter() - started)
        del out
    return min(times)


def interleaved(jobs, repeats):
    """Best wall time of each (name, function, argument), all run once per round."""
    results = {name: float("inf") for name, _, _ in jobs}
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeats):
            for name, function, argument in jobs:
                started = time.perf_counter()
                out = function(argument)
                results[name] = min(results[name], time.perf_counter() - started)
                del out
    finally:
        if was_enabled:
            gc.enable()
    return results


def polars_native(series):
    import polars as pl

    digits = series.str.strip_chars().str.replace_all(SKIPPED_RE, "").str.replace(FRACTION_RE, "")
    return pl.select(
        pl.when(digits.str.contains(GTIN_RE)).then(digits.str.zfill(14)).otherwise(series)
    ).to_series()


# The code fields of arrow.parse: dictionary-encoded, one int8 index a cell each.
CODE_FIELDS = ["reason", "message", "encoding", "indicator", "allocation", "allocation_description"]


def pyarrow_compute(column):
    """The pipeline as a pyarrow.compute expression (one thread on one array)."""
    import pyarrow.compute as pc

    digits = pc.replace_substring_regex(pc.utf8_trim_whitespace(column), SKIPPED_RE, "")
    digits = pc.replace_substring_regex(digits, FRACTION_RE, "")
    return pc.if_else(
        pc.match_substring_regex(digits, GTIN_RE), pc.utf8_lpad(digits, 14, "0"), column
    )


def fixed_cost(column, repeats):
    """Microseconds of a call on 2,048 cells beyond 2,048 times the cost of one more cell,
    and of a call on one cell (one thread; best of many calls)."""
    import tallio.arrow as ta

    def per_call(cells, calls):
        part = column.slice(0, cells)
        best_time = float("inf")
        for _ in range(repeats):
            started = time.perf_counter()
            for _ in range(calls):
                ta.store_form(part, threads=1)
            best_time = min(best_time, (time.perf_counter() - started) / calls)
        return best_time * 1e6

    vector = per_call(2048, 400)
    longer = min(65536, len(column))  # --quick columns are shorter
    marginal = (per_call(longer, 20) - vector) / (longer - 2048)
    return {"fixed": vector - 2048 * marginal, "vector": vector, "one": per_call(1, 4000)}


def duckdb_query(threads):
    import duckdb

    con = duckdb.connect()
    con.execute(f"SET threads TO {threads}")
    sql = (
        "SELECT CASE WHEN regexp_full_match(d, '[0-9]{8,14}') THEN lpad(d, 14, '0') ELSE g END AS s "
        "FROM (SELECT g, regexp_replace(regexp_replace(trim(g), '"
        + SKIPPED_RE
        + "', '', 'g'), '"
        + FRACTION_RE
        + "', '') AS d FROM cells)"
    )

    def run(table):
        con.register("cells", table)
        relation = con.sql(sql)
        out = relation.to_arrow_table() if hasattr(relation, "to_arrow_table") else relation.arrow()
        if not hasattr(out, "num_rows"):
            out = out.read_all()
        con.unregister("cells")
        return out

    return run


def cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# ---------------------------------------------------------------------------
# Children: the one-thread polars run and the memory probes.


def polars_child(name, n, repeats):
    """Runs in a process with POLARS_MAX_THREADS=1; prints the times as JSON."""
    import polars as pl

    import tallio.arrow as ta

    series = pl.Series("gtin", texts(name, n), dtype=pl.String)
    times = interleaved(
        [
            ("native", polars_native, series),
            ("tallio", lambda s: ta.store_form(s, threads=1), series),
        ],
        repeats,
    )
    print(json.dumps({"threads": pl.thread_pool_size(), **times}))


def resident(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def give_back_freed_memory():
    """Hands the heap's free pages back to the kernel (glibc's malloc_trim), so that the
    call measured cannot reuse pages that were already resident before it: reused, they
    do not raise the peak, and the output they hold is subtracted all the same, which
    made a small column's transient memory come out negative."""
    try:
        import ctypes

        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass  # not glibc: the figure may read low by what the heap held free


def memory_child(name, n, function_name, threads):
    """Prints the peak resident bytes beyond input and output, per cell."""
    import pyarrow as pa

    import tallio.arrow as ta

    column = pa.array(texts(name, n), pa.string())
    function = {"store_form": ta.store_form, "key": ta.key, "parse": ta.parse}[function_name]
    function(column.slice(0, 1000), threads=threads)  # loads what the first call loads
    gc.collect()
    give_back_freed_memory()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident set to the current one
    before = resident("VmRSS")
    out = function(column, threads=threads)
    peak = resident("VmHWM")
    print(json.dumps({"transient": (peak - before - out.nbytes) / n}))


def child(args, env=None):
    command = [sys.executable, os.path.abspath(__file__), *args]
    done = subprocess.run(
        command, check=True, capture_output=True, text=True, env={**os.environ, **(env or {})}
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# The run


def fmt(ns):
    return f"{ns:,.0f}" if ns >= 100 else f"{ns:.1f}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def core_store_form(path, quick):
    """ns/cell of the core's store_form on both columns, from the Google Benchmark target."""
    import tempfile

    import run

    with tempfile.TemporaryDirectory() as tmp:
        columns = {
            name: workloads.make(name, QUICK_CELLS if quick else DISTINCT)
            for name in ("clean", "messy")
        }
        results = run.run_core_bench(path, columns, quick, tmp)
    return {name: results[("store_form", name)][0] for name in ("clean", "messy")}


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_CELLS:,} cells (CI)")
    parser.add_argument("--core-bench", help="the built core_bench target")
    parser.add_argument("--polars-child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--memory-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.polars_child:
        name, n, repeats = args.polars_child
        return polars_child(name, int(n), int(repeats))
    if args.memory_child:
        name, n, function_name, threads = args.memory_child
        return memory_child(name, int(n), function_name, int(threads))

    import polars as pl
    import pyarrow as pa

    import tallio
    import tallio.arrow as ta

    n = QUICK_CELLS if args.quick else FULL_CELLS
    repeats = 2 if args.quick else 3
    all_threads = cpus()
    core = core_store_form(args.core_bench, args.quick) if args.core_bench else None
    print(f"## Arrow columns ({n:,} cells a column, {all_threads} CPUs available)\n")

    single, polars_rows, scaling, targets = [], [], [], []
    figures = {}
    for name in ("clean", "messy"):
        cells = texts(name, n)
        column = pa.array(cells, pa.string())
        table_in = pa.table({"g": column})
        times = interleaved(
            [
                ("arrow.store_form", lambda c: ta.store_form(c, threads=1), column),
                ("arrow.key", lambda c: ta.key(c, threads=1), column),
                ("arrow.parse, default fields", lambda c: ta.parse(c, threads=1), column),
                (
                    "arrow.parse, six code fields",
                    lambda c: ta.parse(c, fields=CODE_FIELDS, threads=1),
                    column,
                ),
                ("store_form_many, list to list", tallio.store_form_many, cells),
                ("key_strings, list to list", tallio.key_strings, cells),
                ("pyarrow.compute expression", pyarrow_compute, column),
                ("DuckDB query, 1 thread", duckdb_query(1), table_in),
            ],
            repeats,
        )
        ns = {k: v * 1e9 / n for k, v in times.items()}
        base = ns["arrow.store_form"]
        if core:
            single.append(
                [
                    name,
                    "core store_form (Google Benchmark)",
                    fmt(core[name]),
                    f"{core[name] / base:.2f}x",
                ]
            )
        for label, value in ns.items():
            single.append([name, label, fmt(value), f"{value / base:.2f}x"])
        figures[name] = ns

        # polars end to end: one thread against the native expression, then all threads
        # against DuckDB with all threads.
        one = child(["--polars-child", name, str(n), str(repeats)], {"POLARS_MAX_THREADS": "1"})
        series = pl.Series("gtin", cells, dtype=pl.String)
        duck = duckdb_query(all_threads)
        many = interleaved(
            [
                ("tallio", lambda s: ta.store_form(s), series),
                ("duckdb", duck, table_in),
            ],
            repeats,
        )
        polars_rows += [
            [name, "polars-native expression, 1 thread", fmt(one["native"] * 1e9 / n)],
            [name, "arrow.store_form(Series), 1 thread", fmt(one["tallio"] * 1e9 / n)],
            [name, f"DuckDB query, {all_threads} threads", fmt(many["duckdb"] * 1e9 / n)],
            [
                name,
                f"arrow.store_form(Series), {all_threads} threads",
                fmt(many["tallio"] * 1e9 / n),
            ],
        ]
        figures[name].update(
            polars_native=one["native"],
            polars_one=one["tallio"],
            duckdb=many["duckdb"],
            polars_all=many["tallio"],
        )

        counts = [t for t in (1, 2, 4, 8) if t <= max(all_threads, 1)]
        by_threads = interleaved(
            [(t, lambda c, t=t: ta.store_form(c, threads=t), column) for t in counts], repeats
        )
        for t in counts:
            speedup = by_threads[1] / by_threads[t]
            scaling.append(
                [name, t, fmt(by_threads[t] * 1e9 / n), f"{speedup:.2f}x", f"{speedup / t:.2f}"]
            )
            if t > 1:
                targets.append(
                    [
                        f"{name}: {t} threads at least 0.75 x {t} the one-thread speed",
                        f"{speedup:.2f}x",
                        "met" if speedup >= 0.75 * t else "missed",
                    ]
                )
        cost = fixed_cost(column, repeats + 2) if name == "clean" else None
        del cells, column, series, table_in

        if core:
            ratio = base / core[name]
            targets.append(
                [
                    f"{name}: arrow.store_form within 1.5x of the core per cell",
                    f"{ratio:.2f}x",
                    "met" if ratio <= 1.5 else "missed",
                ]
            )
        ratio = ns["store_form_many, list to list"] / base
        targets.append(
            [
                f"{name}: arrow.store_form at least 8x faster than store_form_many",
                f"{ratio:.1f}x",
                "met" if ratio >= 8 else "missed",
            ]
        )
        ratio = one["native"] / one["tallio"]
        targets.append(
            [
                f"{name}: polars Series end to end at least 5x faster than polars-native, 1 thread",
                f"{ratio:.1f}x",
                "met" if ratio >= 5 else "missed",
            ]
        )
        ratio = many["duckdb"] / many["tallio"]
        targets.append(
            [
                f"{name}: polars Series, all threads, at least 3x faster than DuckDB, all threads",
                f"{ratio:.1f}x",
                "met" if ratio >= 3 else "missed",
            ]
        )
        ratio = ns["arrow.key"] / base
        targets.append(
            [
                f"{name}: arrow.key within 1.1x of arrow.store_form",
                f"{ratio:.2f}x",
                "met" if ratio <= 1.1 else "missed",
            ]
        )
        ratio = ns["arrow.parse, default fields"] / base
        targets.append(
            [
                f"{name}: arrow.parse, default fields, within 4x of arrow.store_form",
                f"{ratio:.2f}x",
                "met" if ratio <= 4 else "missed",
            ]
        )
        ratio = ns["arrow.parse, six code fields"] / base
        targets.append(
            [
                f"{name}: arrow.parse, six code fields, within 2x of arrow.store_form",
                f"{ratio:.2f}x",
                "met" if ratio <= 2 else "missed",
            ]
        )
        for peer in ("pyarrow.compute expression", "DuckDB query, 1 thread"):
            ratio = ns[peer] / base
            targets.append(
                [
                    f"{name}: arrow.store_form ahead of the {peer}",
                    f"{ratio:.1f}x",
                    "met" if ratio > 1 else "missed",
                ]
            )
        ratio = one["native"] / one["tallio"]
        targets.append(
            [
                f"{name}: arrow.store_form(Series) ahead of the polars-native expression, 1 thread",
                f"{ratio:.1f}x",
                "met" if ratio > 1 else "missed",
            ]
        )
        if cost:
            targets.append(
                [
                    "fixed cost of a call on 2,048 cells under 5 us",
                    f"{cost['fixed']:.1f} us ({cost['vector']:.1f} us the call, "
                    f"{cost['one']:.1f} us on one cell)",
                    "met" if cost["fixed"] < 5 else "missed",
                ]
            )

    print("### One thread, pyarrow string column (ns per cell)\n")
    print(table(["column", "function", "ns/cell", "vs arrow.store_form"], single))
    print("\n### polars String Series, Series in and Series out (ns per cell)\n")
    print(table(["column", "pipeline", "ns/cell"], polars_rows))
    print("\n### Threads: arrow.store_form on a pyarrow string column\n")
    print(table(["column", "threads", "ns/cell", "speed-up", "speed-up / threads"], scaling))

    memory = []
    # Resident memory says nothing about a column of a few thousand cells.
    for name in () if args.quick else ("clean", "messy"):
        for function_name, threads in (
            ("store_form", 1),
            ("store_form", all_threads),
            ("key", all_threads),
            ("parse", 1),
            ("parse", all_threads),
        ):
            per_cell = child(["--memory-child", name, str(n), function_name, str(threads)])[
                "transient"
            ]
            memory.append([name, f"arrow.{function_name}", threads, f"{per_cell:.1f}"])
            targets.append(
                [
                    f"{name}: arrow.{function_name}, {threads} threads, at most 16 transient bytes a cell",
                    f"{per_cell:.1f}",
                    "met" if per_cell <= 16 else "missed",
                ]
            )
    if memory:
        print(
            "\n### Transient memory beyond input and output (bytes per cell, peak resident set)\n"
        )
        print(table(["column", "function", "threads", "bytes/cell"], memory))
    print("\n### Targets\n")
    print(table(["target", "measured", ""], targets))
    return 0


if __name__ == "__main__":
    sys.exit(main())
