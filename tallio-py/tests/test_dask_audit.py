# tallio.dask.audit on a real distributed.LocalCluster (two worker processes on 127.0.0.1):
# the report equals the command's on the same rows as one file, a worker killed mid-job or not.
import json
import logging
import os
import signal
import threading
import time

import pytest

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import tallio  # noqa: E402
import tallio.dask  # noqa: E402

import messy_parquet  # noqa: E402
from command import run  # noqa: E402

ROWS = 60_000
FILES = 6
TIMEOUT = 120
SOURCE_KEYS = {"file", "column", "format", "row_groups", "record_batches"}


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    folder = tmp_path_factory.mktemp("messy")
    parts = folder / "parts"
    parts.mkdir()
    messy_parquet.write(parts, ROWS, FILES, seed=29)
    # The same rows as one file, for the command.
    whole = pa.concat_tables(pq.read_table(parts / f"part-{i}.parquet") for i in range(FILES))
    pq.write_table(whole, folder / "whole.parquet")
    return folder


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


def command_counts(capsys, path, column, examples):
    status, out, err = run(capsys, "audit", path, "-c", column, "--json", "--examples", examples)
    assert (status, err) == (0, "")
    return {k: v for k, v in json.loads(out).items() if k not in SOURCE_KEYS}


def counts(report):
    return {k: v for k, v in report.to_dict().items() if k not in SOURCE_KEYS}


@pytest.mark.cluster
@pytest.mark.parametrize("column, examples", [("gtin", 3), ("gtin_number", 5), ("gtin", 0)])
def test_the_cluster_reports_as_the_command_on_one_file(client, dataset, capsys, column, examples):
    frame = dd.read_parquet(str(dataset / "parts"))
    assert frame.npartitions >= FILES
    report = tallio.dask.audit(frame, column, examples=examples, first_row=2)
    assert counts(report) == command_counts(capsys, dataset / "whole.parquet", column, examples)
    assert report.examples_complete


@pytest.mark.cluster
def test_rows_by_the_index(client):
    cells = ["4006381333931", "x", None, "4006381333932", "4006381333931"] * 40
    labels = [1000 + 7 * i for i in range(len(cells))]
    frame = dd.from_pandas(pd.DataFrame({"gtin": cells}, index=labels), npartitions=7)
    report = tallio.dask.audit(frame, "gtin", rows="index")
    assert report.to_json() == tallio.audit(pa.array(cells), rows=labels).to_json()


def _pause(partition):
    time.sleep(0.3)
    return partition


@pytest.mark.cluster
def test_a_worker_killed_mid_job_gives_the_same_report(client, dataset, capsys):
    frame = dd.read_parquet(str(dataset / "parts"))
    frame = frame.repartition(npartitions=24)
    # A pause in each partition keeps the job running long enough to kill a worker that
    # holds finished states and is working on more.
    slow = frame.map_partitions(_pause, meta=frame._meta)
    pids = client.run(os.getpid)
    done = {}
    job = threading.Thread(
        target=lambda: done.setdefault("report", tallio.dask.audit(slow, "gtin", first_row=2))
    )
    job.start()
    victim = None
    deadline = time.monotonic() + TIMEOUT
    while victim is None and time.monotonic() < deadline and job.is_alive():
        held = client.has_what()
        processing = client.processing()
        for address, keys in held.items():
            if keys and processing.get(address) and address in pids:
                victim = address
                break
        time.sleep(0.02)
    assert victim is not None, "no worker held results while working"
    os.kill(pids[victim], signal.SIGKILL)
    job.join(TIMEOUT)
    assert not job.is_alive()
    assert counts(done["report"]) == command_counts(capsys, dataset / "whole.parquet", "gtin", 3)
    client.wait_for_workers(2, timeout=60)
    assert pids[victim] not in client.run(os.getpid).values()


def test_bad_calls_are_refused_before_any_work():
    frame = dd.from_pandas(pd.DataFrame({"gtin": ["1"]}), npartitions=1)
    with pytest.raises(ValueError, match="no column 'nope'"):
        tallio.dask.audit(frame, "nope")
    with pytest.raises(ValueError, match="rows is 'position' or 'index'"):
        tallio.dask.audit(frame, "gtin", rows="labels")
    with pytest.raises(TypeError, match="takes a Dask DataFrame"):
        tallio.dask.audit(pd.DataFrame({"gtin": ["1"]}), "gtin")
