"""`tallio clean`: the input written back with the target column in its store form, by the
writer of the input's kind, or as a table of another kind (CSV to Parquet or .xlsx, Parquet
to CSV, ...) when the output's suffix names one."""

from __future__ import annotations

import argparse
import importlib
import sys
from typing import Any, Iterator, List

from tallio import arrow
from tallio._optional import require
from tallio.cli import columnar, csvfile, files, sheets
from tallio.cli.audit import Audit
from tallio.cli.files import check_options
from tallio.cli.kinds import ARROW_IPC, CSV, PARQUET, SPREADSHEET, kind_of, output_kind
from tallio.cli.output import Output, added_columns, added_fields, check_target
from tallio.cli.report import counted, printable

# The kinds each kind of input is written back as by its own writer, every byte (or cell,
# or row group) it can keep kept; any other kind goes through a table.
NATIVE = {
    CSV: (CSV,),
    SPREADSHEET: (CSV, SPREADSHEET),
    PARQUET: (PARQUET, ARROW_IPC),
    ARROW_IPC: (ARROW_IPC, PARQUET),
}


def run(args: argparse.Namespace) -> None:
    if args.output is None:
        args.output = "-"  # standard output, as for every kind of input
    kind = kind_of(args.file)
    check_options(args, kind)
    out_kind = output_kind(args.output, kind)
    if out_kind not in NATIVE[kind] or getattr(args, "problems_only", False):
        convert(args, out_kind)
    elif kind == SPREADSHEET:
        sheets.clean(args)
    elif kind in (PARQUET, ARROW_IPC):
        columnar.clean(args, kind)
    else:
        csvfile.clean(args)


def write_table(out: str, kind: str, table: Any) -> None:
    """`table` written to the file `out` as `kind`, replacing it only once it is whole:
    Parquet or Arrow IPC by pyarrow, CSV or a new .xlsx of one sheet as clean writes a
    sheet."""
    if kind in (PARQUET, ARROW_IPC):
        columnar.write_table(out, kind, table)
        return
    if kind != SPREADSHEET:
        sheets.write_csv_table(out, table)
        return

    def rows() -> Iterator[List[Any]]:
        for batch in table.to_batches(max_chunksize=8192):
            yield from (list(r) for r in zip(*(c.to_pylist() for c in batch.columns)))

    sheets.write_rows(out, table.column_names, rows(), table.num_rows)


def convert(args: argparse.Namespace, out_kind: str) -> None:
    """`tallio clean` to a kind the input's own writer does not write, or of the rows that
    need attention alone (--problems-only): the input read whole as a table (after the
    audit's reading has checked it), its target column in its store form with the added
    columns after the others, written as `out_kind`."""
    out = args.output
    check_target(out, args.file)  # never the input itself, by any path to it
    pa = require("pyarrow", "arrow", "writing another kind of file")
    source = files.open_input(args, second_reading=True)
    try:
        Audit(0).read(source)  # the file checked as the audit checks it
        table, _ = source.table()
    finally:
        source.close()
    names = list(table.column_names)
    extra = added_columns(args, source.column, names, "file")
    index = names.index(source.column)
    column = columnar.as_array(pa, table.column(index))
    stored, key, reason = columnar.cleaned_columns(pa, column, pa.string())
    arrays = list(table.columns)
    arrays[index] = stored
    arrays += columnar.added_arrays(pa, column, added_fields(args), key, reason)
    cleaned = pa.Table.from_arrays(arrays, names=names + extra)
    kept = ""
    if getattr(args, "problems_only", False):
        cleaned = cleaned.filter(needs_attention(pa, column, reason))
        kept = f", {counted(cleaned.num_rows, 'row')} needing attention written"
    write_table(out, out_kind, cleaned)
    added = "".join(f", added {name}" for name in extra)
    # The summary goes beside the data only when the data has a file of its own.
    to_stdout = Output(out).to_stdout
    (sys.stderr if to_stdout else sys.stdout).write(
        f"{'<stdout>' if to_stdout else printable(out)}: {counted(table.num_rows, 'row')},"
        f" column {args.column!r} in its store form{added}{kept}\n"
    )


def needs_attention(pa: Any, column: Any, reason: Any) -> Any:
    """Which rows need attention: a cell that holds no GTIN to the command (it has a reason:
    refused, or read with information lost) or a GTIN whose check digit is wrong."""
    pc = importlib.import_module("pyarrow.compute")
    valid = arrow.parse(column, fields=["check_digit_is_valid"]).field("check_digit_is_valid")
    return pc.or_(pc.is_valid(reason), pc.invert(pc.fill_null(valid, True)))
