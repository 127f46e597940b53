"""The command against files made to hurt it (tests/hostile_files.py makes each from a valid
one): one line on standard error and exit status 1, never a crash or a traceback, nothing
left behind; outputs refused up front or written whole; and every message worded right."""

import json
import os
import resource
import stat
import subprocess
import sys
import zipfile

import pytest

# The hostile files include Parquet and Arrow IPC ones, made with pyarrow; the bare CPython
# runs of CI have none.
pa = pytest.importorskip("pyarrow")
import pyarrow.ipc as ipc  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import hostile_files  # noqa: E402
from command import audit_json, run  # noqa: E402

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def command(*args, stdin=None, limit=None, **options):
    """`tallio ARGS...` in a process of its own (a crash there fails the test, not pytest):
    its exit status and standard error. `limit` caps its address space in bytes."""

    def cap():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    done = subprocess.run(
        [sys.executable, "-m", "tallio.cli", *map(str, args)],
        stdin=stdin,
        capture_output=True,
        preexec_fn=cap,
        check=False,
        timeout=120,
        **options,
    )
    return done.returncode, done.stderr.decode("utf-8", "backslashreplace")


def one_line(status, err, start):
    assert (status, err.count("\n")) == (1, 1), err
    assert err.startswith(start), err


CORRUPT = [
    (
        "offset_past_the_end.arrow",
        "cannot read the Arrow IPC file: In column 0: Invalid: Offset invariant failure: offset"
        " for slot 2 out of bounds: 2147483647 > 26",
    ),
    ("offset_past_the_end.arrows", "cannot read the Arrow IPC file: In column 0: Invalid:"),
    (
        "offset_decreasing.arrow",
        "cannot read the Arrow IPC file: In column 0: Invalid: Offset invariant failure:"
        " non-monotonic offset at slot 2: 5 < 13",
    ),
    ("offset_decreasing.arrows", "cannot read the Arrow IPC file: In column 0: Invalid:"),
    ("cut_short.arrows", "cannot read the Arrow IPC file: Expected to be able to read"),
    ("damaged.parquet", "cannot read the Parquet file: "),
]


@pytest.mark.parametrize("name,message", CORRUPT, ids=[c[0] for c in CORRUPT])
@pytest.mark.parametrize("job", ["audit", "clean"])
def test_a_damaged_arrow_or_parquet_file_is_one_line(tmp_path, job, name, message):
    path = hostile_files.CORPUS[name](tmp_path)
    out = tmp_path / ("out" + path.suffix)
    status, err = command(job, path, "-c", "gtin", *(["-o", out] if job == "clean" else []))
    one_line(status, err, f"tallio: {path}: {message}")
    assert sorted(os.listdir(tmp_path)) == [name]  # no output, no .tallio-*.tmp


@pytest.mark.parametrize(
    "name,message",
    [
        (
            "corners.xlsx",
            "xl/worksheets/sheet1.xml spans A1:XFD1048576 (17,179,869,184 cells):"
            " reading it needs 512.0 GiB, more than the ",
        ),
        (
            "unreferenced.xlsx",
            "xl/worksheets/sheet1.xml spans A1:XFD1048576 (17,179,869,184"
            " cells): reading it needs 512.0 GiB, more than the ",
        ),
        ("spaces.xlsx", "xl/worksheets/sheet1.xml inflates to 3.9 GiB from "),
    ],
)
@pytest.mark.parametrize("job", ["audit", "clean"])
def test_a_workbook_that_would_not_fit_is_refused_before_it_is_read(tmp_path, job, name, message):
    path = hostile_files.CORPUS[name](tmp_path)
    listed = sorted(os.listdir(tmp_path))
    out = tmp_path / "out.csv"
    status, err = command(job, path, "-c", "gtin", *(["-o", out] if job == "clean" else []))
    one_line(status, err, f"tallio: {path}: {message}")
    assert sorted(os.listdir(tmp_path)) == listed


def test_a_header_that_never_ends_stops_with_bounded_memory():
    # /dev/zero: no line end, ever. The cap fails a run that holds what it reads; the
    # sanitizer's own mappings do not live with one.
    limit = None if SANITIZED else 1 << 30
    status, err = command("audit", "/dev/zero", "-c", "gtin", limit=limit)
    assert (status, err) == (
        1,
        "tallio: /dev/zero: the header row does not end within its"
        " first 64 MiB: is this a CSV file?\n",
    )


@pytest.mark.skipif(
    SANITIZED, reason="an address-space cap and the sanitizer's shadow memory do not go together"
)
def test_running_out_of_memory_is_one_line(tmp_path):
    path = tmp_path / "long.csv"
    path.write_bytes(b"gtin," + b"a" * (60 << 20) + b"\n1,2\n")
    status, err = command("audit", path, "-c", "gtin", limit=250 << 20)
    assert (status, err) == (1, f"tallio: {path}: out of memory\n")


@pytest.mark.skipif(
    SANITIZED, reason="an address-space cap and the sanitizer's shadow memory do not go together"
)
def test_a_join_that_runs_out_of_memory_is_one_line_and_writes_nothing(tmp_path):
    # 30,000 rows of one GTIN a side: 900 million pairs to write, once --max-pairs allows it.
    left, right = tmp_path / "L.csv", tmp_path / "R.csv"
    left.write_bytes(b"gtin\n" + b"4012345000016\n" * 30_000)
    right.write_bytes(b"gtin\n" + b"04012345000016\n" * 30_000)
    out = tmp_path / "j.parquet"
    args = ["match", left, right, "--column", "gtin", "-o", out]
    status, err = command(*args, "--max-pairs", "1000000000", limit=3 << 30)
    assert (status, err) == (1, f"tallio: {left}: out of memory\n")
    assert sorted(os.listdir(tmp_path)) == ["L.csv", "R.csv"]


@pytest.mark.skipif(
    SANITIZED, reason="an address-space cap and the sanitizer's shadow memory do not go together"
)
def test_an_audit_whose_workers_run_out_of_memory_is_one_line(tmp_path):
    # Distinct GTINs fill the table on every worker: one of them is the first to find memory
    # gone, and the exception it throws must reach the command.
    path = tmp_path / "many.csv"
    numbers = range(10**12, 10**12 + 3_000_000 * 7, 7)
    path.write_bytes(b"gtin\n" + "".join(f"{n}\n" for n in numbers).encode())
    status, err = command("audit", path, "-c", "gtin", limit=400 << 20)
    assert (status, err) == (1, f"tallio: {path}: out of memory\n")


@pytest.mark.parametrize(
    "name, value",
    [
        ("TALLIO_CSV_WINDOW_BYTES", "99999999999999999999999"),
        ("TALLIO_CSV_WINDOW_BYTES", "1" * 5000),
        ("TALLIO_CSV_WINDOW_BYTES", "\u00b2"),
        ("TALLIO_CSV_WINDOW_BYTES", "-5"),
        ("TALLIO_CSV_PIECE_BYTES", "99999999999999999999999"),
        ("TALLIO_CSV_PIECE_BYTES", "-1"),
        ("TALLIO_CSV_PIECE_BYTES", " 7"),
        ("TALLIO_THREADS", "18446744073709551617"),
        ("TALLIO_THREADS", "-1"),
        ("TALLIO_THREADS", "2x"),
    ],
)
def test_a_bad_tallio_variable_falls_back_to_its_default(tmp_path, name, value):
    path = tmp_path / "in.csv"
    path.write_bytes(b"gtin\n4006381333931\n96385074\n")
    done = subprocess.run(
        [sys.executable, "-m", "tallio.cli", "audit", path, "-c", "gtin", "--json"],
        capture_output=True,
        env={**os.environ, name: value},
        timeout=120,
        check=False,
    )
    assert (done.returncode, done.stderr) == (0, b"")
    assert json.loads(done.stdout)["gtins"] == 2


def test_negative_scale_decimals_read_the_same_in_audit_clean_and_store_form(capsys, tmp_path):
    # Arrow IPC holds them; Parquet has no negative scale.
    import decimal

    from tallio import arrow

    cells = pa.array(
        [decimal.Decimal("400638133393E1"), decimal.Decimal("12E2"), None], pa.decimal128(12, -1)
    )
    table = pa.table({"gtin": cells})
    path = tmp_path / "in.arrow"
    with ipc.new_file(path, table.schema) as writer:
        writer.write_table(table)
    stored = arrow.store_form(cells).to_pylist()
    assert stored == ["04006381333930", "1200", None]
    report = audit_json(capsys, path)
    assert (report["gtins"], report["refused"]["by_reason"]["non_numeric"]["count"]) == (1, 0)
    assert report["refused"]["by_reason"]["too_short"]["examples"][0]["raw"] == "1200"
    out = tmp_path / "out.arrow"
    assert run(capsys, "clean", path, "-c", "gtin", "-o", out)[0] == 0
    assert ipc.open_file(out).read_all().column("gtin").to_pylist() == stored


def _xlsx_out(capsys, tmp_path, book, *more):
    out = tmp_path / "out.xlsx"
    status, stdout, err = run(capsys, "clean", book, "-c", "gtin", "-o", out, *more)
    return status, stdout, err, out.exists()


@pytest.mark.parametrize(
    "rows,more,message",
    [
        (
            [(1, [("A1", "gtin")]), (1048577, [("A1048577", hostile_files.GTIN)])],
            [],
            "the sheet reaches row 1,048,577, past the last row .xlsx holds (1,048,576): give -o a"
            " .csv file",
        ),
        (
            [(1, [("A1", "gtin"), ("XFD1", "last")])],
            ["--add-key", "--add-reason"],
            "with the columns added the sheet needs 16,386 columns, more than .xlsx holds (16,384):"
            " give -o a .csv file",
        ),
        (
            [
                (1, [("A1", "gtin"), ("B1", "note")]),
                (2, [("A2", hostile_files.GTIN), ("B2", "n" * 40000)]),
            ],
            [],
            "row 2: a cell of 40,000 characters is longer than .xlsx holds (32,767): give -o a"
            " .csv file",
        ),
    ],
)
def test_clean_to_xlsx_past_its_limits_writes_nothing(capsys, tmp_path, rows, more, message):
    book = hostile_files.sheet_of(tmp_path, "in.xlsx", rows)
    status, stdout, err, written = _xlsx_out(capsys, tmp_path, book, *more)
    # python-calamine 0.11 and later refuse a row past .xlsx's last one while reading it.
    refused = f"tallio: {book}: not a workbook tallio can read: row number overflow\n"
    if "1,048,577" in message and err == refused:
        message = refused[len(f"tallio: {book}: ") : -1]
    assert (status, stdout, err, written) == (1, "", f"tallio: {book}: {message}\n", False)
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".tallio-")]


@pytest.mark.parametrize(
    "source,out,kind",
    [
        ("in.parquet", "out.arrow", "arrow"),
        ("in.arrow", "out.parquet", "parquet"),
        ("in.parquet", "out", "parquet"),  # no suffix: the input's own format
    ],
)
def test_clean_writes_the_kind_the_suffix_names(capsys, tmp_path, source, out, kind):
    table = pa.table({"gtin": [hostile_files.GTIN, "x"], "n": [1, 2]})
    src, dst = tmp_path / source, tmp_path / out
    if source.endswith(".parquet"):
        pq.write_table(table, src)
    else:
        with ipc.new_file(src, table.schema) as writer:
            writer.write_table(table)
    assert run(capsys, "clean", src, "-c", "gtin", "-o", dst)[:2] == (
        0,
        f"{dst}: 2 rows in 1 {'row group' if source.endswith('.parquet') else 'record batch'},"
        " column 'gtin' in its store form\n",
    )
    read = ipc.open_file(dst).read_all() if kind == "arrow" else pq.read_table(dst)
    assert read.column("gtin").to_pylist() == ["04006381333931", "x"]
    assert read.column("n").to_pylist() == [1, 2]


@pytest.mark.parametrize(
    "source,out,message",
    [
        (
            "in.csv",
            "out.xls",
            "cannot write .xls from CSV: give -o a .csv, .xlsx, .parquet or .arrow file",
        ),
        (
            "in.xlsx",
            "out.ods",
            "cannot write .ods from spreadsheet: give -o a .csv, .xlsx, .parquet or .arrow file",
        ),
    ],
)
def test_clean_refuses_a_kind_it_cannot_write(capsys, tmp_path, source, out, message):
    src = tmp_path / source
    if source.endswith(".csv"):
        src.write_text(f"gtin\n{hostile_files.GTIN}\n")
    else:
        hostile_files.sheet_of(tmp_path, source, [(1, [("A1", "gtin")])])
    status, stdout, err = run(capsys, "clean", src, "-c", "gtin", "-o", tmp_path / out)
    assert (status, stdout, err) == (1, "", f"tallio: {tmp_path / out}: {message}\n")
    assert not (tmp_path / out).exists()


def test_standard_output_on_the_input_is_refused(tmp_path):
    # tallio clean big.csv >> big.csv would read its own output until the disk is full.
    path = tmp_path / "big.csv"
    path.write_bytes(b"gtin\n 4006381333931\n")
    with open(path, "ab") as same:
        done = subprocess.run(
            [sys.executable, "-m", "tallio.cli", "clean", path, "-c", "gtin"],
            stdout=same,
            stderr=subprocess.PIPE,
            check=False,
            timeout=60,
        )
    assert (done.returncode, done.stderr) == (
        1,
        b"tallio: <stdout>: is the input file: give another file to write\n",
    )
    assert path.read_bytes() == b"gtin\n 4006381333931\n"


def test_a_fifo_whose_reader_goes_away_is_an_error(tmp_path):
    path = tmp_path / "big.csv"
    path.write_bytes(b"gtin\n" + b"4006381333931\n" * 400000)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = subprocess.Popen(
        [sys.executable, "-m", "tallio.cli", "clean", path, "-c", "gtin", "-o", fifo],
        stderr=subprocess.PIPE,
    )
    with open(fifo, "rb") as reader:
        reader.read(10)  # and goes away
    err = writer.stderr.read()
    assert (writer.wait(timeout=60), err) == (
        1,
        f"tallio: {fifo}: the reader went away before the output was whole\n".encode(),
    )


def _as_nobody(args):
    """`tallio ARGS...` run in a forked child as the user nobody (when this process is root),
    else as this user: its exit status and standard error."""
    from tallio import cli

    read, write = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover - the child's coverage is not gathered
        status = 2
        try:
            os.close(read)
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            sys.stderr = os.fdopen(write, "w")
            sys.stdout = open(os.devnull, "w")
            status = cli.main([str(a) for a in args])
            sys.stderr.flush()
        finally:
            os._exit(status)
    os.close(write)
    with os.fdopen(read) as err:
        text = err.read()
    return os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]), text


@pytest.fixture
def shared(request):
    """A folder anyone may write, beside pytest's own (which nobody may not enter), holding
    the input in.csv."""
    import pathlib
    import shutil
    import tempfile

    folder = pathlib.Path(tempfile.mkdtemp(prefix="tallio-shared-"))
    request.addfinalizer(lambda: shutil.rmtree(folder))
    folder.chmod(0o777)
    (folder / "in.csv").write_text(f"gtin\n{hostile_files.GTIN}\n")
    return folder


@pytest.mark.parametrize("mode", [0o444, 0o644])
def test_an_output_the_user_may_not_write_is_refused(shared, mode):
    # 0444, or (run as nobody) another user's file in a folder anyone may write: the shell's
    # > refuses both, so does clean, rather than replacing the file by a rename.
    if os.geteuid() != 0 and mode == 0o644:
        pytest.skip("another user's file needs root to make")
    folder = shared
    src = folder / "in.csv"
    out = folder / "out.csv"
    out.write_text("old")
    out.chmod(mode)
    status, err = _as_nobody(["clean", src, "-c", "gtin", "-o", out])
    assert (status, err) == (1, f"tallio: {out}: Permission denied\n")
    assert out.read_text() == "old" and stat.S_IMODE(out.stat().st_mode) == mode
    assert sorted(os.listdir(folder)) == ["in.csv", "out.csv"]


def _csv(tmp_path, data=b"gtin\n4006381333931\n", name="in.csv"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def _dangling(tmp_path):
    link = tmp_path / "link.csv"
    link.symlink_to(tmp_path / "gone" / "out.csv")
    return link


def _sheets(tmp_path):
    return hostile_files.sheet_of(
        tmp_path, "book.xlsx", [(1, [("A1", "gtin")]), (2, [("A2", hostile_files.GTIN)])]
    )


# (what to make: the input, what the arguments are, the line expected on standard error)
MESSAGES = [
    (
        "empty -o",
        lambda t: (_csv(t), ["clean", "{src}", "-c", "gtin", "-o", ""]),
        "tallio: {src}: the file to write has no name",
    ),
    (
        "dangling symlink -o",
        lambda t: (_csv(t), ["clean", "{src}", "-c", "gtin", "-o", _dangling(t)]),
        "tallio: {tmp}/link.csv: is a symbolic link into {tmp}/gone, which does not exist",
    ),
    (
        "--sheet of a digit that is no number",
        lambda t: (_sheets(t), ["audit", "{src}", "-c", "gtin", "--sheet", "\u00b2"]),
        "tallio: {src}: no sheet '\u00b2'; the workbook has 'Items'",
    ),
    (
        "bad UTF-8 byte at its own offset",
        lambda t: (_csv(t, b"gtin\n\xe9\n"), ["audit", "{src}", "-c", "gtin"]),
        "tallio: {src}: row 2: not UTF-8 text (byte 0xe9 at offset 5); if the file comes from"
        " Excel on Windows, try --encoding cp1252",
    ),
    (
        "bad UTF-8 byte in a later chunk",
        lambda t: (
            _csv(t, b"gtin\n" + b"4006381333931\n" * 10 + b"40\xf0\x9f\x98A\n"),
            ["audit", "{src}", "-c", "gtin"],
        ),
        "tallio: {src}: row 12: not UTF-8 text (byte 0xf0 at offset 147); if the file comes"
        " from Excel on Windows, try --encoding cp1252",
    ),
    (
        # The first reading takes 4 MiB: the lead byte is its last, the digit after it the
        # first byte of the next.
        "bad UTF-8 sequence cut by the first read",
        lambda t: (
            _csv(t, b"gtin\n" + b"x" * ((4 << 20) - 6) + b"\xc36\n"),
            ["audit", "{src}", "-c", "gtin"],
        ),
        "tallio: {src}: row 2: not UTF-8 text (byte 0xc3 at offset 4194303); if the file comes"
        " from Excel on Windows, try --encoding cp1252",
    ),
    (
        "text after a closing quote past the first read",
        lambda t: (
            _csv(t, b"gtin\n" + b"x" * ((4 << 20) - 8) + b'\n"1"23456789abc\n'),
            ["audit", "{src}", "-c", "gtin"],
        ),
        "tallio: {src}: row 3: text after the closing quote of a field ('23456789ab')",
    ),
    (
        "a wrong delimiter",
        lambda t: (
            _csv(t, b"sku;gtin\n1;4006381333931\n"),
            ["audit", "{src}", "-c", "gtin", "-d", ","],
        ),
        "tallio: {src}: no column 'gtin'; the header has 'sku;gtin' (with the delimiter ';' it has"
        " the column: give -d ';')",
    ),
    # A `sep=` line is held to the rules of -d: one character, not a line break or a quote.
    *(
        (
            f"a sep= line naming {what} ({job})",
            lambda t, data=data, job=job: (
                _csv(t, data),
                [job, "{src}", "-c", "gtin", *(["-o", "{tmp}/out.csv"] if job == "clean" else [])],
            ),
            "tallio: {src}: the first line " + line + " names " + named + ": write one"
            " character after sep= (not a quote or a line break), or give -d",
        )
        for what, data, line, named in [
            ("a line feed", b"sep=\n\ngtin\n4012345000016\n", "'sep=\\n'", "no delimiter"),
            ("a CR", b"sep=\r\rgtin\r4012345000016\r", "'sep=\\r'", "no delimiter"),
            ("a CRLF", b"sep=\r\n\r\ngtin\r\n", "'sep=\\r\\n'", "no delimiter"),
            ("nothing", b"sep=", "'sep='", "no delimiter"),
            (
                "the quote",
                b'sep="\ngtin\n4012345000016\n',
                "'sep=\"\\n'",
                "the quote as the delimiter",
            ),
        ]
        for job in ("audit", "clean")
    ),
    (
        "control characters in a file name",
        lambda t: (_csv(t, b"sku\n1\n", "in\x1b[2J.csv"), ["audit", "{src}", "-c", "gtin"]),
        "tallio: {tmp}/in\\x1b[2J.csv: no column 'gtin'; the header has 'sku'",
    ),
    (
        "not a Arrow IPC file",
        lambda t: (
            _csv(t, b"ARROW1 and then nothing", "x.arrow"),
            ["audit", "{src}", "-c", "gtin"],
        ),
        "tallio: {src}: not an Arrow IPC file tallio can read: ",
    ),
]


@pytest.mark.parametrize("make,expected", [m[1:] for m in MESSAGES], ids=[m[0] for m in MESSAGES])
def test_messages(capsys, tmp_path, make, expected):
    src, argv = make(tmp_path)
    fill = {"src": src, "tmp": tmp_path}
    argv = [a.format(**fill) if isinstance(a, str) else a for a in argv]
    listed = sorted(os.listdir(tmp_path))
    status, stdout, err = run(capsys, *argv)
    assert (status, stdout, err.count("\n")) == (1, "", 1), err
    assert err.startswith(expected.format(**fill)), err
    assert sorted(os.listdir(tmp_path)) == listed  # no temporary file left


def _truncate(path):
    with open(path, "r+b") as f:
        f.truncate(path.stat().st_size // 2)


def _rewrite_in_place(path):
    # The same size, other bytes: only the file's times tell.
    data = path.read_bytes()
    with open(path, "r+b") as f:
        f.write(data.replace(b"4006381333931", b"4006381333948"))


@pytest.mark.parametrize("change", [_truncate, _rewrite_in_place])
@pytest.mark.parametrize("job", ["audit", "match"])
def test_a_file_changed_before_its_second_reading_is_one_line(
    capsys, monkeypatch, tmp_path, change, job
):
    # A repeat first seen past the first piece: its first rows need a second reading.
    path = _csv(
        tmp_path,
        b"gtin\n"
        + b"".join(b"%d\n" % (4006381000000 + 7 * i) for i in range(200))
        + b"4006381333931\n" * 50,
    )
    monkeypatch.setenv("TALLIO_THREADS", "4")
    monkeypatch.setenv("TALLIO_CSV_PIECE_BYTES", "64")
    from tallio.cli import audit

    settle = audit.Audit.settle
    changed = []

    def settle_then_change(self):
        again = settle(self)
        if again and not changed:  # the second reading is wanted: the file changes before it
            change(path)
            changed.append(path)
        return again

    monkeypatch.setattr(audit.Audit, "settle", settle_then_change)
    argv = ["audit", path, "-c", "gtin", "--json"]
    if job == "match":
        argv = ["match", path, _csv(tmp_path, name="right.csv"), "-c", "gtin"]
    status, out, err = run(capsys, *argv)
    assert changed and (status, out) == (1, "")
    assert err == (
        f"tallio: {path}: the file changed while it was read: run again once nothing writes to it\n"
    )


def test_standard_input_is_read_again_from_its_copy(tmp_path):
    # A pipe: the second reading reads the copy, whatever becomes of the file piped in.
    data = b"gtin\n" + b"".join(b"%d\n" % (4006381000000 + 7 * i) for i in range(200))
    data += b"4006381333931\n" * 50
    done = subprocess.run(
        [sys.executable, "-m", "tallio", "audit", "-", "-c", "gtin", "--json"],
        input=data,
        capture_output=True,
        env={**os.environ, "TALLIO_THREADS": "4", "TALLIO_CSV_PIECE_BYTES": "64"},
        timeout=120,
    )
    assert (done.returncode, done.stderr) == (0, b"")
    repeats = json.loads(done.stdout)
    assert "4006381333931" in json.dumps(repeats)


def test_a_closed_standard_input_is_one_line():
    done = subprocess.run(
        f"exec {sys.executable} -m tallio.cli audit - -c gtin <&-",
        shell=True,
        capture_output=True,
        check=False,
        timeout=60,
    )
    assert (done.returncode, done.stderr) == (
        1,
        b"tallio: <stdin>: standard input is closed: give a file, or pipe one in\n",
    )


def test_a_descriptor_that_is_not_open_is_named(tmp_path):
    src = _csv(tmp_path)
    status, err = command("clean", src, "-c", "gtin", "-o", "/proc/self/fd/3")
    assert (status, err) == (1, "tallio: /proc/self/fd/3: is not an open file descriptor\n")


@pytest.mark.parametrize("codec", ["bz2", "rot13", "base64"])
def test_an_encoding_that_is_not_text_is_a_usage_error(capsys, tmp_path, codec):
    with pytest.raises(SystemExit) as exit:
        run(capsys, "audit", _csv(tmp_path), "-c", "gtin", "--encoding", codec)
    err = capsys.readouterr().err
    assert exit.value.code == 2
    assert err.endswith(
        f"argument --encoding: {codec!r} is not a text encoding; give utf-8,"
        " cp1252, latin-1 or another single-byte one\n"
    )


def test_a_sheet_name_xlsx_cannot_hold_is_written_under_one_it_can(capsys, tmp_path):
    import python_calamine

    book = _sheets(tmp_path)
    with zipfile.ZipFile(book) as source:
        parts = {i.filename: source.read(i.filename) for i in source.infolist()}
    parts["xl/workbook.xml"] = parts["xl/workbook.xml"].replace(b'name="Items"', b'name="a[b]"')
    with zipfile.ZipFile(book, "w") as out:
        for name, data in parts.items():
            out.writestr(name, data)
    out = tmp_path / "out.xlsx"
    assert run(capsys, "clean", book, "-c", "gtin", "-o", out)[0] == 0
    written = python_calamine.CalamineWorkbook.from_path(str(out))
    assert written.sheet_names == ["a_b_"]


def test_examples_0_shows_no_fragments(capsys, tmp_path):
    status, stdout, err = run(
        capsys,
        "audit",
        _csv(tmp_path, b"gtin\n 4006381333931\n x\n"),
        "-c",
        "gtin",
        "--examples",
        "0",
    )
    assert (status, err) == (0, "")
    lines = stdout.splitlines()
    assert "  whitespace                           1" in lines
    assert ", and " not in stdout and "row 2" not in stdout


def test_huge_cells_are_cut_in_the_text_and_json_reports(capsys, tmp_path):
    cell = "x" * 10_000 + "\x1b[2J"
    src = _csv(tmp_path, f"gtin\n{cell}\n".encode())
    status, stdout, err = run(capsys, "audit", src, "-c", "gtin")
    assert (status, err) == (0, "")
    assert f"row 2 '{'x' * 200}'\u2026 (10,004 characters)" in stdout
    assert len(stdout) < 5000
    report = audit_json(capsys, src)
    example = report["refused"]["by_reason"]["non_numeric"]["examples"][0]
    assert example == {"row": 2, "raw": "x" * 200, "raw_length": 10_004}


def test_control_characters_of_cells_and_names_reach_the_terminal_escaped(capsys, tmp_path):
    src = _csv(tmp_path, b"gtin\n\x1b]0;owned\x07\n", "in\x1b[31m.csv")
    status, stdout, err = run(capsys, "audit", src, "-c", "gtin")
    assert (status, err) == (0, "")
    assert "\x1b" not in stdout and "\x07" not in stdout
    assert stdout.startswith(f"{tmp_path}/in\\x1b[31m.csv: column 'gtin'")
    assert "'\\x1b]0;owned\\x07'" in stdout


def test_plurals_agree_with_their_counts(capsys, tmp_path):
    table = pa.table({"gtin": [hostile_files.GTIN]})
    src, out = tmp_path / "in.arrow", tmp_path / "out.arrow"
    with ipc.new_file(src, table.schema) as writer:
        writer.write_table(table)
    assert run(capsys, "clean", src, "-c", "gtin", "-o", out)[1] == (
        f"{out}: 1 row in 1 record batch, column 'gtin' in its store form\n"
    )
    # two collisions, one shown: "and 1 more key" on the page
    src = _csv(tmp_path, b"gtin\n4006381333931\n4006381333932\n0012345678905\n0012345678906\n")
    page = tmp_path / "page.html"
    assert run(capsys, "audit", src, "-c", "gtin", "--html", page, "--examples", "1")[0] == 0
    html = page.read_text()
    assert "and 1 more key<" in html and "1 more keys" not in html


def test_the_corpus_script_writes_every_file(tmp_path):
    done = subprocess.run(
        [sys.executable, hostile_files.__file__, tmp_path],
        check=True,
        capture_output=True,
        timeout=120,
    )
    assert sorted(os.listdir(tmp_path)) == sorted(hostile_files.CORPUS)
    assert done.stdout.decode().count("\n") == len(hostile_files.CORPUS)


MUTANTS = 60


def test_seeded_mutations_of_each_kind_give_a_report_or_one_line(tmp_path):
    """Mutated Arrow IPC files and streams, Parquet files and workbooks, all audited and
    cleaned in one process of their own (under the sanitizers in `scripts/dev asan`): each
    run ends with status 0 or with status 1 and one line, and the process never crashes."""
    files = []
    for name, data in hostile_files.seeds_of_each_kind(tmp_path).items():
        for i, mutated in enumerate(hostile_files.mutations(data, seed=name, count=MUTANTS)):
            path = tmp_path / f"m{i}-{name}"
            path.write_bytes(mutated)
            files.append(path)
    files += hostile_files.random_sheets(tmp_path, seed="sheets", count=MUTANTS)
    script = (
        "import contextlib, io, json, sys\n"
        "from tallio import cli\n"
        "outcomes = []\n"
        "for path in sys.argv[2:]:\n"
        "    out = sys.argv[1] + '/out' + path[path.rindex('.'):]\n"
        "    for job in (['audit'], ['clean', '-o', out]):\n"
        "        err = io.StringIO()\n"
        "        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):\n"
        "            status = cli.main([job[0], path, '-c', 'gtin', *job[1:]])\n"
        "        outcomes.append((path, job[0], status, err.getvalue()))\n"
        "print(json.dumps(outcomes))\n"
    )
    out = tmp_path / "out"
    out.mkdir()
    done = subprocess.run(
        [sys.executable, "-c", script, out, *files], capture_output=True, check=False, timeout=600
    )
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    outcomes = json.loads(done.stdout)
    assert len(outcomes) == 2 * len(files)
    for path, job, status, err in outcomes:
        assert (status == 0 and "Traceback" not in err) or (status == 1 and err.count("\n") == 1), (
            path,
            job,
            status,
            err,
        )
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".tallio-")]


@pytest.mark.skipif(os.geteuid() != 0, reason="a folder this user may not enter needs root")
def test_a_folder_the_user_may_not_enter_is_not_called_missing(shared, tmp_path):
    src = shared / "in.csv"
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o700)
    status, err = _as_nobody(["clean", src, "-c", "gtin", "-o", locked / "out.csv"])
    assert (status, err) == (
        1,
        f"tallio: {locked}/out.csv: Permission denied (the folder {locked})\n",
    )


@pytest.mark.parametrize("name", ["out\x1b[2J.csv", "out\x1b[2J.xlsx", "out\x1b[2J.parquet"])
def test_the_summary_escapes_control_characters_of_the_output_name(capsys, tmp_path, name):
    if name.endswith(".csv"):
        src = _csv(tmp_path)
    elif name.endswith(".xlsx"):
        src = _sheets(tmp_path)
    else:
        src = tmp_path / "in.parquet"
        pq.write_table(pa.table({"gtin": [hostile_files.GTIN]}), src)
    status, stdout, err = run(capsys, "clean", src, "-c", "gtin", "-o", tmp_path / name)
    assert (status, err) == (0, "")
    assert stdout.startswith(f"{tmp_path}/out\\x1b[2J.") and "\x1b" not in stdout


@pytest.mark.parametrize("free,refused", [(10_000, True), (20_000, False)])
def test_a_sheet_is_measured_exactly_before_it_is_refused(
    capsys, tmp_path, monkeypatch, free, refused
):
    # 100 rows of columns A to E: 16,000 bytes to the reader; the quick bound (A to Z) says
    # 83,200, so a sheet is refused only once its exact span does not fit.
    from tallio.cli import workbooks

    rows = [(1, [(f"{c}1", "gtin" if c == "A" else c) for c in "ABCDE"])]
    rows += [(n, [(f"{c}{n}", hostile_files.GTIN) for c in "ABCDE"]) for n in range(2, 101)]
    book = hostile_files.sheet_of(tmp_path, "in.xlsx", rows)
    monkeypatch.setattr(workbooks, "memory_free", lambda: free)
    status, stdout, err = run(capsys, "audit", book, "-c", "gtin", "--json")
    if refused:
        assert (status, err) == (
            1,
            f"tallio: {book}: xl/worksheets/sheet1.xml spans A1:E100"
            " (500 cells): reading it needs 16,000 bytes, more than"
            " the 10,000 bytes of memory free\n",
        )
    else:
        assert (status, err, json.loads(stdout)["gtins"]) == (0, "", 99)


def test_a_sheet_written_without_references_is_read(capsys, tmp_path):
    # Some writers leave out the r of rows and cells: each follows the one before it.
    cells = [b'<c t="inlineStr"><is><t>%s</t></is></c>' % t for t in (b"sku", b"gtin")]
    rows = [b"<row>" + b"".join(cells) + b"</row>"] + [
        b'<row><c t="inlineStr"><is><t>s</t></is></c><c t="inlineStr"><is><t>%s</t></is></c>'
        b"</row>" % hostile_files.GTIN.encode()
    ] * 3
    book = hostile_files._workbook(
        tmp_path / "plain.xlsx", [hostile_files.SHEET_HEAD, *rows, hostile_files.SHEET_TAIL]
    )
    assert audit_json(capsys, book)["gtins"] == 3


@pytest.mark.parametrize(
    "reference,span",
    [
        ("XFD99999999", "A1:XFD99999999 (1,638,399,983,616 cells)"),
        ("AAAA2", "A1:AAAA2 (36,558 cells)"),
    ],
)
def test_references_past_excel_s_own_are_measured_too(
    capsys, tmp_path, monkeypatch, reference, span
):
    from tallio.cli import workbooks

    book = hostile_files.sheet_of(
        tmp_path, "in.xlsx", [(1, [("A1", "gtin")]), (2, [(reference, "x")])]
    )
    monkeypatch.setattr(workbooks, "memory_free", lambda: 100_000)
    status, stdout, err = run(capsys, "audit", book, "-c", "gtin")
    assert (status, stdout) == (1, "")
    assert err.startswith(f"tallio: {book}: xl/worksheets/sheet1.xml spans {span}: "), err


def test_an_internal_failure_of_the_extension_modules_is_one_line(capsys, monkeypatch, tmp_path):
    # The one class both modules raise, kept on the package once tallio._engine is loaded:
    # the command turns it, as every other failure, into one line.
    import tallio
    from tallio import _engine  # noqa: F401
    from tallio.cli import audit

    failure = tallio.InternalFailure
    assert failure.__module__ == "tallio" and failure.__bases__ == (BaseException,)

    def table_full(args):
        raise failure("more than 4294967294 distinct GTINs")

    monkeypatch.setattr(audit, "run", table_full)
    path = _csv(tmp_path)
    status, out, err = run(capsys, "audit", path, "-c", "gtin")
    assert (status, out, err) == (1, "", f"tallio: {path}: more than 4294967294 distinct GTINs\n")
