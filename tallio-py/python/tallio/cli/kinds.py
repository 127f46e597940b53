"""The kinds of file the command reads and writes, in one table: each suffix with its kind
and whether `clean` writes it, and the first bytes that tell a file whose name says nothing.
A new format is one row here and one input module."""

from __future__ import annotations

import os
import stat
from typing import Dict, NamedTuple, Optional

# "-": standard input (or output).
STDIN = "-"

CSV, SPREADSHEET, PARQUET, ARROW_IPC = "csv", "spreadsheet", "parquet", "arrow"
# The kinds as messages name them.
LABELS = {CSV: "CSV", SPREADSHEET: "spreadsheet", PARQUET: "Parquet", ARROW_IPC: "Arrow IPC"}


class Suffix(NamedTuple):
    """A file name's suffix: the kind of file it names, and whether clean writes it."""

    kind: str
    writable: bool


SUFFIXES: Dict[str, Suffix] = {
    ".csv": Suffix(CSV, True),
    ".tsv": Suffix(CSV, True),
    ".txt": Suffix(CSV, True),
    ".xlsx": Suffix(SPREADSHEET, True),
    ".xlsm": Suffix(SPREADSHEET, False),
    ".xlsb": Suffix(SPREADSHEET, False),
    ".xls": Suffix(SPREADSHEET, False),
    ".ods": Suffix(SPREADSHEET, False),
    ".parquet": Suffix(PARQUET, True),
    ".pq": Suffix(PARQUET, True),
    ".arrow": Suffix(ARROW_IPC, True),
    ".arrows": Suffix(ARROW_IPC, True),
    ".feather": Suffix(ARROW_IPC, True),
    ".ipc": Suffix(ARROW_IPC, True),
}

# The first bytes of each kind, for a file whose name has none of the suffixes.
MAGIC = (
    (b"PAR1", PARQUET),
    (b"ARROW1", ARROW_IPC),
    (b"\xff\xff\xff\xff", ARROW_IPC),  # the IPC stream format's first message
    (b"PK\x03\x04", SPREADSHEET),  # a zip: .xlsx, .xlsm, .xlsb, .ods
    (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", SPREADSHEET),  # OLE2: .xls, or an encrypted .xlsx
)


def suffix_of(path: str) -> str:
    """The suffix of `path`'s name, in lower case ("" when it has none)."""
    return os.path.splitext(path)[1].lower()


def named_kind(path: str) -> Optional[str]:
    """The kind that `path`'s suffix names, or None when the suffix names none."""
    found = SUFFIXES.get(suffix_of(path))
    return found.kind if found is not None else None


def kind_of(path: str) -> str:
    """What the file at `path` is: one of CSV, SPREADSHEET, PARQUET and ARROW_IPC; told by
    its suffix, else by its first bytes ("-", standard input, is CSV)."""
    if path == STDIN:
        return CSV
    named = named_kind(path)
    if named is not None:
        return named
    try:
        with open(path, "rb") as stream:
            if not stat.S_ISREG(os.fstat(stream.fileno()).st_mode):
                return CSV  # a FIFO or a device is read once, as CSV
            head = stream.read(8)
    except OSError:
        return CSV  # the CSV reader names the trouble
    for magic, kind in MAGIC:
        if head.startswith(magic):
            return kind
    return CSV
