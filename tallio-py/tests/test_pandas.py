# tallio.arrow and the Series.gtin accessor on pandas columns of every dtype (pandas 2 and
# 3), held against the one-cell functions with the missing-value rule.
from pathlib import Path

import pytest

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")

import tallio  # noqa: E402
import tallio.pandas  # noqa: E402,F401
from tallio import arrow  # noqa: E402

import frames_model  # noqa: E402
import messy_parquet  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
PANDAS_3 = int(pd.__version__.split(".")[0]) >= 3
# pandas 3's default text dtype, "str"; pandas 2 spells it as a StringDtype with NaN.
STR = (
    "str"
    if PANDAS_3
    else pd.StringDtype("pyarrow", na_value=float("nan"))
    if hasattr(pd.StringDtype(), "na_value")
    else None
)
DTYPES = ["object", "string[pyarrow]", "string[python]", "float64", "Int64", "category"] + (
    ["str"] if STR is not None else []
)


def column(dtype, rows=3_000, seed=5):
    values = frames_model.cells(dtype, rows, seed)
    series = pd.Series(values, dtype=STR if dtype == "str" else dtype, name="gtin")
    series.index = series.index * 3 + 7  # an index of its own, which every result keeps
    return series


@pytest.mark.parametrize("dtype", DTYPES)
def test_every_dtype_matches_the_one_cell_functions(dtype):
    series = column(dtype)
    want = frames_model.expected(series.to_list())
    results = {
        "store_form": series.gtin.store_form(),
        "key": series.gtin.key(),
        "is_gtin": series.gtin.is_gtin(),
    }
    for name, result in results.items():
        assert isinstance(result, pd.Series) and result.name == "gtin", name
        assert result.index.equals(series.index), name
        assert frames_model.as_python(result) == want[name], name
    parsed = series.gtin.parse(fields=messy_parquet.FIELDS)
    assert list(parsed.columns) == messy_parquet.FIELDS and parsed.index.equals(series.index)
    for field in messy_parquet.FIELDS:
        assert frames_model.as_python(parsed[field]) == want[field], field
    # tallio.arrow itself: the same store form and key; parse reads a missing cell as the
    # empty cell, as the command counts it.
    assert frames_model.as_python(arrow.store_form(series)) == want["store_form"]
    assert frames_model.as_python(arrow.key(series, threads=3)) == want["key"]
    reasons = arrow.parse(series, fields=["reason"])["reason"]
    missing = [frames_model.is_missing(v) for v in series.to_list()]
    assert [r for r, m in zip(reasons, missing) if m] == ["empty"] * sum(missing)


@pytest.mark.parametrize(
    "dtype, text",
    [
        ("str", "str"),
        ("string[pyarrow]", "string[pyarrow]"),
        ("string[python]", "string[python]"),
        ("object", "string"),
        ("float64", "string"),
        ("Int64", "string"),
        ("category", "string"),
    ],
)
def test_text_comes_back_as_the_inputs_string_dtype(dtype, text):
    if dtype == "str" and STR is None:
        pytest.skip("this pandas has no str dtype")
    series = column(dtype, rows=50)
    # Without a string dtype of its own, pandas' "string": what read_parquet gives back.
    want = {"str": STR, "string": pd.StringDtype()}.get(text) or pd.StringDtype(text[7:-1])
    assert series.gtin.store_form().dtype == want
    assert series.gtin.key().dtype == want
    assert series.gtin.parse(fields=["raw", "value"]).dtypes.tolist() == [want, want]


def test_codes_are_categoricals_of_the_whole_table():
    # Two frames that hold different reasons concatenate with the categorical kept.
    first = pd.Series(["1234", "abc"]).gtin.parse(fields=["reason", "encoding"])
    second = pd.Series(["4006381333931"]).gtin.parse(fields=["reason", "encoding"])
    both = pd.concat([first, second])
    assert both.dtypes.tolist() == first.dtypes.tolist() == second.dtypes.tolist()
    assert list(both["reason"].cat.categories) == ["empty", "non_numeric", "too_short", "too_long"]
    assert frames_model.as_python(both["reason"]) == ["too_short", "non_numeric", None]
    empty = pd.Series([], dtype=object).gtin.parse(fields=["reason"])
    assert empty.dtypes.tolist() == first[["reason"]].dtypes.tolist()


def test_parquet_and_concat_give_the_frame_back(tmp_path):
    series = column("object")
    frame = pd.concat(
        [
            series.gtin.store_form().rename("store_form"),
            series.gtin.key().rename("key"),
            series.gtin.parse(fields=messy_parquet.FIELDS),
        ],
        axis=1,
    )
    frame.to_parquet(tmp_path / "out.parquet")
    back = pd.read_parquet(tmp_path / "out.parquet")
    pd.testing.assert_frame_equal(back, frame)
    twice = pd.concat([frame, back])
    assert twice.dtypes.tolist() == frame.dtypes.tolist()
    # Dask, polars and DuckDB read the same file.
    dd = pytest.importorskip("dask.dataframe")
    # (Under pandas 2, Dask makes every text column "string[pyarrow]": its convert-string.)
    pd.testing.assert_frame_equal(
        dd.read_parquet(tmp_path / "out.parquet").compute(), frame, check_dtype=PANDAS_3
    )
    pl = pytest.importorskip("polars")
    read = pl.read_parquet(tmp_path / "out.parquet")
    assert frames_model.as_python(read["reason"]) == frames_model.as_python(frame["reason"])
    duckdb = pytest.importorskip("duckdb")
    keys = duckdb.sql(f"SELECT key FROM '{tmp_path / 'out.parquet'}'").fetchall()
    assert [k for (k,) in keys] == frames_model.as_python(frame["key"])


def test_the_catalogue_workbook_reads_its_mixed_column():
    pytest.importorskip("openpyxl")
    sheet = pd.read_excel(ROOT / "examples" / "catalogue.xlsx", engine="openpyxl")
    gtin = sheet["gtin"]
    assert gtin.dtype == object and {type(v).__name__ for v in gtin} == {"int", "str", "float"}
    want = frames_model.expected(gtin.to_list(), ["reason"])
    assert frames_model.as_python(gtin.gtin.store_form()) == want["store_form"]
    # The cells read_excel leaves empty are missing, as `tallio clean` calls them empty.
    reasons = arrow.parse(gtin, fields=["reason"])["reason"]
    assert reasons[gtin.isna()].tolist() == ["empty"] * int(gtin.isna().sum()) != []


@pytest.mark.parametrize(
    "cells, message",
    [
        (
            [b"4006381333931"],
            "every item must be str, int, float or None: TypeError: expected "
            "str, int, float or None, got bytes",
        ),
        (
            ["4006381333931", 1, "\ud800"],
            "every item must be str, int, float or None: UnicodeEncodeError: ",
        ),
    ],
)
def test_a_cell_the_list_functions_refuse_raises_their_error(cells, message):
    series = pd.Series(cells, dtype=object)
    with pytest.raises(TypeError) as caught:
        series.gtin.store_form()
    assert str(caught.value).startswith(message)
    with pytest.raises(TypeError) as listed:
        tallio.store_form_many(list(cells))
    assert str(listed.value) == str(caught.value)


def test_missing_keyword_is_checked():
    with pytest.raises(ValueError, match="missing must be 'empty' or 'null', got 'none'"):
        arrow.parse(pd.Series(["1"]), missing="none")
