# SQL functions of a DuckDB connection; see the module's docstring.
from typing import Optional, Tuple

import duckdb

__all__ = ["register", "FUNCTIONS"]

FUNCTIONS: Tuple[str, ...]

def register(connection: duckdb.DuckDBPyConnection, *, threads: Optional[int] = 1) -> None: ...
