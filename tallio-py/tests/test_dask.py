# tallio.dask on a real distributed.LocalCluster: two worker processes on 127.0.0.1, held
# against a single-process loop over the one-cell functions.
import collections
import logging
import os
import signal
import time

import pytest

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import tallio.dask  # noqa: E402

import messy_parquet  # noqa: E402

ROWS = 240_000
FILES = 6
TIMEOUT = 120  # seconds for any one job; the cluster is closed by the fixture either way


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    folder = tmp_path_factory.mktemp("messy")
    data = messy_parquet.write(folder, ROWS, FILES, seed=13)
    # The single-process answers, worked out once for the module's tests.
    data["want gtin"] = messy_parquet.expected(data["gtin"])
    data["want gtin_number"] = messy_parquet.expected(data["gtin_number"], ["is_gtin", "reason"])
    return folder, data


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        worker_dashboard_address=None,
        silence_logs=logging.ERROR,
    )
    c = distributed.Client(cluster, timeout=60)
    try:
        yield c
    finally:
        c.close(timeout=30)
        cluster.close(timeout=30)


def as_table(frame):
    return pa.Table.from_pandas(frame, preserve_index=False)


@pytest.mark.cluster
def test_messy_parquet_matches_single_process(client, dataset, tmp_path):
    folder, data = dataset
    frame = dd.read_parquet(str(folder))
    assert frame.npartitions >= FILES
    frame = tallio.dask.add_columns(frame, "gtin", fields=messy_parquet.FIELDS)
    frame = tallio.dask.add_columns(frame, "gtin_number", fields=["is_gtin", "reason"])
    # Written back and read again, as a job does.
    frame.to_parquet(str(tmp_path / "out"), compute_kwargs={"timeout": TIMEOUT})
    table = pq.read_table(tmp_path / "out").sort_by("row")
    assert table.column("row").to_pylist() == data["row"]
    messy_parquet.compare(table, "gtin", data["want gtin"])
    messy_parquet.compare(table, "gtin_number", data["want gtin_number"])
    # The input columns go through untouched.
    assert table.column("gtin").to_pylist() == data["gtin"]


@pytest.mark.cluster
def test_meta_is_what_the_partitions_give(client, dataset):
    folder, _ = dataset
    frame = tallio.dask.add_columns(
        dd.read_parquet(str(folder)), "gtin", fields=messy_parquet.FIELDS
    )
    computed = frame.partitions[0].compute()
    assert list(computed.columns) == list(frame.columns)
    assert dict(computed.dtypes) == dict(frame.dtypes)
    # Text as the input's string dtype, codes as categoricals of the whole table, flags
    # Arrow-backed: dtypes that Parquet gives back to pandas and Dask as they were.
    assert frame.dtypes["gtin_store_form"] == frame.dtypes["gtin"]
    assert frame.dtypes["gtin_key"] == frame.dtypes["gtin"]
    assert isinstance(frame.dtypes["gtin_reason"], pd.CategoricalDtype)
    assert list(frame.dtypes["gtin_reason"].categories) == [
        "empty",
        "non_numeric",
        "too_short",
        "too_long",
    ]
    assert frame.dtypes["gtin_is_gtin"] == pd.ArrowDtype(pa.bool_())


@pytest.mark.cluster
def test_the_series_accessor_gives_the_pandas_accessors_answers(client, dataset):
    folder, _ = dataset
    frame = dd.read_parquet(str(folder))
    whole = frame["gtin"].compute()
    gtin = frame["gtin"].gtin
    results = {
        "store_form": (gtin.store_form(), whole.gtin.store_form()),
        "key": (gtin.key(threads=2), whole.gtin.key()),
        "is_gtin": (gtin.is_gtin(), whole.gtin.is_gtin()),
    }
    for name, (lazy, want) in results.items():
        assert lazy.dtype == want.dtype, name
        pd.testing.assert_series_equal(lazy.compute(timeout=TIMEOUT), want)
    parsed = gtin.parse(fields=["reason", "allocation", "value"])
    # The codes' categories are in the meta, so Dask knows them before computing.
    assert parsed["reason"].cat.known and parsed["allocation"].cat.known
    assert dict(parsed.dtypes) == dict(parsed.partitions[0].compute().dtypes)
    pd.testing.assert_frame_equal(
        parsed.compute(timeout=TIMEOUT),
        whole.gtin.parse(fields=["reason", "allocation", "value"]),
    )
    with pytest.raises(ValueError, match="unknown parse field 'nope'"):
        gtin.parse(fields=["nope"])


@pytest.mark.cluster
def test_keys_group_and_join_on_the_cluster(client, dataset):
    folder, data = dataset
    frame = tallio.dask.add_columns(dd.read_parquet(str(folder)), "gtin", store_form=False)
    counts = as_table(frame.groupby("gtin_key").row.count().compute(timeout=TIMEOUT).reset_index())
    want = collections.Counter(k for k in data["want gtin"]["key"] if k is not None)
    assert (
        dict(zip(counts.column("gtin_key").to_pylist(), counts.column("row").to_pylist())) == want
    )


def _pause(partition):
    time.sleep(0.4)
    return partition


@pytest.mark.cluster
def test_a_worker_killed_mid_job_gives_the_same_answer(client, dataset):
    folder, data = dataset
    frame = tallio.dask.add_columns(dd.read_parquet(str(folder)), "gtin", fields=["reason"])
    # A pause after tallio's step keeps the job running long enough to kill a worker
    # that holds finished partitions and is working on more.
    frame = frame.map_partitions(_pause, meta=frame._meta)
    pids = client.run(os.getpid)
    future = client.compute(frame)
    victim = None
    deadline = time.monotonic() + TIMEOUT
    while victim is None and time.monotonic() < deadline:
        held = client.has_what()
        processing = client.processing()
        for address, keys in held.items():
            if keys and processing.get(address) and address in pids:
                victim = address
                break
        time.sleep(0.05)
    assert victim is not None, "no worker held results while working"
    assert not future.done()
    os.kill(pids[victim], signal.SIGKILL)
    result = future.result(timeout=TIMEOUT)
    table = as_table(result).sort_by("row")
    assert table.column("row").to_pylist() == data["row"]
    messy_parquet.compare(
        table, "gtin", {k: data["want gtin"][k] for k in ("store_form", "key", "reason")}
    )
    # The nanny started a new worker process in place of the killed one.
    client.wait_for_workers(2, timeout=60)
    assert pids[victim] not in client.run(os.getpid).values()


NULLS = [
    # (dtype, cells): every missing cell stays missing, whatever pandas calls it.
    ("object", ["4006381333931", None, float("nan"), pd.NA, " 7390525907741 ", "NaN"]),
    ("str", ["4006381333931", None, float("nan"), None, " 7390525907741 ", "NaN"]),
    ("string[pyarrow]", ["4006381333931", None, pd.NA, None, " 7390525907741 ", "NaN"]),
    ("float64", [4006381333931.0, None, float("nan"), None, 7390525907741.0, 12.0]),
]


@pytest.mark.cluster
@pytest.mark.parametrize("dtype, cells", NULLS, ids=[d for d, _ in NULLS])
def test_nulls_and_nan_stay_missing(client, dtype, cells):
    series = pd.Series(cells, dtype=dtype, name="gtin")
    frame = dd.from_pandas(pd.DataFrame({"gtin": series, "row": range(len(cells))}), npartitions=2)
    frame = tallio.dask.add_columns(frame, "gtin", fields=["reason", "raw"])
    table = as_table(frame.compute(timeout=TIMEOUT)).sort_by("row")
    store = table.column("gtin_store_form").to_pylist()
    missing = [i for i in range(len(cells)) if pd.isna(series.iloc[i])]
    assert missing == [1, 2, 3]
    assert [store[i] for i in missing] == [None] * 3
    assert [table.column("gtin_key").to_pylist()[i] for i in missing] == [None] * 3
    assert [table.column("gtin_reason").to_pylist()[i] for i in missing] == ["empty"] * 3
    assert store[0] == "04006381333931" and store[4] == "07390525907741"
    # A text "NaN" is a cell like any other: kept as it is, refused as not a number.
    if dtype != "float64":
        assert store[5] == "NaN"
        assert table.column("gtin_reason").to_pylist()[5] == "non_numeric"


# No cluster needed: the same call on a pandas DataFrame, and the refusals at graph time.


def test_pandas_frame_gets_the_same_columns():
    cells = ["4006381333931", None, "abc", " 7390525907741 "]
    frame = pd.DataFrame({"gtin": cells, "x": [1, 2, 3, 4]}, index=[10, 20, 30, 40])
    out = tallio.dask.add_columns(frame, "gtin", key="match", fields=["is_gtin"])
    assert list(out.columns) == ["gtin", "x", "gtin_store_form", "match", "gtin_is_gtin"]
    assert list(out.index) == [10, 20, 30, 40]
    assert list(frame.columns) == ["gtin", "x"]  # the input is left as it was
    table = as_table(out)
    assert table.column("gtin_store_form").to_pylist() == [
        "04006381333931",
        None,
        "abc",
        "07390525907741",
    ]
    assert table.column("match").to_pylist() == ["04006381333930", None, None, "07390525907740"]
    assert table.column("gtin_is_gtin").to_pylist() == [True, False, False, True]


def test_store_form_may_replace_the_column():
    frame = dd.from_pandas(pd.DataFrame({"gtin": ["4006381333931", "n/a"]}), npartitions=1)
    out = tallio.dask.add_columns(frame, "gtin", store_form="gtin", key=False)
    assert list(out.columns) == ["gtin"]
    assert out.compute(scheduler="sync")["gtin"].tolist() == ["04006381333931", "n/a"]


BAD_CALLS = [
    (
        dict(column="sku"),
        ValueError,
        "tallio: no column 'sku' in the frame (its columns: 'gtin', 'x')",
    ),
    (dict(column="gtin", fields=["color"]), ValueError, "color"),
    (
        dict(column="gtin", fields="reason"),
        TypeError,
        "tallio: fields is a list of parse field names, not one str",
    ),
    (
        dict(column="gtin", store_form="k", key="k"),
        ValueError,
        "tallio: two added columns are named 'k'",
    ),
    (
        dict(column="gtin", fields=["key"], key="gtin_key"),
        ValueError,
        "tallio: two added columns are named 'gtin_key'",
    ),
    (
        dict(column="gtin", store_form=None),
        TypeError,
        "tallio: store_form is True, False or a column name, not None",
    ),
]


@pytest.mark.parametrize("kwargs, error, message", BAD_CALLS)
def test_bad_calls_are_refused_before_any_work(kwargs, error, message):
    frame = dd.from_pandas(pd.DataFrame({"gtin": ["1"], "x": [1]}), npartitions=1)
    with pytest.raises(error) as caught:
        tallio.dask.add_columns(frame, **kwargs)
    assert message in str(caught.value)


def test_other_objects_are_refused():
    with pytest.raises(TypeError, match="takes a Dask or pandas DataFrame, not list"):
        tallio.dask.add_columns([1, 2], "gtin")
