"""The Python examples of the README, verbatim and in its order.

CI type-checks this file with `mypy --strict` and runs it from the repository root (it needs
pandas, polars, pyarrow, openpyxl, DuckDB and Spark); a test checks that every Python block of
the README is here.
"""

# The accessor and namespace tallio.pandas and tallio.polars register (`.gtin`) are attributes
# that no type checker sees on pandas' and polars' classes.
# mypy: disable-error-code="attr-defined"

# One cell, and a whole column

import tallio

tallio.store_form(" 7390525907741 ")           # '07390525907741'
tallio.store_form_many([7390525907741.0, "n/a", None])
# ['07390525907741', 'n/a', '']

p = tallio.parse("0 7390 5259-0774 1")
p.is_gtin, p.was_cleaned, p.removed_separators  # (True, True, True)
if p.gtin is not None:                         # None when the cell is refused
    p.gtin.value, p.gtin.encoding              # ('07390525907741', 'GTIN-13')
    p.gtin.check_digit_is_valid                # False: GS1 Mod-10 expects 2
    p.gtin.allocation_description              # 'GS1 Company Prefixes'
tallio.parse("1234567").reason                 # 'too_short'
tallio.parse("1234567").message                # 'Fewer than 8 digits — too short to be a GTIN'

k = tallio.key("7390525907745")
k == tallio.key("7390525907746")               # True: same product up to the check digit
str(k)                                         # "GtinKey('07390525907740')", not a bare number
tallio.key_strings(["7390525907745", "abc", None])   # ['07390525907740', None, None]

# The audit

import pyarrow.parquet as pq

import tallio

report = tallio.audit("examples/catalogue.csv", "gtin")  # delimiter=, sheet=, encoding= too
report.rows, report.gtins, report.refused      # (311, 288, 23)
report.wrong_check_digits.count                # 30
report.wrong_check_digits.examples[0].row      # 7
report.repeated_gtins.count                    # 6
text = report.to_json()                        # what `tallio audit --json` writes

# Any column tallio.arrow takes, its rows numbered from first_row (0 by default).
column = pq.read_table("examples/catalogue.parquet").column("gtin")
tallio.audit(column, first_row=2).gtins        # 288
# The counts as checked bytes, merged with each part's rows moved on.
both = tallio.AuditReport.merge([report.to_bytes(), tallio.audit(column).to_bytes()], [0, 1000])
both.rows                                      # 622

# Two columns joined

import pyarrow as pa

from tallio import arrow

master = pa.array(["4012345000016", "2302148200006", "96385074"])
supplier = pa.array([" 4012345000014", "2302148210869", "0096385074", "n/a"])
pairs = arrow.match(supplier, master, region="SE")
pairs.to_pylist()[:2]
# [{'left': 0, 'right': 0, 'match': 'check_digit'}, {'left': 1, 'right': 1, 'match': 'measure'}]
pairs["match"].to_pylist()[2:]  # ['same_gtin', 'left_only']

# pandas

import pandas as pd
import pyarrow.parquet as pq

import tallio
from tallio import arrow

orders = pd.DataFrame(
    {"order": [1, 2, 3, 4], "gtin": ["4012345000016", " 4012345000016", "4012345000018.0", None]}
)
orders["gtin"] = arrow.store_form(orders["gtin"])
orders["gtin_key"] = arrow.key(orders["gtin"])

# A Parquet file through pyarrow: a ChunkedArray in, a ChunkedArray out (row groups kept).
catalogue = pq.read_table("examples/catalogue.parquet", columns=["gtin", "sku", "description"])
catalogue = catalogue.append_column("gtin_key", arrow.key(catalogue["gtin"]))

# pandas matches missing keys with each other: leave them out of the right side.
known = catalogue.to_pandas(types_mapper=pd.ArrowDtype).dropna(subset=["gtin_key"])
print(orders.merge(known[["gtin_key", "sku", "description"]], on="gtin_key", how="left"))
#    order            gtin        gtin_key       sku description
# 0      1  04012345000016  04012345000010  SKU-1002   Olive oil
# 1      2  04012345000016  04012345000010  SKU-1002   Olive oil
# 2      3  04012345000018  04012345000010  SKU-1002   Olive oil
# 3      4             NaN             NaN      <NA>        <NA>

# Python values in a list (an object column, say) go through the list functions.
tallio.store_form_many(["4012345000016", 4012345000016.0, None])
# ['04012345000016', '04012345000016', '']

# pandas: the accessor

import pandas as pd

import tallio.pandas  # registers the Series.gtin accessor

# read_excel gives an object column: 228 ints, 80 strs, and NaN where a cell is empty
# or "n/a" (pandas' default na_values); NaN is missing, and stays missing.
sheet = pd.read_excel("examples/catalogue.xlsx", engine="calamine")  # tallio[excel] brings it
sheet["gtin_store_form"] = sheet["gtin"].gtin.store_form()  # NaN in, NaN out (str)
sheet[~sheet["gtin"].gtin.is_gtin()].shape[0]  # 13: the empty cells count as no GTIN
sheet["gtin_key"] = sheet["gtin"].gtin.key()
sheet_checks = sheet["gtin"].gtin.parse(fields=["is_gtin", "reason"])  # a DataFrame
int(sheet_checks["is_gtin"].sum())  # 298
sheet_checks["reason"].value_counts().to_dict()
# {'too_short': 4, 'non_numeric': 3, 'empty': 2, 'too_long': 1}

# polars

import polars as pl

from tallio import arrow

catalogue_pl = pl.read_csv("examples/catalogue.csv", schema_overrides={"gtin": pl.String})
orders_pl = pl.DataFrame(
    {"order": [1, 2, 3, 4], "gtin": ["4012345000016", " 4012345000016", "4012345000018.0", None]}
)
orders_pl = orders_pl.with_columns(
    arrow.store_form(orders_pl["gtin"]), arrow.key(orders_pl["gtin"]).alias("gtin_key")
)
catalogue_pl = catalogue_pl.with_columns(arrow.key(catalogue_pl["gtin"]).alias("gtin_key"))
# A null key never matches in a polars join.
known_pl = catalogue_pl.select("gtin_key", "sku", "description")
print(orders_pl.join(known_pl, on="gtin_key", how="left"))

checks = arrow.parse(orders_pl["gtin"], fields=["is_gtin", "reason", "allocation"])
print(checks.struct.unnest())  # is_gtin, reason and allocation as columns

# polars: the namespace

import polars as pl

import tallio.polars  # registers pl.col(...).gtin and Series.gtin

gtin = pl.col("gtin").gtin
checked = (
    pl.scan_csv("examples/catalogue.csv", schema_overrides={"gtin": pl.String})
    .with_columns(gtin.store_form(), gtin_key=gtin.key())
    .filter(gtin.is_gtin())
    .select("sku", "gtin", "gtin_key", gtin.parse(fields=["encoding"]).struct.unnest())
    .collect(engine="streaming")
)
checked.height  # 288

# DuckDB

import duckdb

import tallio.duckdb

# tallio's DuckDB extension is not signed by DuckDB: DuckDB loads it only when allowed to.
con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
tallio.duckdb.register(con)  # LOADs it into the database
con.execute("""
    SELECT gtin_reason(gtin) AS reason, count(*) AS cells
    FROM read_csv('examples/catalogue.csv', all_varchar = true)
    WHERE NOT gtin_is_gtin(gtin)
    GROUP BY reason ORDER BY reason
""").fetchall()  # [('empty', 2), ('non_numeric', 14), ('too_long', 1), ('too_short', 4)]
con.execute("""
    SELECT gtin_parse(gtin, ['encoding', 'check_digit_is_valid']).encoding AS encoding, count(*)
    FROM read_csv('examples/catalogue.csv', all_varchar = true)
    WHERE gtin_is_gtin(gtin) GROUP BY encoding ORDER BY encoding
""").fetchall()  # [('GTIN-12', 22), ('GTIN-13', 255), ('GTIN-14', 10), ('GTIN-8', 1)]

# GS1 knowledge

import tallio
from tallio import gs1

gs1.issuer("4006381333931"), gs1.issuer_country("4006381333931")  # ('GS1 Germany', 'DE')
gs1.issuer("96251234")                         # 'GS1 Poland': a GTIN-8 range of its own
gs1.issuer_many(["7390525907741", "2012345000001", "n/a"])  # ['GS1 Sweden', None, None]

gs1.upce_to_gtin12("04252614")                 # '042100005264'
gs1.upce("042100005264")                       # '04252614'

label = "2302148210869"                        # a Swedish scale label: 1086 g of item 021482
m = gs1.variable_measure(label, "SE")
if m is not None:
    m.measure, m.value, m.item_reference       # ('weight', 1086, '021482')
product = gs1.without_measure(label, "SE")     # Gtin14('02302148200006')
if product is not None:
    product.key() == tallio.key("2302148200006")  # True: the label matches the product master

gs1.isbn10("9780306406157")                    # '0306406152'
gs1.issn("9770317847001")                      # '03178471'
gs1.ismn("9790230671187")                      # 'M230671187'

# Spark

import os
import sys

from pyspark.sql import SparkSession

import tallio.spark

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)  # workers that have tallio
spark = (
    SparkSession.builder.master("local[1]")
    .config("spark.driver.host", "127.0.0.1")
    .config("spark.driver.bindAddress", "127.0.0.1")
    .config("spark.ui.enabled", "false")
    .getOrCreate()
)
try:
    frame = spark.read.csv("examples/catalogue.csv", header=True, multiLine=True)
    frame = frame.withColumn("gtin_key", tallio.spark.key("gtin"))
    frame = frame.withColumn("reason", tallio.spark.parse("gtin").reason)
    tallio.spark.register(spark)  # the same functions in SQL
    frame.createOrReplaceTempView("catalogue")
    spark.sql("SELECT count(*) FROM catalogue WHERE gtin_is_gtin(gtin)").collect()[0][0]  # 288
finally:
    spark.stop()
