"""Files as an attacker would hand them to the command, each made here from a valid file by
a stated change (no blob of unknown origin): Arrow IPC with offsets out of range or
decreasing, Parquet and IPC streams cut short or damaged, workbooks whose zip members or
sheets claim more than would fit, and seeded mutations of each for the sanitizer runs.

    python hostile_files.py DIR      writes every file of the corpus into DIR
"""

import random
import struct
import sys
import zipfile
import zlib
from pathlib import Path

import pyarrow as pa
import pyarrow.ipc as ipc
import pyarrow.parquet as pq

GTIN = "4006381333931"
SHEET = "xl/worksheets/sheet1.xml"
SHEET_HEAD = (
    b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
    b"<sheetData>"
)
SHEET_TAIL = b"</sheetData></worksheet>"


def _table():
    return pa.table({"gtin": [GTIN, GTIN], "sku": ["a", "b"]})


def _ipc(path, stream=False, table=None):
    table = _table() if table is None else table
    with (ipc.new_stream if stream else ipc.new_file)(path, table.schema) as writer:
        writer.write_table(table)
    return path.read_bytes()


def _with_offsets(path, stream, offsets):
    """The two-cell IPC file with the gtin column's offsets [0, 13, 26] replaced."""
    data = _ipc(path, stream)
    valid = struct.pack("<3i", 0, 13, 26)
    assert data.count(valid) == 1
    path.write_bytes(data.replace(valid, struct.pack("<3i", *offsets)))
    return path


def offset_past_the_end(folder, stream=False):
    """An offset raised to 2**31-1, the offsets still non-decreasing: the last cell would
    reach two gigabytes past its 26-byte buffer."""
    suffix = ".arrows" if stream else ".arrow"
    return _with_offsets(folder / f"offset_past_the_end{suffix}", stream, (0, 13, 2**31 - 1))


def offset_decreasing(folder, stream=False):
    suffix = ".arrows" if stream else ".arrow"
    return _with_offsets(folder / f"offset_decreasing{suffix}", stream, (0, 13, 5))


def stream_cut_short(folder):
    path = folder / "cut_short.arrows"
    data = _ipc(path, stream=True)
    path.write_bytes(data[:-20])
    return path


def parquet_damaged(folder):
    """A Parquet file whose first page header is overwritten with zeros."""
    path = folder / "damaged.parquet"
    pq.write_table(_table(), path)
    data = path.read_bytes()
    path.write_bytes(data[:20] + bytes(30) + data[50:])
    return path


def _workbook(path, sheet_xml):
    """A one-sheet workbook (made by XlsxWriter) whose sheet XML is replaced by the pieces
    of `sheet_xml`."""
    import xlsxwriter

    base = path.with_name(path.stem + "-base.xlsx")
    book = xlsxwriter.Workbook(str(base))
    book.add_worksheet("Items").write_string(0, 0, "gtin")
    book.close()
    with zipfile.ZipFile(base) as source, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as out:
        for item in source.infolist():
            if item.filename != SHEET:
                out.writestr(item, source.read(item.filename))
                continue
            info = zipfile.ZipInfo(SHEET)
            info.compress_type = zipfile.ZIP_DEFLATED
            with out.open(info, "w", force_zip64=True) as sink:
                for piece in sheet_xml:
                    sink.write(piece)
    base.unlink()
    return path


def _row(number, *cells):
    inner = "".join(f'<c r="{ref}" t="inlineStr"><is><t>{text}</t></is></c>' for ref, text in cells)
    return f'<row r="{number}">{inner}</row>'.encode()


def sheet_corners(folder):
    """Two cells, at A1 and XFD1048576: 1.9 KB on disk, a rectangle of 2**34 cells."""
    return _workbook(
        folder / "corners.xlsx",
        [SHEET_HEAD, _row(1, ("A1", "gtin")), _row(1048576, ("XFD1048576", "x")), SHEET_TAIL],
    )


def sheet_without_references(folder):
    """A last row of 16,384 cells written without their references (each then follows the
    one before it): the same rectangle as sheet_corners, with no reference to XFD."""
    wide = b'<row r="1048576">' + b'<c t="inlineStr"><is><t>x</t></is></c>' * 16384 + b"</row>"
    return _workbook(
        folder / "unreferenced.xlsx", [SHEET_HEAD, _row(1, ("A1", "gtin")), wide, SHEET_TAIL]
    )


def sheet_of(folder, name, rows):
    """A workbook of one sheet with `rows`, each a list of (reference, text)."""
    return _workbook(
        folder / name, [SHEET_HEAD, *(_row(n, *cells) for n, cells in rows), SHEET_TAIL]
    )


def sheet_of_spaces(folder, mebibytes=4000):
    """A sheet XML of `mebibytes` MiB of spaces in a zip of a few MB, written as deflate
    blocks repeated (each flushed, so that every block compresses to the same bytes) into a
    zip made here: compressing four gigabytes would take a minute."""
    path = folder / "spaces.xlsx"
    _workbook(path, [SHEET_HEAD, SHEET_TAIL])
    with zipfile.ZipFile(path) as source:
        members = [(i.filename, source.read(i.filename)) for i in source.infolist()]
    block = b" " * (1 << 20)
    squeeze = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = squeeze.compress(SHEET_HEAD) + squeeze.flush(zlib.Z_FULL_FLUSH)
    repeated = squeeze.compress(block) + squeeze.flush(zlib.Z_FULL_FLUSH)
    end = squeeze.compress(SHEET_TAIL) + squeeze.flush()
    crc = zlib.crc32(SHEET_HEAD)
    for _ in range(mebibytes):
        crc = zlib.crc32(block, crc)
    crc = zlib.crc32(SHEET_TAIL, crc)
    size = len(SHEET_HEAD) + mebibytes * len(block) + len(SHEET_TAIL)
    assert size < 1 << 32  # no zip64 needed
    entries = []
    with open(path, "wb") as out:
        for name, data in members:
            offset = out.tell()
            if name == SHEET:
                stored = len(head) + mebibytes * len(repeated) + len(end)
                pieces, member_crc, member_size = None, crc, size
            else:
                pieces = zlib.compressobj(6, zlib.DEFLATED, -15)
                packed = pieces.compress(data) + pieces.flush()
                stored, member_crc, member_size = len(packed), zlib.crc32(data), len(data)
            raw = name.encode()
            out.write(
                struct.pack(
                    "<IHHHHHIIIHH",
                    0x04034B50,
                    20,
                    0,
                    8,
                    0,
                    0,
                    member_crc,
                    stored,
                    member_size,
                    len(raw),
                    0,
                )
                + raw
            )
            if pieces is None:
                out.write(head)
                for _ in range(mebibytes):
                    out.write(repeated)
                out.write(end)
            else:
                out.write(packed)
            entries.append((raw, member_crc, stored, member_size, offset))
        directory = out.tell()
        for raw, member_crc, stored, member_size, offset in entries:
            out.write(
                struct.pack(
                    "<IHHHHHHIIIHHHHHII",
                    0x02014B50,
                    20,
                    20,
                    0,
                    8,
                    0,
                    0,
                    member_crc,
                    stored,
                    member_size,
                    len(raw),
                    0,
                    0,
                    0,
                    0,
                    0,
                    offset,
                )
                + raw
            )
        length = out.tell() - directory
        out.write(
            struct.pack(
                "<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), length, directory, 0
            )
        )
    return path


CORPUS = {
    "offset_past_the_end.arrow": offset_past_the_end,
    "offset_past_the_end.arrows": lambda folder: offset_past_the_end(folder, stream=True),
    "offset_decreasing.arrow": offset_decreasing,
    "offset_decreasing.arrows": lambda folder: offset_decreasing(folder, stream=True),
    "cut_short.arrows": stream_cut_short,
    "damaged.parquet": parquet_damaged,
    "corners.xlsx": sheet_corners,
    "unreferenced.xlsx": sheet_without_references,
    "spaces.xlsx": sheet_of_spaces,
}


def mutations(data, seed, count):
    """`count` copies of `data`, each with a few bytes changed, cut or repeated at places
    drawn from `seed`: the same seed gives the same files."""
    draw = random.Random(seed)
    for _ in range(count):
        mutated = bytearray(data)
        for _ in range(draw.randint(1, 4)):
            at = draw.randrange(len(mutated))
            action = draw.random()
            if action < 0.6:
                mutated[at] = draw.randrange(256)
            elif action < 0.8:
                mutated[at : at + 4] = struct.pack("<i", draw.choice((-1, 2**31 - 1, 2**16, 0)))
            elif action < 0.9:
                del mutated[at:]
            else:
                mutated[at:at] = mutated[at : at + draw.randint(1, 64)]
        yield bytes(mutated)


def _letters(column):
    letters = ""
    while column:
        column, rest = divmod(column - 1, 26)
        letters = chr(65 + rest) + letters
    return letters


def random_sheets(folder, seed, count):
    """`count` workbooks whose sheet XML holds cells at places drawn from `seed`: near the
    top left, or one of them out at the far corner (a rectangle of more than 10**10 cells,
    which no machine holds); rows out of order, references left out, duplicates."""
    draw = random.Random(seed)
    for i in range(count):
        far = draw.random() < 0.3
        parts = [SHEET_HEAD]
        cells = [(1, 1, "gtin")] + [
            (
                draw.randint(1, 60),
                draw.randint(1, 12),
                draw.choice((GTIN, "x", " 4006381333931", "")),
            )
            for _ in range(draw.randint(0, 40))
        ]
        if far:
            cells.append((draw.randint(1_040_000, 1_048_576), draw.randint(16_000, 16_384), "x"))
        if draw.random() < 0.3:
            draw.shuffle(cells)
        for row, column, text in cells:
            reference = f' r="{_letters(column)}{row}"' if draw.random() < 0.8 else ""
            numbered = f' r="{row}"' if draw.random() < 0.8 else ""
            parts.append(
                f'<row{numbered}><c{reference} t="inlineStr"><is><t>{text}</t></is>'
                f"</c></row>".encode()
            )
        parts.append(SHEET_TAIL)
        yield _workbook(folder / f"random{i}.xlsx", parts)


def seeds_of_each_kind(folder):
    """A valid file of each kind the generator mutates: Arrow IPC file and stream (with a
    dictionary column and nulls), Parquet, and a workbook."""
    table = pa.table(
        {
            "gtin": pa.array([GTIN, None, "x", " 4006381333931"] * 4),
            "kind": pa.array(["a", "b", None, "a"] * 4).dictionary_encode(),
            "n": pa.array([1, 2, 3, None] * 4, pa.int64()),
        }
    )
    made = {}
    for name, stream in (("seed.arrow", False), ("seed.arrows", True)):
        made[name] = _ipc(folder / name, stream, table)
    pq.write_table(table, folder / "seed.parquet", row_group_size=5)
    made["seed.parquet"] = (folder / "seed.parquet").read_bytes()
    made["seed.xlsx"] = sheet_of(
        folder,
        "seed.xlsx",
        [
            (1, [("A1", "gtin"), ("B1", "sku")]),
            (2, [("A2", GTIN), ("B2", "a")]),
            (3, [("A3", "x"), ("C3", "b")]),
        ],
    ).read_bytes()
    return made


if __name__ == "__main__":
    target = Path(sys.argv[1])
    target.mkdir(parents=True, exist_ok=True)
    for name, make in CORPUS.items():
        print(make(target))
