"""tallio against the floor and the peers, side by side in one run.

    python bench/run.py [--quick] [--family NAME] [--core-bench PATH] [--png PATH]

Families: "list" (this module: the list functions, the peers, the core), "arrow"
(bench/arrow.py: tallio.arrow on Arrow columns), "spreadsheets" (bench/spreadsheets.py:
the command on .xlsx and Parquet files), "files" (bench/files.py: the command on a 1 GB
CSV), "frames" (bench/frames.py: the pandas accessor, the polars namespace, the DuckDB
and Spark functions against a direct tallio.arrow call), "duckdb" (bench/duckdb_sql.py: the
DuckDB extension's functions against DuckDB's own SQL at each thread count), "clusters"
(bench/clusters.py: a Parquet job on one process, on Dask and on Spark), "match"
(bench/match.py: two catalogues joined, against DuckDB) and "audit" (bench/audit.py:
the audit from Python, of many files, on Dask and Spark); all of them by default.

Prints Markdown tables: the Python functions in ns per cell and as a ratio to the
floor `list(map(str.upper, cells))` on the clean column; the peers a user would
pick instead (after checking that they give our answers on the clean column);
the core under Google Benchmark (when --core-bench names the built target);
the transient memory of each column function; throughput over 1, 2 and 4
threads; and the targets, met or missed. Writes a bar chart of the ratios.

Every figure is a ratio measured in this run on this machine; nothing here is a
timing gate. The exit status is non-zero only when a peer disagrees with tallio
on the clean column.
"""

import argparse
import gc
import json
import os
import platform
import resource
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workloads  # noqa: E402

import tallio  # noqa: E402

# The characters tallio removes as whitespace, invisible characters and dashes,
# for the dataframe pipelines' regular expressions.
_SKIPPED = (
    r"\s\u200b\u2060\ufeff"  # whitespace and the invisible characters
    r"\-\u00ad\u2010-\u2015\u2212"  # dashes
)
SKIPPED_RE = f"[{_SKIPPED}]"
FRACTION_RE = r"[.,][0-9]+$"
GTIN_RE = r"^[0-9]{8,14}$"


# ---------------------------------------------------------------------------
# What is measured: each takes the list of cells and returns a list (or Series).


def floor(cells):
    return list(map(str.upper, cells))


def parse_many_store_form(cells):
    return [p.store_form for p in tallio.parse_many(cells)]


def store_form_loop(cells):
    return list(map(tallio.store_form, cells))


def key_loop(cells):
    return list(map(tallio.key, cells))


def parse_loop(cells):
    return list(map(tallio.parse, cells))


TALLIO_FUNCTIONS = [
    ("store_form_many", tallio.store_form_many),
    ("key_strings", tallio.key_strings),
    ("parse_many", tallio.parse_many),
    ("parse_many + p.store_form", parse_many_store_form),
    ("store_form in a loop", store_form_loop),
    ("key in a loop", key_loop),
    ("parse in a loop", parse_loop),
]
COLUMN_FUNCTIONS = ["store_form_many", "key_strings", "parse_many + p.store_form"]


def peer_text(cell):
    """The text a user hands a str-only library: None empty, a whole float as an int."""
    if cell is None:
        return ""
    if isinstance(cell, float) and cell.is_integer():
        return str(int(cell))
    return cell if isinstance(cell, str) else str(cell)


def stdnum_store_form(cells):
    from stdnum import ean

    compact, is_valid = ean.compact, ean.is_valid
    out = []
    for cell in cells:
        text = peer_text(cell)
        number = compact(text)
        out.append(number.zfill(14) if is_valid(number) else text)
    return out


def biip_store_form(cells):
    from biip import ParseError
    from biip.gtin import Gtin

    out = []
    for cell in cells:
        text = peer_text(cell)
        try:
            out.append(Gtin.parse(text).as_gtin_14())
        except ParseError:
            out.append(text)
    return out


def pandas_store_form(cells):
    import pandas as pd

    text = pd.Series(cells, dtype=object).fillna("").astype(str)
    digits = text.str.replace(SKIPPED_RE, "", regex=True).str.replace(FRACTION_RE, "", regex=True)
    return digits.str.zfill(14).where(digits.str.match(GTIN_RE), text).tolist()


def polars_series_store_form(text):
    """Series to Series, the vectorised best case: `text` is a String Series."""
    import polars as pl

    digits = text.str.replace_all(SKIPPED_RE, "").str.replace(FRACTION_RE, "")
    return pl.select(
        pl.when(digits.str.contains(GTIN_RE)).then(digits.str.zfill(14)).otherwise(text)
    ).to_series()


def polars_text(cells):
    import polars as pl

    return pl.Series(cells, dtype=pl.String, strict=False).fill_null("")


def polars_store_form(cells):
    return polars_series_store_form(polars_text(cells)).to_list()


PURE_PYTHON_PEERS = [
    ("python-stdnum ean.compact + is_valid", stdnum_store_form),
    ("biip Gtin.parse + as_gtin_14", biip_store_form),
]
FRAME_PEERS = [
    ("pandas str.replace + zfill, list to list", pandas_store_form),
    ("polars replace_all + zfill, list to list", polars_store_form),
]


# ---------------------------------------------------------------------------
# Timing


def interleaved_best(jobs, repeats):
    """Runs every (name, function, argument) once per round, `repeats` rounds,
    and gives the best wall time of each in seconds: side by side, so that the
    machine's drift touches all of them alike."""
    best = {name: float("inf") for name, _, _ in jobs}
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeats):
            for name, function, argument in jobs:
                start = time.perf_counter()
                out = function(argument)
                elapsed = time.perf_counter() - start
                del out
                best[name] = min(best[name], elapsed)
    finally:
        if gc_was_enabled:
            gc.enable()
    return best


# ---------------------------------------------------------------------------
# Memory: maximum resident set of a fresh process, against a baseline process
# that builds the same output without tallio.

MEMORY_FUNCTIONS = {
    "store_form_many": tallio.store_form_many,
    "key_strings": tallio.key_strings,
    "parse_many": tallio.parse_many,
}
_NONE, _SAME, _SIZED = "\x00", "\x01", "\x02"


def write_expected(function_name, cells, path):
    """The output of a column function, one item a line, for the baseline: a str
    as itself, None, the input object itself, or (for a Parsed) an object of
    the same size."""
    out = MEMORY_FUNCTIONS[function_name](cells)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for cell, item in zip(cells, out):
            if item is None:
                f.write(_NONE)
            elif item is cell:
                f.write(_SAME)
            elif isinstance(item, str):
                f.write(item)
            else:
                # A Parsed: its object plus the two texts it keeps outside the
                # object once they are longer than the in-place capacity (15).
                heap = sum(
                    len(t.encode()) + 1 for t in (item.raw, item.store_form) if len(t.encode()) > 15
                )
                f.write(f"{_SIZED}{sys.getsizeof(item) + heap}")
            f.write("\n")


def peak_resident_bytes():
    """The most this process has held resident. VmHWM belongs to this process's
    own memory; ru_maxrss would also count the parent's resident set at the
    fork that started it (Linux carries it across exec)."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux


def memory_child(function_name, workload, n, expected_path):
    gc.disable()
    cells = workloads.make(workload, n)
    if expected_path is None:
        out = MEMORY_FUNCTIONS[function_name](cells)
    else:
        empty_bytes = sys.getsizeof(b"")
        out = [None] * len(cells)
        with open(expected_path, encoding="utf-8", newline="\n") as f:
            for i, line in enumerate(f):
                line = line[:-1]
                if line == _NONE:
                    continue
                if line == _SAME:
                    out[i] = cells[i]
                elif line.startswith(_SIZED):
                    out[i] = bytes(max(0, int(line[1:]) - empty_bytes))
                else:
                    out[i] = line
    print(peak_resident_bytes())
    del out


def transient_bytes_per_cell(function_name, workload, n, tmp):
    expected = os.path.join(tmp, f"{function_name}-{workload}.expected")
    write_expected(function_name, workloads.make(workload, n), expected)

    def peak(*extra):
        command = [
            sys.executable,
            os.path.abspath(__file__),
            "--memory-child",
            function_name,
            workload,
            str(n),
            *extra,
        ]
        return int(subprocess.run(command, check=True, capture_output=True, text=True).stdout)

    return (peak() - peak(expected)) / n


# ---------------------------------------------------------------------------
# Threads


def thread_throughput(columns, repeats):
    """Cells per second with one thread per column, each running store_form_many
    on its own column `repeats` times."""
    barrier = threading.Barrier(len(columns) + 1)

    def work(column):
        barrier.wait()
        for _ in range(repeats):
            del_me = tallio.store_form_many(column)
            del del_me

    threads = [threading.Thread(target=work, args=(c,)) for c in columns]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    return sum(len(c) for c in columns) * repeats / elapsed


def own_copy(cells):
    """A column with str objects of its own, so threads share no reference counts."""
    return [(c + "_")[:-1] for c in cells]


# ---------------------------------------------------------------------------
# Core


def run_core_bench(path, columns, quick, tmp):
    files = []
    for name in ("clean", "messy"):
        file = os.path.join(tmp, f"{name}.cells")
        workloads.write_texts(columns[name], file)
        files.append(file)
    command = [
        path,
        *files,
        "--benchmark_format=json",
        f"--benchmark_min_time={0.05 if quick else 0.5}",
    ]
    report = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    results = {}
    for b in report["benchmarks"]:
        function, workload = b["name"].split("/")[:2]
        results[(function[len("BM_") :], workload)] = (
            1e9 / b["items_per_second"],
            b["bytes_per_second"],
        )
    return results


# ---------------------------------------------------------------------------
# Report


def machine():
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} logical CPUs, {platform.system()} {platform.release()}, CPython {platform.python_version()}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def fmt_ns(ns):
    return f"{ns:,.0f}" if ns >= 100 else f"{ns:.1f}"


def draw_chart(path, ratios, speedups):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(14, 6), constrained_layout=True)
    names = list(ratios)
    clean = [ratios[n]["clean"] for n in names]
    messy = [ratios[n]["messy"] for n in names]
    y = range(len(names))
    left.barh([i + 0.2 for i in y], clean, height=0.4, label="clean")
    left.barh([i - 0.2 for i in y], messy, height=0.4, label="messy")
    for x, style, label in (
        (1.5, "--", "1.5x target"),
        (2.0, ":", "2x bar"),
        (4.0, "-.", "4x (parse_many)"),
    ):
        left.axvline(x, color="grey", linestyle=style, linewidth=1, label=label)
    left.set_yticks(list(y), names)
    left.invert_yaxis()
    left.set_xlabel("time per cell / floor time per cell (clean)")
    left.set_title("tallio / floor list(map(str.upper, cells))")
    left.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=5, fontsize=8)

    peers = list(speedups)
    right.barh(range(len(peers)), [speedups[p] for p in peers], color="tab:green")
    right.set_xscale("log")
    right.axvline(100, color="grey", linestyle="--", linewidth=1, label="100x target (pure Python)")
    right.axvline(1, color="black", linewidth=1)
    right.set_yticks(range(len(peers)), peers)
    right.invert_yaxis()
    right.set_xlabel("peer time / store_form_many time, clean (log scale)")
    right.set_title("store_form_many against each peer")
    right.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), fontsize=8)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--quick", action="store_true", help=f"{workloads.QUICK_SIZE:,} cells, few repeats (CI)"
    )
    parser.add_argument(
        "--core-bench", help="the built core_bench target; the core table is skipped without it"
    )
    parser.add_argument(
        "--png",
        default=os.path.join("build", "bench", "ratios.png"),
        help="where to write the chart",
    )
    parser.add_argument("--family", choices=FAMILIES, help="run one family (default: all)")
    parser.add_argument("--memory-child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child or args.family == "list":
        return list_family(args)
    status = 0 if args.family else list_family(args)
    if args.family in (None, "arrow"):
        import arrow

        options = (["--quick"] if args.quick else []) + (
            ["--core-bench", args.core_bench] if args.core_bench else []
        )
        status = arrow.main(options) or status
    if args.family in (None, "spreadsheets"):
        import spreadsheets

        status = spreadsheets.main(["--quick"] if args.quick else []) or status
    if args.family in (None, "files"):
        import files

        status = files.main(["--quick"] if args.quick else []) or status
    if args.family in (None, "frames"):
        import frames

        status = frames.main(["--quick"] if args.quick else []) or status
    if args.family in (None, "duckdb"):
        import duckdb_sql

        status = duckdb_sql.main(["--quick"] if args.quick else []) or status
    if args.family in (None, "clusters"):
        import clusters

        status = clusters.main(["--quick"] if args.quick else []) or status
    if args.family in (None, "match"):
        import match

        status = match.main(["--quick"] if args.quick else []) or status
    if args.family in (None, "audit"):
        import audit

        status = audit.main(["--quick"] if args.quick else []) or status
    return status


FAMILIES = [
    "list",
    "arrow",
    "spreadsheets",
    "files",
    "frames",
    "duckdb",
    "clusters",
    "match",
    "audit",
]


def list_family(args):
    """The list functions against the floor and the peers, and the core."""
    if args.memory_child:
        function_name, workload, n, *expected = args.memory_child
        memory_child(function_name, workload, int(n), expected[0] if expected else None)
        return 0

    n = workloads.QUICK_SIZE if args.quick else workloads.FULL_SIZE
    slow_n = 2_000 if args.quick else 50_000  # the pure-Python peers run 17k-100k cells a second
    repeats = 3 if args.quick else 7
    started = time.perf_counter()
    print(f"tallio benchmark: {n:,} cells a column{' (quick)' if args.quick else ''}")
    print(f"machine: {machine()}")
    print(f"command: {' '.join([os.path.basename(sys.executable)] + sys.argv)}\n")
    columns = {name: workloads.make(name, n) for name in ("clean", "messy")}
    failures = []

    # -- agreement with tallio: every peer must give our answers on clean.
    ours = {name: tallio.store_form_many(cells) for name, cells in columns.items()}
    agreement = {}
    for name, function in PURE_PYTHON_PEERS + FRAME_PEERS:
        size = slow_n if (name, function) in PURE_PYTHON_PEERS else n
        for workload, cells in columns.items():
            theirs = function(cells[:size])
            same = sum(a == b for a, b in zip(theirs, ours[workload][:size]))
            agreement[(name, workload)] = same / size
            if workload == "clean" and (same != size or len(theirs) != size):
                failures.append(f"{name} disagrees with tallio on {size - same} clean cells")
    polars_clean = polars_text(columns["clean"])
    polars_messy = polars_text(columns["messy"])
    for workload, series in (("clean", polars_clean), ("messy", polars_messy)):
        theirs = polars_series_store_form(series).to_list()
        same = sum(a == b for a, b in zip(theirs, ours[workload]))
        agreement[("polars Series to Series", workload)] = same / n
        if workload == "clean" and same != n:
            failures.append(
                f"polars Series to Series disagrees with tallio on {n - same} clean cells"
            )

    # -- 1 and 2: tallio, the floor and the dataframe peers, interleaved.
    jobs = [("floor", floor, columns["clean"])]
    for workload, cells in columns.items():
        jobs += [((name, workload), function, cells) for name, function in TALLIO_FUNCTIONS]
        jobs += [((name, workload), function, cells) for name, function in FRAME_PEERS]
    jobs += [(("polars Series to Series", "clean"), polars_series_store_form, polars_clean)]
    jobs += [(("polars Series to Series", "messy"), polars_series_store_form, polars_messy)]
    best = interleaved_best(jobs, repeats)
    ns = {key: seconds * 1e9 / n for key, seconds in best.items()}
    slow_jobs = [
        ((name, workload), function, cells[:slow_n])
        for workload, cells in columns.items()
        for name, function in PURE_PYTHON_PEERS
    ]
    slow_best = interleaved_best(slow_jobs, 2 if args.quick else 3)
    ns.update({key: seconds * 1e9 / slow_n for key, seconds in slow_best.items()})
    floor_ns = ns["floor"]

    rows = [["floor: list(map(str.upper, cells))", fmt_ns(floor_ns), "1.00", "", ""]]
    ratios = {}
    for name, _ in TALLIO_FUNCTIONS:
        c, m = ns[(name, "clean")], ns[(name, "messy")]
        ratios[name] = {"clean": c / floor_ns, "messy": m / floor_ns}
        rows.append([name, fmt_ns(c), f"{c / floor_ns:.2f}", fmt_ns(m), f"{m / floor_ns:.2f}"])
    print("## Python functions\n")
    print(
        table(
            ["function", "clean ns/cell", "clean / floor", "messy ns/cell", "messy / clean floor"],
            rows,
        )
    )

    print("\n## Peers (the text to store, padded to 14)\n")
    rows = []
    speedups = {}
    fastest_pure = min(ns[(name, "clean")] for name, _ in PURE_PYTHON_PEERS)
    for name in [p for p, _ in PURE_PYTHON_PEERS + FRAME_PEERS] + ["polars Series to Series"]:
        c, m = ns[(name, "clean")], ns[(name, "messy")]
        speedups[name] = c / ns[("store_form_many", "clean")]
        cells_note = f" ({slow_n:,} cells)" if name in dict(PURE_PYTHON_PEERS) else ""
        rows.append(
            [
                name + cells_note,
                fmt_ns(c),
                f"{1e9 / c:,.0f}",
                f"{speedups[name]:.1f}x",
                f"{agreement[(name, 'clean')]:.0%}",
                fmt_ns(m),
                f"{agreement[(name, 'messy')]:.1%}",
            ]
        )
    print(
        table(
            [
                "peer",
                "clean ns/cell",
                "clean cells/s",
                "store_form_many faster by",
                "agrees on clean",
                "messy ns/cell",
                "agrees on messy",
            ],
            rows,
        )
    )

    # -- 3: the core
    core = None
    with tempfile.TemporaryDirectory() as tmp:
        if args.core_bench:
            core = run_core_bench(args.core_bench, columns, args.quick, tmp)
            print("\n## Core (Google Benchmark, UTF-8 cell texts)\n")
            rows = []
            gs1_rows = sorted(f for f, w in core if f.startswith("gs1_") and w == "clean")
            for function in ("digits_floor", "parse", "store_form", "key", *gs1_rows):
                row = [function if function != "digits_floor" else "floor: every byte a digit?"]
                for workload in ("clean", "messy"):
                    cell_ns, rate = core[(function, workload)]
                    row += [
                        f"{cell_ns:.1f}",
                        f"{rate / 1e6:,.0f}",
                        f"{cell_ns / core[('digits_floor', workload)][0]:.2f}",
                    ]
                rows.append(row)
            print(
                table(
                    [
                        "function",
                        "clean ns/cell",
                        "clean MB/s",
                        "clean / floor",
                        "messy ns/cell",
                        "messy MB/s",
                        "messy / floor",
                    ],
                    rows,
                )
            )

        # -- 4: memory
        print(f"\n## Transient memory ({n:,} cells, beyond input and output)\n")
        memory = {}
        rows = []
        for function_name in MEMORY_FUNCTIONS:
            row = [function_name]
            for workload in ("clean", "messy"):
                memory[(function_name, workload)] = transient_bytes_per_cell(
                    function_name, workload, n, tmp
                )
                row.append(f"{memory[(function_name, workload)]:.0f}")
            rows.append(row)
        print(table(["function", "clean bytes/cell", "messy bytes/cell"], rows))

    # -- 5: threads
    print("\n## Threads: store_form_many, one column each\n")
    thread_columns = [columns["clean"]] + [own_copy(columns["clean"]) for _ in range(3)]
    thread_repeats = 2 if args.quick else 3
    base = None
    rows = []
    for count in (1, 2, 4):
        rate = max(thread_throughput(thread_columns[:count], thread_repeats) for _ in range(2))
        base = base or rate
        rows.append([count, f"{rate / 1e6:.1f}", f"{rate / base:.2f}"])
    print(table(["threads", "million cells/s", "throughput / one thread"], rows))

    # -- targets
    print("\n## Targets\n")
    rows = []

    def target(what, measured, met):
        rows.append([what, measured, "met" if met else "missed"])

    for name, limit in (
        ("store_form_many", 1.5),
        ("key_strings", 1.5),
        ("parse_many + p.store_form", 4.0),
    ):
        r = ratios[name]["clean"]
        bar = (
            " (bar 2x: met)"
            if limit == 1.5 and r <= 2.0
            else (" (bar 2x: missed)" if limit == 1.5 else "")
        )
        target(f"{name} within {limit}x of the floor on clean", f"{r:.2f}x{bar}", r <= limit)
    for name in COLUMN_FUNCTIONS:
        c = ns[(name, "clean")]
        target(
            f"{name} 100x faster than the fastest pure-Python peer",
            f"{fastest_pure / c:.0f}x",
            fastest_pure / c >= 100,
        )
        for peer, _ in FRAME_PEERS:
            target(
                f"{name} faster than {peer.split()[0]} list to list",
                f"{ns[(peer, 'clean')] / c:.1f}x",
                c < ns[(peer, "clean")],
            )
    if core:
        parse_ns = core[("parse", "clean")][0]
        target("core parse at most 5 ns per clean cell", f"{parse_ns:.1f} ns", parse_ns <= 5.0)
    for (function_name, workload), per_cell in memory.items():
        target(
            f"{function_name} transient memory at most 64 bytes a cell ({workload})",
            f"{per_cell:.0f} B",
            per_cell <= 64,
        )
    print(table(["target", "measured", ""], rows))

    os.makedirs(os.path.dirname(os.path.abspath(args.png)), exist_ok=True)
    draw_chart(args.png, ratios, speedups)
    print(f"\nchart: {args.png}; {time.perf_counter() - started:.0f} s in all")
    for failure in failures:
        print(f"DISAGREEMENT: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
