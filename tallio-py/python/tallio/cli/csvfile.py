"""CSV in: a file (or standard input) read by the core of tallio._engine from its file
descriptor, without the GIL: first its head (byte order mark, `sep=` line, lines above the
header, the header), then its records to the end, finding records and fields in one pass and
counting the target column's cells, or writing every other byte back as it was for `clean`.
Python turns the core's problems into messages and decodes the header's names.

The dialect is the one spreadsheets write: fields separated by one delimiter byte, optionally
enclosed in double quotes, a double quote inside such a field doubled, records ended by CRLF,
LF or CR, the last one possibly by nothing. The text is UTF-8 (with or without a byte order
mark) or, with `--encoding`, a single-byte encoding such as cp1252 or latin-1. A first line
`sep=X`, as Excel writes it, names the delimiter; it is not the header and is kept as it is.
"""

from __future__ import annotations

import argparse
import codecs
import os
import stat
import sys
import tempfile
from typing import Any, BinaryIO, Dict, List, Optional, Tuple

from tallio import _engine
from tallio._optional import require
from tallio.cli import report
from tallio.cli.errors import CsvError, Failure, locate
from tallio.cli.kinds import CSV, STDIN, output_kind
from tallio.cli.output import Output, added_columns, added_fields, check_target, field_mask
from tallio.cli.progress import Progress

# What each read of the head asks for (the reads of the header row's end double).
CHUNK_BYTES = 4 << 20
# The longest header row read: the header is held whole, so a line that never ends (a device
# of zero bytes, a file that is not text) stops here.
HEADER_BYTES = 64 << 20


class Encoding:
    """A text encoding the command reads: UTF-8, or a single-byte encoding that keeps ASCII
    where it is (cp1252, latin-1, ...), given to the scanner as the text of each byte."""

    def __init__(self, name: str) -> None:
        try:
            info = codecs.lookup(name)
        except LookupError:
            raise ValueError(f"unknown encoding {name!r}") from None
        if not getattr(info, "_is_text_encoding", True):
            raise ValueError(
                f"{name!r} is not a text encoding; give utf-8, cp1252, latin-1 or"
                " another single-byte one"
            )
        self.name = info.name
        self.label = {"utf-8": "UTF-8", "iso8859-1": "latin-1"}.get(info.name, info.name)
        self.table: Optional[List[Optional[str]]] = None
        if info.name in ("utf-8", "utf-8-sig"):
            self.name = "utf-8"
            return
        table: List[Optional[str]] = []
        for byte in range(256):
            decoder = info.incrementaldecoder()
            try:
                text = decoder.decode(bytes([byte]), final=False)
            except UnicodeDecodeError:
                text = None
            except Exception:  # a codec that is not about text bytes at all
                text = ""
            if text == "" or (byte < 0x80 and text != chr(byte)) or (text and len(text) != 1):
                raise ValueError(
                    f"{name!r} is not a single-byte encoding that keeps ASCII; give utf-8,"
                    " cp1252, latin-1 or another one of those"
                )
            table.append(text)
        self.table = table

    @property
    def is_utf8(self) -> bool:
        return self.table is None

    def decode(self, data: bytes) -> str:
        return data.decode(self.name)


def _as_bytes(text: str, encoding: Encoding) -> Optional[bytes]:
    """`text` as the file's bytes would hold it; None when the encoding cannot write it."""
    try:
        return text.encode(encoding.name)
    except UnicodeEncodeError:
        return None


def delimiter_hint(header: bytes, delimiter: bytes, column: str, encoding: Encoding) -> str:
    """A note for an error about a header without `column`, when another delimiter would
    split the header into names that include it; else ""."""
    name = _as_bytes(column, encoding)
    other = None if name is None else _engine.csv_delimiter_naming(header, delimiter, name)
    if other is None:
        return ""
    candidate = other.decode("ascii")
    named = "tab" if candidate == "\t" else candidate
    return f" (with the delimiter {candidate!r} it has the column: give -d {named!r})"


# What the core names the wide texts it refuses.
WIDE_TEXT = {
    "utf32": "UTF-32 text",
    "utf16": "UTF-16 text",
    "utf32_unmarked": "UTF-32 text (no byte order mark)",
    "utf16_unmarked": "UTF-16 text (no byte order mark)",
}


def not_text(encoding: Encoding, row: int, offset: int, byte: int) -> CsvError:
    """The error for bytes that are not text in the file's encoding."""
    what = f"byte 0x{byte:02x} at offset {offset}" if byte >= 0 else "a character cut short"
    message = f"row {row}: not {encoding.label} text ({what})"
    if encoding.is_utf8:
        message += "; if the file comes from Excel on Windows, try --encoding cp1252"
    return CsvError(message)


def csv_fault(fault: Tuple[str, int, int, Any], encoding: Encoding, width: int) -> CsvError:
    """The one-line error for a fault the scanner reported: (kind, row, offset, detail),
    where detail is the field count, the bad byte or the bytes after a closing quote."""
    kind, row, at, detail = fault
    if kind == "unclosed_quote":
        return CsvError(f"row {row}: a quoted field is never closed")
    if kind == "quote_in_field":
        return CsvError(f"row {row}: a double quote inside a field that does not start with one")
    if kind == "text_after_quote":
        after = bytes(detail).decode(encoding.name, "replace")[:10]
        return CsvError(f"row {row}: text after the closing quote of a field ({after!r})")
    if kind == "fields":
        fields = report.counted(detail, "field")
        return CsvError(f"row {row}: {fields} where the header has {width}")
    if kind == "encoding":
        return not_text(encoding, row, at, detail)
    return CsvError(f"row {row}: {kind}")


def _head_error(
    problem: Tuple[str, int, int, Any], encoding: Encoding, given: Optional[str]
) -> Exception:
    """The one-line error for a problem the core met in the file's head: (kind, row, offset,
    detail) as csv_fault takes it, or one of the head's own kinds."""
    kind, _, _, detail = problem
    if kind == "wide_text":
        return Failure(f"the file is {WIDE_TEXT[detail]}; save it as UTF-8")
    if kind in ("sep_empty", "sep_quote"):
        line = detail.decode(encoding.name, "replace")
        what = "no delimiter" if kind == "sep_empty" else "the quote as the delimiter"
        return Failure(
            f"the first line {line!r} names {what}: write one character after sep="
            " (not a quote or a line break), or give -d"
        )
    if kind == "header_not_started":
        return Failure(
            f"the header row does not start within the first {HEADER_BYTES >> 20} MiB:"
            " is this a CSV file?"
        )
    if kind == "delimiter_not_one_byte":
        delimiter = given if given is not None else encoding.decode(detail)
        return Failure(
            f"the delimiter {delimiter!r} is not one byte in {encoding.label}:"
            " give a delimiter of one byte"
        )
    if kind == "empty":
        return Failure("the file is empty: no header row")
    if kind == "header_not_ended":
        return Failure(
            f"the header row does not end within its first {HEADER_BYTES >> 20} MiB:"
            " is this a CSV file?"
        )
    return csv_fault(problem, encoding, 0)


def _closed(stream: Any) -> bool:
    try:
        os.fstat(stream.fileno())
    except (OSError, ValueError):
        return True
    return False


def _changed() -> Failure:
    return Failure("the file changed while it was read: run again once nothing writes to it")


class CsvInput:
    """A CSV file (or standard input, `-`) opened for the command: its encoding, byte order
    mark, `sep=` line, delimiter, header and column, and a progress bar over it. The data
    after the header is read window by window, by `feed` (the audit's Input) and
    `clean_windows`."""

    def __init__(self, args: argparse.Namespace, second_reading: bool = False) -> None:
        self.path: str = args.file
        self.column: str = args.column
        self.encoding: Encoding = getattr(args, "encoding", None) or Encoding("utf-8")
        self.blank_lines = 0
        self.flexible = bool(getattr(args, "flexible", False))
        self.ragged = 0
        self.rows = 0
        self.rewritten = 0
        if self.path == STDIN:
            if sys.stdin is None or _closed(sys.stdin):
                raise Failure("standard input is closed: give a file, or pipe one in")
            self.stream: BinaryIO = sys.stdin.buffer
            self.owned = False
        else:
            # Unbuffered: the core reads on from the descriptor where this reading stops.
            self.stream = open(self.path, "rb", buffering=0)
            self.owned = True
        self.fd = self.stream.fileno()
        # Standard input (a pipe, a FIFO) cannot be read twice: a second reading of the audit
        # reads a copy kept in an anonymous temporary file.
        self.copy: Optional[BinaryIO] = None
        try:
            info = os.fstat(self.fd)
            self.regular = stat.S_ISREG(info.st_mode)
            # Standard input may be a regular file already read part way (a shell's `read`
            # before us): its records are read by position, counted from where it stands.
            self.base = os.lseek(self.fd, 0, os.SEEK_CUR) if self.regular else 0
            # A regular file is read where it lies, up to three times (the audit, its
            # examples, the joined rows): each reading is checked against the file as opened.
            self.identity = _engine.file_identity(self.fd)
            if second_reading and not self.regular:
                self.copy = tempfile.TemporaryFile(prefix="tallio-", buffering=0)
            self._open(args)
        except BaseException:
            self.close()
            raise
        self.progress = Progress(
            max(0, info.st_size - self.base) if self.regular else 0,
            sys.stderr.isatty() and not args.no_progress,
        )

    def _open(self, args: argparse.Namespace) -> None:
        """Reads the head through the core: the byte order mark, the `sep=` line, title and
        empty lines above the header (kept in the prelude, and counted in the row numbers,
        which stay those a spreadsheet shows), the delimiter and the header."""
        encoding = self.encoding
        given: Optional[str] = args.delimiter
        bom_ignored, problem, head = _engine.csv_read_head(
            self.fd,
            not self.regular,
            -1 if self.copy is None else self.copy.fileno(),
            None if given is None else (_as_bytes(given, encoding) or b""),
            getattr(args, "skip_lines", None) or 0,
            _as_bytes(self.column, encoding),
            encoding.table,
            CHUNK_BYTES,
            HEADER_BYTES,
        )
        if bom_ignored:
            shown = "<stdin>" if self.path == STDIN else report.printable(self.path)
            sys.stderr.write(
                f"tallio: {shown}: warning: the file starts with a UTF-8 byte order mark but is"
                f" read as {encoding.label}: if it is UTF-8, leave out --encoding\n"
            )
        if problem is not None:
            raise _head_error(problem, encoding, given)
        assert head is not None
        self.prelude, header, self.header_end, delimiter_bytes, self.header_row = head[:5]
        names, self.data_offset, self.rest = head[5:]
        self.delimiter = given if given is not None else encoding.decode(delimiter_bytes)
        self.delimiter_bytes = delimiter_bytes
        self.header_bytes = header
        self.names = [encoding.decode(value) for value in names]
        self.width = len(self.names)
        try:
            self.index = locate(self.names, self.column)
        except Failure as error:
            hint = delimiter_hint(header, delimiter_bytes, self.column, encoding)
            raise Failure(f"{error}{hint}") from None
        self.column = self.names[self.index]  # a column given by position: its name
        self.fed = False

    def _scanner(self, row_offset: int = 0) -> Any:
        return _engine.csv_scanner(
            self.delimiter_bytes,
            self.index,
            self.width,
            self.header_row + 1 + row_offset,
            self.encoding.table,
            self.flexible,
        )

    def _source(self, again: bool) -> Tuple[int, int, bool, int, Any, bytes]:
        """Where the core reads the records after the header: the first time on from where
        the head's reading stopped (what it read past the header first), copying standard
        input to its copy; `again`, from the header's end (standard input from its copy)."""
        if not again:
            spool = -1 if self.copy is None else self.copy.fileno()
            offset = self.base + self.data_offset + len(self.rest)
            return (self.fd, offset, not self.regular, spool, self.identity, self.rest)
        if self.copy is not None:
            return (self.copy.fileno(), self.data_offset, False, -1, None, b"")
        return (self.fd, self.base + self.data_offset, False, -1, self.identity, b"")

    def check_unchanged(self) -> None:
        """Raises a Failure when the file is no longer the one opened: a reading of it then
        counts other bytes than the one before. Standard input is read again from its copy,
        which nothing else writes."""
        if self.identity is None or self.copy is not None:
            return
        if _engine.file_identity(self.fd) != self.identity:
            raise _changed()

    def _fault(self, fault: Optional[Tuple[str, int, int, Any]]) -> None:
        """Raises the error for the problem the core met, if any."""
        if fault is None:
            return
        kind, row, at, detail = fault
        if kind == "changed":
            raise _changed()
        if kind == "encoding":
            fault = (kind, row, at + self.data_offset, detail)
        error = csv_fault(fault, self.encoding, self.width)
        if kind == "fields":
            error = CsvError(
                f"{error} (delimiter {self.delimiter!r}: if that is not the"
                " file's, give it with -d)"
            )
        raise error

    def _count(self, scanner: Any) -> None:
        self.rows, self.blank_lines, self.rewritten, _, self.ragged = _engine.csv_stats(scanner)

    def feed(self, audit: Any) -> None:
        """Hands every target cell to the audit; the second time, from the start again
        (standard input from its copy), until the audit wants no more."""
        scanner = self._scanner(audit.row_offset)
        again = self.fed
        self.fed = True
        problem = audit.add_csv(scanner, self._source(again), self.progress.update)
        self.rest = b""
        if again:
            # A second reading stops at the first problem, which the first reading has
            # already reported unless the file changed.
            if problem is not None and problem[0] == "changed":
                raise _changed()
            return
        self._fault(problem)
        self._count(scanner)

    def clean_to(self, fd: int, fields: int) -> Optional[int]:
        """Writes the bytes after the header to `fd` as `clean` writes them (with the added
        fields of the bits `fields`), in order; the errno of a failed write, else None."""
        scanner = self._scanner()
        problem, error = _engine.csv_clean(
            scanner, self._source(False), fields, fd, self.progress.update
        )
        self.rest = b""
        if error:
            return int(error)
        self._fault(problem)
        self._count(scanner)
        return None

    def table(self) -> Tuple[Any, Any]:
        """Every record after the header, read again from the start (standard input from its
        copy) by the core's CSV reader, each field as its text (quotes taken off, "" for an
        empty one): a pyarrow Table with the header's names, and its target column. Call it
        after `feed`, which has checked the file."""
        pa = require("pyarrow", "arrow", "writing the joined rows")
        self.check_unchanged()
        fd, offset = (self.copy.fileno(), 0) if self.copy is not None else (self.fd, self.base)
        reader = _engine.CsvReader(
            self.delimiter_bytes, self.width, self.encoding.table, self.header_row + 1
        )
        try:
            reader.read_file(fd, offset + self.data_offset)
            columns = [pa.chunked_array(column) for column in reader.columns()]
        except ValueError as error:
            raise Failure(f"cannot read the file's records: {error}") from None
        # Names of our own first: the header's may repeat, or be empty.
        table = pa.Table.from_arrays(columns, names=self.names)
        return table, table.column(self.index)

    def describe(self) -> Dict[str, Any]:
        """What the report says about the input before its counts."""
        return {
            "file": self.path,
            "column": self.column,
            "delimiter": self.delimiter,
            "blank_lines": self.blank_lines,
            **({"ragged_rows": self.ragged} if self.flexible else {}),
        }

    def close(self) -> None:
        progress = getattr(self, "progress", None)
        if progress is not None:
            progress.finish()
        if self.owned:
            self.stream.close()
        if self.copy is not None:
            self.copy.close()


def clean(args: argparse.Namespace) -> None:
    """`tallio clean` on a CSV file: every byte written back as it was but the target
    column's cells, in their store form (and NAME_key, NAME_reason added when asked)."""
    output_kind(args.output, CSV)
    check_target(args.output, args.file, may_replace=True)  # the new file is renamed over it
    source = CsvInput(args)
    fields = _engine.CsvWriter(source.delimiter_bytes)
    output = Output(args.output)
    try:
        extra = added_columns(args, source.column, source.names, "header")
        added = b""
        for name in extra:
            try:
                added += source.delimiter_bytes + fields.field(name).encode(source.encoding.name)
            except UnicodeEncodeError:
                raise Failure(
                    f"the column name {name!r} cannot be written in {source.encoding.label}"
                ) from None
        output.open()
        try:
            output.write(source.prelude + source.header_bytes + added + source.header_end)
            error = source.clean_to(output.fd, field_mask(added_fields(args)))
            if error is not None:
                raise output.fail(OSError(error, os.strerror(error)))
            output.commit()
        except BaseException:
            output.discard()
            raise
    finally:
        source.close()
    rows = report.counted(source.rows, "row")
    cells = report.counted(source.rewritten, "cell")
    added_names = "".join(f", added {name}" for name in extra)
    done = f"{rows}, {cells} rewritten to their store form{added_names}"
    # The summary goes beside the data only when the data has a file of its own.
    stream = sys.stderr if output.to_stdout else sys.stdout
    shown = report.printable(output.typed) if output.typed != "-" else "<stdout>"
    stream.write(f"{shown}: {done}\n")
