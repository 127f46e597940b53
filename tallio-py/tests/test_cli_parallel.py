"""The command's CSV reading on many threads against one thread: windows and pieces forced
down to a few bytes, so that every boundary case occurs, over seeded random files (quotes,
doubled quotes, line breaks inside quotes, CR, CRLF, LF, byte order marks, `sep=` lines,
cp1252) and over files whose quotes mislead a reading that starts mid-file (quoted line
breaks, doubled quotes, a stray quote that turns every quote state after it). The audit report is
equal count for count and example for example, the cleaned file byte for byte, and a file
that fails fails with the same line, whatever the windows cut (a UTF-8 sequence, the text
after a closing quote)."""

import random

import pytest

from command import run

CELLS = [
    "4006381333931",
    " 4006381333931 ",
    "4006381333932",
    "400638133393",
    "96385074",
    "4006-381-333931",
    "4006381333931.0",
    "",
    "n/a",
    "123",
    "12345678901234567",
    "7390525907741",
    "Caf\u00e9 4006381333931",
]


def field(rng, text):
    """`text` as one field: bare when it can be, else quoted with its quotes doubled."""
    if any(c in text for c in ',"\r\n') or rng.random() < 0.3:
        return '"' + text.replace('"', '""') + '"'
    return text


def random_csv(seed, rows=300):
    rng = random.Random(seed)
    ending = rng.choice(["\n", "\r\n", "\r"])
    lines = ["name,gtin,note"]
    for _ in range(rows):
        if rng.random() < 0.03:
            lines.append("")  # a blank line
            continue
        note = rng.choice(
            [
                "",
                "plain",
                'say "hi"',
                "two\nlines",
                "cr\rinside",
                "a,b",
                "x" * rng.randrange(1, 300),
            ]
        )
        gtin = rng.choice(CELLS) if rng.random() < 0.8 else str(rng.randrange(10**12, 10**13))
        lines.append(
            ",".join([field(rng, rng.choice(["a", "b\u00e9"])), field(rng, gtin), field(rng, note)])
        )
    text = ending.join(lines) + (ending if rng.random() < 0.5 else "")
    encoding = rng.choice(["utf-8", "utf-8-sig", "cp1252"])
    prelude = "sep=,\n" if rng.random() < 0.3 else ""
    return (prelude + text).encode(encoding), encoding


def with_lines_above_and_ragged_rows(seed, data):
    """Now and then title lines above the header (read with --skip-lines) and rows of another
    width (read with --flexible), drawn apart from the file's own draws: the file and the
    options to read it with."""
    rng = random.Random(seed + 1000)
    options = []
    if rng.random() < 0.6:
        ending = b"\r\n" if b"\r\n" in data else b"\n" if b"\n" in data else b"\r"
        short, long = b"x,4006381333931", b'y,96385074,"z",extra'
        # The ragged rows go right after the header (after the `sep=` line, which ends in LF).
        parts = data.split(ending, 2 if b"sep=" in data[:8] and ending == b"\n" else 1)
        head, rest = ending.join(parts[:-1]), parts[-1]
        rest = rest if rest.endswith(ending) or not rest else rest + ending
        data = head + ending + short + ending + rest + long + ending + short
        options.append("--flexible")
    if rng.random() < 0.5 and not data.startswith((b"sep=", b"\xef\xbb\xbf")):
        data = b'Export of "May", page 1\nDate: today\n\n' + data
        options += ["--skip-lines", "2"]
    return data, options


def outcomes(capsys, monkeypatch, path, encoding, threads, window, piece, options=()):
    monkeypatch.setenv("TALLIO_THREADS", str(threads))
    monkeypatch.setenv("TALLIO_CSV_WINDOW_BYTES", str(window))
    monkeypatch.setenv("TALLIO_CSV_PIECE_BYTES", str(piece))
    extra = [*options] + ([] if encoding != "cp1252" else ["--encoding", "cp1252"])
    audit = run(capsys, "audit", path, "-c", "gtin", "--json", "--examples", "4", *extra)
    out = path.with_name("out.csv")
    clean = run(capsys, "clean", path, "-c", "gtin", "--add-key", "--add-reason", "-o", out, *extra)
    cleaned = out.read_bytes() if out.exists() else None
    if out.exists():
        out.unlink()
    return audit, clean, cleaned


# Seeds 12 and on add title lines above the header and ragged rows.
@pytest.mark.parametrize("seed", range(20))
def test_many_threads_and_tiny_pieces_read_as_one_thread(capsys, monkeypatch, tmp_path, seed):
    data, encoding = random_csv(seed)
    options = []
    if seed >= 12:
        data, options = with_lines_above_and_ragged_rows(seed, data)
    if seed % 4 == 3:  # now and then a file that fails part way
        cut = len(data) * 2 // 3
        data = data[:cut] + b'x"y' + data[cut:]
    path = tmp_path / "in.csv"
    path.write_bytes(data)
    one = outcomes(capsys, monkeypatch, path, encoding, 1, 1 << 26, 1 << 20, options)
    rng = random.Random(seed)
    for _ in range(3):
        window, piece = rng.randrange(1, 700), rng.randrange(1, 40)
        assert outcomes(capsys, monkeypatch, path, encoding, 8, window, piece, options) == one, (
            window,
            piece,
        )


@pytest.mark.parametrize(
    "text",
    [
        # one quoted field spanning many pieces, then ordinary rows
        'gtin,note\n4006381333931,"' + "line\n" * 400 + '"\n96385074,x\n',
        # a file that is one long quoted field
        'gtin\n"' + "4006381333931\n" * 300 + '"\n',
        # quoted line breaks that look like record ends with a comma after each
        "gtin,note\n" + "".join(f'{4006381333931 + i},"a\n{i},b\r\n"\r\n' for i in range(200)),
        # a quote never closed, far from where the guess starts
        'gtin,note\n4006381333931,"' + "x\n" * 500,
        # doubled quotes beside quoted line breaks: each pair leaves the quote state alone
        "gtin,note\n"
        + "".join(f'{4006381333931 + i},"say ""\n"" ""x""\r\n"\r\n' for i in range(200)),
        # a stray quote early on turns every quote state after it: the fault is still first
        'gtin,note\n4006381333931,a\n96385074,b"c\n' + '4006381333931,"x\n"\n' * 200,
    ],
)
def test_files_that_defeat_the_guess_read_as_one_thread(capsys, monkeypatch, tmp_path, text):
    path = tmp_path / "in.csv"
    path.write_bytes(text.encode())
    one = outcomes(capsys, monkeypatch, path, "utf-8", 1, 1 << 26, 1 << 20)
    for window, piece in [(64, 3), (1000, 7), (5, 1), (1 << 20, 16)]:
        assert outcomes(capsys, monkeypatch, path, "utf-8", 8, window, piece) == one


# Bytes that stop a reading: UTF-8 sequences broken by what follows them, a byte cp1252
# leaves undefined, a closing quote with more than a message shows after it.
FAULTS = [b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\x80", b"\x81", b'"q"' + b"after" * 12]


@pytest.mark.parametrize("seed", range(8))
def test_errors_read_as_one_thread_at_every_window(capsys, monkeypatch, tmp_path, seed):
    data, encoding = random_csv(seed, rows=40)
    rng = random.Random(seed)
    for fault in rng.sample(FAULTS, 3):
        # At a random byte, or where a record starts (for the quote to open a field).
        starts = [i + 1 for i, b in enumerate(data) if b == ord("\n")]
        cut = rng.choice(starts) if rng.random() < 0.5 else rng.randrange(len(data))
        broken = data[:cut] + fault + data[cut:]
        path = tmp_path / "in.csv"
        path.write_bytes(broken)
        one = outcomes(capsys, monkeypatch, path, encoding, 1, 1 << 26, 1 << 20)
        # Windows of one and two bytes put a boundary after every byte of the fault.
        for window, piece in [(1, 1), (2, 3), (rng.randrange(3, 200), rng.randrange(1, 40))]:
            assert outcomes(capsys, monkeypatch, path, encoding, 8, window, piece) == one, (
                fault,
                cut,
                window,
                piece,
            )
