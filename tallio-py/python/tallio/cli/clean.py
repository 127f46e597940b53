"""`tallio clean`: the input written back with the target column in its store form, by the
writer of the input's kind, or as a table of another kind (CSV to Parquet or .xlsx, Parquet
to CSV, ...) when the output's suffix names one."""

from __future__ import annotations

import argparse
import sys
from typing import Any, Iterator, List

from tallio._optional import require
from tallio.cli import columnar, csvfile, files, sheets
from tallio.cli.audit import Audit
from tallio.cli.files import check_options
from tallio.cli.kinds import ARROW_IPC, CSV, PARQUET, SPREADSHEET, kind_of, output_kind
from tallio.cli.output import added_columns, added_fields, check_target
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
    if out_kind not in NATIVE[kind]:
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

    def rows() -> Iterator[List[Any]]:
        for batch in table.to_batches(max_chunksize=8192):
            yield from (list(r) for r in zip(*(c.to_pylist() for c in batch.columns)))

    sheets.write_rows(out, kind == SPREADSHEET, table.column_names, rows(), table.num_rows)


def convert(args: argparse.Namespace, out_kind: str) -> None:
    """`tallio clean` to a kind the input's own writer does not write: the input read whole
    as a table (after the audit's reading has checked it), its target column in its store
    form with the added columns after the others, written as `out_kind`."""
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
    extra = added_columns(args, names, "file")
    index = names.index(args.column)
    column = columnar._as_array(pa, table.column(index))
    stored, key, reason = columnar.cleaned_columns(pa, column, pa.string())
    arrays = list(table.columns)
    arrays[index] = stored
    arrays += columnar.added_arrays(pa, column, added_fields(args), key, reason)
    write_table(out, out_kind, pa.Table.from_arrays(arrays, names=names + extra))
    added = "".join(f", added {name}" for name in extra)
    sys.stdout.write(
        f"{printable(out)}: {counted(table.num_rows, 'row')}, column {args.column!r} in its"
        f" store form{added}\n"
    )
