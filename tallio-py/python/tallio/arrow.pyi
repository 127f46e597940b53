# Arrow columns in, the same kind of column out; see the module's docstring. Each function is
# typed for the kinds it gives back in kind (pyarrow, polars, pandas), then for any other
# object exporting Arrow data, which gets an ArrowColumn.
from typing import Any, Iterable, Literal, Optional, Tuple, Union, final, overload

import pandas as pd
import polars as pl
import pyarrow as pa

from tallio._capsules import ArrowArrayExportable as ArrowArrayExportable
from tallio._capsules import ArrowStreamExportable as ArrowStreamExportable

__all__ = [
    "store_form",
    "key",
    "parse",
    "match",
    "PARSE_FIELDS",
    "MATCH_KINDS",
    "ArrowColumn",
    "ArrowStreamExportable",
    "ArrowArrayExportable",
]

PARSE_FIELDS: Tuple[str, ...]
MATCH_KINDS: Tuple[str, ...]

@final
class ArrowColumn:
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_array__(
        self, requested_schema: Optional[object] = None
    ) -> Tuple[object, object]: ...
    def __arrow_c_stream__(self, requested_schema: Optional[object] = None) -> object: ...
    def __len__(self) -> int: ...

_Column = Union[ArrowStreamExportable, ArrowArrayExportable]
# How parse reads a null cell: as the empty cell, or as a null row.
_Missing = Literal["empty", "null"]

# A pyarrow Array (or RecordBatch) gives an Array; a ChunkedArray (or one-column Table) gives
# a ChunkedArray with the same chunks; a Series gives a Series of the same library.
@overload
def store_form(
    column: Union[pa.ChunkedArray[Any], pa.Table], *, threads: Optional[int] = None
) -> pa.ChunkedArray[Any]: ...
@overload
def store_form(
    column: Union[pa.Array[Any], pa.RecordBatch], *, threads: Optional[int] = None
) -> pa.Array[Any]: ...

# A polars Series also exports a stream; its own overload comes first and wins.
@overload
def store_form(column: pl.Series, *, threads: Optional[int] = None) -> pl.Series: ...  # type: ignore[overload-overlap]
@overload
def store_form(column: pd.Series[Any], *, threads: Optional[int] = None) -> pd.Series[str]: ...
@overload
def store_form(column: _Column, *, threads: Optional[int] = None) -> ArrowColumn: ...
@overload
def key(
    column: Union[pa.ChunkedArray[Any], pa.Table], *, threads: Optional[int] = None
) -> pa.ChunkedArray[Any]: ...
@overload
def key(
    column: Union[pa.Array[Any], pa.RecordBatch], *, threads: Optional[int] = None
) -> pa.Array[Any]: ...
@overload
def key(column: pl.Series, *, threads: Optional[int] = None) -> pl.Series: ...  # type: ignore[overload-overlap]
@overload
def key(column: pd.Series[Any], *, threads: Optional[int] = None) -> pd.Series[str]: ...
@overload
def key(column: _Column, *, threads: Optional[int] = None) -> ArrowColumn: ...
@overload
def parse(
    column: Union[pa.ChunkedArray[Any], pa.Table],
    *,
    fields: Optional[Iterable[str]] = None,
    threads: Optional[int] = None,
    missing: _Missing = "empty",
) -> pa.ChunkedArray[Any]: ...
@overload
def parse(
    column: Union[pa.Array[Any], pa.RecordBatch],
    *,
    fields: Optional[Iterable[str]] = None,
    threads: Optional[int] = None,
    missing: _Missing = "empty",
) -> pa.Array[Any]: ...
@overload
def parse(  # type: ignore[overload-overlap]
    column: pl.Series,
    *,
    fields: Optional[Iterable[str]] = None,
    threads: Optional[int] = None,
    missing: _Missing = "empty",
) -> pl.Series: ...
@overload
def parse(
    column: pd.Series[Any],
    *,
    fields: Optional[Iterable[str]] = None,
    threads: Optional[int] = None,
    missing: _Missing = "empty",
) -> pd.DataFrame: ...
@overload
def parse(
    column: _Column,
    *,
    fields: Optional[Iterable[str]] = None,
    threads: Optional[int] = None,
    missing: _Missing = "empty",
) -> Union[ArrowColumn, pa.ChunkedArray[Any]]: ...

# Two columns joined: a pyarrow Table for a pyarrow left column, a polars or pandas DataFrame
# for a Series of that library, an ArrowColumn of structs for anything else.
@overload
def match(
    left: Union[pa.Array[Any], pa.ChunkedArray[Any], pa.RecordBatch, pa.Table],
    right: _Column,
    *,
    region: Optional[str] = None,
    threads: Optional[int] = None,
) -> pa.Table: ...
@overload
def match(  # type: ignore[overload-overlap]
    left: pl.Series, right: _Column, *, region: Optional[str] = None, threads: Optional[int] = None
) -> pl.DataFrame: ...
@overload
def match(
    left: pd.Series[Any],
    right: _Column,
    *,
    region: Optional[str] = None,
    threads: Optional[int] = None,
) -> pd.DataFrame: ...
@overload
def match(
    left: _Column, right: _Column, *, region: Optional[str] = None, threads: Optional[int] = None
) -> ArrowColumn: ...
