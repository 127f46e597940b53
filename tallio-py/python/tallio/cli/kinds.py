"""The kinds of file the command reads and writes, in one table: each suffix with its kind
and whether `clean` writes it, and the first bytes that tell a file whose name says nothing.
A new format is one row here and one input module."""

from __future__ import annotations

import os
import stat
from typing import Dict, NamedTuple, Optional, Tuple

from tallio.cli.errors import Failure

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


class Writes(NamedTuple):
    """What clean writes from an input of one kind: the kinds it can write, the one it writes
    when the output's name has no suffix of the table, and the suffixes to suggest."""

    kinds: Tuple[str, ...]
    default: str
    suggested: str


# Every kind of output is written from every kind of input: the default is the input's own.
ANY = (CSV, SPREADSHEET, PARQUET, ARROW_IPC)
SUGGESTED = "a .csv, .xlsx, .parquet or .arrow"
WRITES = {
    CSV: Writes(ANY, CSV, SUGGESTED),
    SPREADSHEET: Writes(ANY, CSV, SUGGESTED),
    PARQUET: Writes(ANY, PARQUET, SUGGESTED),
    ARROW_IPC: Writes(ANY, ARROW_IPC, SUGGESTED),
}
# What match writes its joined rows as: a table of any kind, whatever the sides are.
JOINED = Writes(ANY, CSV, SUGGESTED)


def output_kind(out: str, source: str, writes: Optional[Writes] = None) -> str:
    """The kind clean writes to `out` from an input of kind `source` (or, given `writes`,
    one of its kinds): the kind the suffix of `out` names, or the default when it names
    none (standard output, a FIFO, a file without a suffix); a Failure about `out` when
    that kind cannot be written."""
    whence = f" from {LABELS[source]}" if writes is None else ""
    writes = writes or WRITES[source]
    found = SUFFIXES.get(suffix_of(out)) if out != STDIN else None
    if found is None:
        return writes.default
    if found.writable and found.kind in writes.kinds:
        return found.kind
    raise Failure(
        f"cannot write {suffix_of(out)}{whence}: give -o {writes.suggested} file", path=out
    )
