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


# The dtypes whose masks are "boolean", missing where the cell is.
NA_MASKS = ("string[pyarrow]", "string[python]", "Int64")
# The text dtype of results for a column without one of its own: pandas 3's `str`, pandas
# 2's "string[pyarrow]".
INFERRED_TEXT = STR if PANDAS_3 else pd.StringDtype("pyarrow")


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
    # A mask as pandas' .str gives one: pd.NA for a missing cell of a "string" or masked
    # column, False in a plain bool mask.
    masks = want["is_gtin"] if dtype in NA_MASKS else [bool(v) for v in want["is_gtin"]]
    for name, result in results.items():
        assert isinstance(result, pd.Series) and result.name == "gtin", name
        assert result.index.equals(series.index), name
        assert frames_model.as_python(result) == (masks if name == "is_gtin" else want[name])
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
        ("object", "inferred"),
        ("float64", "inferred"),
        ("Int64", "inferred"),
        ("category", "inferred"),
    ],
)
def test_text_comes_back_as_the_inputs_string_dtype(dtype, text):
    if dtype == "str" and STR is None:
        pytest.skip("this pandas has no str dtype")
    series = column(dtype, rows=50)
    # Without a string dtype of its own, what pandas infers for text (`str`), or under
    # pandas 2 "string[pyarrow]": what read_parquet gives back.
    want = {"str": STR, "inferred": INFERRED_TEXT}.get(text) or pd.StringDtype(text[7:-1])
    assert series.gtin.store_form().dtype == want
    assert series.gtin.key().dtype == want
    assert series.gtin.parse(fields=["raw", "value"]).dtypes.tolist() == [want, want]


@pytest.mark.parametrize(
    "dtype, mask",
    [
        ("object", "bool"),
        ("float64", "bool"),
        ("category", "bool"),
        ("str", "bool"),
        ("string[pyarrow]", "boolean"),
        ("string[python]", "boolean"),
        ("Int64", "boolean"),
    ],
)
def test_masks_are_as_pandas_string_methods_give_them(dtype, mask):
    if dtype == "str" and STR is None:
        pytest.skip("this pandas has no str dtype")
    series = pd.Series(
        ["4006381333931", None, "n/a"] if dtype != "Int64" and dtype != "float64" else None,
        dtype=STR if dtype == "str" else dtype,
    )
    if dtype in ("Int64", "float64"):
        series = pd.Series([4006381333931, None, 5], dtype=dtype)
    flags = series.gtin.is_gtin()
    assert flags.dtype == mask
    # The missing cell falls out of the mask and stays out of its inverse where pandas'
    # own masks do the same; a bool mask has it False, so ~mask selects it.
    assert bool(flags.iloc[0]) is True
    if mask == "bool":
        assert flags.tolist() == [True, False, False]
        assert series[~flags].index.tolist() == [1, 2]
    else:
        assert flags.isna().tolist() == [False, True, False]


@pytest.mark.parametrize(
    "arrow_type", ["string", "large_string", "string_view", "int64", "float64"]
)
def test_an_arrow_dtype_keeps_its_arrow_types(arrow_type):
    kind = getattr(pa, arrow_type)()
    cells = [4006381333931, None] if arrow_type in ("int64", "float64") else ["4006381333931", None]
    series = pd.Series(pd.array(cells, dtype=pd.ArrowDtype(kind)))
    text = kind if arrow_type in ("string", "large_string", "string_view") else pa.large_string()
    assert series.gtin.store_form().dtype == pd.ArrowDtype(text)
    assert series.gtin.key().dtype == pd.ArrowDtype(text)
    flags = series.gtin.is_gtin()
    assert flags.dtype == pd.ArrowDtype(pa.bool_()) and flags.isna().tolist() == [False, True]


class _Own:
    """An object of one's own, which no pandas column holds by itself."""


def test_object_cells_are_read_as_the_command_reads_them_or_refused_one_by_one():
    import datetime
    import decimal

    np = pytest.importorskip("numpy")
    # Each cell, and the text it is read as (its store form then equals that text's).
    cells = [
        ("4006381333931", "4006381333931"),
        (4006381333931, "4006381333931"),
        (True, "True"),
        (4006381333931.0, 4006381333931.0),
        (decimal.Decimal("4006381333931"), "4006381333931"),
        (decimal.Decimal("12.50"), "12.50"),
        (np.int64(4006381333931), "4006381333931"),
        (np.uint32(96385074), "96385074"),
        (np.float64(4006381333931.0), 4006381333931.0),
        (np.bool_(False), "False"),
        # A float32 skips integers past 2^24: read as its own exponent text, no GTIN.
        (np.float32(4012345000016.0), "4.012345e+12"),
        (np.float32(96385.0), 96385.0),
        # Dates and times as the command reads a workbook's: ISO text, refused.
        (datetime.datetime(2024, 1, 2, 3, 4), "2024-01-02T03:04:00"),
        (datetime.date(2024, 1, 2), "2024-01-02T00:00:00"),
        (pd.Timestamp("2024-01-02"), "2024-01-02T00:00:00"),
        (np.datetime64("2024-01-02"), "2024-01-02T00:00:00"),
        (datetime.time(12, 30), "12:30:00"),
        (pd.Timedelta(days=1), "1 days 00:00:00"),
        # Kinds that columns hold that are no GTIN: refused, each on its own.
        (b"4006381333931", "b'4006381333931'"),
        (complex(4006381333931, 0), "(4006381333931+0j)"),
        (pd.Period("2024", freq="Y"), "Period('2024', 'Y-DEC')"),
        (pd.Interval(0, 1), "Interval(0, 1, closed='right')"),
        (None, None),
        (pd.NaT, None),
    ]
    series = pd.Series([cell for cell, _ in cells], dtype=object)
    texts = [text for _, text in cells]
    want = frames_model.expected(texts, ["reason"])
    assert frames_model.as_python(series.gtin.store_form()) == want["store_form"]
    assert frames_model.as_python(series.gtin.key()) == want["key"]
    parsed = series.gtin.parse(fields=["raw", "reason"])
    assert frames_model.as_python(parsed["reason"]) == want["reason"]
    refused = [
        i for i, (_, text) in enumerate(cells) if text is not None and not str(text)[0].isdigit()
    ]
    assert not series.gtin.is_gtin()[refused].any()
    assert series.gtin.is_gtin().tolist()[:2] == [True, True]
    # A cell of a kind no column holds names its row.
    odd = pd.Series(["4006381333931", _Own()], dtype=object)
    with pytest.raises(TypeError, match=r"^row 1 \(counting from 0\): expected str, int, float"):
        odd.gtin.store_form()


@pytest.mark.parametrize(
    "make, name",
    [
        (lambda: pd.Series(pd.period_range("2020", periods=2, freq="Y")), "Period"),
        (
            lambda: pd.Series(pd.period_range("2020", periods=2, freq="Y")).astype("category"),
            "Period",
        ),
        (lambda: pd.Series(pd.interval_range(0, 2)), "Interval"),
        (lambda: pd.Series([1 + 2j, 4006381333931 + 0j]), "complex"),
        (lambda: pd.Series(pd.to_datetime(["2020-01-01"])), "timestamp"),
        (lambda: pd.Series(pd.to_timedelta([1], "s")), "duration"),
    ],
)
def test_extension_dtypes_without_cell_text_are_refused(make, name):
    series = make()
    for method in (series.gtin.store_form, series.gtin.key, series.gtin.is_gtin):
        with pytest.raises(TypeError, match=name):
            method()
    with pytest.raises(TypeError, match=name):
        arrow.parse(series)


@pytest.mark.parametrize(
    "values, fill",
    [([4006381333931.0, float("nan"), 0.0], float("nan")), ([4006381333931, 0, 0], 0)],
)
def test_a_sparse_column_reads_as_its_values(values, fill):
    series = pd.Series(pd.arrays.SparseArray(values, fill_value=fill))
    dense = pd.Series(values)
    assert series.gtin.store_form().tolist() == dense.gtin.store_form().tolist()
    assert series.gtin.is_gtin().tolist() == dense.gtin.is_gtin().tolist()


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
    # pandas 2 reads "string" back in the storage its option names ("python" by default).
    with pd.option_context("mode.string_storage", "pyarrow"):
        back = pd.read_parquet(tmp_path / "out.parquet")
    pd.testing.assert_frame_equal(back, frame)
    twice = pd.concat([frame, back])
    assert twice.dtypes.tolist() == frame.dtypes.tolist()
    # Dask, polars and DuckDB read the same file.
    dd = pytest.importorskip("dask.dataframe")
    # (Dask makes every text column "string[pyarrow]", `str` ones too: its convert-string.)
    pd.testing.assert_frame_equal(
        dd.read_parquet(tmp_path / "out.parquet").compute(), frame, check_dtype=False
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


def test_the_function_form_is_the_accessor():
    series = pd.Series(["4006381333931", None])
    accessor = tallio.pandas.gtin(series)
    assert isinstance(accessor, tallio.pandas.GtinAccessor)
    pd.testing.assert_series_equal(accessor.key(), series.gtin.key())
    with pytest.raises(TypeError, match="tallio.pandas.gtin takes a pandas Series, not list"):
        tallio.pandas.gtin(["4006381333931"])
