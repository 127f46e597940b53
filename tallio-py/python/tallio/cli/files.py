"""The command's input: CSV records read in chunks from a UTF-8 file, each field kept as the
exact text it had, and the target column handed out in batches.

The csv module gives field values but not the text they came from, so writing a file back
through it re-quotes fields and changes line endings. This reader splits records itself with
two regular expressions (one for a whole record, one for a field) and hands out every field's
raw text, quotes included, and every record's own line ending. Values are the raw texts with
the quotes taken off. The dialect is the one spreadsheets write: fields separated by one
delimiter character, optionally enclosed in double quotes, a double quote inside such a field
doubled, records ended by CRLF, LF or CR, the last one possibly by nothing.
"""

from __future__ import annotations

import argparse
import codecs
import os
import re
import sys
import time
from typing import IO, Any, BinaryIO, Dict, Iterator, List, Optional, Tuple

BOM = "\ufeff"
CHUNK_BYTES = 1 << 20
CHUNK_ROWS = 8192
# A record that keeps growing past this is nearly always a quote that is never closed.
MAX_RECORD_CHARS = 64 << 20
# Tried when no delimiter is given, in this order when the header holds as many of each.
DELIMITER_CANDIDATES = (",", ";", "\t", "|")


class CsvError(Exception):
    """A file that cannot be read as UTF-8 CSV. The message is one line for the user."""


class Failure(Exception):
    """A run that cannot go on; the message is one line for the user, about `path` when
    given, else about the input file."""

    def __init__(self, message: str, path: Optional[str] = None) -> None:
        super().__init__(message)
        self.path = path


class MissingExtra(Failure):
    """An optional dependency that reading or writing a file needs is not installed; the
    message names the extra that brings it and is about no file."""


class Record:
    """One CSV record: its number in the file (the header is row 1), the raw text of each
    field, and the line ending it had ("" for a last record without one)."""

    __slots__ = ("number", "fields", "end")

    def __init__(self, number: int, fields: List[str], end: str) -> None:
        self.number = number
        self.fields = fields
        self.end = end

    def is_blank(self) -> bool:
        return self.fields == [""]


def field_value(raw: str) -> str:
    """The value of a field from its raw text: the enclosing quotes removed and doubled
    quotes undoubled; an unquoted field is its own value."""
    if raw.startswith('"'):
        return raw[1:-1].replace('""', '"')
    return raw


def quote_if_needed(value: str, delimiter: str) -> str:
    """The raw text that writes `value` as one field: itself when it holds no delimiter, quote
    or line break, else enclosed in quotes with inner quotes doubled."""
    if any(c in value for c in (delimiter, '"', "\r", "\n")):
        return '"' + value.replace('"', '""') + '"'
    return value


class _Patterns:
    """The compiled patterns for one delimiter."""

    def __init__(self, delimiter: str) -> None:
        d = re.escape(delimiter)
        # A quoted field may run to the end of the text read so far: the record is then either
        # waiting for more of the file or, at its end, a quote that is never closed.
        quoted = r'"[^"]*(?:""[^"]*)*(?:"|\Z)'
        unquoted = rf'[^{d}"\r\n]*'
        field = rf"(?:{quoted}|{unquoted})"
        self.delimiter = delimiter
        self.record = re.compile(rf"{field}(?:{d}{field})*")

    def split(self, text: str) -> List[str]:
        """The raw fields of a record that `record` matched. Split at every delimiter, the
        pieces of a quoted field are joined again: a quoted field of a well-formed record
        holds an even number of quotes, so its pieces add up to an odd count until its
        closing quote."""
        d = self.delimiter
        pieces = text.split(d)
        if '"' not in text:
            return pieces
        fields = []
        i, n = 0, len(pieces)
        while i < n:
            piece = pieces[i]
            i += 1
            if piece.startswith('"'):
                while piece.count('"') % 2 and i < n:
                    piece += d + pieces[i]
                    i += 1
            fields.append(piece)
        return fields


def _well_quoted(raw: str) -> bool:
    """Whether a field holds no quote, or is one quoted field with its inner quotes doubled."""
    if '"' not in raw:
        return True
    return (
        len(raw) >= 2
        and raw[0] == '"'
        and raw[-1] == '"'
        and '"' not in raw[1:-1].replace('""', "")
    )


def _count_outside_quotes(line: str, char: str) -> int:
    count = 0
    quoted = False
    for c in line:
        if c == '"':
            quoted = not quoted
        elif c == char and not quoted:
            count += 1
    return count


def sniff_delimiter(text: str, column: Optional[str]) -> str:
    """The delimiter of a file that starts with `text`: of the candidates that occur in the
    header line, the most frequent one that splits it into names including `column`; the
    most frequent one when none does; a comma when none occurs."""
    header = re.split(r"\r\n|\n|\r", text, maxsplit=1)[0]
    counts = [(_count_outside_quotes(header, c), c) for c in DELIMITER_CANDIDATES]
    ranked = [c for n, c in sorted(counts, key=lambda nc: -nc[0]) if n > 0]
    for candidate in ranked:
        names = [field_value(raw) for raw in _Patterns(candidate).split(header)]
        if column in names:
            return candidate
    return ranked[0] if ranked else ","


class Reader:
    """Records of a UTF-8 CSV file, read in chunks. A byte order mark at the start is noted
    in `bom` and is not part of the first field."""

    def __init__(
        self, stream: BinaryIO, delimiter: Optional[str] = None, column: Optional[str] = None
    ) -> None:
        self._stream = stream
        self._decoder = codecs.getincrementaldecoder("utf-8")()
        self._offset = 0  # bytes handed to the decoder so far
        self._eof = False
        head = stream.read(CHUNK_BYTES)
        if head.startswith((b"\xff\xfe", b"\xfe\xff")):
            raise CsvError("the file is UTF-16 text; save it as UTF-8")
        first = self._decode(head)
        self.bom = first.startswith(BOM)
        self._buf = first[1:] if self.bom else first
        self.delimiter = delimiter if delimiter is not None else sniff_delimiter(self._buf, column)
        self._patterns = _Patterns(self.delimiter)

    @property
    def bytes_read(self) -> int:
        return self._offset

    def _read(self) -> str:
        return self._decode(self._stream.read(CHUNK_BYTES))

    def _decode(self, data: bytes) -> str:
        pending = len(self._decoder.getstate()[0])
        try:
            text = self._decoder.decode(data, final=not data)
        except UnicodeDecodeError as error:
            at = self._offset - pending + error.start
            bad = (error.object[error.start : error.start + 1] or b"?")[0]
            raise CsvError(f"not UTF-8 text: byte 0x{bad:02x} at offset {at}") from None
        self._offset += len(data)
        if not data:
            self._eof = True
        return text

    def records(self) -> Iterator[Record]:
        """Every record in file order, the header first. Raises CsvError for text that is not
        CSV, naming the row."""
        buf = self._buf
        self._buf = ""
        pos = 0
        number = 0
        record = self._patterns.record
        split = self._patterns.split
        delimiter = self.delimiter
        while True:
            if pos == len(buf) and self._eof:
                return
            # Most records are one line with no lone CR and no line break inside quotes: split
            # it without the record pattern, which is left for the rest and for the errors.
            at = buf.find("\n", pos)
            if at >= 0:
                line = buf[pos:at]
                crlf = line.endswith("\r")
                if crlf:
                    line = line[:-1]
                if "\r" not in line:
                    if '"' not in line:
                        fields = line.split(delimiter)
                    elif line.count('"') % 2 == 0:
                        fields = split(line)
                        if not all(map(_well_quoted, fields)):
                            fields = []
                    else:
                        fields = []
                    if fields:
                        number += 1
                        yield Record(number, fields, "\r\n" if crlf else "\n")
                        pos = at + 1
                        continue
            match = record.match(buf, pos)
            assert match is not None  # both field patterns match the empty text
            end = match.end()
            waiting = end == len(buf) or (buf[end] == "\r" and end + 1 == len(buf))
            if waiting and not self._eof:
                if end - pos > MAX_RECORD_CHARS:
                    raise CsvError(
                        f"row {number + 1}: a record longer than {MAX_RECORD_CHARS >> 20} MiB"
                        " \u2014 probably a quote that is never closed"
                    )
                buf = buf[pos:] + self._read()
                pos = 0
                continue
            text = buf[pos:end]
            fields = split(text)
            if end == len(buf):
                line_end = ""
                last = fields[-1]
                if last.startswith('"') and last.count('"') % 2 == 1:
                    raise CsvError(f"row {number + 1}: a quoted field is never closed")
            elif buf[end] == "\n":
                line_end = "\n"
            elif buf[end] == "\r":
                line_end = "\r\n" if buf.startswith("\n", end + 1) else "\r"
            elif fields[-1].startswith('"'):
                raise CsvError(
                    f"row {number + 1}: text after the closing quote of a field"
                    f" ({buf[end:end + 10]!r})"
                )
            else:
                raise CsvError(
                    f"row {number + 1}: a double quote inside a field that does not start"
                    " with one"
                )
            number += 1
            yield Record(number, fields, line_end)
            pos = end + len(line_end)


class Progress:
    """A progress bar on standard error, by bytes read. Drawn only on a terminal and only
    once a run has lasted long enough to need one; wiped when the run ends."""

    def __init__(self, total: int, enabled: bool, stream: Optional[IO[str]] = None) -> None:
        self.total = max(total, 1)
        self.enabled = enabled
        self.stream = sys.stderr if stream is None else stream
        self.start = time.monotonic()
        self.last = 0.0
        self.drawn = False

    def update(self, done: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.start < 0.5 or now - self.last < 0.1:
            return
        self.last = now
        share = min(done / self.total, 1.0)
        bar = "#" * int(share * 30)
        self.stream.write(f"\r[{bar:<30}] {share:4.0%} {done / 1e6:.1f}/{self.total / 1e6:.1f} MB")
        self.stream.flush()
        self.drawn = True

    def finish(self) -> None:
        if self.drawn:
            self.stream.write("\r" + " " * 60 + "\r")
            self.stream.flush()


def locate(names: List[str], column: str, where: str = "the header") -> int:
    """The index of `column` among the header's `names`; a Failure naming the near misses
    when it is not there or is there more than once. `where` names what holds the names."""
    found = [i for i, name in enumerate(names) if name == column]
    if len(found) > 1:
        raise Failure(f"{where} names column {column!r} {len(found)} times")
    if found:
        return found[0]
    near = [n for n in names if n.strip().casefold() == column.strip().casefold()]
    hint = f" (did you mean {near[0]!r}?)" if near else ""
    shown = ", ".join(map(repr, names[:20])) + (", ..." if len(names) > 20 else "")
    raise Failure(f"no column {column!r}{hint}; {where} has {shown}")


def chunks(records: Iterator[Record], width: int) -> Iterator[List[Record]]:
    """The data records in chunks, each checked to have as many fields as the header. A
    blank line in a file of several columns is let through as it is."""
    chunk: List[Record] = []
    for record in records:
        if len(record.fields) != width and not (width > 1 and record.is_blank()):
            raise CsvError(
                f"row {record.number}: {len(record.fields)} fields where the header has {width}"
            )
        chunk.append(record)
        if len(chunk) == CHUNK_ROWS:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def cells_of(chunk: List[Record], index: int, width: int) -> Tuple[List[Record], List[str]]:
    """The records of a chunk that are rows (not blank lines), and their cells."""
    rows = [r for r in chunk if not (width > 1 and r.is_blank())]
    return rows, [field_value(r.fields[index]) for r in rows]


class CsvInput:
    """A CSV file opened for the command: its reader, header and column, and a progress bar
    over it. Every input the command reads offers `batches()` and `describe()`, so that the
    audit reads each kind of file the same way."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.path: str = args.file
        self.column: str = args.column
        self.blank_lines = 0
        self.stream = open(self.path, "rb")
        try:
            size = os.fstat(self.stream.fileno()).st_size
            self.reader = Reader(self.stream, args.delimiter, args.column)
            self.records = self.reader.records()
            header = next(self.records, None)
            if header is None:
                raise Failure("the file is empty: no header row")
            self.header = header
            self.width = len(header.fields)
            self.names = [field_value(raw) for raw in header.fields]
            self.index = locate(self.names, args.column)
        except BaseException:
            self.stream.close()
            raise
        self.progress = Progress(size, sys.stderr.isatty() and not args.no_progress)

    def chunks(self) -> Iterator[List[Record]]:
        """The data records, chunk by chunk, blank lines included."""
        for chunk in chunks(self.records, self.width):
            yield chunk
            self.progress.update(self.reader.bytes_read)

    def batches(self) -> Iterator[Tuple[List[str], List[int]]]:
        """The target column, batch by batch: its cells and the row number of each (the
        header is row 1). Blank lines are counted in `blank_lines` and left out."""
        for chunk in self.chunks():
            rows, cells = cells_of(chunk, self.index, self.width)
            self.blank_lines += len(chunk) - len(rows)
            yield cells, [r.number for r in rows]

    def describe(self) -> Dict[str, Any]:
        """What the report says about the input before its counts."""
        return {
            "file": self.path,
            "column": self.column,
            "delimiter": self.reader.delimiter,
            "blank_lines": self.blank_lines,
        }

    def close(self) -> None:
        self.progress.finish()
        self.stream.close()


# The kinds of file the command reads besides CSV, by the suffix of their name, and by the
# first bytes of a file whose name says nothing.
SPREADSHEET, PARQUET, ARROW_IPC = "spreadsheet", "parquet", "arrow"
_SUFFIXES = {
    ".xlsx": SPREADSHEET, ".xlsm": SPREADSHEET, ".xlsb": SPREADSHEET, ".xls": SPREADSHEET,
    ".ods": SPREADSHEET, ".parquet": PARQUET, ".pq": PARQUET, ".arrow": ARROW_IPC,
    ".arrows": ARROW_IPC, ".feather": ARROW_IPC, ".ipc": ARROW_IPC,
}
_MAGIC = (
    (b"PAR1", PARQUET),
    (b"ARROW1", ARROW_IPC),
    (b"\xff\xff\xff\xff", ARROW_IPC),  # the IPC stream format's first message
    (b"PK\x03\x04", SPREADSHEET),  # a zip: .xlsx, .xlsm, .xlsb, .ods
    (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", SPREADSHEET),  # OLE2: .xls, or an encrypted .xlsx
)


def kind_of(path: str) -> str:
    """What the file at `path` is: "csv", or one of SPREADSHEET, PARQUET and ARROW_IPC; told
    by its suffix, else by its first bytes ("-", standard input, is CSV)."""
    if path == "-":
        return "csv"
    suffix = os.path.splitext(path)[1].lower()
    if suffix in _SUFFIXES:
        return _SUFFIXES[suffix]
    if suffix in (".csv", ".tsv", ".txt"):
        return "csv"
    try:
        with open(path, "rb") as stream:
            head = stream.read(8)
    except OSError:
        return "csv"  # the CSV reader names the trouble
    for magic, kind in _MAGIC:
        if head.startswith(magic):
            return kind
    return "csv"


def check_options(args: argparse.Namespace, kind: str) -> None:
    """Refuses the options that do not apply to a file of `kind`."""
    if kind != SPREADSHEET and getattr(args, "sheet", None) is not None:
        raise Failure("--sheet applies to spreadsheets only")
    if kind != "csv" and getattr(args, "delimiter", None) is not None:
        raise Failure("--delimiter applies to CSV files only")


def open_input(args: argparse.Namespace) -> Any:
    """The input that `args.file` names, opened: a CSV file, a sheet of a workbook, or a
    Parquet or Arrow IPC file."""
    kind = kind_of(args.file)
    check_options(args, kind)
    if kind == SPREADSHEET:
        from tallio.cli.sheets import SheetInput

        return SheetInput(args)
    if kind in (PARQUET, ARROW_IPC):
        from tallio.cli.columnar import ColumnarInput

        return ColumnarInput(args, kind)
    return CsvInput(args)
