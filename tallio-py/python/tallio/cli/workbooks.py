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

_SHEET = re.compile(r"(^|/)worksheets/[^/]+\.xml$", re.IGNORECASE)
_CELL = re.compile(rb'<(?:\w+:)?c\b[^>]*?\br="([A-Z]{1,3})([0-9]{1,7})"')
_ROW = re.compile(rb'<(?:\w+:)?row\b[^>]*?\br="([0-9]{1,7})"')
_DIMENSION = re.compile(rb'<(?:\w+:)?dimension\b[^>]*?\bref="([A-Z]{1,3})([0-9]{1,7})'
                        rb'(?::([A-Z]{1,3})([0-9]{1,7}))?"')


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
    """The rows and columns a sheet's cells reach."""

    def __init__(self) -> None:
        self.rows: Optional[Tuple[int, int]] = None
        self.columns: Optional[Tuple[int, int]] = None

    def add(self, row: int, column: Optional[int] = None) -> None:
        low, high = self.rows or (row, row)
        self.rows = (min(low, row), max(high, row))
        if column is not None:
            low, high = self.columns or (column, column)
            self.columns = (min(low, column), max(high, column))

    @property
    def cells(self) -> int:
        if self.rows is None:
            return 0
        low, high = self.columns or (1, 1)
        return (self.rows[1] - self.rows[0] + 1) * (high - low + 1)

    def __str__(self) -> str:
        assert self.rows is not None
        low, high = self.columns or (1, 1)
        return (f"{column_letters(low)}{self.rows[0]}:{column_letters(high)}{self.rows[1]}")


def sheet_span(stream: IO[bytes]) -> Span:
    """The span of the cells (and of the declared dimension) of a sheet's XML, read in
    pieces: memory stays bounded whatever the sheet holds."""
    span = Span()
    tail = b""
    while True:
        piece = stream.read(READ_BYTES)
        if not piece:
            break
        data = tail + piece
        # A reference cut by the end of the piece is read whole with the next one.
        cut = data.rfind(b"<")
        data, tail = (data[:cut], data[cut:]) if cut > 0 and len(data) - cut < 4096 else (data, b"")
        for found in _DIMENSION.finditer(data):
            span.add(int(found.group(2)), column_number(found.group(1)))
            if found.group(3):
                span.add(int(found.group(4)), column_number(found.group(3)))
        for found in _ROW.finditer(data):
            span.add(int(found.group(1)))
        # Most cells sit in the first 26 columns: only the wider references are told apart
        # one by one, the others are A to Z.
        letters = set(found.group(1) for found in _CELL.finditer(data))
        for name in letters:
            column = column_number(name)
            low, high = span.columns or (column, column)
            span.columns = (min(low, column), max(high, column))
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
                if member.file_size > free:
                    raise Failure(
                        f"{member.filename} inflates to {member.file_size / 2**20:,.0f} MiB,"
                        f" more than the {free / 2**20:,.0f} MiB of memory free")
                if member.file_size > BOMB_FLOOR and member.file_size > BOMB_RATIO * stored:
                    raise Failure(
                        f"{member.filename} inflates to {member.file_size / 2**20:,.0f} MiB from"
                        f" {stored:,} bytes, more than {BOMB_RATIO} times: refused as a zip bomb")
            for member in book.infolist():
                if not _SHEET.search(member.filename):
                    continue
                with book.open(member) as stream:
                    span = sheet_span(stream)
                need = span.cells * CELL_BYTES
                if need > free:
                    raise Failure(
                        f"{member.filename} spans {span} ({span.cells:,} cells): reading it"
                        f" needs {need / 2**30:,.1f} GiB, more than the"
                        f" {free / 2**30:,.1f} GiB of memory free")
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, EOFError,
            ValueError, OSError) as error:
        if isinstance(error, OSError) and error.errno:
            raise
        raise Failure(f"not a workbook tallio can read: {error}") from None
