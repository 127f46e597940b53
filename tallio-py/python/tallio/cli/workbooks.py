"""What a workbook would ask of memory, told before the workbook reader is handed it: the
inflated sizes in its zip directory, and the span of each sheet's cells (the reader holds a
sheet as one rectangle of cells from its first to its last, however few of them are there).
"""

from __future__ import annotations

import re
import resource
import zipfile
from typing import IO, Optional, Tuple

from tallio.cli.errors import Failure

# A member that inflates more than this many times its stored size is refused (a zip bomb),
# once it inflates to more than BOMB_FLOOR: the ratio Apache POI refuses by default.
BOMB_RATIO = 100
BOMB_FLOOR = 64 << 20
# What the reader holds for each cell of a sheet's rectangle (python-calamine: a 32-byte
# value per cell, text apart).
CELL_BYTES = 32
READ_BYTES = 4 << 20
XLSX_COLUMNS_MAX = 16_384

_SHEET = re.compile(r"(^|/)worksheets/[^/]+\.xml$", re.IGNORECASE)
# The references of cells ("A1") and rows ("1"), found by their attribute alone, wherever it
# stands and whatever prefix its element has: no other element of a sheet has an `r`.
# (Longer than Excel's, so that XFD9999999 or AAAA1 is measured, not missed.)
_CELL = re.compile(rb' r="([A-Z]+)[0-9]')
_WIDE_CELL = re.compile(rb' r="([A-Z]{2,})[0-9]')
_CELL_ROW = re.compile(rb' r="[A-Z]+([0-9]+)"')
_ROW = re.compile(rb' r="([0-9]+)"')
_ROOT = re.compile(rb"<(\w+:)?worksheet\b")
_DIMENSION = re.compile(
    rb'<(?:\w+:)?dimension\b[^>]*?\bref="([A-Z]{1,3})([0-9]{1,7})'
    rb'(?::([A-Z]{1,3})([0-9]{1,7}))?"'
)


def memory_free() -> int:
    """The bytes this process may still take: the smaller of the memory the system has
    available and the process's own address-space and data limits."""
    free = 1 << 62
    try:
        with open("/proc/meminfo", "rb") as info:
            for line in info:
                if line.startswith(b"MemAvailable:"):
                    free = int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    for limit in ("RLIMIT_AS", "RLIMIT_DATA"):
        soft = resource.getrlimit(getattr(resource, limit))[0]
        if soft != resource.RLIM_INFINITY:
            free = min(free, soft)
    return free


def size(n: int) -> str:
    """A number of bytes as people read it: "812 bytes", "3.2 MiB", "512.0 GiB"."""
    if n < 1 << 20:
        return f"{n:,} bytes"
    if n < 1 << 30:
        return f"{n / 2**20:,.1f} MiB"
    return f"{n / 2**30:,.1f} GiB"


def column_number(letters: bytes) -> int:
    """The column that letters name, from 1 (A) to 16,384 (XFD)."""
    n = 0
    for c in letters:
        n = n * 26 + c - 64
    return n


def column_letters(n: int) -> str:
    letters = ""
    while n:
        n, r = divmod(n - 1, 26)
        letters = chr(65 + r) + letters
    return letters


class Span:
    """The rows and columns a sheet's cells reach. A row or cell written without its
    reference follows the one before it, so those are counted: rows without a number, and
    the most cells in one row when some cell has no reference."""

    def __init__(self) -> None:
        self.rows: Optional[Tuple[int, int]] = None
        self.columns: Optional[Tuple[int, int]] = None
        self.unnumbered_rows = 0
        self.unreferenced = False  # some cell has no reference
        self.row_width = 0  # the most cells in one row, counted when `unreferenced`
        self.cell_row_digits = 0  # the longest row number in a cell reference, when bounded

    def add(self, row: Optional[int], column: Optional[int] = None) -> None:
        if row is not None:
            low, high = self.rows or (row, row)
            self.rows = (min(low, row), max(high, row))
        if column is not None:
            low, high = self.columns or (column, column)
            self.columns = (min(low, column), max(high, column))

    def bounds(self) -> Tuple[int, int, int, int]:
        """First row, last row, first column, last column, the unreferenced counted in."""
        first, last = self.rows or (1, 0)
        left, right = self.columns or (1, 1)
        if self.unreferenced:
            right = (
                min(right + self.row_width, XLSX_COLUMNS_MAX)
                if self.row_width
                else (XLSX_COLUMNS_MAX)
            )
        return first, max(last + self.unnumbered_rows, first), left, right

    @property
    def cells(self) -> int:
        if self.rows is None and not self.unnumbered_rows:
            return 0
        first, last, left, right = self.bounds()
        return (last - first + 1) * (right - left + 1)

    def __str__(self) -> str:
        first, last, left, right = self.bounds()
        return f"{column_letters(left)}{first}:{column_letters(right)}{last}"


def sheet_span(stream: IO[bytes], exact: bool = False) -> Span:
    """The span of the cells (and of the declared dimension) of a sheet's XML, read in
    pieces: memory stays bounded whatever the sheet holds. Unless `exact`, the columns A to
    Z count as all there once one of them is, and cells without a reference as reaching the
    last column (upper bounds, found without looking at each cell of a sheet)."""
    span = Span()
    tail = b""
    prefix: Optional[bytes] = None  # of the sheet's elements ("x:" in <x:worksheet>), or b""
    while True:
        piece = stream.read(READ_BYTES)
        if not piece:
            break
        data = tail + piece
        if prefix is None:
            root = _ROOT.search(data)
            prefix = root.group(1) or b"" if root else b""
        # An element cut by the end of the piece is read whole with the next one.
        cut = data.rfind(b"<")
        data, tail = (data[:cut], data[cut:]) if cut > 0 and len(data) - cut < 4096 else (data, b"")
        if b"dimension" in data:
            for found in _DIMENSION.finditer(data):
                span.add(int(found.group(2)), column_number(found.group(1)))
                if found.group(3):
                    span.add(int(found.group(4)), column_number(found.group(3)))
        numbers = _ROW.findall(data)
        if numbers:
            span.add(min(map(int, numbers)))
            span.add(max(map(int, numbers)))
        row, cell = b"<" + prefix + b"row", b"<" + prefix + b"c"
        span.unnumbered_rows += max(data.count(row) - len(numbers), 0)
        # "<c" also opens <col>, <cfRule> and the like: more than the cells, never fewer.
        if data.count(cell) > data.count(b' r="') - len(numbers):
            span.unreferenced = True
            if exact:
                span.row_width = max(
                    span.row_width, max(part.count(cell) for part in data.split(row))
                )
        # The cells' own rows: exactly, or bounded by the longest row number of any of them.
        if exact:
            cell_rows = _CELL_ROW.findall(data)
            if cell_rows:
                span.add(min(map(int, cell_rows)))
                span.add(max(map(int, cell_rows)))
        else:
            # Rows' numbers of as many digits as the longest row's are within the bound
            # already; only longer ones are looked for.
            if numbers and len(max(numbers, key=len)) > span.cell_row_digits:
                span.cell_row_digits = len(max(numbers, key=len))
                span.add(10**span.cell_row_digits - 1)
            longer = re.compile(rb' r="[A-Z]+([0-9]{%d,})"' % (span.cell_row_digits + 1))
            longest = longer.findall(data)  # none, or the few that set a new longest
            if longest:
                span.cell_row_digits = max(map(len, longest))
                span.add(1)
                span.add(10**span.cell_row_digits - 1)
        letters = set((_CELL if exact else _WIDE_CELL).findall(data))
        if not exact and b' r="' in data and span.columns != (1, 26):
            letters.update((b"A", b"Z"))
        for name in letters:
            span.add(None, column_number(name))
    return span


def check_workbook(path: str) -> None:
    """Refuses, in one line, a workbook whose zip members would inflate out of all proportion
    or past the memory free, or one of whose sheets spans more cells than would fit."""
    if not zipfile.is_zipfile(path):
        return
    free = memory_free()
    try:
        with zipfile.ZipFile(path) as book:
            for member in book.infolist():
                stored = max(member.compress_size, 1)
                # The reader holds the shared strings and the like whole; a sheet's XML it
                # reads as it goes, so that a sheet is measured by its cells below.
                if member.file_size > free and not _SHEET.search(member.filename):
                    raise Failure(
                        f"{member.filename} inflates to {size(member.file_size)}, more than the"
                        f" {size(free)} of memory free"
                    )
                if member.file_size > BOMB_FLOOR and member.file_size > BOMB_RATIO * stored:
                    raise Failure(
                        f"{member.filename} inflates to {size(member.file_size)} from"
                        f" {stored:,} bytes, more than {BOMB_RATIO} times: refused as a zip bomb"
                    )
            for member in book.infolist():
                if not _SHEET.search(member.filename):
                    continue
                with book.open(member) as stream:
                    span = sheet_span(stream)
                if span.cells * CELL_BYTES > free:  # the bound was too loose? count exactly
                    with book.open(member) as stream:
                        span = sheet_span(stream, exact=True)
                need = span.cells * CELL_BYTES
                if need > free:
                    raise Failure(
                        f"{member.filename} spans {span} ({span.cells:,} cells): reading it"
                        f" needs {size(need)}, more than the {size(free)} of memory free"
                    )
    except (
        zipfile.BadZipFile,
        zipfile.LargeZipFile,
        NotImplementedError,
        EOFError,
        ValueError,
        OSError,
    ) as error:
        if isinstance(error, OSError) and error.errno:
            raise
        raise Failure(f"not a workbook tallio can read: {error}") from None
