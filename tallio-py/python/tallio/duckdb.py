# The GTIN functions in DuckDB's SQL: the native extension, or Python UDFs where it cannot load.
"""`register(connection)` gives a DuckDB database the SQL functions

    gtin_store_form(cell)   VARCHAR: the text to store
    gtin_key(cell)          VARCHAR: the match key as text, NULL where there is none
    gtin_is_gtin(cell)      BOOLEAN: whether the cell holds a GTIN
    gtin_reason(cell)       VARCHAR: why the cell is not a GTIN, NULL for a GTIN
    gtin_parse(cell)        STRUCT of the parse fields (tallio.arrow.PARSE_FIELDS)
    gtin_parse(cell, 'reason') or gtin_parse(cell, ['reason', 'digits'])
                            the same STRUCT with only the named fields computed, the
                            others NULL

    import duckdb
    import tallio.duckdb

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    tallio.duckdb.register(con)
    con.sql("SELECT gtin_store_form(gtin), gtin_reason(gtin) FROM 'sales.parquet'")

They come from tallio's DuckDB extension, the file `extension_path()` names (one for each
DuckDB platform in `platforms()`), loaded with `LOAD`: native functions that run on every DuckDB thread with no Python, and that the
DuckDB command line or any other DuckDB client can load too. tallio's extension is not
signed by DuckDB, so DuckDB loads it only into a database opened with
`allow_unsigned_extensions` (`connect()` here opens one so).

A cell may be of any type DuckDB has that holds text or a number; it is read as the list
functions read Python values: VARCHAR as its text, integers as `str()` writes them, DOUBLE
and FLOAT by the float text of the list path, DECIMAL and HUGEINT as their digits, BOOLEAN
as "True" or "False", ENUM as its value's text. Another type (DATE, TIMESTAMP, BLOB, ...) ends the query with an
error naming it. NULL in gives NULL out, in every field of `gtin_parse` too. The codes of
`gtin_parse` (reason, encoding, allocation, ...) are VARCHAR.

Where the extension cannot load (a database opened without `allow_unsigned_extensions`,
another platform, a DuckDB release older than 1.2), `register` says why once, as a
RuntimeWarning, and creates the functions on the connection as Python UDFs instead: the
same answers (but `gtin_parse` takes no field names), for that connection only, and slower,
since each call holds the GIL while DuckDB hands its batch over (`threads` is per call).
"""

import os
import warnings
from typing import Any, Dict, List, Optional

from tallio._optional import require

duckdb = require("duckdb", "duckdb", "tallio.duckdb")

__all__ = ["register", "connect", "extension_path", "platforms", "FUNCTIONS"]

# The SQL functions register creates, in order.
FUNCTIONS = ("gtin_store_form", "gtin_key", "gtin_is_gtin", "gtin_reason", "gtin_parse")

# The extension files, one a DuckDB platform name: duckdb_extension/<platform>/<_EXTENSION>.
_EXTENSION = "tallio.duckdb_extension"
_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "duckdb_extension")

# Whether the reason the extension did not load has been shown (once a process).
_warned = False


def platforms() -> List[str]:
    """The DuckDB platforms (as `PRAGMA platform` names them) this installation has the
    extension for."""
    try:
        names = os.listdir(_FOLDER)
    except OSError:
        return []
    return sorted(n for n in names if os.path.isfile(os.path.join(_FOLDER, n, _EXTENSION)))


def extension_path(platform: Optional[str] = None) -> str:
    """The path of tallio's DuckDB extension for `platform` (what `PRAGMA platform` says in
    the DuckDB that is to load it; by default the platform of the duckdb module here), for
    `LOAD 'path'` from any DuckDB client. Raises ValueError when there is none for it."""
    if platform is None:
        with duckdb.connect() as connection:
            platform = _platform(connection)
    if platform not in platforms():
        raise ValueError(
            f"tallio has no DuckDB extension for platform {platform!r} "
            f"(this installation has: {', '.join(platforms()) or 'none'})"
        )
    return os.path.join(_FOLDER, platform, _EXTENSION)


def _platform(connection) -> str:
    # fetchall: a result left unread keeps the connection busy.
    return str(connection.execute("PRAGMA platform").fetchall()[0][0])


def connect(
    database: str = ":memory:", read_only: bool = False, config: Optional[Dict[str, Any]] = None
) -> "duckdb.DuckDBPyConnection":
    """`duckdb.connect(database, read_only, config)` with `allow_unsigned_extensions` set,
    and the GTIN functions registered on it."""
    settings = dict(config or {})
    settings.setdefault("allow_unsigned_extensions", "true")
    connection = duckdb.connect(database, read_only=read_only, config=settings)
    register(connection)
    return connection


def register(connection, *, threads: Optional[int] = 1) -> None:
    """Give `connection` (a duckdb connection) the GTIN functions: loads tallio's DuckDB
    extension into its database, or, where it cannot load, creates them on the connection
    as Python UDFs, with a RuntimeWarning saying why (once). Registering again, on the same
    connection or another of the same database, changes nothing. `threads` is for the UDFs
    alone: the threads tallio uses within each of their calls."""
    global _warned
    from tallio import arrow

    arrow._threads(threads)  # refuses a bad value now, not inside a query
    if _registered(connection):
        return
    reason = _load(connection)
    if reason is None:
        return
    if not _warned:
        _warned = True
        warnings.warn(
            f"tallio.duckdb: the GTIN functions run as Python UDFs, slower and on this "
            f"connection only: {reason}",
            RuntimeWarning,
            stacklevel=2,
        )
    _register_udfs(connection, threads)


def _registered(connection) -> bool:
    # fetchall: a result left unread keeps the connection busy.
    found = connection.execute(
        "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'gtin_key'"
    ).fetchall()
    return found[0][0] > 0


def _load(connection) -> Optional[str]:
    """Loads the extension; None when it loaded, else why it did not."""
    try:
        path = extension_path(_platform(connection))
    except ValueError as e:
        return str(e)
    allowed = connection.execute("SELECT current_setting('allow_unsigned_extensions')").fetchall()
    if not allowed[0][0]:
        return (
            "the database was opened without allow_unsigned_extensions, which tallio's "
            "extension needs (duckdb.connect(config={'allow_unsigned_extensions': 'true'}), "
            "or tallio.duckdb.connect())"
        )
    try:
        connection.execute("LOAD '" + path.replace("'", "''") + "'").fetchall()
    except duckdb.Error as e:
        return f"DuckDB {duckdb.__version__} did not load {path}: {e}"
    return None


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


def _register_udfs(connection, threads: Optional[int]) -> None:
    # The UDFs hand the cells over as Arrow columns, which need pyarrow.
    pa = require("pyarrow", "duckdb", "tallio.duckdb without its extension")
    from tallio import _forms, arrow

    struct = _forms.plain(arrow.parse(pa.array([], type=pa.string()), threads=1)).type
    parse_sql = (
        "STRUCT(" + ", ".join(f'"{field.name}" {_SQL[str(field.type)]}' for field in struct) + ")"
    )

    def store_form(cells):
        return arrow.store_form(cells, threads=threads)

    def key(cells):
        return arrow.key(cells, threads=threads)

    def one_field(name):
        def field(cells):
            # flatten() folds the null rows into the field.
            parsed = arrow.parse(cells, fields=[name], threads=threads, missing="null")
            return parsed.flatten()[0]

        return field

    def parse(cells):
        return _forms.plain(arrow.parse(cells, threads=threads, missing="null"))

    functions = (store_form, key, one_field("is_gtin"), one_field("reason"), parse)
    returns = ("VARCHAR", "VARCHAR", "BOOLEAN", "VARCHAR", parse_sql)
    for name, function, sql_type in zip(FUNCTIONS, functions, returns):
        # No parameter types: DuckDB then binds a cell of any type and hands it over as is.
        # Special null handling: NULL cells reach the function, which gives them NULL.
        connection.create_function(
            name, function, None, sql_type, type="arrow", null_handling="special"
        )
