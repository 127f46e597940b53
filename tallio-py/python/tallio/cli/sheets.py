"""Spreadsheets (.xlsx .xlsm .xlsb .xls .ods) for the command: one sheet read through
python-calamine with every cell in its own type, and written back as CSV or as a new .xlsx.

A number reaches tallio as the float (or int) the workbook holds, so 4012345000017 typed into
Excel reads exactly as `store_form_many([4012345000017.0])` reads it. A date or time cell
becomes its ISO text, a formula its last computed value; a cell that holds an error (#DIV/0!)
comes out of the reader empty. Rows are numbered as the spreadsheet shows them: the first
row of the sheet is row 1, wherever the header stands.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import math
import os
import sys
from typing import Any, Dict, Iterator, List, Optional, Tuple

from tallio import _engine
from tallio._cell_text import date_text
from tallio._tallio import store_form_many
from tallio._optional import require
from tallio.cli.errors import Failure, locate
from tallio.cli.kinds import SPREADSHEET, output_kind
from tallio.cli.output import added_columns, added_fields, check_target, field_mask, replacing
from tallio.cli.report import printable
from tallio.cli.workbooks import check_workbook

BATCH_ROWS = 8192
# The values the list functions take as they are; a bool is an int.
_PLAIN = {str, float, int, bool, type(None)}


def _calamine(suffix: str) -> Any:
    return require("python_calamine", "excel", f"reading {suffix}")


def _trouble(error: BaseException) -> str:
    """The first line of a reader's error, without the noise of empty messages."""
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__


def _reading(error: BaseException) -> Failure:
    """The one-line Failure for an error that calamine raised while reading."""
    if type(error).__name__ == "PasswordError":
        return Failure("the workbook is password-protected: save a copy without a password")
    return Failure(f"not a workbook tallio can read: {_trouble(error)}")


def cell_text(value: Any) -> str:
    """A cell as CSV text: a str as it is, a whole float without ".0" (Excel's General
    format, without its rounding to eleven digits), other floats in their shortest form, a
    bool as Excel writes it, a date or time in ISO form."""
    kind = type(value)
    if kind is str:
        return value
    if kind is float:
        if value.is_integer() and abs(value) < 1e16:
            return str(int(value))
        return repr(value)
    if kind is bool:
        return "TRUE" if value else "FALSE"
    if kind is int:
        return str(value)
    if value is None:
        return ""
    if isinstance(value, datetime.datetime):
        return value.isoformat(sep=" ")
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    return str(value)


def plain_cells(cells: List[Any]) -> List[Any]:
    """The cells of the target column as the list functions take them: str, int and float
    as they are, any other value (a date, a time, a duration) as its text."""
    if set(map(type, cells)) <= _PLAIN:
        return cells
    return [c if type(c) in _PLAIN else date_text(c) for c in cells]


def _pick_sheet(book: Any, wanted: Optional[str]) -> Any:
    names = list(book.sheet_names)
    if not names:
        raise Failure("the workbook has no sheets")
    shown = ", ".join(map(repr, names[:20])) + (", ..." if len(names) > 20 else "")
    if wanted is None:
        index = 0
    elif wanted in names:
        index = names.index(wanted)
    elif wanted.strip().isascii() and wanted.strip().isdigit():
        index = int(wanted)
        if index >= len(names):
            raise Failure(
                f"no sheet {index} (sheets count from 0); the workbook has {len(names)}: {shown}"
            )
    else:
        raise Failure(f"no sheet {wanted!r}; the workbook has {shown}")
    return book.get_sheet_by_index(index)


class SheetInput:
    """One sheet of a workbook opened for the command: its header row (the first row that is
    not empty), the target column, and the rows under the header. `batches()` and
    `describe()` are those of every input."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.path: str = args.file
        self.column: str = args.column
        self.blank_lines = 0
        suffix = os.path.splitext(self.path)[1].lower() or ".xlsx"
        calamine = _calamine(suffix)
        if not os.path.exists(self.path):
            raise FileNotFoundError(2, "No such file or directory", self.path)
        check_workbook(self.path)
        try:
            self.book = calamine.CalamineWorkbook.from_path(self.path)
            self.sheet = _pick_sheet(self.book, getattr(args, "sheet", None))
            # Rows come from the sheet's first row on, so that row i of the iterator is
            # spreadsheet row i + 1; columns start at the first one that holds a cell.
            self.first_column = (self.sheet.start or (0, 0))[1]
            number = 0
            header: Optional[List[Any]] = None
            for row in self.sheet.iter_rows():
                number += 1
                if row.count("") != len(row):
                    header = row
                    break
        except Failure:
            raise
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as error:  # calamine's own errors, and a panic in its reader
            raise _reading(error) from None
        if header is None:
            raise Failure(f"sheet {self.sheet.name!r} is empty: no header row")
        self.header = header
        self.header_row = number
        self.width = len(header)
        self.names = [cell_text(c) for c in header]
        self.index = locate(self.names, args.column)
        self.column = self.names[self.index]  # a column given by position: its name

    def rows(self) -> Iterator[Tuple[int, List[List[Any]]]]:
        """The rows under the header in chunks: the spreadsheet row number of each chunk's
        first row, and the rows, empty ones included. Each call reads the sheet again from
        its top (calamine holds the sheet in memory)."""
        number = self.header_row + 1
        chunk: List[List[Any]] = []
        try:
            rows = self.sheet.iter_rows()
            for _ in range(self.header_row):
                next(rows)
            for row in rows:
                chunk.append(row)
                if len(chunk) == BATCH_ROWS:
                    yield number, chunk
                    number += len(chunk)
                    chunk = []
        except (KeyboardInterrupt, SystemExit, GeneratorExit):
            raise
        except BaseException as error:
            raise _reading(error) from None
        if chunk:
            yield number, chunk

    def batches(self) -> Iterator[Tuple[List[Any], List[int]]]:
        """The target column, batch by batch: its cells in their own types and the row
        number of each. Empty rows are counted in `blank_lines` and left out. Each call
        reads the column again from the top."""
        index, width = self.index, self.width
        self.blank_lines = 0
        for first, chunk in self.rows():
            numbers: List[int] = []
            cells: List[Any] = []
            for number, row in enumerate(chunk, first):
                if width > 1 and row.count("") == width:
                    continue
                numbers.append(number)
                cells.append(row[index])
            self.blank_lines += len(chunk) - len(cells)
            yield plain_cells(cells), numbers

    def feed(self, audit: Any) -> None:
        """Hands the column to the audit batch by batch, from the first row on; a second
        reading comes from the sheet calamine already holds, and keeps the blank lines the
        first one counted."""
        blank = self.blank_lines
        for cells, rows in self.batches():
            if not audit.add(cells, rows):
                break
        if blank:
            self.blank_lines = blank

    def table(self) -> Tuple[Any, Any]:
        """Every row under the header but the empty ones, as `batches` gives the target
        column: a pyarrow Table with the header's names, each column in the one Arrow type
        its cells share (an empty cell is null), else as the text of each cell; and the
        target column as the audit reads it, in the store form of each cell."""
        pa = require("pyarrow", "arrow", "writing the joined rows")
        index, width = self.index, self.width
        kept = [
            row
            for _, chunk in self.rows()
            for row in chunk
            if not (width > 1 and row.count("") == width)
        ]
        columns = []
        for c in range(width):
            cells = [None if row[c] == "" else row[c] for row in kept]
            try:
                columns.append(pa.array(cells))
            except (pa.lib.ArrowException, TypeError, ValueError, OverflowError):
                columns.append(
                    pa.array([None if v is None else cell_text(v) for v in cells], pa.string())
                )
        table = pa.Table.from_arrays(columns, names=self.names)
        target = plain_cells([row[index] for row in kept])
        return table, pa.array(store_form_many(target), pa.string())

    def describe(self) -> Dict[str, Any]:
        return {
            "file": self.path,
            "column": self.column,
            "sheet": self.sheet.name,
            "blank_lines": self.blank_lines,
        }

    def close(self) -> None:
        self.book.close()


class _CsvSink:
    """The sheet as CSV: UTF-8, CRLF line ends, fields quoted only where they need it,
    written by the core's CSV writer a batch of rows at a time."""

    BATCH = 4096

    def __init__(self, stream: Any) -> None:
        self.stream = stream
        self.writer = _engine.CsvWriter()
        self.rows: List[List[str]] = []

    def _add(self, fields: List[str]) -> None:
        self.rows.append(fields)
        if len(self.rows) >= self.BATCH:
            self.flush()

    def flush(self) -> None:
        self.stream.write(self.writer.rows(self.rows))
        self.rows = []

    def header(self, number: int, offset: int, names: List[str]) -> None:
        self._add(names)

    def row(
        self, number: int, offset: int, cells: List[Any], index: int, texts: List[Optional[str]]
    ) -> None:
        fields = [cell_text(c) for c in cells]
        if texts:  # none: every cell as it is
            fields[index] = texts[0] or ""
            fields.extend(t or "" for t in texts[1:])
        self._add(fields)

    def blank(self, number: int) -> None:
        self._add([])

    def close(self) -> None:
        self.flush()


# What an .xlsx sheet holds at the most.
XLSX_ROWS, XLSX_COLUMNS, XLSX_CELL_CHARS = 1_048_576, 16_384, 32_767
# Characters a sheet name may not hold in .xlsx.
_NOT_IN_SHEET_NAMES = str.maketrans({c: "_" for c in "[]:*?/\\"})


def xlsx_sheet_name(name: str) -> str:
    """`name` as an .xlsx sheet may be named: the characters Excel refuses replaced by "_",
    no apostrophe at either end, 31 characters at the most, "Sheet1" for none."""
    name = name.translate(_NOT_IN_SHEET_NAMES)[:31]
    if name.startswith("'") or name.endswith("'"):
        name = "_" + name[1:-1] + "_" if len(name) > 1 else "_"
    return name or "Sheet1"


class _XlsxSink:
    """A new workbook of one sheet, named as the sheet read, every cell at the place it had:
    numbers, bools, dates and text in their own types, the target column (and the columns
    added after it) as text under the text format, so that Excel keeps the leading zeros."""

    def __init__(self, path: Any, sheet_name: str, column: int, added: int) -> None:
        xlsxwriter = require("xlsxwriter", "excel", "writing .xlsx")
        # Rows go out one by one (constant_memory); no text is ever turned into a number,
        # a formula or a link.
        self.book = xlsxwriter.Workbook(
            path,
            {
                "constant_memory": True,
                "strings_to_numbers": False,
                "strings_to_formulas": False,
                "strings_to_urls": False,
            },
        )
        self.sheet = self.book.add_worksheet(xlsx_sheet_name(sheet_name))
        self.text = self.book.add_format({"num_format": 49})  # Excel's own Text format, "@"
        self.date = self.book.add_format({"num_format": "yyyy-mm-dd"})
        self.stamp = self.book.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
        self.clock = self.book.add_format({"num_format": "hh:mm:ss"})
        self.span = self.book.add_format({"num_format": "[h]:mm:ss"})
        self.sheet.set_column(column, column + added, 16, self.text)

    @staticmethod
    def _written(code: int, r: int, c: int, value: Any) -> None:
        """Refuses what XlsxWriter did not write whole (its return code, 0 when it did)."""
        if code == -2:
            raise Failure(
                f"row {r + 1}: a cell of {len(value):,} characters is longer than"
                f" .xlsx holds ({XLSX_CELL_CHARS:,}): give -o a .csv file"
            )
        if code:
            raise Failure(
                f"row {r + 1}, column {c + 1}: past the last row or column .xlsx holds"
                f" ({XLSX_ROWS:,} rows, {XLSX_COLUMNS:,} columns): give -o a .csv file"
            )

    def _string(self, r: int, c: int, value: str, *format: Any) -> None:
        self._written(self.sheet.write_string(r, c, value, *format), r, c, value)

    def _cell(self, r: int, c: int, value: Any) -> None:
        kind = type(value)
        if kind is str:
            if value:
                self._string(r, c, value)
            return
        if kind is float and not math.isfinite(value):  # no such number in a workbook
            return self._string(r, c, repr(value))
        if kind is float or kind is int:
            code = self.sheet.write_number(r, c, value)
        elif kind is bool:
            code = self.sheet.write_boolean(r, c, value)
        elif isinstance(value, datetime.datetime) and value.tzinfo is not None:
            return self._string(r, c, value.isoformat(sep=" "))  # Excel has no time zones
        elif isinstance(value, datetime.datetime):
            code = self.sheet.write_datetime(r, c, value, self.stamp)
        elif isinstance(value, datetime.date):
            code = self.sheet.write_datetime(r, c, value, self.date)
        elif isinstance(value, datetime.time):
            code = self.sheet.write_datetime(r, c, value, self.clock)
        elif isinstance(value, datetime.timedelta):
            code = self.sheet.write_datetime(r, c, value, self.span)
        elif value is not None:
            return self._string(r, c, str(value))
        else:
            return
        self._written(code, r, c, value)

    def header(self, number: int, offset: int, names: List[str]) -> None:
        for c, name in enumerate(names):
            if name:
                self._string(number - 1, offset + c, name)

    def row(
        self, number: int, offset: int, cells: List[Any], index: int, texts: List[Optional[str]]
    ) -> None:
        r = number - 1
        for c, value in enumerate(cells):
            if c != index:
                self._cell(r, offset + c, value)
        for k, text in enumerate(texts):
            if text:
                c = offset + index if k == 0 else offset + len(cells) + k - 1
                self._string(r, c, text, self.text)

    def blank(self, number: int) -> None:
        pass

    def close(self) -> None:
        self.book.close()


def _fits_xlsx(source: SheetInput, added: int) -> None:
    """Refuses, before anything is written, a sheet that an .xlsx sheet cannot hold."""
    last_row = (source.sheet.end or (0, 0))[0] + 1
    if last_row > XLSX_ROWS:
        raise Failure(
            f"the sheet reaches row {last_row:,}, past the last row .xlsx holds"
            f" ({XLSX_ROWS:,}): give -o a .csv file"
        )
    columns = source.first_column + source.width + added
    if columns > XLSX_COLUMNS:
        raise Failure(
            f"with the columns added the sheet needs {columns:,} columns, more than"
            f" .xlsx holds ({XLSX_COLUMNS:,}): give -o a .csv file"
        )


@contextlib.contextmanager
def _output(out: str) -> Iterator[Any]:
    """Where `clean` writes, as a binary stream: standard output for "-", else a file that
    replaces OUT only once it is complete."""
    with contextlib.ExitStack() as stack:
        if out == "-":
            sys.stdout.flush()
            yield sys.stdout.buffer
        else:
            yield stack.enter_context(replacing(out))


def write_rows(out: str, names: List[str], rows: Iterator[List[Any]], count: int) -> None:
    """`rows` (`count` of them, each a list of cells in their own types) under the header
    `names`, written to `out` as clean writes a sheet: a new .xlsx of one sheet named
    "joined", its last column under the text format."""
    if count + 1 > XLSX_ROWS or len(names) > XLSX_COLUMNS:
        raise Failure(
            f"{count + 1:,} rows of {len(names):,} columns do not fit in .xlsx"
            f" ({XLSX_ROWS:,} rows, {XLSX_COLUMNS:,} columns): give -o a .csv file",
            path=out,
        )
    with _output(out) as target:
        sink = _XlsxSink(target, "joined", len(names) - 1, 0)
        sink.header(1, 0, names)
        for number, row in enumerate(rows, 2):
            sink.row(number, 0, row, -1, [])
        sink.close()


def write_csv_table(out: str, table: Any) -> None:
    """A pyarrow Table written to `out` as clean writes a sheet as CSV: its column names as
    the header, then its rows a batch at a time by the core's CSV writer; a column that is not
    text is written as `cell_text` writes its cells."""
    import pyarrow as pa

    writer = _engine.CsvWriter()
    with _output(out) as target:
        target.write(writer.rows([table.column_names]))
        for batch in table.to_batches(max_chunksize=1 << 16):
            arrays = [text_array(pa, array).__arrow_c_array__() for array in batch.columns]
            target.write(writer.columns(arrays))


def text_array(pa: Any, array: Any) -> Any:
    """An Arrow array as the core's CSV writer takes it: text as it is, a dictionary decoded,
    any other type as `cell_text` writes its cells."""
    if pa.types.is_dictionary(array.type):
        array = array.dictionary_decode()
    kind = array.type
    if not (pa.types.is_string(kind) or pa.types.is_large_string(kind)):
        array = pa.array([cell_text(v) for v in array.to_pylist()], pa.string())
    return array


def clean(args: argparse.Namespace) -> None:
    """`tallio clean` on a spreadsheet: a new file, CSV or .xlsx by the suffix of OUT, with the
    target column in its store form; the workbook read is never written."""
    out = args.output
    workbook = output_kind(out, SPREADSHEET) == SPREADSHEET
    check_target(out, args.file)  # never the workbook itself, by any path to it
    source = SheetInput(args)
    try:
        extra = added_columns(args, source.column, source.names, "header")
        if workbook:
            _fits_xlsx(source, len(extra))
        rows = rewritten = 0
        fields = field_mask(added_fields(args))
        with _output(out) as target:
            if workbook:
                sink: Any = _XlsxSink(
                    target, source.sheet.name, source.first_column + source.index, len(extra)
                )
                offset = source.first_column
            else:
                sink = _CsvSink(target)
                offset = 0
            sink.header(source.header_row, offset, source.names + extra)
            index, width = source.index, source.width
            for first, chunk in source.rows():
                numbers = [
                    n
                    for n, row in enumerate(chunk, first)
                    if not (width > 1 and row.count("") == width)
                ]
                kept = [chunk[n - first] for n in numbers]
                cells = plain_cells([row[index] for row in kept])
                # A cell whose reading lost information is written as it was, without a key.
                verdicts = _engine.cell_verdicts(cells)
                kept_as_is = [v is not None and v[1] for v in verdicts]
                stored = store_form_many(cells)
                columns: List[List[Optional[str]]] = [
                    [cell_text(c) if keep else s for c, s, keep in zip(cells, stored, kept_as_is)]
                ]
                if fields:
                    columns += _engine.cell_fields(cells, fields)
                k = 0
                for n, row in enumerate(chunk, first):
                    if k < len(numbers) and numbers[k] == n:
                        texts = [column[k] for column in columns]
                        sink.row(n, offset, row, index, texts)
                        rewritten += texts[0] != cell_text(cells[k])
                        k += 1
                    else:
                        sink.blank(n)
                rows += len(numbers)
            sink.close()
    finally:
        source.close()
    added = "".join(f", added {name}" for name in extra)
    done = f"{rows} rows, {rewritten} cells rewritten to their store form{added}"
    (sys.stderr if out == "-" else sys.stdout).write(f"{printable(out)}: {done}\n")
