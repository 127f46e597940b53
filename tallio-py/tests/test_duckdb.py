# tallio.duckdb's SQL functions over real CSV and Parquet files, held against the one-cell
# functions with the missing-value rule.
import csv

import pytest

duckdb = pytest.importorskip("duckdb")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import tallio.duckdb  # noqa: E402

import frames_model  # noqa: E402
import messy_parquet  # noqa: E402

ROWS = 12_000  # several of DuckDB's vectors, so that each query calls a function many times
PARSED = ["is_gtin", "reason", "digits", "value", "check_digit", "allocation", "encoding"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("duckdb")
    data = messy_parquet.columns(ROWS, seed=23)
    # CSV: a missing cell is an empty field, read as NULL, like the empty text cell.
    data["gtin"] = [None if g == "" else g for g in data["gtin"]]
    with open(folder / "cells.csv", "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(["row", "gtin", "gtin_number"])
        for row in zip(data["row"], data["gtin"], data["gtin_number"]):
            writer.writerow(["" if v is None else v for v in row])
    pq.write_table(
        pa.table({k: data[k] for k in ("row", "gtin", "gtin_number")}),
        folder / "cells.parquet",
        row_group_size=5_000,
    )
    return folder, data


@pytest.fixture
def con():
    connection = duckdb.connect()
    tallio.duckdb.register(connection)
    yield connection
    connection.close()


def query(con, source, column):
    fields = ", ".join(f"p.{f} AS {f}" for f in PARSED)
    return pa.table(
        con.sql(
            f"SELECT gtin_store_form({column}) AS store_form, gtin_key({column}) AS key, "
            f"gtin_is_gtin({column}) AS alone, {fields} FROM "
            f"(SELECT row, {column}, gtin_parse({column}) AS p FROM {source}) ORDER BY row"
        )
    )


@pytest.mark.parametrize(
    "source",
    [
        "read_csv('{folder}/cells.csv', types={{'gtin': 'VARCHAR'}})",
        "'{folder}/cells.parquet'",
    ],
)
@pytest.mark.parametrize("column", ["gtin", "gtin_number"])
def test_sql_over_files_matches_the_one_cell_functions(con, files, source, column):
    folder, data = files
    table = query(con, source.format(folder=folder), column)
    want = frames_model.expected(data[column], PARSED)
    if "csv" in source and column == "gtin_number":
        # The CSV sniffer types the numbers DOUBLE: they read as the float cells they are.
        assert con.execute(
            f"SELECT typeof(gtin_number) FROM {source.format(folder=folder)} LIMIT 1"
        ).fetchone() == ("DOUBLE",)
    for name, values in want.items():
        assert table.column(name).to_pylist() == values, name
    assert table.column("alone").to_pylist() == want["is_gtin"]


@pytest.mark.parametrize(
    "sql, want",
    [
        ("SELECT gtin_store_form(4006381333931)", "04006381333931"),
        ("SELECT gtin_store_form(4006381333931.0::DOUBLE)", "04006381333931"),
        ("SELECT gtin_store_form(CAST(4006381333931 AS DECIMAL(18, 0)))", "04006381333931"),
        ("SELECT gtin_key(NULL::VARCHAR)", None),
        ("SELECT gtin_is_gtin(NULL)", None),
        ("SELECT gtin_parse(NULL::VARCHAR)", None),
        ("SELECT gtin_parse(' n/a ').reason", "non_numeric"),
    ],
)
def test_cells_of_each_type_and_null(con, sql, want):
    assert con.execute(sql).fetchone() == (want,)


def test_threads_and_registering_twice(files):
    folder, data = files
    connection = duckdb.connect(config={"threads": 4})
    tallio.duckdb.register(connection, threads=2)
    got = connection.execute(
        f"SELECT count(gtin_key(gtin)) FROM '{folder}/cells.parquet'"
    ).fetchone()
    assert got == (sum(k is not None for k in frames_model.expected(data["gtin"], [])["key"]),)
    with pytest.raises(duckdb.Error):
        tallio.duckdb.register(connection)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        tallio.duckdb.register(duckdb.connect(), threads=0)
