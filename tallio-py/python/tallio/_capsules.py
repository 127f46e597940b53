"""The two shapes of Arrow data that tallio's column functions take: objects that export a
stream or an array through the Arrow PyCapsule interface (pyarrow, polars, pandas, DuckDB,
nanoarrow, arro3 all do), for type checkers and for annotations of code that hands us one."""

from typing import Optional, Protocol, Tuple

__all__ = ["ArrowStreamExportable", "ArrowArrayExportable"]


class ArrowStreamExportable(Protocol):
    """An object with `__arrow_c_stream__`: a ChunkedArray, a Table, a Series, a relation."""

    def __arrow_c_stream__(self, requested_schema: Optional[object] = None) -> object: ...


class ArrowArrayExportable(Protocol):
    """An object with `__arrow_c_array__`: one contiguous array (and its schema)."""

    def __arrow_c_array__(
        self, requested_schema: Optional[object] = None
    ) -> Tuple[object, object]: ...
