"""tallio.audit from Python: the report of a file is the command's, byte for byte; a column of
every library reports as the command reports the same cells in a file; the counts leave the
process as checked bytes and merge back into the report of all the rows."""

import json
import pickle
from pathlib import Path

import pytest

import tallio
from tallio import AuditReport

from command import run

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

ROOT = Path(__file__).resolve().parents[2]
CATALOGUE = ROOT / "examples" / "catalogue.parquet"
CSV = ROOT / "examples" / "catalogue.csv"
# What the command says of its input, beside the counts.
SOURCE_KEYS = {"file", "column", "format", "row_groups", "record_batches", "delimiter"}

# Cells of every kind, with repeats and a match-key collision.
CELLS = [
    "4006381333931",
    " 4006381333931",
    "x",
    "4006381333932",
    None,
    "96385074",
    "400-6381-333931",
    "12",
    "4006381333931.0",
    "2000000000008",
]


def counts(report):
    return {k: v for k, v in report.items() if k not in SOURCE_KEYS}


def command_json(capsys, path, *more):
    status, out, err = run(capsys, "audit", path, "--column", "gtin", "--json", *more)
    assert (status, err) == (0, "")
    return out


@pytest.mark.parametrize(
    "path, options",
    [(CSV, {}), (CATALOGUE, {}), (CSV, {"delimiter": ","}), (CATALOGUE, {"examples": 0})],
)
def test_a_file_reports_as_the_command(capsys, path, options):
    more = ["--examples", str(options["examples"])] if "examples" in options else []
    if "delimiter" in options:
        more += ["--delimiter", options["delimiter"]]
    expected = command_json(capsys, path, *more)
    report = tallio.audit(path, "gtin", **options)
    assert report.to_json() == expected
    assert report.to_text() == run(capsys, "audit", path, "--column", "gtin", *more)[1]
    assert report.rows == json.loads(expected)["rows"]


def test_the_page_is_the_commands(capsys, tmp_path):
    run(capsys, "audit", CATALOGUE, "--column", "gtin", "--html", tmp_path / "command.html")
    tallio.audit(CATALOGUE, "gtin", examples=20).to_html(tmp_path / "api.html")
    assert (tmp_path / "api.html").read_bytes() == (tmp_path / "command.html").read_bytes()


def _engine():
    """Every kind of column the audit takes, holding the catalogue's GTIN column."""
    table = pq.read_table(CATALOGUE)
    chunked = table.column("gtin")
    kinds = {
        "pyarrow ChunkedArray": lambda: (chunked, None),
        "pyarrow Array": lambda: (chunked.combine_chunks(), None),
        "pyarrow Table": lambda: (table, "gtin"),
        "pyarrow RecordBatch": lambda: (table.combine_chunks().to_batches()[0], "gtin"),
        "pyarrow RecordBatchReader": lambda: (
            pa.RecordBatchReader.from_batches(table.schema, table.to_batches()),
            "gtin",
        ),
    }
    try:
        import polars as pl

        kinds["polars Series"] = lambda: (pl.from_arrow(chunked), None)
        kinds["polars DataFrame"] = lambda: (pl.from_arrow(table), "gtin")
    except ImportError:
        pass
    try:
        import pandas as pd

        kinds["pandas Series"] = lambda: (table.to_pandas()["gtin"], None)
        kinds["pandas object Series"] = lambda: (
            pd.Series(chunked.to_pylist(), dtype=object, name="gtin"),
            None,
        )
        kinds["pandas DataFrame"] = lambda: (table.to_pandas(), "gtin")
    except ImportError:
        pass
    try:
        import duckdb

        def relation():
            connection = duckdb.connect()
            return connection.from_arrow(table), "gtin"

        kinds["DuckDB relation"] = relation
    except ImportError:
        pass
    return kinds


COLUMNS = _engine()


@pytest.mark.parametrize("kind", sorted(COLUMNS))
def test_every_kind_of_column_reports_as_the_file(capsys, kind):
    expected = json.loads(command_json(capsys, CATALOGUE))
    source, column = COLUMNS[kind]()
    # The file's first row is row 2, under its header.
    report = tallio.audit(source, column, first_row=2)
    assert counts(report.to_dict()) == counts(expected)
    # A column of its own name says it; an Arrow array has none.
    assert report.source == (
        {} if kind.startswith("pyarrow") and column is None else {"column": "gtin"}
    )


def test_rows_are_the_callers_labels():
    labels = [10 * i + 5 for i in range(len(CELLS))]
    by_label = tallio.audit(pa.array(CELLS), rows=labels)
    by_offset = tallio.audit(pa.array(CELLS), first_row=5)
    assert [e.row for e in by_label.cleaning["whitespace"].examples] == [15]
    assert [e.row for e in by_offset.cleaning["whitespace"].examples] == [6]
    pd = pytest.importorskip("pandas")
    series = pd.Series(CELLS, index=labels)
    assert tallio.audit(series, rows=series.index).to_json() == by_label.to_json()
    with pytest.raises(ValueError, match="row labels must rise"):
        tallio.audit(pa.array(CELLS), rows=list(reversed(labels)))


def test_typed_attributes_hold_what_the_json_holds():
    report = tallio.audit(pa.array(CELLS), examples=2)
    data = report.to_dict()
    assert report.rows == 10 and report.gtins == 7 and report.refused == 3
    assert report.refused_by_reason["non_numeric"].examples == (tallio._audit.Example(2, "x"),)
    assert (
        report.refused_by_reason["too_short"].message
        == data["refused"]["by_reason"]["too_short"]["message"]
    )
    assert report.cleaned.count == 3
    assert {n: t.count for n, t in report.cleaning.items()} == {
        "whitespace": 1,
        "dashes": 1,
        "fraction": 1,
    }
    assert report.encodings == data["encodings"]
    assert report.allocations["company_prefix"].count == 5
    wrong = report.wrong_check_digits
    assert (wrong.count, wrong.examples[0].gtin, wrong.examples[0].expected_check_digit) == (
        1,
        "04006381333932",
        1,
    )
    assert report.valid_check_digits == 6
    assert report.repeated_gtins.count == 1 and report.repeated_gtins.rows == 4
    assert [e.row for e in report.repeated_gtins.examples[0].examples] == [0, 1]
    group = report.key_collisions.examples[0]
    assert group.key == "04006381333930"
    assert [g.gtin for g in group.gtins] == ["04006381333931", "04006381333932"]
    assert report.examples_complete and report.wanted == ()
    assert repr(report) == (
        "<AuditReport: 10 rows, 7 GTINs, 3 refused, 1 wrong check digits,"
        " 1 repeated GTINs, 1 key collisions>"
    )
    assert repr(tallio.audit(CATALOGUE, "gtin")).startswith(
        f"<AuditReport {str(CATALOGUE)!r} column 'gtin': 311 rows,"
    )


def test_a_notebook_shows_the_page_in_a_frame_of_its_own():
    report = tallio.audit(pa.array(CELLS))
    shown = report._repr_html_()
    assert shown.startswith('<iframe sandbox="allow-scripts"')
    import html

    srcdoc = shown.split('srcdoc="', 1)[1].rsplit('"></iframe>', 1)[0]
    assert html.unescape(srcdoc) == report.html()
    assert '"' not in srcdoc


def test_a_notebook_cell_renders_the_report(tmp_path):
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    notebook = nbformat.v4.new_notebook()
    notebook.cells = [
        nbformat.v4.new_code_cell(
            f"import pyarrow as pa, tallio\ntallio.audit(pa.array({CELLS!r}))"
        )
    ]
    nbclient.NotebookClient(notebook, timeout=120, kernel_name="python3").execute()
    (output,) = notebook.cells[0].outputs
    shown = output["data"]["text/html"]
    assert shown == tallio.audit(pa.array(CELLS))._repr_html_()
    assert output["data"]["text/plain"].startswith("<AuditReport: 10 rows")


def test_errors_are_clear(tmp_path):
    with pytest.raises(tallio._audit.AuditError, match="no column 'nope'"):
        tallio.audit(CSV, "nope")
    with pytest.raises(FileNotFoundError):
        tallio.audit(tmp_path / "missing.csv", "gtin")
    with pytest.raises(TypeError, match="needs column="):
        tallio.audit(CSV)
    with pytest.raises(TypeError, match="needs column="):
        tallio.audit(pq.read_table(CATALOGUE))
    with pytest.raises(TypeError, match="unexpected keyword argument 'sheets'"):
        tallio.audit(CSV, "gtin", sheets=1)
    with pytest.raises(ValueError, match="not a delimiter"):
        tallio.audit(CSV, "gtin", delimiter=";;")
    with pytest.raises(ValueError, match="examples"):
        tallio.audit(pa.array(CELLS), examples=-1)
    with pytest.raises(TypeError, match="takes a path or a column"):
        tallio.audit(42)


def _parts(cells, cuts):
    bounds = [0, *cuts, len(cells)]
    return [(cells[a:b], a) for a, b in zip(bounds, bounds[1:])]


@pytest.mark.parametrize("cuts", [[], [1], [3, 3, 7], [9]])
def test_merged_parts_report_as_all_the_rows(cuts):
    cells = CELLS * 3
    whole = tallio.audit(pa.array(cells))
    parts = _parts(cells, cuts)
    # Each part audited on its own from row 0, its bytes merged at the part's offset.
    blobs = [tallio.audit(pa.array(part)).to_bytes() for part, _ in parts]
    merged = AuditReport.merge(blobs, [offset for _, offset in parts])
    assert merged.wanted  # the rows of the repeats are not in the bytes
    assert not merged.examples_complete
    for part, offset in parts:
        merged.add_examples(pa.array(part), first_row=offset)
        # Read out between the readings: what one found is kept for the next to add to.
        assert merged.repeated_gtins.count == whole.repeated_gtins.count
    assert merged.examples_complete
    assert merged.to_json() == whole.to_json()


def test_merged_files_keep_the_callers_rows(tmp_path):
    # Two files read by path: rows as the command numbers them, moved on by hand.
    first, second = tmp_path / "a.csv", tmp_path / "b.csv"
    first.write_text("gtin\n" + "\n".join(c or "" for c in CELLS[:5]) + "\n")
    second.write_text("gtin\n" + "\n".join(c or "" for c in CELLS[5:]) + "\n")
    merged = AuditReport.merge(
        [tallio.audit(first, "gtin"), tallio.audit(second, "gtin")], [0, 1000], examples=3
    )
    assert merged.rows == 10
    assert [e.row for e in merged.refused_by_reason["too_short"].examples] == [1000 + 4]


def test_a_report_pickles_whole():
    report = tallio.audit(pa.array(CELLS))
    back = pickle.loads(pickle.dumps(report))
    assert back.to_json() == report.to_json()
    assert back.examples_complete
    assert AuditReport.from_bytes(back.to_bytes()).rows == report.rows


def test_bytes_cut_altered_or_foreign_are_refused():
    data = tallio.audit(pa.array(CELLS)).to_bytes()
    assert AuditReport.from_bytes(data).rows == 10
    cases = [data[:n] for n in (0, 5, 12, 40, len(data) - 1)]
    cases += [
        data[:i] + bytes([data[i] ^ 0x10]) + data[i + 1 :] for i in (0, 9, 20, 60, len(data) - 3)
    ]
    cases += [data + b"\0", b"PK\x03\x04" + data[4:], pickle.dumps(CELLS)]
    for bad in cases:
        with pytest.raises(ValueError, match="audit state"):
            AuditReport.from_bytes(bad)
    with pytest.raises(ValueError, match="offset"):
        AuditReport.merge([data], [-1])
    with pytest.raises(ValueError, match="offset"):
        AuditReport.merge([data], [2**64 - 2])
    with pytest.raises(ValueError, match="2 parts but 1 offsets"):
        AuditReport.merge([data, data], [0])
