# GTIN columns added to a Dask or pandas dataframe; see the module's docstring. The result is
# the kind of frame given: lazy for Dask, computed for pandas.
from typing import Optional, Sequence, Union, overload

import dask.dataframe as dd
import pandas as pd

__all__ = ["add_columns", "GtinAccessor"]

_Name = Union[bool, str]

@overload
def add_columns(
    frame: dd.DataFrame,
    column: str,
    *,
    store_form: _Name = True,
    key: _Name = True,
    fields: Sequence[str] = (),
    threads: Optional[int] = 1,
) -> dd.DataFrame: ...
@overload
def add_columns(
    frame: pd.DataFrame,
    column: str,
    *,
    store_form: _Name = True,
    key: _Name = True,
    fields: Sequence[str] = (),
    threads: Optional[int] = 1,
) -> pd.DataFrame: ...

class GtinAccessor:
    def __init__(self, series: dd.Series) -> None: ...
    def store_form(self, *, threads: Optional[int] = 1) -> dd.Series: ...
    def key(self, *, threads: Optional[int] = 1) -> dd.Series: ...
    def is_gtin(self, *, threads: Optional[int] = 1) -> dd.Series: ...
    def parse(
        self, fields: Optional[Sequence[str]] = None, *, threads: Optional[int] = 1
    ) -> dd.DataFrame: ...
