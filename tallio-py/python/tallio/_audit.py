"""`tallio.audit`: the command's audit of one column, from Python, as an `AuditReport`.

The source is a file (read as `tallio audit FILE` reads it, the command's options as keyword
arguments) or a column in memory (anything `tallio.arrow` takes, or a table with `column=`).
The report keeps its audit's counts, which leave the process as checked bytes (`to_bytes`,
`from_bytes`, pickling) and merge with those of other sources (`AuditReport.merge`).

Merged counts find their repeats and match-key collisions again, but the rows those are shown
with were not in the bytes: a merged report that wants them lists their GTINs in `wanted`, and
`add_examples` reads a source again for them (the cluster audits do it on the workers). Until
then its `examples_complete` is False and those GTINs are shown without rows.
"""

from __future__ import annotations

import argparse
import os
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple


__all__ = [
    "AuditReport",
    "Allocation",
    "CheckDigitExample",
    "Example",
    "GuessExample",
    "KeyCollision",
    "Refusal",
    "Repeated",
    "Spread",
    "Tally",
    "audit",
]


@dataclass(frozen=True)
class Example:
    """A row shown: its number and its cell as text (and its file, in a report of several)."""

    row: int
    raw: str
    file: Optional[str] = None


@dataclass(frozen=True)
class GuessExample:
    """A row shown under a guess, with the GTIN read from it."""

    row: int
    raw: str
    gtin: str
    file: Optional[str] = None


@dataclass(frozen=True)
class CheckDigitExample:
    """A row whose GTIN carries a check digit other than the one GS1 Mod-10 gives."""

    row: int
    raw: str
    gtin: str
    check_digit: int
    expected_check_digit: int
    file: Optional[str] = None


@dataclass(frozen=True)
class Tally:
    """How many cells of one kind, and the first rows among them."""

    count: int
    examples: Tuple[Example, ...]


@dataclass(frozen=True)
class Refusal(Tally):
    """The cells refused for one reason, with the reason's sentence."""

    message: str


@dataclass(frozen=True)
class Allocation:
    """How many GTINs fall in one GS1 prefix allocation, and GS1's wording of it."""

    description: str
    count: int


@dataclass(frozen=True)
class Repeated:
    """A GTIN shown among the repeats or collisions: how often it occurs, its first rows."""

    gtin: str
    count: int
    examples: Tuple[Example, ...]


@dataclass(frozen=True)
class KeyCollision:
    """A match key that several GTINs share (a check digit typed differently)."""

    key: str
    gtins: Tuple[Repeated, ...]


@dataclass(frozen=True)
class Spread:
    """How many GTINs (repeats) or keys (collisions) stand on more than one row, on how many
    rows, and the first ones of them."""

    count: int
    rows: int
    examples: Tuple[Any, ...]


def _examples(items: Iterable[Dict[str, Any]], kind: type = Example) -> Tuple[Any, ...]:
    return tuple(kind(**item) for item in items)


def _tally(t: Dict[str, Any], kind: type = Example) -> Tally:
    return Tally(t["count"], _examples(t["examples"], kind))


def _repeated(g: Dict[str, Any]) -> Repeated:
    return Repeated(g["gtin"], g["count"], _examples(g["examples"]))


class AuditReport:
    """The audit of one column: typed attributes for what every rendering shows, the
    renderings themselves (`to_json`, `to_html`, `str()` for the text, `_repr_html_` for a
    notebook), and the counts as bytes that merge with other audits."""

    def __init__(
        self, owner: Any, described: Dict[str, Any], paths: Optional[List[str]] = None
    ) -> None:
        self._audit = owner  # tallio.cli.audit.Audit: the one owner of the native state
        self._described = dict(described)
        self._paths = paths  # the files of a report of several, their rows moved apart
        self._result: Optional[Dict[str, Any]] = None
        self._whole = False  # the rows shown are known though the counts lack them

    # The report as the command's dict: what it says of its input, then the counts.
    def _data(self) -> Dict[str, Any]:
        if self._result is None:
            result = {**self._described, **self._audit.to_json()}
            if self._paths is not None:
                from tallio.cli import many

                result = many.name_rows(result, self._paths)
            self._result = result
        return self._result

    @property
    def source(self) -> Dict[str, Any]:
        """What the report says about its input (file, column, format, ...)."""
        return dict(self._described)

    @property
    def examples_limit(self) -> int:
        """How many rows each kind of cell, and each GTIN shown, is shown with at most."""
        return int(self._audit.limit)

    @property
    def rows(self) -> int:
        """Cells read."""
        return int(self._data()["rows"])

    @property
    def gtins(self) -> int:
        """Cells that hold a GTIN."""
        return int(self._data()["gtins"])

    @property
    def refused(self) -> int:
        """Cells that hold no GTIN."""
        return int(self._data()["refused"]["count"])

    @property
    def refused_by_reason(self) -> Dict[str, Refusal]:
        """The refused cells by reason code, in the codes' fixed order."""
        return {
            reason: Refusal(t["count"], _examples(t["examples"]), t["message"])
            for reason, t in self._data()["refused"]["by_reason"].items()
        }

    @property
    def cleaned(self) -> Tally:
        """GTIN cells that needed cleaning to be read."""
        return _tally(self._data()["cleaned"])

    @property
    def cleaning(self) -> Dict[str, Tally]:
        """The cleaned cells by kind of cleaning (whitespace, dashes, fraction)."""
        return {n: _tally(t) for n, t in self._data()["cleaned"].items() if isinstance(t, dict)}

    @property
    def encodings(self) -> Dict[str, int]:
        """GTINs by shortest standard form (GTIN-8, -12, -13, -14)."""
        return dict(self._data()["encodings"])

    @property
    def allocations(self) -> Dict[str, Allocation]:
        """GTINs by GS1 prefix allocation, the most frequent first."""
        return {
            name: Allocation(a["description"], a["count"])
            for name, a in self._data()["allocations"].items()
        }

    @property
    def valid_check_digits(self) -> int:
        """GTINs whose check digit is the one GS1 Mod-10 gives."""
        return int(self._data()["check_digits"]["valid"])

    @property
    def wrong_check_digits(self) -> Tally:
        """GTINs whose check digit is not, with the digit carried and the one expected."""
        return _tally(self._data()["check_digits"]["wrong"], CheckDigitExample)

    @property
    def guesses(self) -> Dict[str, Tally]:
        """The cells each guess (named as a guess) holds true for."""
        return {n: _tally(t, GuessExample) for n, t in self._data()["guesses"].items()}

    @property
    def key_collisions(self) -> Spread:
        """Match keys shared by different GTINs: how many, on how many rows, the first."""
        c = self._data()["key_collisions"]
        groups = tuple(
            KeyCollision(e["key"], tuple(_repeated(g) for g in e["gtins"])) for e in c["examples"]
        )
        return Spread(c["keys"], c["rows"], groups)

    @property
    def repeated_gtins(self) -> Spread:
        """GTINs on more than one row: how many, on how many rows, the first."""
        r = self._data()["repeated_gtins"]
        return Spread(r["gtins"], r["rows"], tuple(_repeated(g) for g in r["examples"]))

    @property
    def wanted(self) -> Tuple[str, ...]:
        """The GTINs shown among the repeats and collisions whose rows are not known yet
        (a merged report's, until `add_examples` reads them); empty for a whole report."""
        if self._whole:
            return ()
        return tuple(self._audit.native.wanted())

    @property
    def examples_complete(self) -> bool:
        """Whether every GTIN shown has the rows it is shown with."""
        return not self.wanted

    def add_examples(self, source: Any, column: Optional[str] = None, **options: Any) -> None:
        """Reads `source` (taken as `tallio.audit` takes it, rows numbered as when its counts
        were merged) for the rows of the GTINs in `wanted`."""
        if not self.wanted:
            return
        _feed(self._audit, source, column, options)
        self._result = None
        self._whole = False

    def to_dict(self) -> Dict[str, Any]:
        """The report as plain data (dicts, lists, str, int): the command's JSON, parsed."""
        return _copied(self._data())

    def to_json(self) -> str:
        """The report as the command's JSON text (`tallio audit --json`), byte for byte."""
        from tallio.cli import report

        return report.to_json_text(self._data())

    def to_text(self) -> str:
        """The report as the command's text."""
        from tallio.cli import report

        return report.render(self._data())

    __str__ = to_text

    def html(self) -> str:
        """The report as the command's page (`tallio audit --html`): one self-contained
        HTML document."""
        import tallio
        from tallio.cli import html

        return html.render(self._data(), tallio.__version__)

    def to_html(self, path: "os.PathLike[str] | str") -> None:
        """Writes the page to `path`, replacing a file there only once it is written whole."""
        from tallio.cli import output

        output.write_page(os.fspath(path), self.html())

    def _repr_html_(self) -> str:
        # The page inside a frame of its own: its stylesheet, script and Content-Security-
        # Policy stay its own, and the notebook's styles stay out of it.
        import html as escape

        return (
            '<iframe sandbox="allow-scripts" style="width:100%;height:40em;border:0"'
            f' srcdoc="{escape.escape(self.html(), quote=True)}"></iframe>'
        )

    def __repr__(self) -> str:
        r = self._data()
        where = ""
        if "file" in r:
            where = f" {r['file']!r}"
        if r.get("column") is not None:
            where += f" column {r['column']!r}"
        return (
            f"<AuditReport{where}: {r['rows']:,} rows, {r['gtins']:,} GTINs,"
            f" {r['refused']['count']:,} refused,"
            f" {r['check_digits']['wrong']['count']:,} wrong check digits,"
            f" {r['repeated_gtins']['gtins']:,} repeated GTINs,"
            f" {r['key_collisions']['keys']:,} key collisions>"
        )

    # The counts leaving the process.
    def to_bytes(self) -> bytes:
        """The audit's counts as bytes of a versioned format with a checksum: every count, the
        first rows of each kind and the distinct GTINs with their counts and first rows."""
        return self._audit.to_bytes()

    @classmethod
    def from_bytes(
        cls, data: bytes, row_offset: int = 0, source: Optional[Dict[str, Any]] = None
    ) -> "AuditReport":
        """The report of counts written by `to_bytes`, every row moved on by `row_offset`.
        Bytes cut short, altered or not written by `to_bytes` raise ValueError."""
        return cls.merge([data], [row_offset], source=source)

    @classmethod
    def merge(
        cls,
        parts: Sequence["AuditReport | bytes"],
        offsets: Optional[Sequence[int]] = None,
        *,
        examples: Optional[int] = None,
        source: Optional[Dict[str, Any]] = None,
    ) -> "AuditReport":
        """One report of the counts of `parts` (reports, or their bytes), the rows of each
        moved on by its offset (default: none, for parts whose rows are the sources' own
        labels). The repeats and collisions are found in the merged counts; the rows they are
        shown with are `wanted` until `add_examples` reads them. `examples` defaults to the
        first part's."""
        from tallio.cli.audit import Audit

        blobs = [
            p if isinstance(p, (bytes, bytearray, memoryview)) else p.to_bytes() for p in parts
        ]
        if offsets is None:
            offsets = [0] * len(blobs)
        if len(offsets) != len(blobs):
            raise ValueError(f"{len(blobs)} parts but {len(offsets)} offsets")
        if examples is None:
            examples = _limit_of(parts[0]) if parts else 3
        owner = Audit(examples)
        for blob, offset in zip(blobs, offsets):
            if offset < 0:
                raise ValueError("a row offset must not be negative")
            owner.native.load(bytes(blob), offset)
        owner.settle()
        return cls(owner, source or {})

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        # The counts travel as bytes; the report beside them, so that the rows shown among
        # the repeats and collisions (which the bytes do not hold) come back too.
        shown = self._data() if self.examples_complete else None
        return (_from_pickle, (self.to_bytes(), self._described, self.examples_limit, shown))


def _copied(value: Any) -> Any:
    """A copy of a report's dicts and lists (their str and int shared): a caller may change
    what `to_dict` gives without changing the report."""
    if isinstance(value, dict):
        return {k: _copied(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_copied(v) for v in value]
    return value


def _limit_of(part: Any) -> int:
    if isinstance(part, AuditReport):
        return part.examples_limit
    # The limit is the first word after the magic bytes and the version.
    data = bytes(part[12:20])
    return int.from_bytes(data, "little") if len(data) == 8 else 3


def _from_pickle(
    data: bytes, described: Dict[str, Any], examples: int, shown: Optional[Dict[str, Any]]
) -> AuditReport:
    report = AuditReport.merge([data], examples=examples, source=described)
    if shown is not None:
        report._result = shown
        report._whole = True
    return report


# Keyword arguments of `audit` for a file, with the command's options they stand for.
_FILE_OPTIONS = ("delimiter", "sheet", "encoding")


def _file_args(path: str, column: Optional[str], examples: int, options: Dict[str, Any]) -> Any:
    from tallio.cli import delimiter_arg, encoding_arg

    unknown = sorted(set(options) - set(_FILE_OPTIONS))
    if unknown:
        raise TypeError(f"audit() got an unexpected keyword argument {unknown[0]!r}")
    if column is None:
        raise TypeError("audit() of a file needs column=, the header of its GTIN column")
    try:
        delimiter = options.get("delimiter")
        encoding = options.get("encoding") or "utf-8"
        return argparse.Namespace(
            file=path,
            column=column,
            delimiter=None if delimiter is None else delimiter_arg(delimiter),
            sheet=None if options.get("sheet") is None else str(options["sheet"]),
            encoding=encoding_arg(encoding),
            no_progress=True,
            examples=examples,
        )
    except argparse.ArgumentTypeError as error:
        raise ValueError(str(error)) from None


class AuditError(ValueError):
    """A file the audit cannot read: the command's one line, as the message."""


def _failing(args: Any, work: Any) -> Any:
    """What `work()` returns; the command's failures as AuditError, naming the file."""
    from tallio.cli.errors import CsvError, Failure

    try:
        return work()
    except (Failure, CsvError) as error:
        path = error.path if isinstance(error, Failure) and error.path else args.file
        raise AuditError(f"{path}: {error}") from None


def _read_file(owner: Any, args: Any) -> Dict[str, Any]:
    from tallio.cli import files

    def read() -> Dict[str, Any]:
        source = files.open_input(args, second_reading=owner.limit > 0)
        try:
            return dict(owner.read(source))
        finally:
            source.close()

    return dict(_failing(args, read))


def _column_of(source: Any, column: Optional[str]) -> Tuple[Any, Optional[str]]:
    """The column of `source` to read, and its name where it has one."""
    from tallio._audit_jobs import arrow_module

    arrow = arrow_module()
    kind = arrow._kind(source)
    module = (type(source).__module__ or "").split(".", 1)[0]
    name = type(source).__name__
    if kind in ("pyarrow.array", "pyarrow.chunked") and name in ("Table", "RecordBatch"):
        if column is None:
            raise TypeError(f"audit() of a {name} needs column=, the name of its GTIN column")
        return source.column(column), column
    if kind in ("pyarrow.array", "pyarrow.chunked", "polars", "pandas"):
        if column is not None:
            raise TypeError("column= names the column of a table; this is one column already")
        own = getattr(source, "name", None) if kind in ("polars", "pandas") else None
        return source, own if isinstance(own, str) else None
    if module in ("pandas", "polars") and name == "DataFrame":
        if column is None:
            raise TypeError(f"audit() of a {module} DataFrame needs column=")
        return source[column], column
    if hasattr(type(source), "__arrow_c_stream__"):
        # A table or stream of record batches of some other library (a DuckDB relation, a
        # RecordBatchReader): its column read once, kept for the second reading.
        from tallio._optional import require

        pa = require("pyarrow", "arrow", "to audit a stream of record batches")
        reader = pa.RecordBatchReader.from_stream(source)
        if column is None:
            names = reader.schema.names
            if len(names) != 1:
                raise TypeError("audit() of a table of several columns needs column=")
            column = names[0]
        index = reader.schema.get_field_index(column)
        if index < 0:
            raise KeyError(f"no column {column!r}; the table has {', '.join(reader.schema.names)}")
        chunks = [batch.column(index) for batch in reader]
        return pa.chunked_array(chunks, reader.schema.field(index).type), column
    if hasattr(type(source), "__arrow_c_array__"):
        return source, column
    raise TypeError(
        "audit() takes a path or a column (pyarrow, polars, pandas, DuckDB, an Arrow"
        f" stream), got {type(source).__name__}"
    )


def _rising(rows: List[int]) -> None:
    for a, b in zip(rows, rows[1:]):
        if b <= a:
            raise ValueError(f"row labels must rise: {b} after {a}")
    if rows and rows[0] < 0:
        raise ValueError("row labels must not be negative")


def _feed(owner: Any, source: Any, column: Optional[str], options: Dict[str, Any]) -> None:
    """Hands every cell of a column in memory to `owner`, numbered from `first_row` or by
    `rows` (one label per cell)."""
    from tallio._audit_jobs import arrow_module

    arrow = arrow_module()
    first_row = int(options.get("first_row", 0))
    rows = options.get("rows")
    cells, _ = _column_of(source, column)
    if arrow._kind(cells) == "pandas":
        from tallio import _pandas_columns

        found = _pandas_columns.cells(cells)
        cells = found if found is not None else cells.tolist()
    at: Any = first_row
    if rows is not None:
        at = [int(r) for r in rows]
        _rising(at)
    elif first_row < 0:
        raise ValueError("first_row must not be negative")
    if isinstance(cells, list):
        owner.add(cells, at)
    else:
        owner.native.add_arrow(arrow._source(cells), at)


def audit(
    source: Any,
    column: Optional[str] = None,
    *,
    examples: int = 3,
    first_row: int = 0,
    rows: Optional[Sequence[int]] = None,
    **options: Any,
) -> AuditReport:
    """The audit of a GTIN column, as `tallio audit` reports it.

    `source` is a path (CSV, a spreadsheet, Parquet or Arrow IPC, read as the command reads
    it: `column` names the header, `delimiter`, `sheet` and `encoding` are its options, rows
    are numbered as a spreadsheet shows them) or a column in memory: a pyarrow Array or
    ChunkedArray, a polars or pandas Series, or a table (pyarrow, polars, pandas, a DuckDB
    relation, an Arrow stream or batch reader) with `column` naming the column. A column's
    cells are numbered from `first_row`, or by `rows`, one rising label per cell (a pandas
    index, say). `examples` is how many rows each kind of cell is shown with."""
    from tallio.cli.audit import Audit

    if isinstance(examples, bool) or not isinstance(examples, int) or examples < 0:
        raise ValueError("examples must be a count: 0 or more")
    owner = Audit(examples)
    if isinstance(source, (str, os.PathLike)):
        if rows is not None or first_row:
            raise TypeError("rows of a file are numbered as a spreadsheet shows them")
        from tallio.cli import many

        path = os.fspath(source)
        args = _file_args(path, column, examples, options)
        if many.is_many([path]):
            paths = _failing(args, lambda: many.expand([path]))
            described, merged = _failing(
                args, lambda: many.read(args, paths, lambda: Audit(examples))
            )
            return AuditReport(merged, described, paths)
        described = _read_file(owner, args)
        return AuditReport(owner, described)
    if options:
        raise TypeError(f"audit() got an unexpected keyword argument {sorted(options)[0]!r}")
    cells, name = _column_of(source, column)
    feed = {"first_row": first_row, "rows": rows}
    _feed(owner, cells, None, feed)
    if owner.settle():
        _feed(owner, cells, None, feed)
    return AuditReport(owner, {"column": name} if name is not None else {})
