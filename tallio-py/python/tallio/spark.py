# GTIN columns added to a Spark DataFrame through mapInArrow and tallio.arrow.
"""GTIN columns for Spark: column functions, SQL functions, and whole-frame jobs.

    from pyspark.sql import functions as F
    import tallio.spark

    frame.select(tallio.spark.store_form("gtin"), tallio.spark.parse(F.col("gtin")).reason)
    tallio.spark.register(spark)  # then SQL: SELECT gtin_key(gtin) FROM sales

`store_form`, `key`, `is_gtin` and `parse` take a column (a Column or a column's name) and
give a Column, for `select`, `withColumn` and `filter`; they are Arrow UDFs
(`pyspark.sql.functions.arrow_udf`, Spark 4.1 or newer), so each batch of cells reaches
tallio.arrow as one Arrow array. `parse(col, fields=[...])` computes only the fields named.
A null cell is read as add_columns and the list functions read it, as the empty cell: its
store form and key are null, `is_gtin` False, and `parse` gives reason "empty" (`raw` and
`store_form` null). `register(spark)` makes them the SQL functions gtin_store_form,
gtin_key, gtin_is_gtin and gtin_parse of that session.

The whole-frame job, through mapInArrow:

    import tallio.spark

    frame = spark.read.parquet("sales/")
    frame = tallio.spark.add_columns(frame, "gtin", fields=["is_gtin", "reason"])
    frame.write.parquet("sales-clean/")

adds `gtin_store_form`, `gtin_key`, `gtin_is_gtin` and `gtin_reason` through
`DataFrame.mapInArrow`: Spark hands each Python worker Arrow record batches, tallio.arrow
reads the GTIN column of each batch without a Python object per cell, and the output
schema is built here, so that Spark is told the types the batches carry.

The audit of a column, as tallio.audit reports one:

    report = tallio.spark.audit(frame, "gtin")

counts each partition in its Python worker (through mapInArrow), merges the counts in a
tree of tasks on the executors, and makes the report on the driver. A Spark frame has no
order of its own: rows are numbered partition by partition in partition order, from
`first_row`, which for a frame read from files without a shuffle is the files' order; or
by a column of row labels the caller names (`order_by`).

What to know:
- The Python workers must import tallio: PYSPARK_PYTHON (on a cluster, the executors'
  Python) must be an interpreter that has tallio installed, or every task fails with
  ModuleNotFoundError on the executors.
- Spark takes no dictionary-encoded or unsigned Arrow columns: the codes come back as
  plain strings, the small counts as signed integers (see `output_schema`).
- The batch size is Spark's spark.sql.execution.arrow.maxRecordsPerBatch (10,000 rows by
  default): tallio's work per batch is small beside Spark's, and larger batches (100,000)
  spread the per-batch cost over more rows, at the price of memory per task.
"""

import functools
from typing import Iterable, Iterator, Optional, Sequence

from tallio._optional import require

require("pyarrow", "spark", "tallio.spark")
require("pandas", "spark", "tallio.spark")  # what pyspark's Arrow paths check for
require("pyspark.sql.types", "spark", "tallio.spark")
import pyarrow as _pa  # noqa: E402 (after the check that names the extra)
from pyspark.sql import types as _types  # noqa: E402

from tallio import _audit_jobs, _forms, _jobs, arrow  # noqa: E402 (they import pyarrow)

__all__ = [
    "add_columns",
    "audit",
    "output_schema",
    "store_form",
    "key",
    "is_gtin",
    "parse",
    "register",
    "FUNCTIONS",
]

# The SQL functions register creates, in order, with the column functions they stand for.
FUNCTIONS = ("gtin_store_form", "gtin_key", "gtin_is_gtin", "gtin_parse")


def add_columns(
    frame,
    column: str,
    *,
    store_form: _jobs.Name = True,
    key: _jobs.Name = True,
    fields: Sequence[str] = (),
    threads: Optional[int] = 1,
):
    """Return the Spark DataFrame `frame` with GTIN columns from `column` added on the right.

    The arguments are those of tallio.dask.add_columns: COLUMN_store_form, COLUMN_key and
    COLUMN_FIELD for each parse field; a str names a column instead, False leaves it out.
    `threads` is per Python worker (1 by default: Spark runs a worker per task slot).
    Missing cells stay null in the store form and the key. Raises ValueError at once for
    a missing column, an unknown field or two added columns of one name.
    """
    schema = output_schema(frame.schema, column, store_form=store_form, key=key, fields=fields)
    outputs = _jobs.plan(column, store_form, key, fields, frame.columns)
    job = functools.partial(
        _batches, column=column, outputs=outputs, schema=schema, threads=threads
    )
    return frame.mapInArrow(job, schema)


def output_schema(
    schema,
    column: str,
    *,
    store_form: _jobs.Name = True,
    key: _jobs.Name = True,
    fields: Sequence[str] = (),
):
    """The Spark StructType of the frame add_columns returns, given the input's `schema`.

    Added columns are nullable: store form and key StringType; parse fields as
    tallio.arrow.parse types them, with dictionary-encoded codes as StringType, booleans
    as BooleanType and unsigned integers widened to the next signed type (uint8 to
    ShortType). A name that is already in the schema replaces that column in place.
    Raises TypeError for a column of a type tallio does not read (a DATE).
    """
    outputs = _jobs.plan(column, store_form, key, fields, schema.fieldNames())
    _check_type(schema, column)
    added = _jobs.compute(_pa.array([], type=_pa.string()), outputs, threads=1)
    result = [f for f in schema.fields]
    for output in outputs:
        field = _types.StructField(output.name, _spark_type(added[output.name].type), True)
        at = [i for i, f in enumerate(result) if f.name == output.name]
        if at:
            result[at[0]] = field
        else:
            result.append(field)
    return _types.StructType(result)


def _batches(
    batches: Iterable["_pa.RecordBatch"], column: str, outputs, schema, threads: Optional[int]
) -> Iterator["_pa.RecordBatch"]:
    # Runs in Spark's Python workers, one call per partition. The input's columns go back
    # as Spark sent them; the added ones are cast to the Arrow form of their Spark type.
    names = schema.fieldNames()
    casts = {o.name: _ARROW[type(schema[o.name].dataType)] for o in outputs}
    for batch in batches:
        added = _jobs.compute(batch.column(column), outputs, threads)
        arrays = [
            added[name].cast(casts[name]) if name in casts else batch.column(name) for name in names
        ]
        yield _pa.RecordBatch.from_arrays(arrays, names=names)


# The Spark types whose cells tallio reads (as tallio.arrow reads their Arrow form).
_READABLE = (
    _types.StringType,
    _types.VarcharType,
    _types.CharType,
    _types.ByteType,
    _types.ShortType,
    _types.IntegerType,
    _types.LongType,
    _types.FloatType,
    _types.DoubleType,
    _types.DecimalType,
    _types.BooleanType,
    _types.NullType,
)


def _check_type(schema, column: str) -> None:
    """TypeError, one line, when `column` of `schema` is of a type tallio does not read: at
    once, rather than as a stack trace from the workers."""
    kind = schema[column].dataType
    if not isinstance(kind, _READABLE):
        raise TypeError(
            f"tallio: column {column!r} is of type {kind.simpleString()}: tallio reads text,"
            " integer, float, decimal and bool columns"
        )


_WIDER = {
    "uint8": _types.ShortType,
    "uint16": _types.IntegerType,
    "uint32": _types.LongType,
    "int8": _types.ByteType,
    "int16": _types.ShortType,
    "int32": _types.IntegerType,
    "int64": _types.LongType,
}


def _spark_type(arrow_type):
    if _pa.types.is_dictionary(arrow_type):
        return _spark_type(arrow_type.value_type)
    if _pa.types.is_boolean(arrow_type):
        return _types.BooleanType()
    if str(arrow_type) in _WIDER:
        return _WIDER[str(arrow_type)]()
    if _pa.types.is_string(arrow_type) or _pa.types.is_large_string(arrow_type):
        return _types.StringType()
    if hasattr(_pa.types, "is_string_view") and _pa.types.is_string_view(arrow_type):
        return _types.StringType()
    raise TypeError(f"tallio: no Spark type for the Arrow type {arrow_type}")  # pragma: no cover


_ARROW = {
    _types.BooleanType: _pa.bool_(),
    _types.ByteType: _pa.int8(),
    _types.ShortType: _pa.int16(),
    _types.IntegerType: _pa.int32(),
    _types.LongType: _pa.int64(),
    _types.StringType: _pa.string(),
}


def store_form(column):
    """A Column of the text to store for each cell of `column` (a Column or a name)."""
    return _udfs()["gtin_store_form"](column)


def key(column):
    """A Column of the match key as text for each cell of `column`, null where none."""
    return _udfs()["gtin_key"](column)


def is_gtin(column):
    """A boolean Column: whether each cell of `column` holds a GTIN (False for null)."""
    return _udfs()["gtin_is_gtin"](column)


def parse(column, fields: Optional[Sequence[str]] = None):
    """A struct Column of the parse fields (tallio.arrow.PARSE_FIELDS, or those named in
    `fields`, in that order) of each cell, the codes as strings, as `output_schema` types
    them. Raises ValueError at once for an unknown field."""
    names = tuple(arrow._field_names(fields))
    return _parse_udf(names)(column)


def register(spark) -> None:
    """Make gtin_store_form, gtin_key, gtin_is_gtin and gtin_parse SQL functions of the
    SparkSession `spark`."""
    for name, function in _udfs().items():
        spark.udf.register(name, function)


def _sql():
    # arrow_udf needs no session, but a Spark older than 4.1 lacks it.
    from pyspark.sql import functions as sql

    if not hasattr(sql, "arrow_udf"):
        raise ImportError(
            "tallio: tallio.spark's column functions need pyspark 4.1 or newer (arrow_udf); "
            "add_columns works with older ones"
        )
    return sql


@functools.lru_cache(maxsize=None)
def _udfs():
    sql = _sql()

    def store_form_cells(cells: _pa.Array) -> _pa.Array:
        return arrow.store_form(cells, threads=1).cast(_pa.string())

    def key_cells(cells: _pa.Array) -> _pa.Array:
        return arrow.key(cells, threads=1).cast(_pa.string())

    def is_gtin_cells(cells: _pa.Array) -> _pa.Array:
        return arrow.parse(cells, fields=_forms.IS_GTIN, threads=1).flatten()[0]

    made = {}
    for name, function, returns in zip(
        FUNCTIONS[:3],
        (store_form_cells, key_cells, is_gtin_cells),
        (_types.StringType(), _types.StringType(), _types.BooleanType()),
    ):
        function.__name__ = name  # a column's default name: gtin_key(gtin)
        made[name] = sql.arrow_udf(function, returns)
    made["gtin_parse"] = _parse_udf(tuple(arrow.PARSE_FIELDS))
    return made


@functools.lru_cache(maxsize=None)
def _parse_udf(fields):
    # One Arrow UDF per choice of fields, made once: its struct type is fixed at analysis.
    sql = _sql()
    struct = _forms.plain_type(
        arrow.parse(_pa.array([], type=_pa.string()), fields=list(fields), threads=1).type
    )
    spark_struct = _types.StructType(
        [_types.StructField(f.name, _spark_type(f.type), True) for f in struct]
    )
    arrow_struct = _pa.struct(
        [_pa.field(f.name, _ARROW[type(_spark_type(f.type))]) for f in struct]
    )

    def gtin_parse(cells: _pa.Array) -> _pa.Array:
        return arrow.parse(cells, fields=list(fields), threads=1).cast(arrow_struct)

    return sql.arrow_udf(gtin_parse, spark_struct)


_STATES = _types.StructType(
    [
        _types.StructField("partition", _types.IntegerType(), False),
        _types.StructField("rows", _types.LongType(), False),
        _types.StructField("state", _types.BinaryType(), False),
    ]
)


def audit(frame, column: str, *, examples: int = 3, first_row: int = 0, order_by=None):
    """The audit of `column` of the Spark DataFrame `frame`, as tallio.audit reports a column.

    Each partition is counted in its Python worker, batch by batch through mapInArrow, into
    one state; the states merge in a tree of tasks on the executors, in partition order,
    and the report is made on the driver. Rows are numbered by their place in the frame's
    partitions, in order, from `first_row` (2 gives the numbers the command gives a file of
    the same rows under a header); with `order_by`, a column of non-negative integers, by
    its values instead (each partition is sorted by it first). The rows of the repeats and
    collisions shown come from a second pass, which hands over only the cells of those
    GTINs.
    """
    from tallio._audit import AuditReport

    if isinstance(examples, bool) or not isinstance(examples, int) or examples < 0:
        raise ValueError("examples must be a count: 0 or more")
    for name in (column,) if order_by is None else (column, order_by):
        if name not in frame.columns:
            raise ValueError(f"no column {name!r}; the frame has {', '.join(frame.columns)}")
    by_label = order_by is not None
    cells = frame.select(column) if not by_label else frame.select(column, order_by)
    if by_label:
        cells = cells.sortWithinPartitions(order_by)
    job = functools.partial(_partition_state, examples=examples, by_label=by_label)
    leaves = cells.mapInArrow(job, _STATES).rdd.map(
        lambda r: (r.partition, [r.rows], bytes(r.state))
    )
    level, width = leaves, cells.rdd.getNumPartitions()
    while width > 1:
        width = -(-width // _audit_jobs.FAN_IN)
        level = (
            level.map(lambda t: (t[0] // _audit_jobs.FAN_IN, t))
            .groupByKey(numPartitions=width)
            .map(lambda group: _merge_group(group, examples, by_label))
        )
    roots = level.collect()
    if not roots:
        return AuditReport.merge([], examples=examples, source={"column": column})
    _, lengths, data = roots[0]
    report = AuditReport.merge(
        [data], [0 if by_label else first_row], examples=examples, source={"column": column}
    )
    wanted = report.wanted
    if wanted:
        starts = _audit_jobs.offsets(lengths, first_row)
        schema = _types.StructType(
            [
                _types.StructField("row", _types.LongType(), False),
                _types.StructField("cell", frame.schema[column].dataType, True),
            ]
        )
        find = functools.partial(
            _partition_candidates,
            wanted=wanted,
            examples=examples,
            starts=None if by_label else starts,
        )
        found = cells.mapInArrow(find, schema)
        table = (
            _pa.Table.from_batches(found._collect_as_arrow())
            if hasattr(found, "_collect_as_arrow")
            else found.toArrow()
        )
        if table.num_rows:
            table = table.sort_by("row")
            report.add_examples(table.column("cell"), rows=table.column("row").to_pylist())
    return report


def _merge_group(group, examples: int, by_label: bool):
    # Runs on the executors: consecutive partitions' states, merged in partition order.
    _, members = group
    members = sorted(members, key=lambda t: t[0])
    lengths = [n for _, counts, _ in members for n in counts]
    parts = [(sum(counts), data) for _, counts, data in members]
    _, data = _audit_jobs.combine(parts, examples, by_label)
    return members[0][0] // _audit_jobs.FAN_IN, lengths, data


def _partition_state(batches, examples: int, by_label: bool):
    # Runs in Spark's Python workers: one partition's batches into one state.
    from pyspark import TaskContext

    from tallio.cli.audit import Audit

    owner = Audit(examples)
    rows = 0
    for batch in batches:
        at = batch.column(1).to_pylist() if by_label else rows
        owner.native.add_arrow(arrow._source(batch.column(0)), at)
        rows += batch.num_rows
    yield _pa.RecordBatch.from_arrays(
        [
            _pa.array([TaskContext.get().partitionId()], _pa.int32()),
            _pa.array([rows], _pa.int64()),
            _pa.array([owner.to_bytes()], _pa.binary()),
        ],
        names=_STATES.fieldNames(),
    )


def _partition_candidates(batches, wanted, examples: int, starts):
    # Runs in Spark's Python workers: the cells of the wanted GTINs, with their rows.
    from pyspark import TaskContext

    batches = list(batches)
    if not batches:
        return
    table = _pa.Table.from_batches(batches)
    cells = table.column(0)
    first = (
        table.column(1).to_pylist() if starts is None else starts[TaskContext.get().partitionId()]
    )
    found, rows = _audit_jobs.candidates(cells, wanted, examples, first)
    if rows:
        yield _pa.RecordBatch.from_arrays(
            [_pa.array(rows, _pa.int64()), found.combine_chunks()], names=["row", "cell"]
        )
