"""Parquet and Arrow IPC files for the command, through pyarrow: the target column read row
group by row group (record batch by record batch) as Arrow arrays, and the file written back
with that column in its store form and everything else kept.

Rows are numbered as everywhere in the command, as a spreadsheet would show the file: the
column names are row 1, so the file's first row is row 2. Text, integer, float, decimal, bool and null
columns are read (a dictionary of any of these too); a nested column (list, struct, map) and
any other type are refused in one line. Clean keeps every other column, the schema with its
metadata and each field's, the row groups (or record batches) with their lengths, and the
compression of the file; the target column becomes text (string, or large_string when it was
that), nulls staying null.
"""

from __future__ import annotations

import argparse
import collections
import importlib
import json
import os
import sys
import threading
from typing import Any, Deque, Dict, Iterator, List, Optional, Tuple

from tallio import _engine, arrow
from tallio._optional import require
from tallio.cli.ahead import threads
from tallio.cli.errors import Failure, locate
from tallio.cli.kinds import ARROW_IPC, LABELS, PARQUET, output_kind, suffix_of
from tallio.cli.output import added_columns, added_fields, check_target, field_mask, replacing
from tallio.cli.report import counted, printable


def _pyarrow(kind: str, path: str) -> Any:
    pyarrow = require("pyarrow", "arrow", f"reading {suffix_of(path) or ' ' + LABELS[kind]}")
    importlib.import_module("pyarrow.fs")
    importlib.import_module("pyarrow.ipc")
    importlib.import_module("pyarrow.parquet")
    return pyarrow


def _trouble(error: BaseException) -> str:
    """The first line of pyarrow's error (an OSError has its text in `strerror` or none)."""
    text = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
    lines = [line for line in text.strip().splitlines() if line.strip() not in ("", "None")]
    return lines[0] if lines else "the file is cut short or damaged"


def _refuse_os_error(error: BaseException) -> None:
    """Raises `error` again when it is the system's (a file that cannot be opened): main says
    those; pyarrow's own OSErrors (a file cut short) carry no errno."""
    if isinstance(error, OSError) and error.errno:
        raise error


def _an(label: str) -> str:
    """`label` after the article it takes: "a Parquet", "an Arrow IPC"."""
    return ("an " if label[0] in "AEIOU" else "a ") + label


def _checked(piece: Any) -> Any:
    """`piece` (a record batch, a table or a column) once its buffers are known to hold what
    its offsets, lengths and dictionary indices say: nothing of a file is read before."""
    piece.validate(full=True)
    return piece


def _readable(pa: Any, t: Any) -> bool:
    types = pa.types
    if types.is_dictionary(t):
        return _readable(pa, t.value_type)
    return bool(
        types.is_string(t)
        or types.is_large_string(t)
        or getattr(types, "is_string_view", lambda _: False)(t)
        or types.is_integer(t)
        or types.is_float32(t)
        or types.is_float64(t)
        or types.is_boolean(t)
        or types.is_decimal128(t)
        or types.is_decimal256(t)
        or types.is_null(t)
    )


def _check_type(pa: Any, name: str, t: Any) -> None:
    if pa.types.is_nested(t) or (pa.types.is_dictionary(t) and pa.types.is_nested(t.value_type)):
        raise Failure(
            f"column {name!r} is of the nested type {t}: give a column of text or numbers"
        )
    if not _readable(pa, t):
        raise Failure(
            f"column {name!r} is of type {t}: tallio reads text, integer, float,"
            " decimal and bool columns"
        )


# The bytes of decoded row groups held ahead of the counting at once, about: row groups of
# the usual sizes (up to a million rows or so) are read several at once, a very large one
# is read alone, one ahead, as a file of one row group is.
READ_AHEAD_BYTES = 512 << 20


def _readers(metadata: Any, column: str) -> int:
    """How many row groups of `column` are read at once: about half the workers (the others
    count), as many as READ_AHEAD_BYTES holds of the largest group decoded (its pages
    uncompressed, and offsets for each row), at least one and no more than there are."""
    leaf = [metadata.schema.column(j).path for j in range(metadata.num_columns)]
    if column not in leaf or metadata.num_row_groups == 0:
        return 1
    j = leaf.index(column)
    largest = max(
        group.column(j).total_uncompressed_size + 16 * group.num_rows
        for group in map(metadata.row_group, range(metadata.num_row_groups))
    )
    most = min(metadata.num_row_groups, _engine.worker_threads() // 2)
    return max(1, min(most, READ_AHEAD_BYTES // max(largest, 1)))


class ColumnarInput:
    """A Parquet or Arrow IPC file opened for the command: its schema, the target column and
    its pieces (row groups or record batches). `batches()` and `describe()` are those of
    every input."""

    def __init__(self, args: argparse.Namespace, kind: str) -> None:
        self.path: str = args.file
        self.column: str = args.column
        self.kind = kind
        self.pa = pa = _pyarrow(kind, self.path)
        if not os.path.exists(self.path):
            raise FileNotFoundError(2, "No such file or directory", self.path)
        self._source: Any = None
        try:
            if kind == ARROW_IPC:
                with open(self.path, "rb") as stream:
                    is_file = stream.read(6) == b"ARROW1"
                if is_file:
                    self.reader = pa.ipc.open_file(pa.memory_map(self.path))
                    self.pieces: Optional[int] = self.reader.num_record_batches
                else:
                    self._open_stream()
                    self.pieces = None  # a stream tells its batches only as they come
                self.is_file = is_file
                self.schema = self.reader.schema
            else:
                # Opened once, as ParquetFile opens a path, for the readers of every thread.
                self._source = pa.fs.LocalFileSystem().open_input_file(self.path)
                self.reader = pa.parquet.ParquetFile(self._source)
                self.pieces = self.reader.metadata.num_row_groups
                self.schema = self.reader.schema_arrow
        except (pa.lib.ArrowException, OSError) as error:
            _refuse_os_error(error)
            self.close()
            raise Failure(
                f"not {_an(LABELS[kind])} file tallio can read: {_trouble(error)}"
            ) from None
        self.names = list(self.schema.names)
        self.index = locate(self.names, args.column, "the file")
        self.column = self.names[self.index]  # a column given by position: its name
        self.field = self.schema.field(self.index)
        _check_type(pa, self.column, self.field.type)
        self.seen = 0  # pieces read so far

    def _open_stream(self) -> None:
        if self._source is not None:
            self._source.close()
        self._source = self.pa.OSFile(self.path)
        self.reader = self.pa.ipc.open_stream(self._source)

    def pieces_of(self, columns: Optional[List[int]]) -> Iterator[Any]:
        """The file's row groups as tables (or its record batches), with only `columns` when
        given, else every column."""
        pa = self.pa
        try:
            if self.kind == ARROW_IPC:
                if self.is_file:
                    batches: Any = (self.reader.get_batch(i) for i in range(self.pieces or 0))
                else:
                    if self.seen:  # read before: a stream is read again from its start
                        self._open_stream()
                    batches = iter(self.reader)
                self.seen = 0
                for batch in batches:
                    self.seen += 1
                    yield _checked(batch if columns is None else batch.select(columns))
            else:
                self.seen = 0
                for i in range(self.pieces or 0):
                    self.seen += 1
                    yield _checked(
                        self.reader.read_row_group(
                            i, columns=None if columns is None else [self.names[c] for c in columns]
                        )
                    )
        except (pa.lib.ArrowException, OSError) as error:
            _refuse_os_error(error)
            raise Failure(f"cannot read the {LABELS[self.kind]} file: {_trouble(error)}") from None

    def batches(self) -> Iterator[Tuple[Any, int]]:
        """The target column, slice by slice: an Arrow array and the row number of its first
        cell (the file's first row is row 2, under the column names). Each call reads the
        column again from the start."""
        pa = self.pa
        first = 2
        if self.kind == ARROW_IPC:
            for batch in self.pieces_of([self.index]):
                yield batch.column(0), first
                first += batch.num_rows
            return
        groups = self.pieces or 0
        readers = _readers(self.reader.metadata, self.column)
        own = threading.local()

        def read(i: int) -> Any:
            # A reader of the one open file for each thread: pyarrow's ParquetFile is not
            # made to be read from several threads at once.
            reader = getattr(own, "reader", None)
            if reader is None:
                reader = own.reader = self.pa.parquet.ParquetFile(
                    self._source, metadata=self.reader.metadata
                )
            return _checked(reader.read_row_group(i, columns=[self.column]).column(0))

        # The next row groups are read on threads of their own while this one is counted:
        # reading and counting run without the GIL, the reading of each group on one thread,
        # so several are read at once to keep up with the workers. At most `readers` groups
        # are held ahead, and they are counted in the file's order.
        with threads(readers) as pool:
            ahead: Deque[Any] = collections.deque()
            try:
                for i in range(groups):
                    while len(ahead) < readers and len(ahead) + i < groups:
                        ahead.append(pool.submit(read, i + len(ahead)))
                    try:
                        column = ahead.popleft().result()
                    except (pa.lib.ArrowException, OSError) as error:
                        _refuse_os_error(error)
                        raise Failure(f"cannot read the Parquet file: {_trouble(error)}") from None
                    self.seen = i + 1
                    if len(column):
                        yield column, first
                        first += len(column)
            finally:
                for pending in ahead:  # a reading that stops early reads no further
                    pending.cancel()

    def feed(self, audit: Any) -> None:
        """Hands the column to the audit as Arrow data, row group by row group (or batch by
        batch), from the first row on."""
        for column, first in self.batches():
            if not audit.add_arrow(column, first):
                break

    def table(self) -> Tuple[Any, Any]:
        """Every column of the file, read again from the start: a pyarrow Table, and its
        target column."""
        table = self.pa.Table.from_batches(
            [
                batch
                for piece in self.pieces_of(None)
                for batch in (piece.to_batches() if isinstance(piece, self.pa.Table) else [piece])
            ],
            schema=self.schema,
        )
        return table, table.column(self.index)

    def describe(self) -> Dict[str, Any]:
        key = "record_batches" if self.kind == ARROW_IPC else "row_groups"
        return {
            "file": self.path,
            "column": self.column,
            "format": LABELS[self.kind],
            key: self.pieces if self.pieces is not None else self.seen,
        }

    def close(self) -> None:
        if self._source is not None:
            self._source.close()


def _text_type(pa: Any, t: Any) -> Any:
    return pa.large_string() if pa.types.is_large_string(t) else pa.string()


def _store_forms(column: Any, out_type: Any) -> Any:
    stored = arrow.store_form(column)
    return stored if stored.type == out_type else stored.cast(out_type)


def cleaned_columns(pa: Any, column: Any, out_type: Any) -> Tuple[Any, Any, Any]:
    """What clean writes for an Arrow column: its store forms (as `out_type`), its keys and
    its reasons, where a cell whose reading lost information keeps its text, has no key and
    gives its own code as the reason. Only the cells that are not plain GTINs (refused, or
    read past a dash or a fraction) are looked at one by one."""
    pc = importlib.import_module("pyarrow.compute")
    parsed = arrow.parse(
        column, fields=["raw", "is_gtin", "removed_separators", "dropped_fraction", "reason"]
    )
    stored = _store_forms(column, out_type)
    keys = arrow.key(column)
    reasons = parsed.field("reason").cast(pa.string())
    looked_at = pc.fill_null(
        pc.and_(
            pc.is_valid(column),
            pc.or_(
                pc.invert(parsed.field("is_gtin")),
                pc.or_(parsed.field("removed_separators"), parsed.field("dropped_fraction")),
            ),
        ),
        False,
    )
    verdicts = _engine.cell_verdicts(pc.filter(parsed.field("raw"), looked_at).to_pylist())
    if not verdicts:
        return stored, keys, reasons
    said = pa.array([v[0] if v is not None else None for v in verdicts], pa.string())
    kept = pc.replace_with_mask(
        looked_at, looked_at, pa.array([v is not None and v[1] for v in verdicts], pa.bool_())
    )
    raw = parsed.field("raw").cast(out_type)
    stored = pc.if_else(kept, raw, stored)
    keys = pc.if_else(kept, pa.scalar(None, keys.type), keys)
    reasons = pc.coalesce(
        pc.replace_with_mask(pa.nulls(len(column), pa.string()), looked_at, said), reasons
    )
    return stored, keys, reasons


def added_arrays(pa: Any, column: Any, fields: List[str], key: Any, reason: Any) -> List[Any]:
    """The added columns of `fields` for an Arrow column: the key and the reason from its
    kernels (`cleaned_columns`), the others from each cell's text."""
    texts = None
    out = []
    for name in fields:
        if name == "key":
            out.append(key)
        elif name == "reason":
            out.append(reason)
        else:
            if texts is None:
                texts = arrow.parse(column, fields=["raw"]).field("raw").to_pylist()
            (made,) = _engine.cell_fields(texts, field_mask([name]))
            out.append(pa.array(made, pa.string()))
    return out


def as_array(pa: Any, column: Any) -> Any:
    """One array for a column of a row group (a table's columns come chunked)."""
    if isinstance(column, pa.ChunkedArray):
        return column.combine_chunks() if column.num_chunks != 1 else column.chunk(0)
    return column


def _pandas_metadata(metadata: Optional[Dict[bytes, bytes]], name: str) -> Any:
    """The schema metadata with pandas' note about the column, when there is one, saying that
    it now holds text."""
    if not metadata or b"pandas" not in metadata:
        return metadata
    try:
        note = json.loads(metadata[b"pandas"])
        for entry in note.get("columns", []):
            if entry.get("field_name", entry.get("name")) == name:
                entry.update(pandas_type="unicode", numpy_type="object", metadata=None)
    except (ValueError, TypeError, AttributeError):
        return metadata
    return {**metadata, b"pandas": json.dumps(note).encode()}


def _compression(reader: Any) -> Any:
    """The codec of each column of the file, as its first row group has it."""
    md = reader.metadata
    if md.num_row_groups == 0:
        return "snappy"
    group = md.row_group(0)
    codecs = {}
    for j in range(group.num_columns):
        chunk = group.column(j)
        codec = chunk.compression.lower()
        codecs[chunk.path_in_schema] = "none" if codec == "uncompressed" else codec
    values = set(codecs.values())
    return values.pop() if len(values) == 1 else codecs


def open_writer(
    pa: Any, sink: Any, schema: Any, out_kind: str, as_stream: bool, **parquet: Any
) -> Any:
    """A writer of `out_kind` into `sink`: Arrow IPC (the stream format when `as_stream`,
    else the file format), or Parquet with the options `parquet`."""
    if out_kind == ARROW_IPC:
        return (pa.ipc.new_stream if as_stream else pa.ipc.new_file)(sink, schema)
    return pa.parquet.ParquetWriter(sink, schema, **parquet)


def write_table(out: str, out_kind: str, table: Any) -> None:
    """`table` written to the file `out` as Parquet or Arrow IPC (the stream format for an
    .arrows name), replacing it only once it is whole."""
    pa = _pyarrow(out_kind, out)
    with replacing(out) as temporary:
        try:
            sink = pa.PythonFile(temporary, mode="w")
            with open_writer(
                pa, sink, table.schema, out_kind, suffix_of(out) == ".arrows"
            ) as writer:
                writer.write_table(table)
        except pa.lib.ArrowException as error:
            raise Failure(f"cannot write {LABELS[out_kind]}: {_trouble(error)}", path=out) from None


def clean(args: argparse.Namespace, kind: str) -> None:
    """`tallio clean` on a Parquet or Arrow IPC file: a new file, Parquet or Arrow IPC as the
    suffix of OUT names (the input's own format when it names neither), with the target
    column in its store form (and NAME_key, NAME_reason added when asked)."""
    out = args.output
    if out == "-":
        raise Failure(f"writes {LABELS[kind]}: give -o a file", path=out)
    out_kind = output_kind(out, kind)
    check_target(out, args.file)  # never the input itself, by any path to it
    source = ColumnarInput(args, kind)
    pa = source.pa
    try:
        extra = added_columns(args, source.column, source.names, "file")
        index = source.index
        out_type = _text_type(pa, source.field.type)
        schema = source.schema.set(index, source.field.with_type(out_type))
        fields = added_fields(args)
        for name in extra:
            schema = schema.append(pa.field(name, pa.string()))
        schema = schema.with_metadata(_pandas_metadata(source.schema.metadata, source.column))
        rows = 0
        with replacing(out) as temporary:
            try:
                sink = pa.PythonFile(temporary, mode="w")
                # The IPC format of the input, else the stream format for a .arrows name.
                as_stream = not source.is_file if kind == ARROW_IPC else suffix_of(out) == ".arrows"
                if out_kind == PARQUET and kind == PARQUET:
                    writer: Any = open_writer(
                        pa,
                        sink,
                        schema,
                        out_kind,
                        as_stream,
                        compression=_compression(source.reader),
                        version=source.reader.metadata.format_version,
                    )
                else:
                    writer = open_writer(pa, sink, schema, out_kind, as_stream)
                with writer:
                    for piece in source.pieces_of(None):
                        column = as_array(pa, piece.column(index))
                        arrays = list(piece.columns)
                        arrays[index], key, reason = cleaned_columns(pa, column, out_type)
                        arrays += added_arrays(pa, column, fields, key, reason)
                        rows += piece.num_rows
                        table = pa.table(arrays, schema=schema)
                        if out_kind == ARROW_IPC:  # a batch for each batch (or row group) read
                            writer.write_batch(
                                table.combine_chunks().to_batches()[0]
                                if table.num_rows
                                else pa.record_batch([a[:0] for a in arrays], schema=schema)
                            )
                        else:  # a row group for each
                            writer.write_table(table, row_group_size=max(table.num_rows, 1))
            except pa.lib.ArrowException as error:
                raise Failure(
                    f"cannot write {LABELS[out_kind]}: {_trouble(error)}", path=out
                ) from None
    finally:
        source.close()
    added = "".join(f", added {name}" for name in extra)
    pieces = (
        counted(source.seen, "record batch", "record batches")
        if kind == ARROW_IPC
        else counted(source.seen, "row group")
    )
    sys.stdout.write(
        f"{printable(out)}: {counted(rows, 'row')} in {pieces}, column {source.column!r}"
        f" in its store form{added}\n"
    )
