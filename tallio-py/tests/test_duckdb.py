# tallio.duckdb's SQL functions over real CSV and Parquet files, from the native extension
# and from the Python UDFs it falls back to, held against the one-cell functions with the
# missing-value rule and against tallio.arrow on the same DuckDB columns.
import csv
import os
import shutil
import subprocess
import sys
import warnings

import pytest

duckdb = pytest.importorskip("duckdb")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import tallio.arrow  # noqa: E402
import tallio.duckdb  # noqa: E402

import frames_model  # noqa: E402
import messy_parquet  # noqa: E402

ROWS = 12_000  # several of DuckDB's vectors, so that each query calls a function many times
PARSED = ["is_gtin", "reason", "digits", "value", "check_digit", "allocation", "encoding"]
UNSIGNED = {"allow_unsigned_extensions": "true"}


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


def udf_connection():
    """A connection that cannot load the extension (unsigned extensions not allowed), with
    the functions as Python UDFs, and the warning that says why."""
    connection = duckdb.connect()
    tallio.duckdb._warned = False
    with pytest.warns(RuntimeWarning, match="without allow_unsigned_extensions"):
        tallio.duckdb.register(connection)
    return connection


@pytest.fixture(params=["extension", "udf"])
def con(request):
    if request.param == "extension":
        connection = tallio.duckdb.connect()
    else:
        connection = udf_connection()
    yield connection
    connection.close()


@pytest.fixture
def ext():
    connection = tallio.duckdb.connect(config={"threads": 4})
    yield connection
    connection.close()


def query(con, source, column):
    fields = ", ".join(f"p.{f} AS {f}" for f in PARSED)
    return pa.table(
        con.sql(
            f"SELECT gtin_store_form({column}) AS store_form, gtin_key({column}) AS key, "
            f"gtin_is_gtin({column}) AS alone, gtin_reason({column}) AS reason_alone, "
            f"{fields} FROM "
            f"(SELECT row, {column}, gtin_parse({column}) AS p FROM {source}) ORDER BY row"
        )
    )


SOURCES = [
    "read_csv('{folder}/cells.csv', types={{'gtin': 'VARCHAR'}})",
    "'{folder}/cells.parquet'",
]


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("column", ["gtin", "gtin_number"])
def test_sql_over_files_matches_the_one_cell_functions(con, files, source, column):
    folder, data = files
    table = query(con, source.format(folder=folder), column)
    want = frames_model.expected(data[column], PARSED)
    if "csv" in source and column == "gtin_number":
        # The CSV sniffer types the numbers DOUBLE: they read as the float cells they are.
        assert con.execute(
            f"SELECT typeof(gtin_number) FROM {source.format(folder=folder)} LIMIT 1"
        ).fetchall() == [("DOUBLE",)]
    for name, values in want.items():
        assert table.column(name).to_pylist() == values, name
    assert table.column("alone").to_pylist() == want["is_gtin"]
    assert table.column("reason_alone").to_pylist() == want["reason"]


@pytest.mark.parametrize("source", SOURCES)
def test_named_fields_match_the_whole_struct(ext, files, source):
    folder, _ = files
    source = source.format(folder=folder)
    whole = ext.sql(f"SELECT gtin_parse(gtin) AS p FROM {source} ORDER BY row").fetchall()
    for names in (["reason"], ["digits", "key", "encoding"], PARSED):
        asked = ext.sql(
            f"SELECT gtin_parse(gtin, {names!r}) AS p FROM {source} ORDER BY row"
        ).fetchall()
        for (full,), (some,) in zip(whole, asked):
            if full is None:
                assert some is None
                continue
            assert {k: v for k, v in some.items() if k in names} == {k: full[k] for k in names}
            assert all(some[k] is None for k in some if k not in names)
    twice = ext.sql("SELECT gtin_parse('12', ['digits', 'digits']).digits").fetchall()
    assert twice == [(2,)]
    one = ext.sql(f"SELECT gtin_parse(gtin, 'reason').reason FROM {source} ORDER BY row")
    assert one.fetchall() == [(None if p is None else p["reason"],) for (p,) in whole]


# Columns of each type DuckDB holds numbers and text in, with their edges.
TYPED = [
    (
        "VARCHAR",
        [
            "' 4006381333931 '",
            "'n/a'",
            "''",
            "'0 7390 5259-0774 1'",
            "'96385074'",
            # hostile cells: a NUL inside, other scripts' digits, a cell of a million bytes
            "'40063813' || chr(0) || '33931'",
            "'\u0664\u0660\u0660\u0666\u0663\u0668\u0661\u0663\u0663\u0663\u0669\u0663\u0661'",
            "repeat('4', 1000000)",
            "repeat(' ', 100000) || '96385074'",
        ],
    ),
    ("BOOLEAN", ["true", "false"]),
    ("TINYINT", ["-128", "127", "0"]),
    ("SMALLINT", ["-32768", "12345"]),
    ("INTEGER", ["96385074", "-96385074", "2147483647"]),
    ("BIGINT", ["4006381333931", "-9223372036854775808", "12345678901234"]),
    ("UTINYINT", ["255"]),
    ("USMALLINT", ["65535"]),
    ("UINTEGER", ["96385074", "4294967295"]),
    ("UBIGINT", ["4006381333931", "18446744073709551615"]),
    ("HUGEINT", ["4006381333931", "-170141183460469231731687303715884105727"]),
    ("UHUGEINT", ["4006381333931", "99999999999999999999999999999999999999"]),
    ("FLOAT", ["96385074.0", "1.5", "'nan'", "'inf'"]),
    ("DOUBLE", ["4006381333931.0", "4.006381333931e12", "-0.0", "'nan'", "1e300"]),
    ("DECIMAL(4, 1)", ["123.4", "-0.5"]),
    ("DECIMAL(9, 0)", ["96385074"]),
    ("DECIMAL(18, 3)", ["4006381333931.000", "4006381333931.500"]),
    ("DECIMAL(38, 0)", ["4006381333931", "99999999999999999999999999999999999999"]),
    ("DECIMAL(38, 10)", ["4006381333.9310000000"]),
    ("ENUM('4006381333931', 'n/a', ' 96385074 ')", ["'n/a'", "' 96385074 '", "'4006381333931'"]),
]


@pytest.mark.parametrize("sql_type, values", TYPED, ids=[t.split("(")[0] for t, _ in TYPED])
def test_every_type_reads_as_tallio_arrow_reads_it(ext, sql_type, values):
    rows = ", ".join(f"({i}, ({v})::{sql_type})" for i, v in enumerate(values))
    ext.execute(f"CREATE TABLE t AS SELECT * FROM (VALUES {rows}, ({len(values)}, NULL)) v(i, x)")
    got = ext.sql(
        "SELECT gtin_store_form(x), gtin_key(x), gtin_is_gtin(x), gtin_reason(x), "
        "gtin_parse(x).digits FROM t ORDER BY i"
    ).fetchall()
    # DuckDB before 2.0 exports UHUGEINT as 16 bytes, not as the DECIMAL(38, 0) of 2.0.
    exported = "x::DECIMAL(38, 0)" if sql_type == "UHUGEINT" else "x"
    column = pa.table(ext.sql(f"SELECT {exported} AS x FROM t ORDER BY i")).column("x")
    parsed = tallio.arrow.parse(column, fields=["is_gtin", "reason", "digits"], missing="null")
    # flatten() folds the null rows into the fields.
    fields = [f.to_pylist() for f in parsed.combine_chunks().flatten()]
    want = zip(
        tallio.arrow.store_form(column).to_pylist(), tallio.arrow.key(column).to_pylist(), *fields
    )
    assert got == list(want)
    assert got[-1] == (None,) * 5


@pytest.mark.parametrize(
    "sql, want",
    [
        ("SELECT gtin_store_form(4006381333931)", "04006381333931"),
        ("SELECT gtin_key(NULL)", None),
        ("SELECT gtin_is_gtin(NULL)", None),
        ("SELECT gtin_parse(NULL::VARCHAR)", None),
        ("SELECT gtin_parse(' n/a ').reason", "non_numeric"),
        ("SELECT gtin_reason('4006381333931')", None),
    ],
)
def test_cells_and_null(con, sql, want):
    assert con.execute(sql).fetchall() == [(want,)]


@pytest.mark.parametrize(
    "sql, message",
    [
        ("SELECT gtin_key(DATE '2024-01-31')", "cannot read cells of type DATE"),
        ("SELECT gtin_parse(TIMESTAMP '2024-01-31 10:00')", "cannot read cells of type TIMESTAMP"),
        ("SELECT gtin_store_form('\\x01'::BLOB)", "cannot read cells of type BLOB"),
        ("SELECT gtin_is_gtin([1, 2])", "cannot read cells of type LIST"),
        ("SELECT gtin_parse('1', 'nope')", "gtin_parse: unknown field 'nope'"),
        ("SELECT gtin_parse('1', ['reason', NULL])", "gtin_parse: unknown field 'NULL'"),
        (
            "SELECT gtin_parse(g, f) FROM (VALUES ('1', 'reason'), ('2', 'digits')) t(g, f)",
            "the field names must be the same for every row",
        ),
    ],
)
def test_refusals_name_the_type_or_the_field(ext, sql, message):
    with pytest.raises(duckdb.InvalidInputException, match=message):
        ext.execute(sql).fetchall()


def test_registering_twice_and_every_thread(files):
    folder, data = files
    connection = tallio.duckdb.connect(config={"threads": 4})
    tallio.duckdb.register(connection)
    tallio.duckdb.register(connection.cursor())
    got = connection.execute(
        f"SELECT count(gtin_key(gtin)) FROM '{folder}/cells.parquet'"
    ).fetchall()
    assert got == [(sum(k is not None for k in frames_model.expected(data["gtin"], [])["key"]),)]
    with pytest.raises(ValueError, match="threads must be at least 1"):
        tallio.duckdb.register(duckdb.connect(), threads=0)


def test_the_fallback_says_why_once_and_registers_twice(files):
    connection = udf_connection()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tallio.duckdb.register(connection)  # a second time: no error, no warning
        tallio.duckdb.register(duckdb.connect())  # said once a process
    assert connection.execute("SELECT gtin_key('96385074')").fetchall() == [("00000096385070",)]


def test_the_file_for_each_platform():
    here = tallio.duckdb.platforms()
    with duckdb.connect() as connection:
        platform = connection.execute("PRAGMA platform").fetchall()[0][0]
    assert platform in here
    assert tallio.duckdb.extension_path() == tallio.duckdb.extension_path(platform)
    assert os.path.isfile(tallio.duckdb.extension_path())
    for wrong in ["wasm_eh", "../linux_amd64", ""]:
        with pytest.raises(ValueError, match=f"no DuckDB extension for platform '{wrong}'"):
            tallio.duckdb.extension_path(wrong)


def test_a_view_in_a_database_file_survives_reopening(tmp_path, files):
    folder, data = files
    database = str(tmp_path / "catalogue.duckdb")
    with tallio.duckdb.connect(database) as connection:
        connection.execute(
            f"CREATE VIEW keys AS SELECT row, gtin_key(gtin) AS key FROM '{folder}/cells.parquet'"
        )
    want = frames_model.expected(data["gtin"], [])["key"]
    with tallio.duckdb.connect(database) as connection:
        assert [
            k for (k,) in connection.sql("SELECT key FROM keys ORDER BY row").fetchall()
        ] == want
    # Any client: a plain LOAD of the file.
    with duckdb.connect(database, config=UNSIGNED) as connection:
        connection.execute(f"LOAD '{tallio.duckdb.extension_path()}'")
        assert connection.sql("SELECT count(key) FROM keys").fetchall() == [
            (sum(k is not None for k in want),)
        ]


def duckdb_cli():
    """The duckdb command of the duckdb-cli package, beside this interpreter or on PATH."""
    here = os.path.join(os.path.dirname(sys.executable), "duckdb")
    return here if os.path.exists(here) else shutil.which("duckdb")


def test_the_duckdb_command_loads_the_file(files):
    cli = duckdb_cli()
    if cli is None:
        pytest.skip("no duckdb command (the duckdb-cli package of the test group)")
    folder, data = files
    asked = subprocess.run(
        [cli, "-csv", "-noheader", "-c", "PRAGMA platform"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    path = tallio.duckdb.extension_path(asked.stdout.strip())
    script = (
        f"LOAD '{path}';\n"
        f"SELECT gtin_store_form(gtin), gtin_reason(gtin) "
        f"FROM read_csv('{folder}/cells.csv', types={{'gtin': 'VARCHAR'}}) ORDER BY row;\n"
    )
    done = subprocess.run(
        [cli, "-unsigned", "-csv", "-noheader", "-nullvalue", "NULL"],
        input=script,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    want = frames_model.expected(data["gtin"], ["reason"])
    rows = list(csv.reader(done.stdout.splitlines()))
    assert rows == [
        ["NULL" if s is None else s, "NULL" if r is None else r]
        for s, r in zip(want["store_form"], want["reason"])
    ]


def test_the_extension_needs_no_pyarrow():
    # pyarrow made unimportable: the extension's path works, the UDF fallback names the extra.
    script = (
        "import sys, warnings\n"
        "sys.modules['pyarrow'] = None\n"
        "import duckdb, tallio.duckdb\n"
        "con = tallio.duckdb.connect()\n"
        "print(con.sql(\"SELECT gtin_key(' 96385074 ')\").fetchall())\n"
        "warnings.simplefilter('ignore')\n"
        "try:\n"
        "    tallio.duckdb.register(duckdb.connect())\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "[('00000096385070',)]",
        "tallio.duckdb without its extension needs pyarrow: pip install 'tallio[duckdb]'",
    ]
