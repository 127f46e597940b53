# The polars namespace (pl.col(...).gtin, Series.gtin) in eager, lazy and streaming
# queries, held against the one-cell functions with the missing-value rule.
import pytest

pl = pytest.importorskip("polars")
pa = pytest.importorskip("pyarrow")

import tallio.polars  # noqa: E402,F401

import frames_model  # noqa: E402
import messy_parquet  # noqa: E402

ROWS = 20_000


@pytest.fixture(scope="module")
def frame():
    cells = frames_model.cells("string", ROWS, seed=11)
    return pl.DataFrame({"row": range(ROWS), "gtin": cells, "group": [i % 7 for i in range(ROWS)]})


def query(lazy):
    g = pl.col("gtin").gtin
    return lazy.with_columns(
        g.store_form().alias("store_form"),
        key=g.key(),
        alone=g.is_gtin(),
    ).select(
        "row",
        "gtin",
        "store_form",
        "key",
        "alone",
        g.parse(fields=messy_parquet.FIELDS).struct.unnest(),
    )


@pytest.mark.parametrize("engine", ["eager", "lazy", "streaming"])
def test_expressions_match_the_one_cell_functions(frame, engine):
    if engine == "eager":
        out = query(frame)
    else:
        # Small morsels, so that each query hands tallio many batches.
        with pl.Config(streaming_chunk_size=1000):
            out = query(frame.lazy()).collect(engine="in-memory" if engine == "lazy" else engine)
    want = frames_model.expected(frame["gtin"].to_list())
    assert out["row"].to_list() == list(range(ROWS))
    for name, values in want.items():
        assert frames_model.as_python(out[name]) == values, name
    assert frames_model.as_python(out["alone"]) == want["is_gtin"]


def test_filter_and_group_by(frame):
    lazy = frame.lazy()
    g = pl.col("gtin").gtin
    kept = lazy.filter(g.is_gtin()).select("row").collect(engine="streaming")["row"].to_list()
    want = frames_model.expected(frame["gtin"].to_list(), ["is_gtin"])["is_gtin"]
    assert kept == [i for i, ok in enumerate(want) if ok]
    # Inside agg the expression runs per group; computed first, once: the same counts.
    per_group = lazy.group_by("group").agg(g.key().n_unique().alias("n")).sort("group")
    first = (
        lazy.with_columns(key=g.key())
        .group_by("group")
        .agg(pl.col("key").n_unique().alias("n"))
        .sort("group")
    )
    assert per_group.collect().equals(first.collect(engine="streaming"))


def test_series_namespace_and_nulls():
    s = pl.Series("gtin", ["4006381333931", None, "n/a", " 4006381333931 "])
    assert s.gtin.store_form().to_list() == ["04006381333931", None, "n/a", "04006381333931"]
    assert s.gtin.key().name == "gtin"
    assert s.gtin.is_gtin().to_list() == [True, None, False, True]
    parsed = s.gtin.parse(fields=["reason", "value"])
    assert parsed.to_list() == [
        {"reason": None, "value": "04006381333931"},
        None,
        {"reason": "non_numeric", "value": None},
        {"reason": None, "value": "04006381333931"},
    ]
    numbers = pl.Series("n", [4006381333931, None], dtype=pl.Int64)
    assert numbers.gtin.store_form().to_list() == ["04006381333931", None]


def test_parquet_round_trip(tmp_path, frame):
    out = query(frame.lazy()).collect()
    out.write_parquet(tmp_path / "out.parquet")
    assert pl.read_parquet(tmp_path / "out.parquet").equals(out)
    pd = pytest.importorskip("pandas")
    back = pd.read_parquet(tmp_path / "out.parquet")
    assert frames_model.as_python(back["reason"]) == frames_model.as_python(out["reason"])


def test_unknown_field_is_refused_when_the_expression_is_built():
    with pytest.raises(ValueError, match="unknown parse field 'colour'"):
        pl.col("gtin").gtin.parse(fields=["colour"])


def test_the_function_form_is_the_namespace():
    series = pl.Series("gtin", ["4006381333931", None])
    frame = series.to_frame()
    assert isinstance(tallio.polars.gtin(pl.col("gtin")), tallio.polars.GtinExpr)
    assert frame.select(tallio.polars.gtin(pl.col("gtin")).key())["gtin"].to_list() == (
        tallio.polars.gtin(series).key().to_list()
    )
    with pytest.raises(TypeError, match="takes a polars Expr or Series, not str"):
        tallio.polars.gtin("gtin")


def test_the_whole_column_runs_on_every_cpu_and_polars_batches_on_one(monkeypatch):
    # What each call of tallio.arrow is asked for: the default of the Expr and the Series
    # methods splits the whole column; polars' own threads are the parallelism of a lazy query.
    asked = []
    store_form = tallio.arrow.store_form

    def recording(series, *, threads=None):
        asked.append(threads)
        return store_form(series, threads=threads)

    monkeypatch.setattr(tallio.arrow, "store_form", recording)
    frame = pl.DataFrame({"gtin": ["4006381333931"] * 400_000})
    frame.select(pl.col("gtin").gtin.store_form())
    frame["gtin"].gtin.store_form()
    assert asked == [None, None]
    asked.clear()
    frame.lazy().select(pl.col("gtin").gtin.store_form()).collect()
    assert asked and set(asked) <= {1, None}
    if len(asked) > 1:  # polars split the column over its threads
        assert set(asked) == {1}
