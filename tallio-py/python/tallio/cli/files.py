"""The input that the command reads from a path, chosen by the file's kind: a CSV file (or
standard input), a sheet of a workbook, or a Parquet or Arrow IPC file."""

from __future__ import annotations

import argparse
from typing import Any

from tallio.cli.columnar import ColumnarInput
from tallio.cli.csvfile import CsvInput
from tallio.cli.errors import Failure
from tallio.cli.kinds import CSV, PARQUET, ARROW_IPC, SPREADSHEET, kind_of
from tallio.cli.sheets import SheetInput


def check_options(args: argparse.Namespace, kind: str) -> None:
    """Refuses the options that do not apply to a file of `kind`."""
    if kind != SPREADSHEET and getattr(args, "sheet", None) is not None:
        raise Failure("--sheet applies to spreadsheets only")
    if kind != CSV and getattr(args, "delimiter", None) is not None:
        raise Failure("--delimiter applies to CSV files only")
    if kind != CSV and getattr(args, "skip_lines", None) is not None:
        raise Failure("--skip-lines applies to CSV files only")
    if kind != CSV and getattr(args, "flexible", None):
        raise Failure("--flexible applies to CSV files only")
    encoding = getattr(args, "encoding", None)
    if kind != CSV and encoding is not None and not encoding.is_utf8:
        raise Failure("--encoding applies to CSV files only")


def open_input(args: argparse.Namespace, second_reading: bool = False) -> Any:
    """The input that `args.file` names, opened: a CSV file (or standard input), a sheet of
    a workbook, or a Parquet or Arrow IPC file. `second_reading` asks that the input can be
    read again from its start (standard input is then copied as it is read)."""
    kind = kind_of(args.file)
    check_options(args, kind)
    if kind == SPREADSHEET:
        return SheetInput(args)
    if kind in (PARQUET, ARROW_IPC):
        return ColumnarInput(args, kind)
    return CsvInput(args, second_reading)
