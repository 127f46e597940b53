# tallio.spark.audit on a real local Spark session bound to 127.0.0.1 with its UI off: the
# report equals the command's on the same rows as one file, a Python worker killed or not.
import json
import os
import shutil
import signal
import sys
import threading
import time
from pathlib import Path

import pytest

pyspark = pytest.importorskip("pyspark")
cloudpickle = pytest.importorskip("pyspark.cloudpickle")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
    pytest.skip(
        "Spark needs Java (scripts/dev setup installs openjdk-17-jre-headless)",
        allow_module_level=True,
    )

from pyspark.sql import SparkSession  # noqa: E402

import tallio  # noqa: E402
import tallio.spark  # noqa: E402

import messy_parquet  # noqa: E402
from command import run  # noqa: E402

ROWS = 40_000
FILES = 4
TIMEOUT = 180
SOURCE_KEYS = {"file", "column", "format", "row_groups", "record_batches"}


@pytest.fixture(scope="module")
def spark():
    saved = {k: os.environ.get(k) for k in ("PYSPARK_PYTHON", "PYSPARK_DRIVER_PYTHON")}
    os.environ["PYSPARK_PYTHON"] = os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    session = (
        # Two task slots; a task may fail three times (a killed worker) before the job does.
        SparkSession.builder.master("local[2,4]")
        .appName("tallio-audit-tests")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.sql.execution.arrow.maxRecordsPerBatch", "3000")
        # One file read as several partitions, in the file's order.
        .config("spark.sql.files.maxPartitionBytes", str(64 * 1024))
        .config("spark.network.timeout", "120s")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("OFF")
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
    parts = folder / "parts"
    parts.mkdir()
    messy_parquet.write(parts, ROWS, FILES, seed=31)
    whole = pa.concat_tables(pq.read_table(parts / f"part-{i}.parquet") for i in range(FILES))
    pq.write_table(whole, folder / "whole.parquet", row_group_size=2_000)
    return folder


def command_counts(capsys, path, column):
    status, out, err = run(capsys, "audit", path, "-c", column, "--json")
    assert (status, err) == (0, "")
    return {k: v for k, v in json.loads(out).items() if k not in SOURCE_KEYS}


def counts(report):
    return {k: v for k, v in report.to_dict().items() if k not in SOURCE_KEYS}


@pytest.mark.cluster
@pytest.mark.parametrize("column", ["gtin", "gtin_number"])
def test_one_file_read_in_partitions_reports_as_the_command(spark, dataset, capsys, column):
    frame = spark.read.parquet(str(dataset / "whole.parquet"))
    assert frame.rdd.getNumPartitions() > 1
    report = tallio.spark.audit(frame, column, first_row=2)
    assert counts(report) == command_counts(capsys, dataset / "whole.parquet", column)
    assert report.examples_complete


@pytest.mark.cluster
def test_rows_named_by_a_column_whatever_the_partitions(spark, dataset):
    # Files packed into partitions by size, then shuffled: only the labels give an order.
    frame = spark.read.parquet(str(dataset / "parts")).repartition(5)
    report = tallio.spark.audit(frame, "gtin", order_by="row")
    whole = pq.read_table(dataset / "whole.parquet")
    expected = tallio.audit(whole.column("gtin"), rows=whole.column("row").to_pylist())
    assert counts(report) == counts(expected)


def _workers():
    """The pids of the Python workers Spark has forked from its daemon."""
    daemons, found = set(), []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes()
            parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if b"pyspark.daemon" in command:
            daemons.add(int(entry.name))
        found.append((int(entry.name), parent))
    return [pid for pid, parent in found if parent in daemons]


def _pause(batches):
    for batch in batches:
        time.sleep(0.05)
        yield batch


# The workers cannot import this module: the pause goes to them by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.mark.cluster
def test_a_python_worker_killed_mid_job_gives_the_same_report(spark, dataset, capsys):
    frame = spark.read.parquet(str(dataset / "whole.parquet"))
    slow = frame.mapInArrow(_pause, frame.schema)
    done = {}
    job = threading.Thread(
        target=lambda: done.setdefault("report", tallio.spark.audit(slow, "gtin", first_row=2))
    )
    job.start()
    killed = None
    deadline = time.monotonic() + TIMEOUT
    while killed is None and job.is_alive() and time.monotonic() < deadline:
        workers = _workers()
        if workers:
            time.sleep(0.3)  # inside a task's batches by now
            try:
                os.kill(workers[0], signal.SIGKILL)
                killed = workers[0]
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    job.join(TIMEOUT)
    assert killed is not None, "no Python worker to kill"
    assert not job.is_alive()
    assert counts(done["report"]) == command_counts(capsys, dataset / "whole.parquet", "gtin")


@pytest.mark.cluster
def test_bad_calls_are_refused_before_any_job(spark):
    frame = spark.createDataFrame([("1",)], ["gtin"])
    with pytest.raises(ValueError, match="no column 'nope'"):
        tallio.spark.audit(frame, "nope")
    with pytest.raises(ValueError, match="no column 'rank'"):
        tallio.spark.audit(frame, "gtin", order_by="rank")
    with pytest.raises(ValueError, match="examples"):
        tallio.spark.audit(frame, "gtin", examples=-2)
