# GTIN columns added to a Spark DataFrame through mapInArrow; see the module's docstring.
from typing import Optional, Sequence, Union

from pyspark.sql import DataFrame
from pyspark.sql.types import StructType

__all__ = ["add_columns", "output_schema"]

_Name = Union[bool, str]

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
