"""`tallio clean`: the input written back with the target column in its store form, every
other byte as it was; and where it goes (standard output, a device or FIFO written directly,
or a regular file replaced only once the run has succeeded)."""

from __future__ import annotations

import argparse
import sys

from tallio.cli import files, report
from tallio.cli.files import CsvInput, Failure, quote_if_needed
from tallio.cli.output import Interrupted, Output, output_mode  # noqa: F401 (output_mode: kept)


def run(args: argparse.Namespace) -> None:
    if args.output is None:
        args.output = "-"  # standard output, as for every kind of input
    kind = files.kind_of(args.file)
    files.check_options(args, kind)
    if kind == files.SPREADSHEET:
        from tallio.cli import sheets

        return sheets.clean(args)
    if kind in (files.PARQUET, files.ARROW_IPC):
        from tallio.cli import columnar

        return columnar.clean(args, kind)
    source = CsvInput(args)
    d = source.delimiter
    extra = [name for name, wanted in ((args.column + "_key", args.add_key),
                                       (args.column + "_reason", args.add_reason)) if wanted]
    output = Output(args.output)
    try:
        for name in extra:
            if name in source.names:
                raise Failure(f"the header already has a column {name!r}")
        added = b""
        for name in extra:
            try:
                added += source.delimiter_bytes + quote_if_needed(name, d).encode(
                    source.encoding.name)
            except UnicodeEncodeError:
                raise Failure(f"the column name {name!r} cannot be written in"
                              f" {source.encoding.label}") from None
        output.open()
        try:
            output.write(source.prelude + source.header_bytes + added + source.header_end)
            for chunk in source.clean_chunks(args.add_key, args.add_reason):
                output.write(chunk)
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
    stream.write(f"{output.typed if output.typed != '-' else '<stdout>'}: {done}\n")
