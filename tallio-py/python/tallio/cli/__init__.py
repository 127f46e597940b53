"""The `tallio` command: audit the GTIN column of a CSV file, a spreadsheet or a Parquet file,
write the file back with that column in its store form, or join two files on the match key.
This module holds the arguments and `main`; `audit`, `clean`, `match`, `files` (the inputs)
and `report` (its renderings) do the work.

    tallio audit FILE... --column NAME|#N [-d CHAR] [--sheet NAME|INDEX] [--encoding NAME]
                 [--skip-lines N] [--flexible] [--json] [--html PAGE] [--examples N]
                 [--fail-under PERCENT] [--memory SIZE] [--no-progress]
    tallio clean FILE --column NAME|#N [-d CHAR] [--sheet NAME|INDEX] [--encoding NAME]
                 [--skip-lines N] [--flexible] [-o OUT] [--add-key] [--add-reason]
                 [--add-check] [--add-cleaning] [--add-encoding] [--problems-only]
                 [--no-progress]
    tallio match LEFT RIGHT --column NAME [--right-column NAME] [-d CHAR]
                 [--right-delimiter CHAR] [--sheet NAME|INDEX] [--right-sheet NAME|INDEX]
                 [--encoding NAME] [--right-encoding NAME] [--skip-lines N]
                 [--right-skip-lines N] [--flexible] [--right-flexible] [--region CODE]
                 [--json] [--html PAGE] [--examples N] [-o OUT] [--max-pairs N] [--no-progress]

FILE "-" is standard input; without -o (or with "-o -") clean writes to standard output.

Every failure the user can cause (a missing file or column, text that is not UTF-8 CSV) ends
with one line on standard error and exit status 1; usage errors exit with 2.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from typing import Optional, Sequence

import tallio
from tallio.cli import audit, clean, match
from tallio.cli.csvfile import Encoding
from tallio.cli.errors import CsvError, Failure, MissingExtra
from tallio.cli.output import ADDED_FIELDS, Interrupted
from tallio.cli.report import printable


def delimiter_arg(text: str) -> str:
    named = {"tab": "\t", "\\t": "\t", "comma": ",", "semicolon": ";", "pipe": "|"}
    value = named.get(text.lower(), text)
    # A byte that is not UTF-8 reaches argv as a lone surrogate: not a character either.
    if len(value) != 1 or value in '"\r\n' or "\ud800" <= value <= "\udfff":
        shown = repr(text)
        if any("\ud800" <= c <= "\udfff" for c in text):  # as the bytes were given
            raw = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
            shown = f"'{raw}'"
        raise argparse.ArgumentTypeError(
            f"{shown} is not a delimiter: give one character (or 'tab')"
        )
    return value


def encoding_arg(text: str) -> Encoding:
    try:
        return Encoding(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def region_arg(text: str) -> str:
    from tallio.gs1 import REGIONS

    code = "GB" if text.upper() == "UK" else text.upper()
    if code not in REGIONS:
        raise argparse.ArgumentTypeError(
            f"unknown region {text!r}; known regions: {', '.join(REGIONS)} (UK is read as GB)"
        )
    return code


# What each column clean may add holds, by the core's names of them.
ADDED_HELP = {
    "key": "the match key of each GTIN",
    "reason": "why a cell is not a GTIN (its code, and a hint after ':')",
    "check": "'valid' or 'wrong', the GTIN's check digit against GS1 Mod-10",
    "cleaning": "what was cleaned to read the cell ('whitespace', 'dashes', 'fraction',"
    " joined by '+')",
    "encoding": "the GTIN's shortest standard form, GTIN-8 to GTIN-14",
}


def count_arg(text: str) -> int:
    try:
        value = int(text.replace(",", "").replace("_", ""))
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a count: give 0 or more")
    return value


def percent_arg(text: str) -> float:
    try:
        value = float(text.rstrip("%"))
    except ValueError:
        value = -1.0
    if not 0 <= value <= 100:
        raise argparse.ArgumentTypeError(f"{text!r} is not a percentage: give 0 to 100")
    return value


_SIZE = re.compile(r"([0-9]+)\s*([KMGT]?)(?:I?B)?", re.IGNORECASE)


def memory_arg(text: str) -> int:
    """A size in bytes: digits, then K, M, G or T (powers of 1024), as `sort -S` takes it."""
    match = _SIZE.fullmatch(text.strip())
    value = 0
    if match:
        value = int(match.group(1)) * 1024 ** " KMGT".index(match.group(2).upper() or " ")
    if value <= 0:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a size: give bytes, or a number with K, M, G or T (such as 2G)"
        )
    return value


class VersionAction(argparse.Action):
    """--version: the package's version, looked up only when asked for."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: object,
        option_string: Optional[str] = None,
    ) -> None:
        sys.stdout.write(f"tallio {tallio.__version__}\n")
        parser.exit()


def lines_arg(text: str) -> int:
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of lines (0 or more)")
    return int(text)


def skip_lines_arg(p: argparse.ArgumentParser, flag: str, whose: str) -> None:
    p.add_argument(
        flag,
        type=lines_arg,
        default=None,
        metavar="N",
        help=f"lines above {whose} header to skip (titles, notes), kept as they are by"
        " clean; empty lines above the header are skipped anyway",
    )


def flexible_arg(p: argparse.ArgumentParser, flag: str, whose: str = "") -> None:
    p.add_argument(
        flag,
        action="store_true",
        default=None,
        help=f"{whose}read rows of another width than the header's (ragged rows) instead of"
        " stopping at the first: counted in the report, their cells as they are (never"
        " padded), written back by clean as they were",
    )


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="tallio",
        description="Read the GTINs in one column of a CSV file (UTF-8, with or without BOM,"
        " or another encoding), a spreadsheet (.xlsx .xlsm .xlsb .xls .ods) or a Parquet or"
        " Arrow IPC file.",
    )
    top.add_argument("--version", action=VersionAction, nargs=0, help="show the version and exit")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    def common(p: argparse.ArgumentParser, many: bool = False) -> None:
        if many:
            p.add_argument(
                "files",
                metavar="FILE",
                nargs="+",
                help="the files to read: CSV ('-': standard input), spreadsheets, Parquet or"
                " Arrow IPC; a folder (a Parquet dataset) or a quoted glob stands for the files"
                " in it, and several files make one report, each row shown with its file",
            )
        else:
            p.add_argument(
                "file",
                metavar="FILE",
                help="the file to read: CSV ('-': standard input), a spreadsheet, Parquet or"
                " Arrow IPC",
            )
        p.add_argument(
            "-c",
            "--column",
            required=True,
            metavar="NAME",
            help="the header of the column that holds the GTINs, or '#N' for the Nth"
            " column from the left when no column is named so",
        )
        p.add_argument(
            "-d",
            "--delimiter",
            type=delimiter_arg,
            metavar="CHAR",
            help="the field delimiter (default: told from the header line)",
        )
        p.add_argument(
            "--sheet",
            metavar="NAME|INDEX",
            help="the sheet of a spreadsheet to read, by name or by index from 0"
            " (default: the first)",
        )
        p.add_argument(
            "--encoding",
            type=encoding_arg,
            default=Encoding("utf-8"),
            metavar="NAME",
            help="the file's text encoding: utf-8 (the default, with or without a"
            " byte order mark), cp1252, latin-1 or another single-byte one",
        )
        skip_lines_arg(p, "--skip-lines", "the CSV file's")
        flexible_arg(p, "--flexible")
        p.add_argument(
            "--no-progress", action="store_true", help="no progress bar, even on a terminal"
        )

    audit = commands.add_parser(
        "audit",
        help="report what the column holds",
        description="Report what the column holds: GTINs, refusals by reason, cleaning,"
        " encodings, GS1 allocations, wrong check digits, guesses and match-key collisions."
        " Rows are numbered as a spreadsheet shows them: the header is row 1.",
    )
    common(audit, many=True)
    audit.add_argument("--json", action="store_true", help="the report as JSON")
    audit.add_argument(
        "--html",
        metavar="PAGE",
        help="write the report as one self-contained HTML page (sortable"
        " tables) to PAGE ('-': standard output); standard output then gets"
        " one line naming the page instead of the text report, or the JSON"
        " with --json",
    )
    audit.add_argument(
        "--examples",
        type=count_arg,
        default=None,
        metavar="N",
        help="rows shown for each kind of cell (default 3, or 20 with --html)",
    )
    audit.add_argument(
        "--fail-under",
        type=percent_arg,
        metavar="PERCENT",
        help="exit with status 3 when fewer than PERCENT of the rows hold a GTIN read whole"
        " (a cell whose reading lost information does not count), for CI; the report is"
        " written all the same",
    )
    audit.add_argument(
        "--memory",
        type=memory_arg,
        default=None,
        metavar="SIZE",
        help="memory for counting the distinct GTINs, such as 2G (default: a quarter of the"
        " memory available); past it they are counted through temporary files in TMPDIR",
    )

    clean = commands.add_parser(
        "clean",
        help="write the file back with the column in its store form",
        description="Write the file back with the column replaced by its store form (fourteen"
        " digits for a GTIN, the cell untouched otherwise); every other field, the line"
        " endings and a byte order mark are kept exactly as they were.",
    )
    common(clean)
    clean.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help="where to write: standard output when left out or '-'; a regular"
        " file is replaced only when the run succeeds, a device or FIFO is"
        " written directly",
    )
    clean.add_argument(
        "--problems-only",
        action="store_true",
        help="write only the rows that need attention: a cell refused, read with information"
        " lost, or with a wrong check digit",
    )
    for field in ADDED_FIELDS:
        clean.add_argument(
            f"--add-{field}",
            action="store_true",
            help=f"add a column NAME_{field}: {ADDED_HELP[field]}",
        )
    matching = commands.add_parser(
        "match",
        help="join two files' GTIN columns on the match key and report how they met",
        description="Join the GTIN columns of two files on the match key and report what"
        " matched and how (the same GTIN, a check digit typed differently, a scale label and"
        " its product with --region), the rows of each side that match nothing, and the keys"
        " that stand on several rows of one side. Each side is any file audit reads ('-'"
        " for standard input, on one side).",
    )
    matching.add_argument("left", metavar="LEFT", help="the first file")
    matching.add_argument("right", metavar="RIGHT", help="the second file")
    matching.add_argument(
        "-c",
        "--column",
        required=True,
        metavar="NAME",
        help="the header of the GTIN column, or '#N' for the Nth (of both sides, unless"
        " --right-column names the right side's)",
    )
    matching.add_argument(
        "--right-column", metavar="NAME", help="the header of the right side's GTIN column"
    )
    for side in ("", "right-"):
        whose = (
            "the right side's"
            if side
            else "the left side's (and the right's, unless --right-... gives its own)"
        )
        matching.add_argument(
            *(["-d"] if not side else []),
            f"--{side}delimiter",
            type=delimiter_arg,
            metavar="CHAR",
            help=f"{whose} CSV delimiter",
        )
        matching.add_argument(
            f"--{side}sheet", metavar="NAME|INDEX", help=f"{whose} sheet of a spreadsheet"
        )
        skip_lines_arg(matching, f"--{side}skip-lines", f"{whose} CSV file's")
        flexible_arg(matching, f"--{side}flexible", f"{whose} CSV file: ")
        matching.add_argument(
            f"--{side}encoding",
            type=encoding_arg,
            default=Encoding("utf-8") if not side else None,
            metavar="NAME",
            help=f"{whose} text encoding",
        )
    matching.add_argument(
        "--region",
        type=region_arg,
        metavar="CODE",
        help="read variable-measure numbers (scale labels) by the rules of"
        " this region and match them with their measure taken out",
    )
    matching.add_argument("--json", action="store_true", help="the report as JSON")
    matching.add_argument(
        "--html",
        metavar="PAGE",
        help="write the report as one self-contained HTML page to PAGE ('-':"
        " standard output); standard output then gets one line naming the"
        " page, or the JSON with --json",
    )
    matching.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help="also write the joined rows to OUT (.csv, .xlsx, .parquet,"
        " .arrow): the left side's columns, the right side's and 'match';"
        " replaced only when the run succeeds",
    )
    matching.add_argument(
        "--examples",
        type=count_arg,
        default=None,
        metavar="N",
        help="rows shown for each kind of match (default 3, or 20 with --html)",
    )
    matching.add_argument(
        "--max-pairs",
        type=count_arg,
        default=match.MAX_PAIRS,
        metavar="N",
        help="the most pairs of matching rows -o writes (default 10,000,000): a join that"
        " gives more is refused, and the report names the key on the most rows",
    )
    matching.add_argument(
        "--no-progress", action="store_true", help="no progress bar, even on a terminal"
    )
    return top


def _input(args: argparse.Namespace) -> str:
    """The input an error names when it names no path itself."""
    return getattr(args, "file", None) or args.left


def shown(path: str) -> str:
    """The input's path as error messages name it."""
    return "<stdin>" if path == "-" else path


def say(line: str) -> None:
    """Writes one line of the command's own on standard error, escaped for a terminal."""
    print(f"tallio: {printable(line)}", file=sys.stderr)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line `argv` (default: the process's) and returns the exit status."""
    top = parser()
    args = top.parse_args(argv)
    if args.command == "audit":
        args.file = args.files[0]  # the input errors name when they name no path
    if args.command in ("audit", "match") and args.html == "-" and args.json:
        top.error("--html - writes the page to standard output: it cannot also take --json")
    try:
        if args.command == "audit":
            audit.run(args)
        elif args.command == "match":
            match.run(args)
        else:
            clean.run(args)
    except MissingExtra as error:
        say(f"{error}")
        return 1
    except (Failure, CsvError) as error:
        path = error.path if isinstance(error, Failure) and error.path else shown(_input(args))
        say(f"{path}: {error}")
        return 1
    except MemoryError:
        say(f"{shown(_input(args))}: out of memory")
        return 1
    except Interrupted as signal:
        print("tallio: interrupted", file=sys.stderr)
        return 128 + signal.signum
    except OSError as error:
        if isinstance(error, BrokenPipeError):
            # The reader of our output went away (`tallio audit ... | head`): not our failure.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 0
        say(f"{error.filename or shown(_input(args))}: {error.strerror or error}")
        return 1
    except KeyboardInterrupt:
        print("tallio: interrupted", file=sys.stderr)
        return 130
    except audit.UnderThreshold as under:
        say(f"{shown(_input(args))}: {under}")
        return audit.UNDER_THRESHOLD
    except BaseException as error:
        # A broken invariant of the extension modules (a C++ exception such as the table of
        # distinct GTINs passing its size): one line, as every other failure of a run.
        if not isinstance(error, getattr(tallio, "InternalFailure", ())):
            raise
        say(f"{shown(_input(args))}: {error}")
        return 1
    return 0
