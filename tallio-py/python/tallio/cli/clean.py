"""`tallio clean`: the input written back with the target column in its store form, every
other byte as it was."""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

from tallio._tallio import key_strings, parse_many, store_form_many
from tallio.cli import files
from tallio.cli.files import CsvInput, Failure, cells_of, field_value, quote_if_needed


def output_mode(path: str) -> int:
    """The permissions a new OUT gets: those of the file it replaces, else the umask's."""
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def run(args: argparse.Namespace) -> None:
    kind = files.kind_of(args.file)
    files.check_options(args, kind)
    if kind == files.SPREADSHEET:
        from tallio.cli import sheets

        return sheets.clean(args)
    if kind in (files.PARQUET, files.ARROW_IPC):
        from tallio.cli import columnar

        return columnar.clean(args, kind)
    out = args.output
    folder = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(folder):
        raise Failure(f"no such folder {folder}", path=out)
    source = CsvInput(args)
    d = source.reader.delimiter
    extra = [name for name, wanted in ((args.column + "_key", args.add_key),
                                       (args.column + "_reason", args.add_reason)) if wanted]
    for name in extra:
        if name in source.names:
            source.close()
            raise Failure(f"the header already has a column {name!r}")
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(out) + ".")
    except BaseException:
        source.close()
        raise
    rows = rewritten = 0
    try:
        with os.fdopen(fd, "wb") as sink:
            header = source.header
            head = d.join(header.fields + [quote_if_needed(n, d) for n in extra]) + header.end
            sink.write(((("\ufeff" if source.reader.bom else "") + head)).encode("utf-8"))
            for chunk in source.chunks():
                _, cells = cells_of(chunk, source.index, source.width)
                stored = iter(store_form_many(cells))
                keys = iter(key_strings(cells)) if args.add_key else None
                reasons = iter(parse_many(cells)) if args.add_reason else None
                lines = []
                for record in chunk:
                    if source.width > 1 and record.is_blank():
                        lines.append(record.end)
                        continue
                    rows += 1
                    fields = record.fields
                    raw = fields[source.index]
                    store = next(stored)
                    if store != field_value(raw):
                        fields = list(fields)
                        fields[source.index] = f'"{store}"' if raw.startswith('"') else store
                        rewritten += 1
                    if keys is not None:
                        fields = fields + [next(keys) or ""]
                    if reasons is not None:
                        fields = fields + [next(reasons).reason or ""]
                    lines.append(d.join(fields) + record.end)
                sink.write("".join(lines).encode("utf-8"))
        os.chmod(temporary, output_mode(out))
        os.replace(temporary, out)
    except BaseException:
        os.unlink(temporary)
        raise
    finally:
        source.close()
    added = "".join(f", added {name}" for name in extra)
    done = f"{rows} rows, {rewritten} cells rewritten to their store form{added}"
    sys.stdout.write(f"{out}: {done}\n")
