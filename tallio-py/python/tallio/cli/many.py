"""`tallio audit FILE...`: several files, a folder (a Parquet dataset, a month of CSV exports)
or a glob, in one report, each example row named with its file.

Each file is audited on its own, a few at a time on threads (each file's cells are counted on
the shared workers, so the threads overlap one file's reading with another's counting), and
the counts merge: file i's rows are moved on by i * FILE_ROWS, so that the lowest rows are the
first file's, then the second's, and a row number says its file. The repeats and collisions
found across files are shown with rows that a second reading finds, file by file in order,
until it has them all.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import glob
import os
from typing import Any, Callable, Dict, List, Sequence, Tuple

from tallio.cli import files
from tallio.cli.errors import Failure
from tallio.cli.kinds import STDIN, named_kind

# The rows a file may hold: each file's rows start at a multiple of this.
FILE_ROWS = 1 << 40
# Files read at once.
AT_ONCE = 4


def _in_folder(folder: str) -> List[str]:
    """The files of the kinds the command reads under `folder`, in name order, hidden ones
    and a dataset's own (_SUCCESS, _common_metadata) left out."""
    found = []
    for top, dirs, names in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "_")))
        for name in sorted(names):
            if not name.startswith((".", "_")) and named_kind(name) is not None:
                found.append(os.path.join(top, name))
    if not found:
        raise Failure("holds no file tallio reads (.csv, .xlsx, .parquet, ...)", folder)
    return found


def expand(paths: Sequence[str]) -> List[str]:
    """The files that the command's FILE arguments name: a file as it is, a folder's files,
    a glob's matches (for a pattern the shell did not expand), in the order given."""
    out: List[str] = []
    for path in paths:
        if path == STDIN:
            raise Failure("standard input ('-') cannot be read beside other files")
        if os.path.isdir(path):
            out += _in_folder(path)
        elif not os.path.exists(path) and glob.has_magic(path):
            matches = sorted(glob.glob(path, recursive=True))
            if not matches:
                raise Failure("the pattern matches no file", path)
            for match in matches:
                out += _in_folder(match) if os.path.isdir(match) else [match]
        else:
            out.append(path)
    if len(out) >= 1 << 24:
        raise Failure(f"{len(out):,} files: too many for one report")
    return out


def is_many(paths: Sequence[str]) -> bool:
    """Whether the FILE arguments name more than one file's report (several, a folder, a
    glob), rather than the one file the command has always read."""
    if len(paths) != 1:
        return True
    path = paths[0]
    return path != STDIN and (
        os.path.isdir(path) or (not os.path.exists(path) and glob.has_magic(path))
    )


def _one(
    args: argparse.Namespace, path: str, new_audit: Callable[[], Any]
) -> Tuple[Dict[str, Any], bytes]:
    """What one file says of itself, and its counts."""
    own = argparse.Namespace(**{**vars(args), "file": path, "no_progress": True})
    source = files.open_input(own, second_reading=False)
    audit = new_audit()
    try:
        source.feed(audit)
        described = source.describe()
    finally:
        source.close()
    return described, audit.to_bytes()


def read(
    args: argparse.Namespace, paths: List[str], new_audit: Callable[[], Any]
) -> Tuple[Dict[str, Any], Any]:
    """Every file of `paths` audited into one audit (`new_audit()` makes each: the command's
    `Audit`), file i's rows moved on by i * FILE_ROWS (`name_rows` names them again), and
    what the report says of its input."""

    def one(path: str) -> Tuple[Dict[str, Any], bytes]:
        try:
            return _one(args, path, new_audit)
        except Failure as error:
            raise Failure(str(error), error.path or path) from None

    with concurrent.futures.ThreadPoolExecutor(min(AT_ONCE, len(paths))) as pool:
        parts = list(pool.map(one, paths))
    merged = new_audit()
    for i, (_, data) in enumerate(parts):
        merged.native.load(data, i * FILE_ROWS)
    if merged.settle():
        # The rows of what repeats across files: each file read again, its rows moved on.
        for i, path in enumerate(paths):
            own = argparse.Namespace(**{**vars(args), "file": path, "no_progress": True})
            source = files.open_input(own, second_reading=False)
            merged.row_offset = i * FILE_ROWS
            try:
                source.feed(merged)
            finally:
                source.close()
            if not merged.native.wanted():
                break
        merged.row_offset = 0
    described = {
        "file": _label(getattr(args, "files", paths), len(paths)),
        "column": args.column,
        "files": [d for d, _ in parts],
    }
    return described, merged


def _label(given: Sequence[str], count: int) -> str:
    """What the report's title calls the files: the one folder or pattern given and how many
    files it held, or how many files."""
    if len(given) == 1:
        return f"{given[0]} ({count} files)"
    return f"{count} files"


def name_rows(value: Any, paths: List[str]) -> Any:
    """`value` (a report dict) with each example's row split into its file and its row there."""
    if isinstance(value, list):
        return [name_rows(v, paths) for v in value]
    if not isinstance(value, dict):
        return value
    out = {k: name_rows(v, paths) for k, v in value.items()}
    if "row" in value and "raw" in value:
        index, row = divmod(value["row"], FILE_ROWS)
        out = {"file": paths[index], **out, "row": row}
    return out
