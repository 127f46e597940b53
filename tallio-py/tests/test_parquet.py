"""The command on Parquet and Arrow IPC files: the column read piece by piece in its Arrow
type (a number as the list functions read the same Python value), clean keeping every other
column, the schema and its metadata and the row-group layout, and one line for every
failure."""

import decimal
import json
import os
import sys
from pathlib import Path

import pytest

from command import audit_json, reason_codes, run, written, written_keys, written_reasons

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
ipc = pytest.importorskip("pyarrow.ipc")

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


GTINS = ["4006381333931", " 7390525907741", None, "n/a", "04006381333931", "7390525907742.0"]
# Columns of the types a GTIN column comes in, as Python values the list path also reads.
TYPED = {
    "string": (pa.string(), GTINS),
    "large_string": (pa.large_string(), GTINS),
    "dictionary": (pa.dictionary(pa.int32(), pa.string()), GTINS),
    "int64": (pa.int64(), [4006381333931, None, 7390525907741, 12345, -4006381333931, 0]),
    "uint64": (pa.uint64(), [4006381333931, 2**64 - 1, None, 1, 7390525907741, 10**13]),
    "float64": (pa.float64(), [4006381333931.0, 7390525907741.5, None, 1e16, 0.0001, -0.0]),
    "bool": (pa.bool_(), [True, False, None, True, False, True]),
    "null": (pa.null(), [None] * 6),
}


def table_of(kind, rows=6):
    arrow_type, values = TYPED[kind]
    values = (values * (rows // len(values) + 1))[:rows]
    gtin = pa.array(values, type=arrow_type.value_type if kind == "dictionary" else arrow_type)
    if kind == "dictionary":
        gtin = gtin.dictionary_encode()
    sku = pa.array([f"SKU-{i}" for i in range(rows)])
    price = pa.array([i / 4 for i in range(rows)], type=pa.float32())
    schema = pa.schema(
        [
            pa.field("sku", pa.string(), nullable=False),
            pa.field("gtin", gtin.type, metadata={"note": "as the supplier sent it"}),
            pa.field("price", pa.float32()),
        ],
        metadata={"made_by": "test"},
    )
    return pa.Table.from_arrays([sku, gtin, price], schema=schema), values


@pytest.mark.parametrize("kind", list(TYPED))
def test_audit_reads_each_type_as_the_list_path_reads_its_values(capsys, tmp_path, kind):
    table, values = table_of(kind, rows=30)
    path = tmp_path / "t.parquet"
    pq.write_table(table, path, row_group_size=7)
    report = audit_json(capsys, path)
    from tallio.cli.audit import Audit

    expected = Audit()
    expected.add([v for v in values], 2)
    if expected.settle():  # the first rows of repeats and collisions, read again
        expected.add([v for v in values], 2)
    assert {
        k: v for k, v in report.items() if k not in ("file", "column", "format", "row_groups")
    } == expected.to_json()
    assert (report["format"], report["row_groups"]) == ("Parquet", 5)


def test_a_decimal_column_reads_as_its_text_with_its_scale(capsys, tmp_path):
    values = [
        decimal.Decimal("4006381333931"),
        decimal.Decimal("7390525907741.00"),
        None,
        decimal.Decimal("12.50"),
    ]
    src, out = tmp_path / "in.parquet", tmp_path / "out.parquet"
    pq.write_table(pa.table({"gtin": pa.array(values, pa.decimal128(15, 2))}), src)
    texts = ["4006381333931.00", "7390525907741.00", None, "12.50"]
    from tallio.cli.audit import Audit

    expected = Audit()
    expected.add(texts, 2)
    report = audit_json(capsys, src)
    assert {
        k: v for k, v in report.items() if k not in ("file", "column", "format", "row_groups")
    } == expected.to_json()
    assert run(capsys, "clean", src, "-c", "gtin", "-o", out)[0] == 0
    assert pq.read_table(out).column("gtin").to_pylist() == [
        "04006381333931",
        "07390525907741",
        None,
        "12.50",
    ]


@pytest.mark.parametrize("kind", ["string", "int64", "float64", "dictionary", "large_string"])
def test_clean_keeps_everything_but_the_column(capsys, tmp_path, kind):
    table, values = table_of(kind, rows=40)
    src, out = tmp_path / "in.parquet", tmp_path / "out.parquet"
    pq.write_table(table, src, row_group_size=15, compression="zstd")
    status, stdout, err = run(
        capsys, "clean", src, "-c", "gtin", "-o", out, "--add-key", "--add-reason"
    )
    assert (status, err) == (0, "")
    assert stdout == (
        f"{out}: 40 rows in 3 row groups, column 'gtin' in its store form,"
        " added gtin_key, added gtin_reason\n"
    )
    before, after = pq.ParquetFile(src), pq.ParquetFile(out)
    md = after.metadata
    assert [md.row_group(i).num_rows for i in range(md.num_row_groups)] == [15, 15, 10]
    assert {md.row_group(0).column(j).compression for j in range(md.num_columns)} == {"ZSTD"}
    schema = after.schema_arrow
    assert schema.metadata == before.schema_arrow.metadata
    assert schema.names == ["sku", "gtin", "price", "gtin_key", "gtin_reason"]
    assert schema.field("gtin").metadata == {b"note": b"as the supplier sent it"}
    text = pa.large_string() if kind == "large_string" else pa.string()
    assert schema.field("gtin").type == text
    assert schema.field("sku").nullable is False
    got = after.read()
    assert got.column("sku").equals(table.column("sku"))
    assert got.column("price").equals(table.column("price"))
    cells = table.column("gtin").to_pylist()
    stored = written(cells)
    assert got.column("gtin").to_pylist() == [
        None if c is None else s for c, s in zip(cells, stored)
    ]
    assert got.column("gtin_key").to_pylist() == written_keys(cells)
    assert reason_codes(got.column("gtin_reason").to_pylist()) == written_reasons(cells)


def test_pandas_reads_the_cleaned_column_as_text(capsys, tmp_path):
    pd = pytest.importorskip("pandas")
    src, out = tmp_path / "in.parquet", tmp_path / "out.parquet"
    pd.DataFrame({"gtin": [4006381333931, 7390525907741], "n": [1, 2]}).to_parquet(src)
    assert run(capsys, "clean", src, "-c", "gtin", "-o", out)[0] == 0
    frame = pd.read_parquet(out)
    assert list(frame["gtin"]) == ["04006381333931", "07390525907741"]
    assert list(frame["n"]) == [1, 2]


@pytest.mark.parametrize("form", ["file", "stream"])
def test_arrow_ipc_audit_and_clean_keep_the_record_batches(capsys, tmp_path, form):
    table, _ = table_of("float64", rows=12)
    src, out = tmp_path / "in.arrow", tmp_path / "out.arrow"
    opener = ipc.new_file if form == "file" else ipc.new_stream
    with opener(src, table.schema) as writer:
        for batch in table.to_batches(max_chunksize=5):
            writer.write_batch(batch)
    report = audit_json(capsys, src)
    assert (report["format"], report["record_batches"], report["rows"]) == ("Arrow IPC", 3, 12)
    assert report["cleaned"]["fraction"]["examples"][0] == {"row": 2, "raw": "4006381333931.0"}
    status, _, err = run(capsys, "clean", src, "-c", "gtin", "-o", out)
    assert (status, err) == (0, "")
    reader = (ipc.open_file if form == "file" else ipc.open_stream)(pa.OSFile(str(out)))
    batches = (
        [reader.get_batch(i) for i in range(reader.num_record_batches)]
        if form == "file"
        else list(reader)
    )
    assert [b.num_rows for b in batches] == [5, 5, 2]
    assert reader.schema.metadata == {b"made_by": b"test"}
    cells = table.column("gtin").to_pylist()
    got = pa.Table.from_batches(batches)
    assert got.column("gtin").to_pylist() == [
        None if c is None else s for c, s in zip(cells, written(cells))
    ]
    assert got.column("price").equals(table.column("price"))


def test_the_sample_parquet_reads_like_the_catalogue(capsys):
    parquet = audit_json(capsys, EXAMPLES / "catalogue.parquet")
    text = audit_json(capsys, EXAMPLES / "catalogue.csv")
    assert (parquet["format"], parquet["row_groups"]) == ("Parquet", 4)
    # The same cells on the same row numbers: the column names are row 1, as a CSV header.
    for report in (parquet, text):
        for name in ("file", "format", "row_groups", "delimiter", "blank_lines"):
            report.pop(name, None)
    assert parquet == text


def test_a_parquet_file_is_told_by_its_bytes_when_its_name_says_nothing(capsys, tmp_path):
    table, _ = table_of("string")
    path = tmp_path / "export.bin"
    pq.write_table(table, path)
    assert audit_json(capsys, path)["format"] == "Parquet"


def _nested(kind):
    def make(tmp_path):
        gtin = {
            "list": pa.array([["4006381333931"], []]),
            "struct": pa.array([{"code": "4006381333931"}, {"code": None}]),
        }[kind]
        path = tmp_path / "in.parquet"
        pq.write_table(pa.table({"gtin": gtin}), path)
        return path

    return make


def _timestamps(tmp_path):
    path = tmp_path / "in.parquet"
    pq.write_table(pa.table({"gtin": pa.array([1, 2], type=pa.timestamp("ms"))}), path)
    return path


def _typed(tmp_path, arrow_type, value):
    path = tmp_path / "in.arrow"
    table = pa.table({"gtin": pa.array([value], type=arrow_type)})
    with ipc.new_file(path, table.schema) as writer:
        writer.write_table(table)
    return path


def _no_column(tmp_path):
    path = tmp_path / "in.parquet"
    pq.write_table(pa.table({"ean": ["1"], "GTIN": ["2"]}), path)
    return path


def _damaged(tmp_path):
    good = tmp_path / "good.parquet"
    pq.write_table(table_of("string")[0], good)
    path = tmp_path / "in.parquet"
    path.write_bytes(good.read_bytes()[:-30])
    good.unlink()
    return path


def _not_parquet(tmp_path):
    path = tmp_path / "in.parquet"
    path.write_text("gtin\n4006381333931\n")
    return path


BAD = [
    (
        _nested("list"),
        "column 'gtin' is of the nested type list<element: string>: give a"
        " column of text or numbers",
    ),
    (
        _nested("struct"),
        "column 'gtin' is of the nested type struct<code: string>: give a"
        " column of text or numbers",
    ),
    (
        _timestamps,
        "column 'gtin' is of type timestamp[ms]: tallio reads text, integer, float,"
        " decimal and bool columns",
    ),
    (
        lambda tmp: _typed(tmp, pa.float16(), None),
        "column 'gtin' is of type halffloat: tallio reads"
        " text, integer, float, decimal and bool columns",
    ),
    (_no_column, "no column 'gtin' (did you mean 'GTIN'?); the file has 'ean', 'GTIN'"),
    (_damaged, "not a Parquet file tallio can read: "),
    (_not_parquet, "not a Parquet file tallio can read: "),
]


@pytest.mark.parametrize("make,message", BAD, ids=[b[1][:30] for b in BAD])
@pytest.mark.parametrize("command", ["audit", "clean"])
def test_bad_files_give_one_line_and_write_nothing(capsys, tmp_path, command, make, message):
    src = make(tmp_path)
    out = tmp_path / "out.parquet"
    listed = sorted(os.listdir(tmp_path))
    args = [command, src, "-c", "gtin"] + (["-o", out] if command == "clean" else [])
    status, stdout, err = run(capsys, *args)
    assert (status, stdout) == (1, "")
    assert err.startswith(f"tallio: {src}: {message}") and err.count("\n") == 1
    assert sorted(os.listdir(tmp_path)) == listed


@pytest.mark.parametrize(
    "out,message",
    [
        ("-", "writes Parquet: give -o a file"),
        (
            "out.ods",
            "cannot write .ods from Parquet: give -o a .csv, .xlsx, .parquet or .arrow file",
        ),
        ("in.parquet", "is the input file: give another file to write"),
    ],
)
def test_clean_refuses_outputs_it_cannot_write(capsys, tmp_path, monkeypatch, out, message):
    monkeypatch.chdir(tmp_path)
    pq.write_table(table_of("string")[0], "in.parquet")
    status, stdout, err = run(capsys, "clean", "in.parquet", "-c", "gtin", "-o", out)
    assert (status, stdout, err) == (1, "", f"tallio: {out}: {message}\n")
    assert sorted(os.listdir(tmp_path)) == ["in.parquet"]


def test_a_missing_pyarrow_is_named_in_one_line(capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    status, stdout, err = run(capsys, "audit", EXAMPLES / "catalogue.parquet", "-c", "gtin")
    assert (status, stdout) == (1, "")
    assert err == "tallio: reading .parquet needs pyarrow: pip install 'tallio[arrow]'\n"


@pytest.mark.parametrize("form", ["parquet", "file", "stream"])
def test_the_column_can_be_read_twice(tmp_path, form):
    """The audit reads a column a second time for the rows of its examples."""
    import argparse

    from tallio.cli import files

    table, values = table_of("string", rows=20)
    path = tmp_path / ("in.parquet" if form == "parquet" else "in.arrow")
    if form == "parquet":
        pq.write_table(table, path, row_group_size=7)
    else:
        with (ipc.new_file if form == "file" else ipc.new_stream)(path, table.schema) as writer:
            for batch in table.to_batches(max_chunksize=6):
                writer.write_batch(batch)
    source = files.open_input(
        argparse.Namespace(
            file=str(path), column="gtin", sheet=None, delimiter=None, no_progress=True
        )
    )
    try:
        readings = [[(c.to_pylist(), first) for c, first in source.batches()] for _ in range(2)]
    finally:
        source.close()
    assert readings[0] == readings[1]
    assert [v for cells, _ in readings[0] for v in cells] == values


def _no_threads(monkeypatch):
    import threading

    def refused(self):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading.Thread, "start", refused)


def _damage_row_group(path, group):
    """Zeros over the first page header of row group `group` of the file at `path`."""
    chunk = pq.ParquetFile(path).metadata.row_group(group).column(1)
    at = chunk.dictionary_page_offset or chunk.data_page_offset
    data = bytearray(path.read_bytes())
    data[at : at + 16] = bytes(16)
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("damaged", [None, 0, 23, 59])
def test_row_groups_read_at_once_are_counted_in_the_files_order(
    capsys, monkeypatch, tmp_path, damaged
):
    """Many row groups read on several threads at once give the report of one reader (the
    repeats and collisions found by the second reading included), and so where no thread
    can be started; a damaged row group fails with the same line, wherever it lies."""
    import random

    rng = random.Random(26)
    base = [4006381333931 + 10 * rng.randrange(40) for _ in range(60 * 37)]
    # Repeats, wrong check digits beside right ones (one key), refusals and nulls; a first
    # row group without a GTIN, so that the rows shown are found by a second reading.
    cells = ["n/a"] * 37 + [
        rng.choice([str(v), str(v + 1), f" {v}", "n/a", None, str(v)[:5]]) for v in base[37:]
    ]
    path = tmp_path / "many.parquet"
    pq.write_table(
        pa.table({"sku": list(range(len(cells))), "gtin": cells}), path, row_group_size=37
    )
    if damaged is not None:
        _damage_row_group(path, damaged)

    def outcome(threads, start_threads=True):
        with monkeypatch.context() as m:
            m.setenv("TALLIO_THREADS", str(threads))
            if not start_threads:
                _no_threads(m)
            return run(capsys, "audit", path, "-c", "gtin", "--json")

    one = outcome(1)
    assert one[0] == (0 if damaged is None else 1), one
    if damaged is None:
        report = json.loads(one[1])
        assert report["repeated_gtins"]["gtins"] and report["key_collisions"]["keys"], report
    else:
        assert one[2].startswith(f"tallio: {path}: cannot read the Parquet file: "), one
    assert outcome(15) == one
    assert outcome(15, start_threads=False) == one


def test_arrow_counts_equal_list_counts_on_sliced_and_chunked_columns():
    """The audit counts of an Arrow column, fed with no Python object per cell, are those of
    the same cells as a list."""
    from tallio.cli.audit import Audit

    values = (GTINS + ["", "  ", "4006381333932", 7.5]) * 7
    texts = [v if v is None or isinstance(v, str) else repr(v) for v in values]
    column = pa.array(texts)
    for arrow_column, cells in [
        (column, texts),
        (column.slice(5, 40), texts[5:45]),
        (pa.chunked_array([column.slice(0, 10), column.slice(10, 0), column.slice(10)]), texts),
        (pa.array([4006381333931.0, None, 12.5]), [4006381333931.0, None, 12.5]),
    ]:
        native, listed = Audit(), Audit()
        native.add_arrow(arrow_column, 7)
        listed.add(cells, 7)
        assert native.to_json() == listed.to_json()


@pytest.mark.parametrize("threads", ["1", "4", "15"])
def test_long_columns_cut_into_slices_count_as_a_list(monkeypatch, threads):
    """Columns long enough to be cut into many slices on the workers (the head alone
    first, then slices sized to the call), over uneven chunks and several calls, one with
    row labels: the counts and examples of the same cells as a list."""
    import random

    from tallio.cli.audit import Audit

    monkeypatch.setenv("TALLIO_THREADS", threads)
    rng = random.Random(int(threads))
    pool = [
        str(4006381333931 + 10 * rng.randrange(5000) + rng.choice([0, 0, 0, 1])) for _ in range(50)
    ]
    texts = [rng.choice(pool + ["n/a", None, " 96385074 "]) for _ in range(300_000)]
    column = pa.array(texts)
    calls = [
        (
            pa.chunked_array(
                [column.slice(0, 70_000), column.slice(70_000, 1), column.slice(70_001, 9_999)]
            ),
            2,
        ),
        (column.slice(80_000, 150_000), 80_002),
        (column.slice(230_000), list(range(230_002, 300_002))),
    ]

    def feed(audit, arrow_column, rows):
        if audit is listed:
            audit.add(arrow_column.to_pylist(), rows)
        elif isinstance(rows, int):
            audit.add_arrow(arrow_column, rows)
        else:  # one label a cell: the native call takes them as they are
            audit.native.add_arrow(arrow_column.__arrow_c_array__(), rows)

    native, listed = Audit(), Audit()
    for audit in (native, listed):
        for arrow_column, rows in calls:
            feed(audit, arrow_column, rows)
        if audit.settle():  # the rows of the repeats and collisions shown, read again
            for arrow_column, rows in calls:
                feed(audit, arrow_column, rows)
    assert native.to_json() == listed.to_json()


@pytest.mark.parametrize("source", [None, ("a", "b"), "not a capsule"])
def test_arrow_counts_refuse_what_is_not_theirs(source):
    from tallio.cli.audit import Audit

    with pytest.raises(TypeError):
        Audit().native.add_arrow(source, 2)


def test_malformed_arrays_in_the_audit_raise_value_error_and_are_released_once():
    import arrow_c
    from test_arrow_hostile import MALFORMED

    from tallio.cli.audit import Audit

    for case, make in MALFORMED:
        producer = arrow_c.Producer(make)
        with pytest.raises(ValueError, match="malformed Arrow array"):
            Audit().native.add_arrow(producer.__arrow_c_array__(), 2)
        assert producer.release_counts() == [1, 1], case
