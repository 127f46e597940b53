"""What type checkers make of tallio.arrow, tallio.dask, tallio.spark and the dataframe forms:
each function gives back the kind of column it was given. Checked by `mypy --strict` (scripts/dev types), never
run."""

from typing import Any, Optional, Tuple

import dask.dataframe as dd
import duckdb
import pandas as pd
import polars as pl
import pyarrow as pa
from pyspark.sql import Column, DataFrame
from pyspark.sql.types import StructType
from typing_extensions import assert_type

import tallio.dask
import tallio.duckdb
import tallio.pandas
import tallio.polars
import tallio.spark
from tallio import arrow
from tallio.arrow import ArrowArrayExportable, ArrowColumn, ArrowStreamExportable


class Stream:
    def __arrow_c_stream__(self, requested_schema: Optional[object] = None) -> object:
        return pa.chunked_array([["1"]]).__arrow_c_stream__(requested_schema)


class Array:
    def __arrow_c_array__(self, requested_schema: Optional[object] = None) -> Tuple[object, object]:
        capsules: Tuple[object, object] = pa.array(["1"]).__arrow_c_array__(requested_schema)
        return capsules


def kinds(
    chunked: "pa.ChunkedArray[pa.StringScalar]", table: pa.Table, array: "pa.StringArray"
) -> None:
    # A column typed with Any (pyarrow's stubs give table["gtin"] as ChunkedArray[Any]) matches
    # the pyarrow overload and the Arrow-exporter one, and mypy then says Any.
    assert_type(arrow.store_form(chunked), pa.ChunkedArray[Any])
    assert_type(arrow.key(table), pa.ChunkedArray[Any])
    assert_type(arrow.parse(array, fields=["reason"]), pa.Array[Any])
    assert_type(arrow.store_form(pl.Series("gtin", ["4012345000016"])), pl.Series)
    assert_type(arrow.parse(pl.Series(["4012345000016"])), pl.Series)
    assert_type(arrow.key(pd.Series(["4012345000016"])), "pd.Series[str]")
    assert_type(arrow.store_form(Stream()), ArrowColumn)
    assert_type(arrow.key(Array(), threads=1), ArrowColumn)


def protocols(stream: ArrowStreamExportable, array: ArrowArrayExportable) -> ArrowColumn:
    # The Protocols annotate code that hands tallio any Arrow data.
    arrow.parse(array, fields=["reason"])
    return arrow.key(stream)


def refused() -> None:
    arrow.store_form(["4012345000016"])  # type: ignore[call-overload]


def frames(ddf: dd.DataFrame, df: pd.DataFrame, sdf: DataFrame) -> None:
    assert_type(tallio.dask.add_columns(ddf, "gtin", fields=["reason"]), dd.DataFrame)
    assert_type(tallio.dask.add_columns(df, "gtin", key=False), pd.DataFrame)
    assert_type(tallio.spark.add_columns(sdf, "gtin", store_form="gtin"), DataFrame)
    assert_type(tallio.spark.output_schema(sdf.schema, "gtin"), StructType)


def library_forms(series: "pd.Series[Any]", pls: pl.Series, con: duckdb.DuckDBPyConnection) -> None:
    # parse of a pandas Series is a DataFrame of fields; the accessor and namespace objects
    # (what `.gtin` gives at run time) are typed as their classes.
    assert_type(arrow.parse(pd.Series(["4012345000016"]), missing="null"), pd.DataFrame)
    assert_type(tallio.pandas.GtinAccessor(series).parse(["reason"]), pd.DataFrame)
    assert_type(tallio.pandas.GtinAccessor(series).is_gtin(), "pd.Series[Any]")
    assert_type(tallio.polars.GtinExpr(pl.col("gtin")).key(), pl.Expr)
    assert_type(tallio.polars.GtinSeries(pls).parse(fields=["reason"]), pl.Series)
    tallio.duckdb.register(con, threads=1)
    assert_type(tallio.spark.parse("gtin"), Column)
    assert_type(tallio.spark.FUNCTIONS, Tuple[str, ...])


def namespaces(series: "pd.Series[str]") -> None:
    # The registered accessor and namespaces, in the function form type checkers see.
    assert_type(tallio.pandas.gtin(series).key(), "pd.Series[Any]")
    assert_type(tallio.pandas.gtin(series).parse(fields=["reason"]), pd.DataFrame)
    assert_type(tallio.polars.gtin(pl.col("gtin")).key(), pl.Expr)
    assert_type(tallio.polars.gtin(pl.Series(["4012345000016"])).is_gtin(), pl.Series)
