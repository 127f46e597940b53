# The GTIN functions in DuckDB's SQL; see the module's docstring.
from typing import Any, Dict, List, Optional, Tuple

import duckdb

__all__ = ["register", "connect", "extension_path", "platforms", "FUNCTIONS"]

FUNCTIONS: Tuple[str, ...]

def platforms() -> List[str]: ...
def extension_path(platform: Optional[str] = None) -> str: ...
def connect(
    database: str = ":memory:", read_only: bool = False, config: Optional[Dict[str, Any]] = None
) -> duckdb.DuckDBPyConnection: ...
def register(connection: duckdb.DuckDBPyConnection, *, threads: Optional[int] = 1) -> None: ...
