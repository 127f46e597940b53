# tallio.spark on a real local[2] Spark session bound to 127.0.0.1 with its UI off, held
# against a single-process loop over the one-cell functions. One session for the module.
import os
import shutil
import sys

import pytest

pyspark = pytest.importorskip("pyspark")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
    pytest.skip(
        "Spark needs Java (scripts/dev setup installs openjdk-17-jre-headless)",
        allow_module_level=True,
    )

from pyspark.sql import SparkSession  # noqa: E402
from pyspark.sql import types as T  # noqa: E402

import tallio.spark  # noqa: E402

import messy_parquet  # noqa: E402

ROWS = 60_000
FILES = 4


@pytest.fixture(scope="module")
def spark():
    # The Python workers are this interpreter, which has tallio installed.
    saved = {k: os.environ.get(k) for k in ("PYSPARK_PYTHON", "PYSPARK_DRIVER_PYTHON")}
    os.environ["PYSPARK_PYTHON"] = os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    session = (
        SparkSession.builder.master("local[2]")
        .appName("tallio-tests")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "4")
        # Small batches, so that each task hands tallio several of them.
        .config("spark.sql.execution.arrow.maxRecordsPerBatch", "4000")
        .config("spark.network.timeout", "120s")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    try:
        yield session
    finally:
        session.stop()
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    folder = tmp_path_factory.mktemp("messy")
    data = messy_parquet.write(folder, ROWS, FILES, seed=17)
    return folder, data


@pytest.mark.cluster
def test_messy_parquet_matches_single_process(spark, dataset, tmp_path):
    folder, data = dataset
    frame = spark.read.parquet(str(folder))
    frame = tallio.spark.add_columns(frame, "gtin", fields=messy_parquet.FIELDS)
    frame = tallio.spark.add_columns(frame, "gtin_number", fields=["is_gtin", "reason"])
    frame.write.parquet(str(tmp_path / "out"))
    table = pq.read_table(tmp_path / "out").sort_by("row")
    assert table.column("row").to_pylist() == data["row"]
    assert table.column("gtin").to_pylist() == data["gtin"]
    messy_parquet.compare(table, "gtin", messy_parquet.expected(data["gtin"]))
    messy_parquet.compare(
        table, "gtin_number", messy_parquet.expected(data["gtin_number"], ["is_gtin", "reason"])
    )


@pytest.mark.cluster
def test_schema_is_built_for_the_user(spark):
    frame = spark.createDataFrame([("4006381333931", 1)], "gtin string, n long")
    out = tallio.spark.add_columns(
        frame, "gtin", store_form="gtin", fields=["is_gtin", "reason", "check_digit", "digits"]
    )
    assert [(f.name, f.dataType) for f in out.schema.fields] == [
        ("gtin", T.StringType()),  # replaced in place by its store form
        ("n", T.LongType()),
        ("gtin_key", T.StringType()),
        ("gtin_is_gtin", T.BooleanType()),
        ("gtin_reason", T.StringType()),
        ("gtin_check_digit", out.schema["gtin_check_digit"].dataType),
        ("gtin_digits", out.schema["gtin_digits"].dataType),
    ]
    assert isinstance(out.schema["gtin_check_digit"].dataType, T.IntegralType)
    assert out.schema == tallio.spark.output_schema(
        frame.schema,
        "gtin",
        store_form="gtin",
        fields=["is_gtin", "reason", "check_digit", "digits"],
    )
    row = out.collect()[0]
    assert (
        row.gtin,
        row.gtin_key,
        row.gtin_is_gtin,
        row.gtin_reason,
        row.gtin_check_digit,
        row.gtin_digits,
    ) == ("04006381333931", "04006381333930", True, None, 1, None)


@pytest.mark.cluster
def test_nulls_stay_null(spark):
    rows = [("4006381333931",), (None,), ("NaN",), ("",), (None,)]
    frame = spark.createDataFrame(rows, "gtin string").coalesce(1)
    out = tallio.spark.add_columns(frame, "gtin", fields=["reason", "raw"]).collect()
    assert [r.gtin_store_form for r in out] == ["04006381333931", None, "NaN", "", None]
    assert [r.gtin_key for r in out] == ["04006381333930", None, None, None, None]
    assert [r.gtin_reason for r in out] == [None, "empty", "non_numeric", "empty", "empty"]
    assert [r.gtin_raw for r in out] == ["4006381333931", None, "NaN", "", None]


@pytest.mark.cluster
def test_numbers_and_decimals_read_as_their_text(spark):
    frame = spark.createDataFrame(
        [(4006381333931, 4006381333931.0), (None, None), (12, 12.5)], "n long, f double"
    ).coalesce(1)
    out = tallio.spark.add_columns(frame, "n", key=False)
    out = tallio.spark.add_columns(out, "f", key=False).collect()
    assert [r.n_store_form for r in out] == [
        tallio.store_form(4006381333931),
        None,
        tallio.store_form(12),
    ]
    assert [r.f_store_form for r in out] == [
        tallio.store_form(4006381333931.0),
        None,
        tallio.store_form(12.5),
    ]


BAD_CALLS = [
    (
        dict(column="sku"),
        ValueError,
        "tallio: no column 'sku' in the frame (its columns: 'gtin', 'day')",
    ),
    (
        dict(column="day"),
        TypeError,
        "tallio: column 'day' is of type date: tallio reads text, integer, float, decimal"
        " and bool columns",
    ),
    (dict(column="gtin", fields=["color"]), ValueError, "color"),
    (
        dict(column="gtin", store_form="gtin_key"),
        ValueError,
        "tallio: two added columns are named 'gtin_key'",
    ),
]


@pytest.mark.cluster
@pytest.mark.parametrize("kwargs, error, message", BAD_CALLS)
def test_bad_calls_are_refused_before_any_job(spark, kwargs, error, message):
    import datetime

    frame = spark.createDataFrame([("1", datetime.date(2024, 1, 2))], "gtin string, day date")
    with pytest.raises(error) as caught:
        tallio.spark.add_columns(frame, **kwargs)
    assert message in str(caught.value)


# The column functions (Arrow UDFs) and the SQL functions register makes.
COLUMN_FIELDS = ["is_gtin", "reason", "digits", "value", "check_digit", "allocation", "encoding"]


@pytest.mark.cluster
@pytest.mark.parametrize("column", ["gtin", "gtin_number"])
def test_column_functions_match_the_one_cell_functions(spark, dataset, column):
    if not hasattr(pyspark.sql.functions, "arrow_udf"):
        pytest.skip("column functions need pyspark 4.1 (arrow_udf)")
    folder, data = dataset
    frame = spark.read.parquet(str(folder))
    parsed = tallio.spark.parse(column)
    chosen = tallio.spark.parse(column, fields=["reason", "key"])
    out = (
        frame.withColumn("store_form", tallio.spark.store_form(column))
        .withColumn("key", tallio.spark.key(pyspark.sql.functions.col(column)))
        .select(
            "row",
            "store_form",
            "key",
            tallio.spark.is_gtin(column).alias("alone"),
            *[parsed[f].alias(f) for f in COLUMN_FIELDS],
            chosen.alias("chosen"),
        )
        .orderBy("row")
        .toArrow()
    )
    # A null cell as add_columns reads it: the empty cell, its store form and key null.
    want = messy_parquet.expected(data[column], COLUMN_FIELDS)
    for name, values in want.items():
        assert out.column(name).to_pylist() == values, name
    assert out.column("alone").to_pylist() == want["is_gtin"]
    assert out.schema.field("reason").type == pa.string()
    assert out.column("chosen").to_pylist() == [
        {"reason": r, "key": k} for r, k in zip(want["reason"], want["key"])
    ]


@pytest.mark.cluster
def test_column_functions_and_add_columns_read_a_null_cell_alike(spark):
    if not hasattr(pyspark.sql.functions, "arrow_udf"):
        pytest.skip("column functions need pyspark 4.1 (arrow_udf)")
    frame = spark.createDataFrame([("4006381333931",), (None,), ("",)], "gtin string")
    added = tallio.spark.add_columns(frame, "gtin", fields=["is_gtin", "reason"])
    out = added.select(
        "gtin_store_form",
        "gtin_key",
        "gtin_is_gtin",
        "gtin_reason",
        tallio.spark.store_form("gtin").alias("s"),
        tallio.spark.key("gtin").alias("k"),
        tallio.spark.is_gtin("gtin").alias("g"),
        tallio.spark.parse("gtin", fields=["reason"]).reason.alias("r"),
    ).collect()
    assert [tuple(row[:4]) for row in out] == [tuple(row[4:]) for row in out]
    assert [row.g for row in out] == [True, False, False]
    assert [row.r for row in out] == [None, "empty", "empty"]
    with pytest.raises(ValueError, match="unknown parse field 'color'"):
        tallio.spark.parse("gtin", fields=["color"])


@pytest.mark.cluster
def test_sql_functions_over_a_parquet_view(spark, dataset):
    if not hasattr(pyspark.sql.functions, "arrow_udf"):
        pytest.skip("SQL functions need pyspark 4.1 (arrow_udf)")
    folder, data = dataset
    tallio.spark.register(spark)
    spark.read.parquet(str(folder)).createOrReplaceTempView("cells")
    rows = spark.sql(
        "SELECT row, gtin_store_form(gtin) AS s, gtin_key(gtin) AS k, gtin_is_gtin(gtin) AS g,"
        " gtin_parse(gtin).reason AS r FROM cells ORDER BY row"
    ).toArrow()
    want = messy_parquet.expected(data["gtin"], ["is_gtin", "reason"])
    assert rows.column("s").to_pylist() == want["store_form"]
    assert rows.column("k").to_pylist() == want["key"]
    assert rows.column("g").to_pylist() == want["is_gtin"]
    assert rows.column("r").to_pylist() == want["reason"]
    default = spark.sql("SELECT gtin_key(gtin) FROM cells LIMIT 1").columns
    assert default == ["gtin_key(gtin)"]
