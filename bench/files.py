"""Benchmark family "files": `tallio audit` and `tallio clean` on a large CSV file, against
`wc -l` (the floor: reading the bytes and finding the line ends) and against Python's csv
module reading and writing the same file (what a user would write instead), side by side in
one run; then the shapes that used to be quadratic.

    python bench/files.py [--quick]      (or: scripts/dev bench --family files)

- The file: 25,000,000 rows (--quick: 250,000) of a supplier catalogue, about 1 GB, CRLF line
  ends, five columns (a quoted name with commas and doubled quotes among them) and a messy
  GTIN column: spaces, dashes, floats from spreadsheets, lost and added leading zeros, wrong
  check digits, ISBNs, in-store codes, text and empty cells, about one GTIN in five repeated.
  Written once, kept under build/bench/.
- Each command runs as a child process (`python -m tallio.cli`), timed by the wall clock; its
  peak resident memory is the child's own (wait4's ru_maxrss). bench/files_threads.py then
  times the command on every core, against DuckDB and pyarrow.
- The shapes: one quoted field of 640,000 delimiters, and one line of 100 MB (--quick: 10 MB).

Targets: audit and clean at least 150 MB/s each and at least 5x faster than the csv-module
round trip; audit at most 1 GB of memory on the big file; each shape under 1 s. Nothing is
asserted: the figures are printed, met or missed.
"""

from __future__ import annotations

import argparse
import csv
import os
import random
import subprocess
import sys
import time

import files_threads
from timing import best

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "bench")
ROWS = {False: 25_000_000, True: 250_000}
LONG_LINE = {False: 100 << 20, True: 10 << 20}
DELIMITERS = 640_000
NAMES = [
    "Oat bars",
    '"Tea, green"',
    "Rye bread",
    '"Juice ""cloudy"""',
    "Tape",
    "Bulb E27",
    '"Screws, 4x40"',
    "Stapler",
    "Ink",
]


def _weights_mod10(digits: int, first_weight: int):
    """For every number of `digits` digits, its digits' GS1 weighted sum mod 10, the weights
    alternating from `first_weight` at its leftmost digit."""
    table = bytearray(10**digits)
    for n in range(10**digits):
        total, w, m = 0, (first_weight if digits % 2 == 1 else 4 - first_weight), n
        # rightmost digit first: its weight is the one the leftmost has when digits is odd
        for _ in range(digits):
            total += (m % 10) * w
            m //= 10
            w = 4 - w
        table[n] = total % 10
    return table


def make_csv(rows: int, path: str) -> None:
    """The catalogue: rows of sku, gtin, name, price, stock; CRLF; messy GTINs."""
    rng = random.Random(20261218)
    # GTIN-13 check digits from two halves of the first twelve digits: weights 1,3,1,3...
    high = low = _weights_mod10(6, 1)  # digits 1-6 and 7-12 both weigh 1,3,1,3,1,3
    seen = []
    with open(path, "w", encoding="utf-8", newline="") as out:
        out.write("sku,gtin,name,price,stock\r\n")
        lines = []
        for i in range(rows):
            kind = rng.random()
            if seen and kind < 0.2:
                gtin = rng.choice(seen)
            else:
                h = rng.randrange(400000, 499999)
                lo = rng.randrange(1000000)
                check = (10 - (high[h] + low[lo]) % 10) % 10
                gtin = f"{h:06d}{lo:06d}{check}"
                if len(seen) < 1_000_000:
                    seen.append(gtin)
                elif rng.random() < 0.05:
                    seen[rng.randrange(len(seen))] = gtin
            shape = rng.random()
            if shape < 0.55:
                cell = gtin
            elif shape < 0.65:
                cell = "0" + gtin
            elif shape < 0.72:
                cell = f" {gtin} "
            elif shape < 0.78:
                cell = gtin + ".0"
            elif shape < 0.81:
                cell = f"{gtin[:1]}-{gtin[1:7]}-{gtin[7:]}"
            elif shape < 0.84:
                cell = gtin[:12] + str((int(gtin[12]) + 1) % 10)  # a typo in the check digit
            elif shape < 0.86:
                cell = "978" + gtin[3:]
            elif shape < 0.88:
                cell = f"0000{gtin[-4:]}"  # an in-store code
            elif shape < 0.91:
                cell = f'"{gtin}"'
            elif shape < 0.95:
                cell = ""
            else:
                cell = "n/a"
            lines.append(f"S{i:08d},{cell},{NAMES[i % 9]},{(i % 997) / 10:.2f},{i % 300}\r\n")
            if len(lines) == 100_000:
                out.write("".join(lines))
                lines = []
        out.write("".join(lines))


def run_child(argv, env=None):
    """Runs argv (in `env`, else this process's environment); (wall seconds, CPU seconds,
    peak resident bytes of the child)."""
    started = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    err = child.stderr.read().decode() if child.stderr else ""
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed ({child.returncode}): {err.strip()}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def csv_round_trip(path: str, out: str) -> None:
    with open(path, newline="", encoding="utf-8") as src, open(
        out, "w", newline="", encoding="utf-8"
    ) as dst:
        csv.writer(dst).writerows(csv.reader(src))


def tallio(*args):
    return [sys.executable, "-m", "tallio.cli", *args, "--no-progress"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small file (CI)")
    args, _ = parser.parse_known_args(argv)
    quick = args.quick
    rows = ROWS[quick]
    os.makedirs(BUILD, exist_ok=True)
    path = os.path.join(BUILD, f"catalogue-{rows}-v2.csv")
    if not os.path.exists(path):
        started = time.perf_counter()
        make_csv(rows, path + ".part")
        os.replace(path + ".part", path)
        print(f"(wrote {path} in {time.perf_counter() - started:.0f} s)")
    size = os.path.getsize(path)
    mb = size / 1e6
    out = os.path.join(BUILD, "clean-out.csv")
    repeats = 3 if quick else 1

    print(f"\n## Files: a CSV of {rows:,} rows, {mb:,.0f} MB{' (quick)' if quick else ''}\n")
    wc = best(lambda: subprocess.run(["wc", "-l", path], check=True, capture_output=True), repeats)
    round_trip = best(lambda: csv_round_trip(path, out), 1)
    audits = [run_child(tallio("audit", path, "-c", "gtin", "--json")) for _ in range(repeats)]
    audit_wall, audit_cpu, audit_peak = min(audits)
    cleans = [run_child(tallio("clean", path, "-c", "gtin", "-o", out)) for _ in range(repeats)]
    clean_wall, clean_cpu, clean_peak = min(cleans)
    # The interpreter's own start (import tallio included), paid by each child once.
    start = min(run_child([sys.executable, "-c", "import tallio.cli"])[0] for _ in range(3))

    print("| what | seconds | MB/s | vs csv round trip | peak memory |")
    print("|---|---:|---:|---:|---:|")
    print(f"| `wc -l` | {wc:.2f} | {mb / wc:,.0f} | | |")
    print(
        f"| csv.reader + csv.writer round trip | {round_trip:.2f} | {mb / round_trip:,.0f} | 1.0x | |"
    )
    print(
        f"| `tallio audit --json` | {audit_wall:.2f} | {mb / audit_wall:,.0f} |"
        f" {round_trip / audit_wall:.1f}x | {audit_peak / 1e6:,.0f} MB |"
    )
    print(
        f"| `tallio clean -o` | {clean_wall:.2f} | {mb / clean_wall:,.0f} |"
        f" {round_trip / clean_wall:.1f}x | {clean_peak / 1e6:,.0f} MB |"
    )
    print(
        f"\n(CPU time: audit {audit_cpu:.2f} s, clean {clean_cpu:.2f} s, all threads;"
        f" interpreter start and import {start:.2f} s of each.)"
    )

    # The shapes.
    wide = os.path.join(BUILD, "wide-field.csv")
    with open(wide, "w", newline="") as f:
        f.write('gtin,note\r\n4006381333931,"' + "," * DELIMITERS + '"\r\n')
    long_line = os.path.join(BUILD, f"long-line-{LONG_LINE[quick]}.csv")
    if not os.path.exists(long_line):
        with open(long_line, "w", newline="") as f:
            f.write("gtin,note\n4006381333931," + "x" * LONG_LINE[quick] + "\n")
    # The first 100 MB of the file (whole records), with CR alone and with LF alone.
    with open(path, "rb") as src:
        part = src.read(min(size, 100 << 20))
    part = part[: part.rfind(b"\r\n") + 2]
    cr_only = os.path.join(BUILD, "cr-only.csv")
    with open(cr_only, "wb") as dst:
        dst.write(part.replace(b"\r\n", b"\r"))
    shapes = []
    for label, shape in (
        (f"one quoted field of {DELIMITERS:,} delimiters", wide),
        (f"one line of {LONG_LINE[quick] >> 20} MB", long_line),
    ):
        a = min(run_child(tallio("audit", shape, "-c", "gtin", "--json"))[0] for _ in range(3))
        c = min(run_child(tallio("clean", shape, "-c", "gtin", "-o", out))[0] for _ in range(3))
        shapes.append((label, a, c))
    lf_part = os.path.join(BUILD, "lf-part.csv")
    with open(lf_part, "wb") as dst:
        dst.write(part.replace(b"\r\n", b"\n"))
    del part
    cr_time = min(run_child(tallio("audit", cr_only, "-c", "gtin", "--json"))[0] for _ in range(2))
    lf_time = min(run_child(tallio("audit", lf_part, "-c", "gtin", "--json"))[0] for _ in range(2))
    print("\n| shape | audit s | clean s |")
    print("|---|---:|---:|")
    for label, a, c in shapes:
        print(f"| {label} | {a:.2f} | {c:.2f} |")
    print(
        f"| CR-only line ends against LF ({os.path.getsize(cr_only) >> 20} MB) |"
        f" {cr_time:.2f} vs {lf_time:.2f} | |"
    )

    def target(what, measured, met):
        print(f"- {what}: {measured} \u2014 {'met' if met else 'MISSED'}")

    print(
        "\nTargets" + (" (quick mode: a small file, figures are indicative only)" if quick else "")
    )
    target("audit >= 150 MB/s", f"{mb / audit_wall:,.0f} MB/s", mb / audit_wall >= 150)
    target("clean >= 150 MB/s", f"{mb / clean_wall:,.0f} MB/s", mb / clean_wall >= 150)
    target(
        "audit >= 5x the csv round trip",
        f"{round_trip / audit_wall:.1f}x",
        round_trip / audit_wall >= 5,
    )
    target(
        "clean >= 5x the csv round trip",
        f"{round_trip / clean_wall:.1f}x",
        round_trip / clean_wall >= 5,
    )
    target("audit peak memory <= 1 GB", f"{audit_peak / 1e6:,.0f} MB", audit_peak <= 1e9)
    for label, a, c in shapes:
        target(f"{label} under 1 s", f"audit {a:.2f} s, clean {c:.2f} s", max(a, c) < 1)
    for f in (out, cr_only, lf_part, wide):
        if os.path.exists(f):
            os.unlink(f)
    files_threads.run(path, BUILD, run_child, tallio, quick)
    return 0


if __name__ == "__main__":
    sys.exit(main())
