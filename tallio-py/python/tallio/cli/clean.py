"""`tallio clean`: the input written back with the target column in its store form, by the
writer of the input's kind."""

from __future__ import annotations

import argparse

from tallio.cli import columnar, csvfile, sheets
from tallio.cli.files import check_options
from tallio.cli.kinds import PARQUET, ARROW_IPC, SPREADSHEET, kind_of


def run(args: argparse.Namespace) -> None:
    if args.output is None:
        args.output = "-"  # standard output, as for every kind of input
    kind = kind_of(args.file)
    check_options(args, kind)
    if kind == SPREADSHEET:
        sheets.clean(args)
    elif kind in (PARQUET, ARROW_IPC):
        columnar.clean(args, kind)
    else:
        csvfile.clean(args)
