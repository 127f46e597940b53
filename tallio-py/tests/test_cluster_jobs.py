# The Dask and Spark jobs of docs/clusters.md (examples/cluster_jobs.py), run as a user runs
# them, and what they write held against the one-cell functions.
import collections
import csv
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("dask.dataframe")
pytest.importorskip("distributed")
pytest.importorskip("pyspark")
pq = pytest.importorskip("pyarrow.parquet")

import tallio  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.cluster
@pytest.mark.skipif(
    shutil.which("java") is None and not os.environ.get("JAVA_HOME"),
    reason="Spark needs Java (scripts/dev setup installs openjdk-17-jre-headless)",
)
def test_readme_cluster_jobs_run_and_agree(tmp_path):
    # In a folder of its own, so that build/examples/ is written there.
    (tmp_path / "examples").mkdir()
    shutil.copy(ROOT / "examples" / "catalogue.csv", tmp_path / "examples")
    env = dict(os.environ, PYSPARK_PYTHON=sys.executable)
    done = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "cluster_jobs.py")],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    with open(ROOT / "examples" / "catalogue.csv", encoding="utf-8-sig", newline="") as f:
        cells = [row["gtin"] or None for row in csv.DictReader(f)]
    for name in ("catalogue-dask", "catalogue-spark"):
        table = pq.read_table(tmp_path / "build" / "examples" / name)
        assert table.column("gtin").to_pylist() == cells, name
        assert table.column("gtin_store_form").to_pylist() == [
            None if c is None else tallio.store_form(c) for c in cells
        ], name
        keys = [None if c is None else tallio.key(c) for c in cells]
        assert table.column("gtin_key").to_pylist() == [
            None if k is None else k.as_key_str() for k in keys
        ], name
        assert table.column("gtin_reason").to_pylist() == [tallio.parse(c).reason for c in cells], (
            name
        )
    # What the jobs write, pandas and Dask read back: the codes as categoricals.
    pd = pytest.importorskip("pandas")
    import dask.dataframe as dd

    for name in ("catalogue-dask", "catalogue-spark"):
        folder = tmp_path / "build" / "examples" / name
        back = pd.read_parquet(folder)  # the parts in the order of their names: counted
        assert collections.Counter(back["gtin_reason"].dropna()) == collections.Counter(
            r for r in (tallio.parse(c).reason for c in cells) if r is not None
        ), name
        assert dd.read_parquet(folder).compute()["gtin_key"].notna().sum() == sum(
            k is not None for k in keys
        ), name
    # Both print their refusals by reason.
    assert "non_numeric" in done.stdout and "|non_numeric|" in done.stdout.replace(" ", "")
