# The GTIN functions as DuckDB SQL functions of a connection.
"""`register(connection)` gives a DuckDB connection the SQL functions

    gtin_store_form(cell)   VARCHAR: the text to store
    gtin_key(cell)          VARCHAR: the match key as text, NULL where there is none
    gtin_is_gtin(cell)      BOOLEAN: whether the cell holds a GTIN
    gtin_parse(cell)        STRUCT of the parse fields (tallio.arrow.PARSE_FIELDS)

    import duckdb
    import tallio.duckdb

    con = duckdb.connect()
    tallio.duckdb.register(con)
    con.sql("SELECT gtin_store_form(gtin), gtin_parse(gtin).reason FROM 'sales.parquet'")

A cell may be of any type DuckDB has; it reaches tallio as its Arrow column and is read as
the list functions read Python values: VARCHAR as its text, integers as `str()` writes
them, DOUBLE and FLOAT by the float text of the list path, DECIMAL as its digits, BOOLEAN
as "True" or "False". NULL in gives NULL out, in every field of `gtin_parse` too.
The codes of `gtin_parse` (reason, encoding, allocation, ...) are VARCHAR.

Threads: these are Arrow functions, called with a batch of cells (a DuckDB vector of 2,048
rows or more) at a time, from whichever DuckDB thread runs that part of the query. Each call
holds the GIL only to hand the batch over and take the result back; tallio reads the cells
with the GIL released, on the calling thread (`threads=1`, the default: DuckDB's own
threads are the parallelism), so several DuckDB threads read cells at once but queue for
the GIL at each call's edges.
"""

from typing import Optional

from tallio import _forms, arrow
from tallio._optional import require

require("duckdb", "duckdb", "tallio.duckdb")
require("pyarrow", "duckdb", "tallio.duckdb")
import pyarrow as _pa  # noqa: E402 (after the check that names the extra)

__all__ = ["register", "FUNCTIONS"]

# The SQL functions register creates, in order.
FUNCTIONS = ("gtin_store_form", "gtin_key", "gtin_is_gtin", "gtin_parse")

_SQL = {
    "string": "VARCHAR",
    "large_string": "VARCHAR",
    "string_view": "VARCHAR",
    "bool": "BOOLEAN",
    "int8": "TINYINT",
    "int16": "SMALLINT",
    "int32": "INTEGER",
    "int64": "BIGINT",
}


def register(connection, *, threads: Optional[int] = 1) -> None:
    """Create gtin_store_form, gtin_key, gtin_is_gtin and gtin_parse on `connection` (a
    duckdb connection). `threads` is per call (see the module's text). Raises duckdb's own
    error if a function of one of those names exists on the connection already."""
    arrow._threads(threads)  # refuses a bad value now, not inside a query
    struct = _forms.plain(arrow.parse(_pa.array([], type=_pa.string()), threads=1)).type
    parse_sql = (
        "STRUCT(" + ", ".join(f'"{field.name}" {_SQL[str(field.type)]}' for field in struct) + ")"
    )

    def store_form(cells):
        return arrow.store_form(cells, threads=threads)

    def key(cells):
        return arrow.key(cells, threads=threads)

    def is_gtin(cells):
        # flatten() folds the null rows into the field.
        parsed = arrow.parse(cells, fields=_forms.IS_GTIN, threads=threads, missing="null")
        return parsed.flatten()[0]

    def parse(cells):
        return _forms.plain(arrow.parse(cells, threads=threads, missing="null"))

    for name, function, returns in zip(
        FUNCTIONS, (store_form, key, is_gtin, parse), ("VARCHAR", "VARCHAR", "BOOLEAN", parse_sql)
    ):
        # No parameter types: DuckDB then binds a cell of any type and hands it over as is.
        # Special null handling: NULL cells reach the function, which gives them NULL.
        connection.create_function(
            name, function, None, returns, type="arrow", null_handling="special"
        )
