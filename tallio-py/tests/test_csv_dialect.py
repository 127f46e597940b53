"""The core's CSV reader and writer (tallio._engine.CsvReader, CsvWriter) against Python's
csv module over seeded random files: every field of every record, whatever the quoting, the
line endings and where the buffers are cut; and what the writer writes read back."""

import csv
import io
import random

import pytest

pa = pytest.importorskip("pyarrow")

from tallio import _engine  # noqa: E402

# Field text drawn from the bytes that matter to the dialect, and some that do not.
ALPHABET = ["a", "7", " ", ",", ";", '"', "\r", "\n", "\r\n", "\u00e9", "\u20ac", "\t"]


def random_field(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.choice([0, 0, 1, 2, 5, 12])))


def random_records(rng, width):
    return [[random_field(rng) for _ in range(width)] for _ in range(rng.randint(0, 30))]


def write_randomly(rng, records, delimiter):
    """The records as a file might hold them: each field quoted where it must be and
    sometimes where it need not be, records ended by CRLF, LF or CR, the last one maybe by
    nothing."""
    ending = rng.choice(["\r\n", "\n", "\r"])
    lines = []
    for record in records:
        fields = []
        for value in record:
            must = any(c in value for c in (delimiter, '"', "\r", "\n"))
            if must or rng.random() < 0.2 or (len(record) == 1 and value == ""):
                fields.append('"' + value.replace('"', '""') + '"')
            else:
                fields.append(value)
        lines.append(delimiter.join(fields))
    text = "".join(line + ending for line in lines)
    if lines and rng.random() < 0.3:
        text = text[: -len(ending)]
    return text


def core_read(data, delimiter, width, rng=None, table=None):
    """Every record the core's reader reads from `data`, fed in random pieces."""
    reader = _engine.CsvReader(delimiter, width, table)
    at = 0
    while True:
        size = rng.randint(0, 9) if rng is not None else len(data)
        piece = data[at : at + size]
        at += len(piece)
        last = at >= len(data)
        reader.read(piece, last)
        if last:
            break
    columns = [pa.chunked_array(c).to_pylist() for c in reader.columns()]
    return [list(row) for row in zip(*columns)]


@pytest.mark.parametrize("seed", range(200))
def test_the_reader_agrees_with_python_csv_on_every_field(seed):
    rng = random.Random(seed)
    delimiter = rng.choice([",", ";", "\t", "|"])
    width = rng.randint(2, 5)
    text = write_randomly(rng, random_records(rng, width), delimiter)
    expected = [
        row for row in csv.reader(io.StringIO(text, newline=""), delimiter=delimiter) if row
    ]
    data = text.encode("utf-8")
    assert core_read(data, delimiter.encode(), width) == expected
    assert core_read(data, delimiter.encode(), width, rng) == expected


def test_a_single_byte_encoding_is_decoded_and_a_blank_line_of_one_column_is_a_cell():
    table = [bytes([b]).decode("cp1252", "replace") if b != 0x81 else None for b in range(256)]
    table = [t if t != "\ufffd" else None for t in table]
    assert core_read(b'"caf\xe9",\x80\r\n\r\nx,y', b",", 2, table=table) == [
        ["caf\u00e9", "\u20ac"],
        ["x", "y"],
    ]
    assert core_read(b"a\n\nb\n", b",", 1) == [["a"], [""], ["b"]]


@pytest.mark.parametrize(
    "data,message",
    [
        (b"1,2\n3\n", "row 3: 1 field where the header has 2"),
        (b"1,2,3\n", "row 2: 3 fields where the header has 2"),
        (b'1,"2\n', "row 2: unclosed_quote at offset 5"),
        (b'1,2"\n', "row 2: quote_in_field at offset 3"),
        (b'1,"2"x\n', "row 2: text_after_quote at offset 5"),
    ],
)
def test_the_reader_names_the_first_record_it_cannot_read(data, message):
    reader = _engine.CsvReader(b",", 2)
    with pytest.raises(ValueError, match=f"^{message}$"):
        reader.read(data, True)
    with pytest.raises(ValueError, match=f"^{message}$"):  # and keeps saying so
        reader.columns()


@pytest.mark.parametrize("seed", range(100))
def test_the_writer_writes_what_python_csv_writes_and_reads_it_back(seed):
    rng = random.Random(seed)
    delimiter = rng.choice([",", ";", "\t", "|"])
    width = rng.randint(1, 4)
    rows = random_records(rng, width)
    writer = _engine.CsvWriter(delimiter.encode())
    written = writer.rows(rows)
    model = io.StringIO(newline="")
    csv.writer(model, delimiter=delimiter, lineterminator="\r\n").writerows(rows)
    assert written == model.getvalue().encode("utf-8")
    back = list(csv.reader(io.StringIO(written.decode("utf-8"), newline=""), delimiter=delimiter))
    assert back == rows
    assert core_read(written, delimiter.encode(), width) == rows
    # Arrow columns are written as the same rows.
    arrays = [pa.array([row[i] for row in rows], pa.string()) for i in range(width)]
    if rows:
        assert writer.columns([a.__arrow_c_array__() for a in arrays]) == written


def test_the_writer_writes_nulls_as_empty_fields_and_any_text_layout():
    writer = _engine.CsvWriter(b";")
    sources = [
        pa.array(["a", None, "c;d"], pa.large_string()).__arrow_c_array__(),
        pa.chunked_array([["x"], [None, 'q"']], pa.string_view()).__arrow_c_stream__(),
    ]
    assert writer.columns(sources) == b'a;x\r\n;\r\n"c;d";"q"""\r\n'
    assert writer.rows([[None, ""], [""], []]) == b';\r\n""\r\n\r\n'
    assert writer.field("a;b") == '"a;b"' and writer.field("ab") == "ab"
    with pytest.raises(TypeError):
        writer.columns([pa.array([1, 2]).__arrow_c_array__()])
    with pytest.raises(ValueError, match="equally long"):
        writer.columns(
            [
                pa.array(["a"]).__arrow_c_array__(),
                pa.array([]).cast(pa.string()).__arrow_c_array__(),
            ]
        )
    with pytest.raises(TypeError):
        writer.rows([[1]])


@pytest.mark.parametrize("delimiter", [b"", b",,", b'"', b"\n", b"\r", ","])
def test_a_delimiter_is_one_byte_and_not_a_quote_or_line_break(delimiter):
    with pytest.raises((ValueError, TypeError)):
        _engine.CsvWriter(delimiter)
    with pytest.raises((ValueError, TypeError)):
        _engine.CsvReader(delimiter, 2)
