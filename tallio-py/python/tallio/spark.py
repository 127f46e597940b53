# GTIN columns added to a Spark DataFrame through mapInArrow and tallio.arrow.
"""GTIN columns added to a Spark DataFrame, one call per GTIN column.

    import tallio.spark

    frame = spark.read.parquet("sales/")
    frame = tallio.spark.add_columns(frame, "gtin", fields=["is_gtin", "reason"])
    frame.write.parquet("sales-clean/")

adds `gtin_store_form`, `gtin_key`, `gtin_is_gtin` and `gtin_reason` through
`DataFrame.mapInArrow`: Spark hands each Python worker Arrow record batches, tallio.arrow
reads the GTIN column of each batch without a Python object per cell, and the output
schema is built here, so that Spark is told the types the batches carry.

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

from tallio import _jobs
from tallio._optional import require

require("pyarrow", "spark", "tallio.spark")
require("pyspark.sql.types", "spark", "tallio.spark")
import pyarrow as _pa  # noqa: E402 (after the check that names the extra)
from pyspark.sql import types as _types  # noqa: E402

__all__ = ["add_columns", "output_schema"]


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
    job = functools.partial(_batches, column=column, outputs=outputs, schema=schema, threads=threads)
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
    """
    outputs = _jobs.plan(column, store_form, key, fields, schema.fieldNames())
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
            added[name].cast(casts[name]) if name in casts else batch.column(name)
            for name in names
        ]
        yield _pa.RecordBatch.from_arrays(arrays, names=names)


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
