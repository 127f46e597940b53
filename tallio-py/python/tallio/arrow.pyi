# Arrow columns in, the same kind of column out; see the module's docstring.
from typing import Any, Iterable, Literal, Optional, Tuple, final

__all__ = ["store_form", "key", "parse", "PARSE_FIELDS", "ArrowColumn"]

PARSE_FIELDS: Tuple[str, ...]

@final
class ArrowColumn:
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_array__(self, requested_schema: Optional[object] = None) -> Tuple[object, object]: ...
    def __arrow_c_stream__(self, requested_schema: Optional[object] = None) -> object: ...
    def __len__(self) -> int: ...

# `column` is any object with __arrow_c_stream__ or __arrow_c_array__; the result is of
# the same kind (pyarrow, polars, pandas) or an ArrowColumn.
def store_form(column: Any, *, threads: Optional[int] = None) -> Any: ...
def key(column: Any, *, threads: Optional[int] = None) -> Any: ...
# A pandas Series gives a DataFrame of the fields; `missing` is "empty" or "null".
def parse(
    column: Any,
    *,
    fields: Optional[Iterable[str]] = None,
    threads: Optional[int] = None,
    missing: Literal["empty", "null"] = "empty",
) -> Any: ...
