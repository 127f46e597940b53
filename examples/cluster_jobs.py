"""The Dask and Spark jobs of docs/clusters.md, verbatim and in its order.

Run from the repository root: `python examples/cluster_jobs.py`. Each job starts its own
local cluster on 127.0.0.1, adds GTIN columns to the sample catalogue and writes it to
build/examples/ as Parquet; a cluster test runs this file and checks what it wrote.
"""

# Dask

import dask.dataframe as dd
from distributed import Client, LocalCluster

import tallio.dask


def dask_job(source: str, target: str) -> None:
    # Every column as text; only an empty cell is missing ("n/a" is a cell to read), and
    # it stays missing. Blocks of 16 KB make several partitions of this small file.
    frame = dd.read_csv(source, dtype=str, keep_default_na=False, na_values=[""],
                        blocksize="16KB")
    frame = tallio.dask.add_columns(frame, "gtin", fields=["is_gtin", "reason"])
    frame.to_parquet(target, write_index=False)
    print(frame.groupby("gtin_reason").sku.count().compute())


# Worker processes start a fresh interpreter that imports this file: keep the cluster
# under this guard.
if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster):
        dask_job("examples/catalogue.csv", "build/examples/catalogue-dask")

# Spark

import os
import sys

from pyspark.sql import SparkSession

import tallio.spark

# The Python that runs on the executors must have tallio installed.
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)


def spark_job(spark: SparkSession, source: str, target: str) -> None:
    # Every column as text; multiLine for the quoted fields that hold line breaks.
    frame = spark.read.csv(source, header=True, multiLine=True)
    frame = tallio.spark.add_columns(frame, "gtin", fields=["is_gtin", "reason"])
    frame.write.mode("overwrite").parquet(target)
    frame.groupBy("gtin_reason").count().show()


if __name__ == "__main__":
    spark = (
        SparkSession.builder.master("local[2]")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .getOrCreate()
    )
    try:
        spark_job(spark, "examples/catalogue.csv", "build/examples/catalogue-spark")
    finally:
        spark.stop()
