# What the dataframe libraries' own forms (the pandas accessor, the polars namespace, the
# DuckDB and Spark functions) share: parse with a missing cell kept missing.
"""Under tallio.arrow a missing cell parses as the empty cell (reason "empty"), as the
command counts it. The libraries' own forms follow their libraries instead: a missing cell
gives a missing row, every field null, as SQL's functions and pandas' methods do."""

import pyarrow as pa

# The fields is_gtin asks of parse.
IS_GTIN = ["is_gtin"]


def keep_missing(parsed, missing):
    """`parsed` (a pyarrow struct Array or ChunkedArray, one row per cell) with the rows
    where `missing` (a numpy bool array, one per cell) is True made null, every field with
    them."""
    if not missing.any():
        return parsed
    if isinstance(parsed, pa.Array):
        return _null_rows(parsed, missing)
    chunks, at = [], 0
    for chunk in parsed.chunks:
        chunks.append(_null_rows(chunk, missing[at : at + len(chunk)]))
        at += len(chunk)
    return pa.chunked_array(chunks, type=parsed.type)


def missing_of(column):
    """Which cells of `column` (any object with Arrow capsules) are null, as numpy bools."""
    if isinstance(column, (pa.Table, pa.RecordBatch)):
        column = column.column(0)
    if not isinstance(column, (pa.Array, pa.ChunkedArray)):
        stream = hasattr(column, "__arrow_c_stream__")
        column = pa.chunked_array(column) if stream else pa.array(column)
    if pa.types.is_struct(column.type) and column.type.num_fields == 1:
        # A stream of record batches (a DuckDB relation): its one column.
        column = column.flatten()[0]
    return column.is_null().to_numpy(zero_copy_only=False)


def _null_rows(struct, missing):
    # flatten() folds any nulls the struct already has into its fields.
    return pa.StructArray.from_arrays(
        struct.flatten(), fields=list(struct.type), mask=pa.array(missing, type=pa.bool_())
    )


def plain_type(struct):
    """The parse struct type `struct` with its dictionary-encoded codes as plain strings."""
    return pa.struct(
        [
            pa.field(f.name, f.type.value_type) if pa.types.is_dictionary(f.type) else f
            for f in struct
        ]
    )


def plain(parsed):
    """A parse struct column (Array or ChunkedArray) with the codes as plain strings, for
    the engines that take no dictionary inside a struct (DuckDB, Spark)."""
    return parsed.cast(plain_type(parsed.type))
