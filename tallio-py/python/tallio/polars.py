# The `gtin` namespace of polars expressions and Series, registered on import.
"""`pl.col(...).gtin` and `Series.gtin`: the GTIN functions inside polars queries.

    import polars as pl
    import tallio.polars  # registers the namespace

    frame.with_columns(pl.col("gtin").gtin.store_form(), pl.col("gtin").gtin.key().alias("k"))
    frame.filter(pl.col("gtin").gtin.is_gtin())
    frame.select(pl.col("gtin").gtin.parse(fields=["reason"]).struct.unnest())

Every method is elementwise (each batch polars hands it gives one result per cell), so it
runs in lazy and streaming queries, in `with_columns`, `select` and `filter`, and polars
may split a column into batches as it likes. `threads=None`, the default of both the Expr
and the Series methods, splits the whole column (a Series method, an eager `select`) over
the CPUs, on tallio's one pool; the batches of a lazy or streaming query, which polars
already runs on its own threads, each stay on the thread polars runs it on. `explain()` shows each method as
`python_udf()`: polars gives a Python function no name of its own there. Each batch goes through tallio.arrow without
a Python object per cell; a null cell stays null in every result (is_gtin and each parse
field too). The Series methods take the same arguments and give a Series. `tallio.polars.gtin(x)` is
`x.gtin` in a form type checkers see: `tallio.polars.gtin(pl.col("gtin")).key()`.

In `group_by().agg()`: being elementwise, the expression runs over the column before polars
splits it into groups, not once per group, so `agg(pl.col("gtin").gtin.key().n_unique())`
costs about what computing the key first does. A `map_batches(tallio.arrow.key)` that is
not marked elementwise runs once per group instead, paying a call's fixed cost per group
(docs/performance.md measures both). Computing the key first
(`with_columns(key=pl.col("gtin").gtin.key())`, then `group_by(...).agg(...)`) also lets
later steps reuse it.
"""

import threading as _threading
from typing import Optional, Sequence

from tallio._optional import require

require("polars", "polars", "tallio.polars")
require("pyarrow", "polars", "tallio.polars")
import polars as _pl  # noqa: E402 (after the check that names the extra)

from tallio import _forms, arrow  # noqa: E402 (_forms imports pyarrow)

__all__ = ["GtinExpr", "GtinSeries", "gtin"]


def _store_form(series, threads):
    return arrow.store_form(series, threads=threads)


def _key(series, threads):
    return arrow.key(series, threads=threads)


def _parse(series, threads, fields):
    return arrow.parse(series, fields=fields, threads=threads, missing="null")


def _is_gtin(series, threads):
    return _parse(series, threads, _forms.IS_GTIN).struct.field("is_gtin").alias(series.name)


def _batch_threads(threads):
    """The threads for one batch: as asked, or for None all CPUs when polars hands over the
    whole column (an eager select calls from the Python thread that asked), one when it
    runs batches on its own pool's threads (lazy and streaming queries, which are foreign to
    Python's threading and so parallel already)."""
    if threads is not None:
        return threads
    return 1 if isinstance(_threading.current_thread(), _threading._DummyThread) else None


def _parse_dtype(fields):
    # What parse gives for these fields, asked of parse itself over no cells.
    return _parse(_pl.Series("", [], dtype=_pl.String), 1, fields).dtype


def _fields(fields):
    return list(arrow.PARSE_FIELDS) if fields is None else arrow._field_names(fields)


@_pl.api.register_expr_namespace("gtin")
class GtinExpr:
    """The GTIN methods of an expression, as `pl.col(name).gtin.METHOD()`."""

    def __init__(self, expr: _pl.Expr) -> None:
        self._expr = expr

    def _map(self, function, dtype, threads, *args) -> _pl.Expr:
        return self._expr.map_batches(
            lambda series: function(series, _batch_threads(threads), *args),
            return_dtype=dtype,
            is_elementwise=True,
        )

    def store_form(self, *, threads: Optional[int] = None) -> _pl.Expr:
        """The text to store, per cell (String), null where the cell is."""
        return self._map(_store_form, _pl.String, threads)

    def key(self, *, threads: Optional[int] = None) -> _pl.Expr:
        """The match key as text, per cell (String), null where there is none."""
        return self._map(_key, _pl.String, threads)

    def is_gtin(self, *, threads: Optional[int] = None) -> _pl.Expr:
        """Whether each cell holds a GTIN (Boolean), null where the cell is."""
        return self._map(_is_gtin, _pl.Boolean, threads)

    def parse(
        self, fields: Optional[Sequence[str]] = None, *, threads: Optional[int] = None
    ) -> _pl.Expr:
        """A Struct of parse fields (tallio.arrow.PARSE_FIELDS, or those named), null where
        the cell is; `.struct.unnest()` makes them columns."""
        names = _fields(fields)
        return self._map(_parse, _parse_dtype(names), threads, names)


@_pl.api.register_series_namespace("gtin")
class GtinSeries:
    """The GTIN methods of a Series, as `series.gtin.METHOD()`."""

    def __init__(self, series: _pl.Series) -> None:
        self._series = series

    def store_form(self, *, threads: Optional[int] = None) -> _pl.Series:
        """The text to store, per cell (String), null where the cell is."""
        return _store_form(self._series, threads)

    def key(self, *, threads: Optional[int] = None) -> _pl.Series:
        """The match key as text, per cell (String), null where there is none."""
        return _key(self._series, threads)

    def is_gtin(self, *, threads: Optional[int] = None) -> _pl.Series:
        """Whether each cell holds a GTIN (Boolean), null where the cell is."""
        return _is_gtin(self._series, threads)

    def parse(
        self, fields: Optional[Sequence[str]] = None, *, threads: Optional[int] = None
    ) -> _pl.Series:
        """A Struct Series of parse fields, null where the cell is."""
        return _parse(self._series, threads, _fields(fields))


def gtin(column):
    """`column.gtin` (a GtinExpr for an Expr, a GtinSeries for a Series), as a function
    that type checkers see through: polars' types know nothing of a registered namespace,
    so `mypy --strict` refuses `pl.col("gtin").gtin` but types
    `tallio.polars.gtin(pl.col("gtin")).key()`."""
    if isinstance(column, _pl.Expr):
        return GtinExpr(column)
    if isinstance(column, _pl.Series):
        return GtinSeries(column)
    raise TypeError(
        f"tallio.polars.gtin takes a polars Expr or Series, not {type(column).__name__}"
    )
