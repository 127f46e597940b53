"""The `tallio` command: audit the GTIN column of a CSV file, or write the file back with that
column in its store form.

    tallio audit FILE --column NAME [--json]
    tallio clean FILE --column NAME -o OUT [--add-key] [--add-reason]

Every failure the user can cause (a missing file or column, text that is not UTF-8 CSV) ends
with one line on standard error and exit status 1; usage errors exit with 2.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from typing import IO, Iterator, List, Optional, Sequence, Tuple

from tallio._csvfile import CsvError, Reader, Record, field_value, quote_if_needed
from tallio._report import Audit, render
from tallio._tallio import key_strings, parse_many, store_form_many

CHUNK_ROWS = 8192


class Failure(Exception):
    """A run that cannot go on; the message is one line for the user, about `path` when
    given, else about the input file."""

    def __init__(self, message: str, path: Optional[str] = None) -> None:
        super().__init__(message)
        self.path = path


class Progress:
    """A progress bar on standard error, by bytes read. Drawn only on a terminal and only
    once a run has lasted long enough to need one; wiped when the run ends."""

    def __init__(self, total: int, enabled: bool, stream: Optional[IO[str]] = None) -> None:
        self.total = max(total, 1)
        self.enabled = enabled
        self.stream = sys.stderr if stream is None else stream
        self.start = time.monotonic()
        self.last = 0.0
        self.drawn = False

    def update(self, done: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.start < 0.5 or now - self.last < 0.1:
            return
        self.last = now
        share = min(done / self.total, 1.0)
        bar = "#" * int(share * 30)
        self.stream.write(f"\r[{bar:<30}] {share:4.0%} {done / 1e6:.1f}/{self.total / 1e6:.1f} MB")
        self.stream.flush()
        self.drawn = True

    def finish(self) -> None:
        if self.drawn:
            self.stream.write("\r" + " " * 60 + "\r")
            self.stream.flush()


def delimiter_arg(text: str) -> str:
    named = {"tab": "\t", "\\t": "\t", "comma": ",", "semicolon": ";", "pipe": "|"}
    value = named.get(text.lower(), text)
    if len(value) != 1 or value in '"\r\n':
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a delimiter: give one character (or 'tab')"
        )
    return value


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="tallio",
        description="Read the GTINs in one column of a CSV file (UTF-8, with or without BOM).",
    )
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    def common(p: argparse.ArgumentParser) -> None:
        p.add_argument("file", metavar="FILE", help="the CSV file to read")
        p.add_argument("-c", "--column", required=True, metavar="NAME",
                       help="the header of the column that holds the GTINs")
        p.add_argument("-d", "--delimiter", type=delimiter_arg, metavar="CHAR",
                       help="the field delimiter (default: told from the header line)")
        p.add_argument("--no-progress", action="store_true",
                       help="no progress bar, even on a terminal")

    audit = commands.add_parser(
        "audit", help="report what the column holds",
        description="Report what the column holds: GTINs, refusals by reason, cleaning,"
        " encodings, GS1 allocations, wrong check digits, guesses and match-key collisions."
        " Rows are numbered as a spreadsheet shows them: the header is row 1.",
    )
    common(audit)
    audit.add_argument("--json", action="store_true", help="the report as JSON")
    audit.add_argument("--examples", type=int, default=3, metavar="N",
                       help="rows shown for each kind of cell (default 3)")

    clean = commands.add_parser(
        "clean", help="write the file back with the column in its store form",
        description="Write the file back with the column replaced by its store form (fourteen"
        " digits for a GTIN, the cell untouched otherwise); every other field, the line"
        " endings and a byte order mark are kept exactly as they were.",
    )
    common(clean)
    clean.add_argument("-o", "--output", required=True, metavar="OUT",
                       help="the file to write (replaced only when the run succeeds)")
    clean.add_argument("--add-key", action="store_true",
                       help="add a column NAME_key with the match key of each cell")
    clean.add_argument("--add-reason", action="store_true",
                       help="add a column NAME_reason with why a cell is not a GTIN")
    return top


def locate(header: Record, column: str) -> int:
    names = [field_value(raw) for raw in header.fields]
    found = [i for i, name in enumerate(names) if name == column]
    if len(found) > 1:
        raise Failure(f"the header names column {column!r} {len(found)} times")
    if found:
        return found[0]
    near = [n for n in names if n.strip().casefold() == column.strip().casefold()]
    hint = f" (did you mean {near[0]!r}?)" if near else ""
    shown = ", ".join(map(repr, names[:20])) + (", ..." if len(names) > 20 else "")
    raise Failure(f"no column {column!r}{hint}; the header has {shown}")


def chunks(records: Iterator[Record], width: int) -> Iterator[List[Record]]:
    """The data records in chunks, each checked to have as many fields as the header. A
    blank line in a file of several columns is let through as it is."""
    chunk: List[Record] = []
    for record in records:
        if len(record.fields) != width and not (width > 1 and record.is_blank()):
            raise CsvError(
                f"row {record.number}: {len(record.fields)} fields where the header has {width}"
            )
        chunk.append(record)
        if len(chunk) == CHUNK_ROWS:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def cells_of(chunk: List[Record], index: int, width: int) -> Tuple[List[Record], List[str]]:
    """The records of a chunk that are rows (not blank lines), and their cells."""
    rows = [r for r in chunk if not (width > 1 and r.is_blank())]
    return rows, [field_value(r.fields[index]) for r in rows]


class Input:
    """The file, its reader, header and column, and a progress bar over it."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.path: str = args.file
        self.stream = open(self.path, "rb")
        try:
            size = os.fstat(self.stream.fileno()).st_size
            self.reader = Reader(self.stream, args.delimiter, args.column)
            self.records = self.reader.records()
            header = next(self.records, None)
            if header is None:
                raise Failure("the file is empty: no header row")
            self.header = header
            self.width = len(header.fields)
            self.index = locate(header, args.column)
        except BaseException:
            self.stream.close()
            raise
        self.progress = Progress(size, sys.stderr.isatty() and not args.no_progress)

    def chunks(self) -> Iterator[List[Record]]:
        for chunk in chunks(self.records, self.width):
            yield chunk
            self.progress.update(self.reader.bytes_read)

    def close(self) -> None:
        self.progress.finish()
        self.stream.close()


def run_audit(args: argparse.Namespace) -> None:
    source = Input(args)
    audit = Audit(max(args.examples, 0))
    blank = 0
    try:
        for chunk in source.chunks():
            rows, cells = cells_of(chunk, source.index, source.width)
            blank += len(chunk) - len(rows)
            audit.add([r.number for r in rows], cells)
    finally:
        source.close()
    report = {
        "file": args.file,
        "column": args.column,
        "delimiter": source.reader.delimiter,
        "blank_lines": blank,
        **audit.to_json(),
    }
    if args.json:
        sys.stdout.write(json.dumps(report, ensure_ascii=False, indent=2) + "\n")
        return
    title = f"{args.file}: column {args.column!r}, delimiter {source.reader.delimiter!r}"
    if blank:
        title += f" ({blank} blank lines skipped)"
    sys.stdout.write(render(report, title))


def output_mode(path: str) -> int:
    """The permissions a new OUT gets: those of the file it replaces, else the umask's."""
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def run_clean(args: argparse.Namespace) -> None:
    out = args.output
    folder = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(folder):
        raise Failure(f"no such folder {folder}", path=out)
    source = Input(args)
    d = source.reader.delimiter
    extra = [name for name, wanted in ((args.column + "_key", args.add_key),
                                       (args.column + "_reason", args.add_reason)) if wanted]
    names = [field_value(raw) for raw in source.header.fields]
    for name in extra:
        if name in names:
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


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line `argv` (default: the process's) and returns the exit status."""
    args = parser().parse_args(argv)
    try:
        if args.command == "audit":
            run_audit(args)
        else:
            run_clean(args)
    except (Failure, CsvError) as error:
        path = error.path if isinstance(error, Failure) and error.path else args.file
        print(f"tallio: {path}: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        if isinstance(error, BrokenPipeError):
            # The reader of our output went away (`tallio audit ... | head`): not our failure.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 0
        print(f"tallio: {error.filename or args.file}: {error.strerror}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("tallio: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
