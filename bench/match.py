"""Benchmark family "match": two catalogues joined on the match key, `tallio match` on two CSV
files and `tallio.arrow.match` on two Parquet columns, each against DuckDB joining the same
two files on a normalised column, side by side in one run, with all threads and with one.

    python bench/match.py [--quick]      (or: scripts/dev bench --family match)

- The files: two Parquet catalogues of 10,000,000 and 25,000,000 rows (--quick: 100,000 and
  250,000), sku, gtin, name; 30 % of the smaller side's GTINs stand on the larger side too.
  The GTIN column is messy as exports are: spaces, dashes, leading zeros lost and added,
  floats' ".0", check digits typed wrong, text and empty cells. Written once, kept under
  build/bench/.
- The same catalogues as CSV (written by pyarrow). `tallio match --json` runs as a child
  process pinned to the CPUs it may use (one, or all), so its readers and its join use as
  many; DuckDB reads the CSV files with every column as text.
- tallio.arrow.match: pyarrow reads each Parquet file's GTIN column, `tallio.arrow.match`
  joins them, the kinds are counted. DuckDB: the same files read by DuckDB, each cell normalised in SQL (spaces and
  dashes dropped, ".0" dropped, 8 to 14 digits padded to 14) and a FULL OUTER JOIN on the
  first thirteen digits, counted by the same kinds. Both give one row per pair and per
  unmatched row; their counts are compared before anything is timed.
- Peak memory: a child process per run (wait4's ru_maxrss), less the child that only reads the
  two columns; the join's table against the smaller side's distinct keys.

- `match -o` to CSV: 1,000,000 rows against 2,500,000 (--quick: 100,000 and 250,000), the
  joined rows written by the core (`Join.write_csv`: the join again, its rows ordered, the
  records written from the sides' fields) against the Python row writer the command had
  before (csv.writer over the rows of the joined table as Python lists), in one process,
  their bytes compared; and the whole `tallio match -o joined.csv` beside `tallio match`,
  with `--baseline DIR` also under another build's package (DIR/tallio), their bytes
  compared. `--output-only` runs this part alone.

Targets: with all threads at least 3x faster than DuckDB, on one thread at least 5x; the table
at most 48 bytes per distinct key of the smaller side; the joined rows written at least 10x
faster than by the Python row writer. Nothing is asserted: the figures are
printed, met or missed. The machine is shared: the load average is printed beside them.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

from timing import best

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "bench")
ROWS = {False: (10_000_000, 25_000_000), True: (100_000, 250_000)}
OUTPUT_ROWS = {False: (1_000_000, 2_500_000), True: (100_000, 250_000)}
OVERLAP = 0.3

# The cell normalisation a SQL user writes: what tallio's reader forgives on most cells.
STRIPPED = "regexp_replace(regexp_replace(gtin, '[ \\-]', '', 'g'), '\\.0$', '')"
DUCKDB_QUERY = f"""
WITH l AS (SELECT {STRIPPED} AS s FROM read_parquet('{{left}}')),
     r AS (SELECT {STRIPPED} AS s FROM read_parquet('{{right}}')),
     lk AS (SELECT true AS here, lpad(s, 14, '0') AS g, CASE WHEN regexp_full_match(s, '[0-9]{{{{8,14}}}}')
                      THEN substr(lpad(s, 14, '0'), 1, 13) END AS k FROM l),
     rk AS (SELECT true AS here, lpad(s, 14, '0') AS g, CASE WHEN regexp_full_match(s, '[0-9]{{{{8,14}}}}')
                      THEN substr(lpad(s, 14, '0'), 1, 13) END AS k FROM r)
SELECT CASE WHEN rk.here IS NULL THEN 'left_only' WHEN lk.here IS NULL THEN 'right_only'
            WHEN lk.g = rk.g THEN 'same_gtin' ELSE 'check_digit' END AS kind, count(*)
FROM lk FULL OUTER JOIN rk ON lk.k = rk.k
GROUP BY kind ORDER BY kind
"""


def _check_digits(np, bodies):
    """The GS1 check digit of each twelve-digit body (int64)."""
    total = np.zeros(len(bodies), dtype=np.int64)
    rest = bodies.copy()
    for position in range(12):  # from the right: weights 3, 1, 3, ...
        total += (rest % 10) * (3 if position % 2 == 0 else 1)
        rest //= 10
    return (10 - total % 10) % 10


def _messy(np, pa, pc, gtins, rng):
    """The GTIN-13 numbers `gtins` as an export writes them."""
    text = pc.utf8_lpad(pc.cast(pa.array(gtins), pa.string()), 13, "0")
    draw = rng.random(len(gtins))
    typo = pc.binary_join_element_wise(
        pc.utf8_slice_codeunits(text, 0, 12),
        pc.cast(pa.array((gtins % 10 + 1) % 10), pa.string()),
        "",
    )
    shapes = [
        (0.60, text),
        (0.70, pc.binary_join_element_wise("0", text, "")),
        (0.78, pc.binary_join_element_wise(" ", text, " ", "")),
        (0.84, pc.binary_join_element_wise(text, ".0", "")),
        (
            0.88,
            pc.binary_join_element_wise(
                pc.utf8_slice_codeunits(text, 0, 4), "-", pc.utf8_slice_codeunits(text, 4, 13), ""
            ),
        ),
        (0.91, typo),
        (0.96, pa.array(["n/a"] * len(gtins))),
        (1.00, pa.array([""] * len(gtins))),
    ]
    out = shapes[-1][1]
    for bound, values in reversed(shapes[:-1]):
        out = pc.if_else(pa.array(draw < bound), values, out)
    return out


def make_catalogues(rows_left, rows_right, left_path, right_path):
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    rng = np.random.default_rng(20261219)
    # Distinct bodies for both sides; the right side takes 30 % of the left's.
    bodies = rng.choice(10**11, size=rows_left + rows_right, replace=False) + 4 * 10**11
    gtins = bodies * 10 + _check_digits(np, bodies)
    left = gtins[:rows_left]
    shared = rng.choice(left, size=int(rows_left * OVERLAP), replace=False)
    right = np.concatenate([shared, gtins[rows_left : rows_left + rows_right - len(shared)]])
    rng.shuffle(right)
    for values, path in ((left, left_path), (right, right_path)):
        n = len(values)
        table = pa.table(
            {
                "sku": pc.binary_join_element_wise(
                    "S", pc.cast(pa.array(np.arange(n)), pa.string()), ""
                ),
                "gtin": _messy(np, pa, pc, values, rng),
                "name": pa.array(
                    np.array(["Oat bars", "Rye bread", "Tea, green"])[np.arange(n) % 3]
                ),
            }
        )
        pq.write_table(table, path + ".part", row_group_size=1 << 20)
        os.replace(path + ".part", path)


def write_csv(parquet_path, csv_path):
    import pyarrow.csv as pc_csv
    import pyarrow.parquet as pq

    pc_csv.write_csv(pq.read_table(parquet_path), csv_path + ".part")
    os.replace(csv_path + ".part", csv_path)


def command(left_path, right_path, threads):
    """`tallio match` on the two files in a child process, pinned to `threads` CPUs: its wall
    time, its peak resident bytes and its counts."""
    import json

    cpus = sorted(os.sched_getaffinity(0))[:threads]
    argv = [
        sys.executable,
        "-m",
        "tallio.cli",
        "match",
        left_path,
        right_path,
        "-c",
        "gtin",
        "--json",
        "--examples",
        "0",
        "--no-progress",
    ]
    started = time.perf_counter()
    child = subprocess.Popen(
        argv, stdout=subprocess.PIPE, preexec_fn=lambda: os.sched_setaffinity(0, cpus)
    )
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("tallio match failed")
    matches = json.loads(out)["matches"]
    return wall, usage.ru_maxrss * 1024, {k: v["count"] for k, v in matches.items() if v["count"]}


def duckdb_csv_counts(left_path, right_path, threads):
    import duckdb

    con = duckdb.connect()
    con.execute(f"SET threads = {threads}")
    # Every column as text, as tallio reads a CSV.
    query = DUCKDB_QUERY
    for side in ("left", "right"):
        query = query.replace(
            f"read_parquet('{{{side}}}')", f"read_csv('{{{side}}}', all_varchar = true)"
        )
    query = query.format(left=left_path, right=right_path)
    return dict(con.execute(query).fetchall())


def tallio_counts(left_path, right_path, threads):
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    import tallio.arrow

    left = pq.read_table(left_path, columns=["gtin"])["gtin"]
    right = pq.read_table(right_path, columns=["gtin"])["gtin"]
    joined = tallio.arrow.match(left, right, threads=threads)
    counts = pc.value_counts(joined["match"].combine_chunks().dictionary_decode())
    return {c["values"].as_py(): c["counts"].as_py() for c in counts}


def duckdb_counts(left_path, right_path, threads):
    import duckdb

    con = duckdb.connect()
    con.execute(f"SET threads = {threads}")
    rows = con.execute(DUCKDB_QUERY.format(left=left_path, right=right_path)).fetchall()
    return dict(rows)


CHILD = """
import sys
sys.path.insert(0, {here!r})
import match
what, left, right, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
if what == "read":
    import pyarrow.parquet as pq
    pq.read_table(left, columns=["gtin"]); pq.read_table(right, columns=["gtin"])
else:
    match.tallio_counts(left, right, threads)
"""


def peak_memory(what, left_path, right_path, threads):
    """The peak resident bytes of a child that runs `what` ("read" or "match")."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(here=HERE), what, left_path, right_path, str(threads)]
    )
    _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"the {what} child failed")
    return usage.ru_maxrss * 1024


def python_row_writer(path, table):
    """The joined rows as the command wrote them before the core's writer: each batch turned
    into Python lists, each row written by csv.writer."""
    import csv

    from tallio.cli.sheets import cell_text

    with open(path, "w", encoding="utf-8", newline="") as stream:
        writer = csv.writer(stream, lineterminator="\r\n")
        writer.writerow(table.column_names)
        for batch in table.to_batches(max_chunksize=8192):
            for row in zip(*(c.to_pylist() for c in batch.columns)):
                writer.writerow([cell_text(c) for c in row])


def core_joined_writer(path, sides, names):
    """The joined rows as `match -o` writes them now: a Join fed each side's GTIN column (rows
    numbered from 2, as a CSV file's), then `Join.write_csv` from the sides' fields. Returns
    the seconds of write_csv alone (it joins the kept GTIN numbers again, orders the rows and
    writes them)."""
    from tallio import _engine

    join = _engine.Join(False, None, 0, True)
    (left, left_column), (right, right_column) = sides
    join.add_arrow(right_column.__arrow_c_stream__(), 2)
    join.stream()
    join.add_arrow(left_column.__arrow_c_stream__(), 2)
    join.finish()

    def fields(table):
        return [column.__arrow_c_stream__() for column in table.columns]

    with open(path, "wb") as out:
        out.write(_engine.CsvWriter().rows([names]))
        out.flush()
        started = time.perf_counter()
        _, error = join.write_csv(out.fileno(), fields(left), fields(right))
        seconds = time.perf_counter() - started
    if error:
        raise SystemExit(f"write_csv failed: {os.strerror(error)}")
    return seconds


def joined_output(quick, threads, baseline):
    """`match -o` to CSV: the Python row writer the command had before against the core's
    joined rows (`Join.write_csv`), their bytes compared; and the whole command with and
    without -o, and with -o under `baseline` (another build's package) when given. Returns
    (rows written, Python writer s, core writer s, {build: (with -o s, without s)})."""
    import filecmp

    import pyarrow as pa
    import pyarrow.csv as pa_csv

    from tallio.cli import match as cli_match

    rows_left, rows_right = OUTPUT_ROWS[quick]
    os.makedirs(BUILD, exist_ok=True)
    paths = [os.path.join(BUILD, f"output-{side}-{rows_left}.parquet") for side in ("l", "r")]
    if not all(map(os.path.exists, paths)):
        make_catalogues(rows_left, rows_right, *paths)
    csvs = [p[: -len(".parquet")] + ".csv" for p in paths]
    for parquet, csv in zip(paths, csvs):
        if not os.path.exists(csv):
            write_csv(parquet, csv)
    sides = []
    for csv in csvs:
        names = pa_csv.read_csv(csv, read_options=pa_csv.ReadOptions(block_size=1 << 26))
        table = names.cast(pa.schema([(n, pa.string()) for n in names.column_names]))
        sides.append((table, table.column("gtin")))
    # Each side's rows numbered as the command numbers a CSV file's: the header is row 1.
    rows = tuple(list(range(2, table.num_rows + 2)) for table, _ in sides)
    joined = cli_match.joined_rows(*sides, None, rows)
    old, new = os.path.join(BUILD, "joined-python.csv"), os.path.join(BUILD, "joined-core.csv")
    python_s = best(lambda: python_row_writer(old, joined), 1)
    core_s = min(core_joined_writer(new, sides, joined.column_names) for _ in range(3))
    if not filecmp.cmp(old, new, shallow=False):
        raise SystemExit("the core's joined rows and the Python row writer wrote different bytes")
    argv = [sys.executable, "-m", "tallio.cli", "match", *csvs, "-c", "gtin", "--no-progress"]
    cpus = sorted(os.sched_getaffinity(0))[:threads]

    def child(env, *more):
        done = subprocess.run(
            [*argv, *more],
            capture_output=True,
            env=env,
            preexec_fn=lambda: os.sched_setaffinity(0, cpus),
        )
        if done.returncode != 0:
            raise SystemExit(f"tallio match failed: {done.stderr.decode()}")

    builds = {"this build": None}
    if baseline:
        builds["baseline"] = {**os.environ, "PYTHONPATH": baseline}
    commands = {}
    for build, env in builds.items():
        out = os.path.join(BUILD, f"joined-command-{build.replace(' ', '-')}.csv")
        commands[build] = (
            best(lambda: child(env, "-o", out), 2),
            best(lambda: child(env, "--json"), 2),
        )
    if baseline and not filecmp.cmp(
        *(os.path.join(BUILD, f"joined-command-{b}.csv") for b in ("this-build", "baseline")),
        shallow=False,
    ):
        raise SystemExit("this build and the baseline wrote different joined rows")
    return joined.num_rows, python_s, core_s, commands


def target(what, measured, met):
    print(f"- {what}: {measured} \u2014 {'met' if met else 'MISSED'}")


def print_output(args):
    """The `match -o` rows and their target."""
    written, python_s, core_s, commands = joined_output(args.quick, args.threads, args.baseline)
    left_o, right_o = OUTPUT_ROWS[args.quick]
    print(
        f"\n`match -o` to CSV, {left_o:,} rows against {right_o:,} ({written:,} joined rows,"
        f" load average {os.getloadavg()[0]:.1f}): the Python row writer {python_s:.2f} s, the"
        f" core's joined rows (`Join.write_csv`) {core_s:.2f} s ({python_s / core_s:.1f}x, the"
        " same bytes).\n"
    )
    print("| build | `tallio match -o joined.csv` s | without -o s | -o costs s |")
    print("|---|---:|---:|---:|")
    for build, (with_o, without) in commands.items():
        print(f"| {build} | {with_o:.2f} | {without:.2f} | {with_o - without:.2f} |")

    target(
        "`match -o` joined rows >= 10x the Python row writer",
        f"{python_s / core_s:.1f}x",
        python_s / core_s >= 10,
    )
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small files (CI)")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument(
        "--baseline",
        help="a directory holding another build's tallio package: its `match -o` runs beside",
    )
    parser.add_argument(
        "--output-only", action="store_true", help="only the `match -o` rows (no DuckDB join)"
    )
    args, _ = parser.parse_known_args(argv)
    if args.output_only:
        return print_output(args)
    rows_left, rows_right = ROWS[args.quick]
    os.makedirs(BUILD, exist_ok=True)
    left = os.path.join(BUILD, f"match-left-{rows_left}.parquet")
    right = os.path.join(BUILD, f"match-right-{rows_right}.parquet")
    if not (os.path.exists(left) and os.path.exists(right)):
        started = time.perf_counter()
        make_catalogues(rows_left, rows_right, left, right)
        print(f"(wrote the two catalogues in {time.perf_counter() - started:.0f} s)")

    left_csv, right_csv = left[: -len(".parquet")] + ".csv", right[: -len(".parquet")] + ".csv"
    for parquet, csv in ((left, left_csv), (right, right_csv)):
        if not os.path.exists(csv):
            write_csv(parquet, csv)
    # The memory of each run first, while this process is small: a child's peak counts the
    # pages it shared with its parent before it ran the program.
    read = peak_memory("read", left, right, args.threads)
    matched = peak_memory("match", left, right, args.threads)
    _, command_peak, from_command = command(left_csv, right_csv, args.threads)

    ours = tallio_counts(left, right, args.threads)
    theirs = duckdb_counts(left, right, args.threads)
    # DuckDB's normalisation misses what tallio forgives beyond it (none in these files), and
    # it has no measure kind; the pair kinds and unmatched rows must agree.
    if not ours == theirs == from_command == duckdb_csv_counts(left_csv, right_csv, args.threads):
        print(
            f"tallio and DuckDB disagree: {ours}, {from_command} against {theirs},"
            f" {duckdb_csv_counts(left_csv, right_csv, args.threads)}"
        )
        return 1
    repeats = 1 if not args.quick else 3
    load = os.getloadavg()[0]
    rows = []
    for threads in (args.threads, 1):
        t = best(lambda: tallio_counts(left, right, threads), repeats)
        d = best(lambda: duckdb_counts(left, right, threads), repeats)
        c = min(command(left_csv, right_csv, threads)[0] for _ in range(repeats))
        dc = best(lambda: duckdb_csv_counts(left_csv, right_csv, threads), repeats)
        rows.append((threads, t, d, c, dc))
    load_after = os.getloadavg()[0]
    total = sum(ours.values())
    mb = (os.path.getsize(left_csv) + os.path.getsize(right_csv)) / 1e6

    print(
        f"\n## Match: {rows_left:,} rows against {rows_right:,}, {OVERLAP:.0%} overlap"
        f"{' (quick)' if args.quick else ''}\n"
    )
    print(
        f"Kinds: {', '.join(f'{k} {v:,}' for k, v in sorted(ours.items()))} ({total:,} rows)."
        f" The CSV files: {mb:,.0f} MB. Load average {load:.1f} before, {load_after:.1f}"
        f" after, on {os.cpu_count()} CPUs.\n"
    )
    print(
        "| threads | `tallio match` CSV s | DuckDB CSV s | faster by |"
        " tallio.arrow.match Parquet s | DuckDB Parquet s | faster by |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for threads, t, d, c, dc in rows:
        print(
            f"| {threads} | {c:.2f} | {dc:.2f} | {dc / c:.1f}x | {t:.2f} | {d:.2f} | {d / t:.1f}x |"
        )
    print(
        f"\nPeak memory: `tallio match` on the CSV files {command_peak / 1e6:,.0f} MB;"
        f" tallio.arrow.match {matched / 1e6:,.0f} MB against {read / 1e6:,.0f} MB for"
        f" reading the two Parquet columns alone (the difference,"
        f" {(matched - read) / 1e6:,.0f} MB, holds the table, the GTIN numbers and the"
        f" {total:,} result rows)."
    )

    print(
        "\nTargets"
        + (" (quick mode: small files, figures are indicative only)" if args.quick else "")
    )
    (all_threads, t_all, d_all, c_all, dc_all), (_, t_one, d_one, c_one, dc_one) = rows
    target(
        f"`tallio match` all threads ({all_threads}) >= 3x DuckDB",
        f"{dc_all / c_all:.1f}x",
        dc_all / c_all >= 3,
    )
    target("`tallio match` one thread >= 5x DuckDB", f"{dc_one / c_one:.1f}x", dc_one / c_one >= 5)
    target(
        f"tallio.arrow.match all threads ({all_threads}) >= 3x DuckDB",
        f"{d_all / t_all:.1f}x",
        d_all / t_all >= 3,
    )
    target(
        "tallio.arrow.match one thread >= 5x DuckDB", f"{d_one / t_one:.1f}x", d_one / t_one >= 5
    )
    return print_output(args)


if __name__ == "__main__":
    sys.exit(main())
