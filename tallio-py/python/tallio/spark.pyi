# GTIN columns for Spark: column and SQL functions, and the mapInArrow job; see the module's
# docstring.
from typing import Optional, Sequence, Tuple, Union

from pyspark.sql import Column, DataFrame, SparkSession
from pyspark.sql.types import StructType

__all__ = [
    "add_columns",
    "output_schema",
    "store_form",
    "key",
    "is_gtin",
    "parse",
    "register",
    "FUNCTIONS",
]

FUNCTIONS: Tuple[str, ...]
_Name = Union[bool, str]
_ColumnOrName = Union[Column, str]

def add_columns(
    frame: DataFrame,
    column: str,
    *,
    store_form: _Name = True,
    key: _Name = True,
    fields: Sequence[str] = (),
    threads: Optional[int] = 1,
) -> DataFrame: ...
def output_schema(
    schema: StructType,
    column: str,
    *,
    store_form: _Name = True,
    key: _Name = True,
    fields: Sequence[str] = (),
) -> StructType: ...
def store_form(column: _ColumnOrName) -> Column: ...
def key(column: _ColumnOrName) -> Column: ...
def is_gtin(column: _ColumnOrName) -> Column: ...
def parse(column: _ColumnOrName, fields: Optional[Sequence[str]] = None) -> Column: ...
def register(spark: SparkSession) -> None: ...
