"""What `tallio` reads: standard input, Excel's `sep=` line, encodings other than UTF-8 written
back byte for byte, text that is not one byte a character, delimiters and counts given wrong;
and the report's words for one and many."""

import array
import fcntl
import json
import signal
import subprocess
import sys
import termios
import time

import pytest

from tallio import cli
from tallio.cli import csvfile
from command import run


def audit_json(capsys, *args):
    status, out, err = run(capsys, "audit", *args, "--json")
    assert (status, err) == (0, "")
    return json.loads(out)


def test_standard_input_cleans_to_standard_output_byte_for_byte():
    data = b'\xef\xbb\xbfsku;gtin;note\r\n1;" 4006381333931";"a;b"\n2;x;\r'
    done = subprocess.run(
        [sys.executable, "-m", "tallio.cli", "clean", "-", "-c", "gtin"],
        input=data,
        capture_output=True,
        check=False,
    )
    assert done.returncode == 0
    assert done.stdout == b'\xef\xbb\xbfsku;gtin;note\r\n1;"04006381333931";"a;b"\n2;x;\r'
    assert done.stderr == b"<stdout>: 2 rows, 1 cell rewritten to their store form\n"


SEP = [
    (
        b"sep=;\r\nsku;gtin\r\n1; 4006381333931\r\n",
        b"sep=;\r\nsku;gtin\r\n1;04006381333931\r\n",
        ";",
    ),
    (
        b"\xef\xbb\xbfsep=|\nsku|gtin\n1|4006381333931.0",
        b"\xef\xbb\xbfsep=|\nsku|gtin\n1|04006381333931",
        "|",
    ),
    (b"sep=\t\rsku\tgtin\r1\t400-6381-33393-1\r", b"sep=\t\rsku\tgtin\r1\t04006381333931\r", "\t"),
]


@pytest.mark.parametrize("data,cleaned,delimiter", SEP)
def test_an_excel_sep_line_names_the_delimiter_and_is_kept(
    capsys, tmp_path, data, cleaned, delimiter
):
    src, out = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_bytes(data)
    report = audit_json(capsys, src, "-c", "gtin")
    assert (report["delimiter"], report["rows"], report["gtins"]) == (delimiter, 1, 1)
    assert report["cleaned"]["examples"][0]["row"] == 2  # the header is row 1, as Excel shows
    assert run(capsys, "clean", src, "-c", "gtin", "-o", out)[0] == 0
    assert out.read_bytes() == cleaned


# Lines above the header: title lines skipped with --skip-lines (plain text, quotes and all),
# empty lines skipped anyway; kept by clean, and counted in the row numbers a spreadsheet shows.
ABOVE = [
    ([], b"\n\r\ngtin\r\n 4006381333931\r\n", 4),
    (["--skip-lines", "2"], b'Export "May\r\nSupplier; X\r\nsku;gtin\r\n1; 4006381333931\r\n', 4),
    (["--skip-lines", "1"], b"\xef\xbb\xbfsep=;\nTitle\n\nsku;gtin\n1; 4006381333931", 4),
    (["--skip-lines", "0"], b"gtin\n 4006381333931\n", 2),
]


@pytest.mark.parametrize("options,data,row", ABOVE)
def test_lines_above_the_header_are_skipped_and_kept(capsys, tmp_path, options, data, row):
    src, out = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_bytes(data)
    report = audit_json(capsys, src, "-c", "gtin", *options)
    assert (report["rows"], report["gtins"]) == (1, 1)
    assert report["cleaned"]["examples"][0]["row"] == row
    assert run(capsys, "clean", src, "-c", "gtin", "-o", out, *options)[0] == 0
    assert out.read_bytes() == data.replace(b" 4006381333931", b"04006381333931")


@pytest.mark.parametrize(
    "options,data,message",
    [
        (["--skip-lines", "3"], b"a\nb\n", "tallio: {src}: the file is empty: no header row\n"),
        (
            ["--skip-lines", "1"],
            b"gtin\n1\n",
            "tallio: {src}: no column 'gtin'; the header has '1'\n",
        ),
        (["--skip-lines", "1", "--sheet", "0"], None, "tallio: {src}: --skip-lines applies to CSV"),
    ],
)
def test_skip_lines_errors(capsys, tmp_path, options, data, message):
    if data is None:
        pytest.importorskip("pyarrow")
        import pyarrow as pa
        import pyarrow.parquet as pq

        src = tmp_path / "in.parquet"
        pq.write_table(pa.table({"gtin": ["4006381333931"]}), src)
        options = options[:2]
    else:
        src = tmp_path / "in.csv"
        src.write_bytes(data)
    status, out, err = run(capsys, "audit", src, "-c", "gtin", *options)
    assert (status, out) == ((2 if "-1" in options else 1), "")
    assert message.format(src=src) in err


# A catalogue with accents in other columns and a no-break space (0xA0) in a GTIN cell.
LATIN = (
    "sku;gtin;name\r\n1;4006381333931\xa0;Käse\r\n2;\xa07390525907741;Bière, 1 €\r\n3;n/a;Öl\r\n"
)


@pytest.mark.parametrize("encoding", ["cp1252", "latin-1", "iso-8859-15"])
def test_a_single_byte_encoding_is_read_and_written_back_in_it(capsys, tmp_path, encoding):
    text = LATIN if encoding != "latin-1" else LATIN.replace("€", "EUR")
    data = text.encode(encoding)
    src, out = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_bytes(data)
    report = audit_json(capsys, src, "-c", "gtin", "--encoding", encoding)
    assert (report["rows"], report["gtins"]) == (3, 2)
    assert report["cleaned"]["whitespace"]["examples"][0] == {"row": 2, "raw": "4006381333931\xa0"}
    assert run(capsys, "clean", src, "-c", "gtin", "--encoding", encoding, "-o", out)[0] == 0
    assert out.read_bytes() == data.replace(b"4006381333931\xa0", b"04006381333931").replace(
        b"\xa07390525907741", b"07390525907741"
    )


@pytest.mark.parametrize("command", ["audit", "clean"])
def test_a_utf8_byte_order_mark_read_as_cp1252_is_warned_of(capsys, tmp_path, command):
    src, out = tmp_path / "in.csv", tmp_path / "out.csv"
    data = "\ufeffgtin;name\r\n4006381333931;K\u00e4se\r\n".encode("utf-8")
    src.write_bytes(data)
    more = ["-o", out] if command == "clean" else []
    status, _, err = run(capsys, command, src, "-c", "gtin", "--encoding", "cp1252", *more)
    # The header's first name holds the mark's three characters: no column gtin.
    assert status == 1
    assert err.splitlines()[0] == (
        f"tallio: {src}: warning: the file starts with a UTF-8 byte order mark but is read as"
        " cp1252: if it is UTF-8, leave out --encoding"
    )
    src.write_bytes(data.replace(b"gtin;", b"sku;gtin;", 1).replace(b"\r\n4", b"\r\n1;4"))
    status, _, err = run(capsys, command, src, "-c", "gtin", "--encoding", "cp1252", *more)
    assert (status, err.count("warning: the file starts with a UTF-8 byte order mark")) == (0, 1)
    status, _, err = run(capsys, command, src, "-c", "gtin", *more)
    assert (status, "warning" in err) == (0, False)


def test_an_added_column_name_is_written_in_the_files_encoding(capsys, tmp_path):
    src, out = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_bytes("sku;gtin€\r\n1;4006381333931\r\n".encode("cp1252"))
    assert (
        run(capsys, "clean", src, "-c", "gtin€", "--encoding", "cp1252", "--add-key", "-o", out)[0]
        == 0
    )
    assert out.read_bytes() == "sku;gtin€;gtin€_key\r\n1;04006381333931;04006381333930\r\n".encode(
        "cp1252"
    )


READ_ERRORS = [
    # (file bytes, extra arguments, the message after "tallio: FILE: ")
    (
        "sku;gtin;name\r\n1;4006381333931;K\xf6ln\r\n".encode("latin-1"),
        [],
        "row 2: not UTF-8 text (byte 0xf6 at offset 32); if the file comes from Excel on Windows,"
        " try --encoding cp1252",
    ),
    (
        b"sku;gtin\r\n1;2\r\n3;\x81\r\n",
        ["--encoding", "cp1252"],
        "row 3: not cp1252 text (byte 0x81 at offset 17)",
    ),
    (
        b"gtin\n1\n\xe2\x82",
        [],
        "row 3: not UTF-8 text (a character cut short); if the file comes"
        " from Excel on Windows, try --encoding cp1252",
    ),
    ("gtin\n1\n".encode("utf-32"), [], "the file is UTF-32 text; save it as UTF-8"),
    (
        "gtin\n1\n".encode("utf-32-be"),
        [],
        "the file is UTF-32 text (no byte order mark); save it as UTF-8",
    ),
    (
        "gtin\n1\n".encode("utf-32-le"),
        [],
        "the file is UTF-32 text (no byte order mark); save it as UTF-8",
    ),
    ("gtin\n1\n".encode("utf-16"), [], "the file is UTF-16 text; save it as UTF-8"),
    (
        "gtin\n1\n".encode("utf-16-le"),
        [],
        "the file is UTF-16 text (no byte order mark); save it as UTF-8",
    ),
    (
        "gtin\n1\n".encode("utf-16-be"),
        [],
        "the file is UTF-16 text (no byte order mark); save it as UTF-8",
    ),
    (
        "sku\u20acgtin\n1\u20ac2\n".encode(),
        ["--delimiter", "\u20ac"],
        "the delimiter '\u20ac' is not one byte in UTF-8: give a delimiter of one byte",
    ),
]


@pytest.mark.parametrize("data,more,message", READ_ERRORS, ids=[m[:40] for _, _, m in READ_ERRORS])
@pytest.mark.parametrize("command", ["audit", "clean"])
def test_text_that_cannot_be_read_gets_one_line(capsys, tmp_path, command, data, more, message):
    src, out = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_bytes(data)
    args = [command, src, "--column", "gtin", *more] + (["-o", out] if command == "clean" else [])
    status, stdout, err = run(capsys, *args)
    assert (status, stdout, err) == (1, "", f"tallio: {src}: {message}\n")
    assert not out.exists()


def test_a_euro_sign_is_one_byte_in_cp1252(capsys, tmp_path):
    src = tmp_path / "in.csv"
    src.write_bytes("sku\u20acgtin\n1\u20ac4006381333931\n".encode("cp1252"))
    report = audit_json(capsys, src, "-c", "gtin", "-d", "\u20ac", "--encoding", "cp1252")
    assert (report["delimiter"], report["gtins"]) == ("\u20ac", 1)


USAGE_ERRORS = [
    (["--delimiter", "ab"], "'ab' is not a delimiter: give one character (or 'tab')"),
    (["--delimiter", ""], "'' is not a delimiter: give one character (or 'tab')"),
    (["--encoding", "klingon"], "unknown encoding 'klingon'"),
    (
        ["--encoding", "utf-16"],
        "'utf-16' is not a single-byte encoding that keeps ASCII; give"
        " utf-8, cp1252, latin-1 or another one of those",
    ),
    (["--examples", "-1"], "'-1' is not a count: give 0 or more"),
    (["--examples", "many"], "'many' is not a count: give 0 or more"),
]


@pytest.mark.parametrize("more,message", USAGE_ERRORS, ids=[m[:30] for _, m in USAGE_ERRORS])
def test_options_given_wrong_are_usage_errors(capsys, tmp_path, more, message):
    src = tmp_path / "in.csv"
    src.write_bytes(b"gtin\n1\n")
    with pytest.raises(SystemExit) as exit:
        cli.main(["audit", str(src), "-c", "gtin", *more])
    assert exit.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith(message)


def test_a_delimiter_that_is_not_utf8_is_a_usage_error_not_a_traceback(tmp_path):
    src = tmp_path / "in.csv"
    src.write_bytes(b"gtin\n1\n")
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "tallio.cli",
            "audit",
            str(src).encode(),
            b"-c",
            b"gtin",
            b"-d",
            b"\xff",
        ],
        capture_output=True,
        check=False,
    )
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1].endswith(
        b"'\\xff' is not a delimiter: give one character (or 'tab')"
    )
    assert b"Traceback" not in done.stderr


def test_counts_agree_in_number(capsys, tmp_path):
    src = tmp_path / "in.csv"
    src.write_bytes(b"sku,gtin\n1,4006381333931\n\n2,4006381333932\n3,4006381333931\n")
    status, out, _ = run(capsys, "audit", src, "-c", "gtin")
    lines = out.splitlines()
    assert lines[0] == f"{src}: column 'gtin', delimiter ',' (1 blank line skipped)"
    assert any(line.endswith("1  key, on 3 rows") for line in lines)
    assert any(line.endswith("1  GTIN, on 2 rows") for line in lines)
    status, out, _ = run(capsys, "clean", src, "-c", "gtin", "-o", tmp_path / "out.csv")
    assert out == f"{tmp_path / 'out.csv'}: 3 rows, 3 cells rewritten to their store form\n"


def test_lists_that_stop_early_say_how_many_more(capsys, tmp_path):
    src = tmp_path / "in.csv"
    names = ",".join(f"c{i}" for i in range(25))
    src.write_bytes(f"{names}\n".encode() + b"1" + b",1" * 24 + b"\n")
    status, _, err = run(capsys, "audit", src, "-c", "gtin")
    assert err.endswith(", 'c19', and 5 more\n")
    wrong = tmp_path / "wrong.csv"
    wrong.write_bytes(b"gtin\n" + b"4006381333932\n" * 5)
    status, out, _ = run(capsys, "audit", wrong, "-c", "gtin", "--examples", "2")
    assert "  and 3 more" in out.splitlines()
    assert "and 3 more" in out


@pytest.mark.heavy
def test_a_record_longer_than_64_mib_is_read(capsys, tmp_path):
    src = tmp_path / "long.csv"
    src.write_bytes(b"gtin,note\n4006381333931," + b"x" * (70 << 20) + b"\n")
    report = audit_json(capsys, src, "-c", "gtin")
    assert (report["rows"], report["gtins"]) == (1, 1)


@pytest.mark.parametrize("chunk", [1, 3, 64])
def test_the_header_may_be_cut_anywhere(capsys, tmp_path, monkeypatch, chunk):
    src = tmp_path / "in.csv"
    src.write_bytes(b'\xef\xbb\xbfsep=;\r\n"s\r\nku";"gt""in"\r\n1;4006381333931\r\n')
    monkeypatch.setattr(csvfile, "CHUNK_BYTES", chunk)
    report = audit_json(capsys, src, "-c", 'gt"in')
    assert (report["delimiter"], report["rows"], report["gtins"]) == (";", 1, 1)


# A header longer than the first reads: the delimiter guessed from its whole first line, and
# the bytes shown after a closing quote read on for, whatever the size of the reads.
LONG_HEADERS = [
    (b"x" * 100 + b";gtin\n1;4006381333931\n", None),
    (
        b'"' + b"x" * 91 + b'"abcdefghijklmn;gtin\n1;2\n',
        "row 1: text after the closing quote of a field ('abcdefghij')",
    ),
]


@pytest.mark.parametrize("data,message", LONG_HEADERS)
@pytest.mark.parametrize("chunk", [1, 64, csvfile.CHUNK_BYTES])
def test_a_long_header_reads_the_same_in_reads_of_any_size(
    capsys, tmp_path, monkeypatch, data, message, chunk
):
    src = tmp_path / "in.csv"
    src.write_bytes(data)
    monkeypatch.setattr(csvfile, "CHUNK_BYTES", chunk)
    if message is None:
        assert audit_json(capsys, src, "-c", "gtin")["delimiter"] == ";"
    else:
        assert run(capsys, "audit", src, "-c", "gtin") == (1, "", f"tallio: {src}: {message}\n")


def _interruptible() -> None:
    # A run started in the background by a script ignores SIGINT, and its children inherit that.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_an_interrupt_while_the_header_waits_on_standard_input():
    child = subprocess.Popen(
        [sys.executable, "-m", "tallio.cli", "audit", "-", "-c", "gtin"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=_interruptible,
    )
    try:
        child.stdin.write(b"sku,gt")  # the header never ends: the head's reading waits
        child.stdin.flush()
        # Once the child has taken the bytes out of the pipe, it waits in the head's reading
        # (however long a loaded machine took to start it).
        deadline = time.monotonic() + 60
        unread = array.array("i", [1])
        while unread[0] and time.monotonic() < deadline:
            time.sleep(0.05)
            fcntl.ioctl(child.stdin.fileno(), termios.FIONREAD, unread)
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        # Standard input stays open until the child has gone: its end would end the header.
        child.wait(timeout=30)
        out, err = child.stdout.read(), child.stderr.read()
    finally:
        child.stdin.close()
        if child.poll() is None:
            child.kill()
    assert (child.returncode, out, err) == (130, b"", b"tallio: interrupted\n")


@pytest.mark.parametrize("command", ["audit", "clean"])
def test_standard_input_read_part_way_is_read_on_from_where_it_stands(tmp_path, command):
    # A shell's `read` before us leaves a regular file's offset past its first line: the
    # records are those after it, not those at the same offsets from the file's start.
    body = b"sku,gtin\r\n" + b"".join(
        b"S%d,%s\r\n" % (i, cell)
        for i, cell in enumerate([b"4006381333931", b"4006381333932", b"abc", b"4006381333931"])
    )
    whole = tmp_path / "whole.csv"
    whole.write_bytes(b"a line read before\n" + body)
    alone = tmp_path / "alone.csv"
    alone.write_bytes(body)

    def tallio(path, stdin=None):
        more = ["--json"] if command == "audit" else ["-o", "-"]
        child = subprocess.run(
            [sys.executable, "-m", "tallio.cli", command, path, "-c", "gtin", "--no-progress"]
            + more,
            stdin=stdin,
            capture_output=True,
            check=True,
        )
        return child.stdout

    with open(whole, "rb", buffering=0) as handle:
        handle.seek(len(b"a line read before\n"))
        piped = tallio("-", stdin=handle)
    expected = tallio(str(alone))
    if command == "audit":
        piped, expected = json.loads(piped), json.loads(expected)
        piped.pop("file"), expected.pop("file")
    assert piped == expected
