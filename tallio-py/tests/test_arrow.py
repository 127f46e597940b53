"""tallio.arrow against the list functions, cell for cell, over seeded messy columns of
every Arrow type it reads; the kind of object that comes back; the errors."""

import decimal
import math
import os
import random
import threading
import time
import warnings

import pytest

pa = pytest.importorskip("pyarrow")
ta = pytest.importorskip("tallio.arrow")

import tallio  # noqa: E402

PARSED_FIELDS = [
    "raw",
    "is_gtin",
    "reason",
    "message",
    "digits",
    "store_form",
    "was_cleaned",
    "removed_whitespace",
    "removed_separators",
    "dropped_fraction",
]
GTIN_FIELDS = [
    "value",
    "shortest",
    "encoding",
    "significant_digits",
    "check_digit",
    "expected_check_digit",
    "check_digit_is_valid",
    "indicator",
    "indicator_digit",
    "allocation",
    "allocation_description",
    "is_restricted_circulation",
    "is_publication_or_coupon",
    "looks_like_internal_code",
    "measure_field_looks_zeroed",
]
ALL_FIELDS = PARSED_FIELDS + GTIN_FIELDS + ["key"]

# Whitespace, invisible characters and dashes the cell reader removes, and look-alikes
# it must not.
NOISE = [
    " ",
    "\t",
    "\u00a0",
    "\u2007",
    "\u3000",
    "\ufeff",
    "\u200b",
    "\u2060",
    "-",
    "\u2010",
    "\u2212",
    "\u00ad",
    "\u200c",
    "\u2028",
    "\u1680",
]


def gtin13(rng):
    body = str(rng.randrange(10**11, 10**12))
    total = sum(int(d) * (3 if i % 2 else 1) for i, d in enumerate(body))
    return body + str(-total % 10)


def messy_text(rng):
    kind = rng.randrange(14)
    g = gtin13(rng)
    if kind < 4:
        return g
    if kind == 4:
        i = rng.randrange(1, len(g))
        return g[:i] + rng.choice(NOISE) + g[i:]
    if kind == 5:
        return rng.choice(NOISE) + g + rng.choice(NOISE)
    if kind == 6:
        return g + rng.choice([".0", ",00", ".", ".5x", "..0"])
    if kind == 7:
        return rng.choice(["", "n/a", "TBD", "-", "\u00e9t\u00e9", "\u20ac12345678", "0", "12 34"])
    if kind == 8:
        return str(rng.randrange(10 ** rng.randrange(1, 20)))
    if kind == 9:
        return "0" * rng.randrange(0, 20) + g
    if kind == 10 and rng.random() < 0.05:  # a huge cell now and then
        return rng.choice(["1", "x", " "]) * rng.randrange(10_000, 200_000)
    if kind == 11:
        return "".join(rng.choice("0123456789 -.,\u00a0a") for _ in range(rng.randrange(20)))
    if kind == 12:
        return None
    return g[: rng.randrange(len(g))]


def texts(rng, n):
    return [messy_text(rng) for _ in range(n)]


INT_TYPES = [
    ("int8", 7),
    ("uint8", 8),
    ("int16", 15),
    ("uint16", 16),
    ("int32", 31),
    ("uint32", 32),
    ("int64", 63),
    ("uint64", 64),
]


def ints(rng, n, bits, signed):
    low, high = (-(2**bits), 2**bits - 1) if signed else (0, 2**bits - 1)
    out = []
    for _ in range(n):
        roll = rng.random()
        if roll < 0.1:
            out.append(None)
        elif roll < 0.5 and high >= 10**14:
            out.append(int(gtin13(rng)))
        else:
            out.append(rng.randint(low, high))
    return out


def floats(rng, n):
    pool = [math.nan, math.inf, -math.inf, -0.0, 0.0, 1e16, 1e-5, 0.0001, 9999999999999998.0]
    out = []
    for _ in range(n):
        roll = rng.random()
        if roll < 0.1:
            out.append(None)
        elif roll < 0.5:
            out.append(float(gtin13(rng)))
        elif roll < 0.6:
            out.append(float(gtin13(rng)) + 0.5)
        elif roll < 0.7:
            out.append(rng.choice(pool))
        else:
            out.append(rng.uniform(-1e20, 1e20) * 10 ** rng.randrange(-30, 5))
    return out


def decimals(rng, n, scale):
    out = []
    for _ in range(n):
        roll = rng.random()
        if roll < 0.1:
            out.append(None)
        elif roll < 0.6:
            out.append(
                decimal.Decimal(gtin13(rng)).scaleb(0).quantize(decimal.Decimal(1).scaleb(-scale))
            )
        else:
            out.append(decimal.Decimal(rng.randrange(-(10**15), 10**15)).scaleb(-scale))
    return out


def columns(seed, n=400):
    """(name, pyarrow array) for every accepted type, messy, from one seed."""
    rng = random.Random(seed)
    cells = texts(rng, n)
    out = [
        (t, pa.array(cells, getattr(pa, t)())) for t in ("string", "large_string", "string_view")
    ]
    out.append(("dictionary", pa.array(cells).dictionary_encode()))
    out.append(
        (
            "dictionary<int32, large_string>",
            pa.array(cells, pa.large_string())
            .dictionary_encode()
            .cast(pa.dictionary(pa.int32(), pa.large_string())),
        )
    )
    for name, bits in INT_TYPES:
        out.append(
            (name, pa.array(ints(rng, n, bits, name.startswith("int")), getattr(pa, name)()))
        )
    out.append(("float64", pa.array(floats(rng, n), pa.float64())))
    out.append(("float32", pa.array(floats(rng, n), pa.float32())))
    out.append(("bool", pa.array([rng.choice([True, False, None]) for _ in range(n)], pa.bool_())))
    out.append(("decimal128", pa.array(decimals(rng, n, 2), pa.decimal128(20, 2))))
    out.append(("decimal128 scale 0", pa.array(decimals(rng, n, 0), pa.decimal128(38, 0))))
    out.append(("decimal256", pa.array(decimals(rng, n, 7), pa.decimal256(60, 7))))
    out.append(("null", pa.nulls(n)))
    out.append(("all-null string", pa.nulls(n, pa.string())))
    return out


def python_cells(column):
    """The Python values the list functions get for an Arrow column's cells. A float32 cell
    from 2^24 on, where float32 skips integers, is its own shortest text (not a GTIN)."""
    values = column.to_pylist()
    if column.type == pa.float32():
        return [float32_cell(v) for v in values]
    return [format(v, "f") if isinstance(v, decimal.Decimal) else v for v in values]


def float32_cell(value):
    if value is None or not abs(value) >= 2**24:
        return value
    if math.isinf(value):
        return value
    import numpy as np

    return np.format_float_scientific(np.float32(value), unique=True, trim="-", exp_digits=2)


def expected_parse(value, name):
    p = tallio.parse(value)
    if value is None and name in ("raw", "store_form"):
        return None
    if name == "key":
        k = p.key()
        return None if k is None else k.as_key_str()
    if name in GTIN_FIELDS:
        return None if p.gtin is None else getattr(p.gtin, name)
    return getattr(p, name)


def shapes(array):
    """The column as given, sliced, and chunked with empty chunks."""
    n = len(array)
    return [
        ("whole", array),
        ("sliced", array.slice(3, n - 10)),
        (
            "chunked",
            pa.chunked_array(
                [array.slice(0, 0), array.slice(0, 7), array.slice(0, 0), array.slice(7)],
                array.type,
            ),
        ),
        ("empty", array.slice(0, 0)),
    ]


def chunk_lengths(column):
    if isinstance(column, pa.ChunkedArray):
        return [len(c) for c in column.chunks]
    return [len(column)]


@pytest.mark.parametrize(
    "type_name, array", columns(11), ids=lambda v: v if isinstance(v, str) else ""
)
def test_store_form_and_key_equal_the_list_functions(type_name, array):
    for shape, column in shapes(array):
        cells = python_cells(column)
        stored = ta.store_form(column, threads=1)
        keys = ta.key(column, threads=1)
        for out in (stored, keys):
            assert isinstance(out, pa.ChunkedArray) == isinstance(column, pa.ChunkedArray)
            assert isinstance(out, (pa.Array, pa.ChunkedArray))
        assert chunk_lengths(stored) == chunk_lengths(column) == chunk_lengths(keys)
        expected = [None if c is None else s for c, s in zip(cells, tallio.store_form_many(cells))]
        assert stored.to_pylist() == expected, shape
        assert keys.to_pylist() == tallio.key_strings(cells), shape


@pytest.mark.parametrize(
    "type_name, array", columns(12, n=150), ids=lambda v: v if isinstance(v, str) else ""
)
def test_parse_fields_equal_the_attributes(type_name, array):
    for shape, column in shapes(array):
        cells = python_cells(column)
        parsed = ta.parse(column, threads=1)
        assert chunk_lengths(parsed) == chunk_lengths(column)
        assert [f.name for f in parsed.type] == ALL_FIELDS
        rows = parsed.to_pylist()
        for cell, row in zip(cells, rows):
            for name in ALL_FIELDS:
                assert row[name] == expected_parse(cell, name), (shape, cell, name)


def test_default_fields_are_the_attributes_in_order():
    assert list(ta.PARSE_FIELDS) == ALL_FIELDS
    parsed = ta.parse(pa.array(["4006381333931"]))
    types = {f.name: f.type for f in parsed.type}
    assert types["raw"] == pa.large_string() and types["is_gtin"] == pa.bool_()
    assert types["digits"] == pa.int64() and types["check_digit"] == pa.int8()
    assert types["allocation"] == pa.dictionary(pa.int8(), pa.string())


def test_fields_picks_and_orders():
    parsed = ta.parse(pa.array(["4006381333931", "abc", None]), fields=["key", "reason"])
    assert parsed.to_pylist() == [
        {"key": "04006381333930", "reason": None},
        {"key": None, "reason": "non_numeric"},
        {"key": None, "reason": "empty"},
    ]


def test_unknown_field_lists_the_valid_ones():
    with pytest.raises(ValueError) as error:
        ta.parse(pa.array(["1"]), fields=["raw", "gtin"])
    message = str(error.value)
    assert "'gtin'" in message
    assert all(name in message for name in ALL_FIELDS)


@pytest.mark.parametrize(
    "fields",
    [
        ["message", "reason"],
        ["reason", "encoding", "message"],
        ["allocation_description", "allocation", "indicator"],
    ],
)
@pytest.mark.parametrize("threads", [1, 4])
def test_code_fields_that_share_indices_equal_each_alone(fields, threads):
    rng = random.Random(8)
    column = pa.array([messy_text(rng) for _ in range(150_000)])
    together = ta.parse(column, fields=fields, threads=threads)
    for name in fields:
        alone = ta.parse(column, fields=[name], threads=1).field(name)
        assert together.field(name).equals(alone)


@pytest.mark.parametrize("fields", [[], (), iter([]), {}], ids=["list", "tuple", "iter", "dict"])
@pytest.mark.parametrize(
    "column",
    [pa.array(["4006381333931"]), pa.array([], pa.string()), pa.chunked_array([], pa.string())],
    ids=["one cell", "empty array", "no chunks"],
)
def test_no_fields_is_a_value_error(fields, column):
    with pytest.raises(ValueError, match="fields is empty"):
        ta.parse(column, fields=fields)


def test_the_kernel_refuses_no_fields_on_its_own():
    from tallio import _engine

    with pytest.raises(ValueError, match="at least one field"):
        _engine.arrow_run(2, pa.array(["4006381333931"]).__arrow_c_array__(), [], 1)


def test_threads_split_and_stitch_to_the_same_cells():
    rng = random.Random(5)
    cells = [messy_text(rng) for _ in range(100_000)]
    for column in (
        pa.array(cells),
        pa.chunked_array([pa.array(cells[:70_001]), pa.array(cells[70_001:])]),
    ):
        one = ta.store_form(column, threads=1)
        for threads in (2, 3, 8, None):
            assert ta.store_form(column, threads=threads).equals(one)
            assert ta.key(column, threads=threads).equals(ta.key(column, threads=1))
        assert ta.parse(column, threads=4).equals(ta.parse(column, threads=1))
    expected = [None if c is None else s for c, s in zip(cells, tallio.store_form_many(cells))]
    assert ta.store_form(pa.array(cells), threads=4).to_pylist() == expected
    # string_view in, string_view out: each slice's data buffers join the chunk's.
    views = pa.chunked_array(
        [pa.array(cells[:60_000], pa.string_view()), pa.array(cells[60_000:], pa.string_view())]
    )
    for threads in (1, 3):
        out = ta.store_form(views, threads=threads)
        assert out.type == pa.string_view() and out.to_pylist() == expected
        assert ta.key(views, threads=threads).to_pylist() == tallio.key_strings(cells)
    joined = pa.array(ta.store_form(PyArrowStream(views), threads=3))
    assert joined.type == pa.string_view() and joined.to_pylist() == expected


@pytest.mark.parametrize(
    "threads, error",
    [(0, ValueError), (-1, ValueError), (1.5, TypeError), (True, TypeError), ("2", TypeError)],
)
def test_bad_threads(threads, error):
    with pytest.raises(error):
        ta.store_form(pa.array(["1"]), threads=threads)


def test_unsupported_type_is_named():
    with pytest.raises(TypeError, match="timestamp"):
        ta.store_form(pa.array([1], pa.timestamp("us")))
    with pytest.raises(TypeError, match="list"):
        ta.key(pa.array([["1"]]))
    with pytest.raises(TypeError, match="binary"):
        ta.parse(pa.array([b"1"]))


@pytest.mark.parametrize("value", [["4006381333931"], "4006381333931", 4006381333931, None])
def test_an_object_that_exports_nothing_points_to_the_list_functions(value):
    with pytest.raises(TypeError, match="store_form_many"):
        ta.store_form(value)


def test_table_of_one_column_is_that_column():
    table = pa.table({"gtin": ["4006381333931", None]})
    assert ta.store_form(table).to_pylist() == ["04006381333931", None]
    with pytest.raises(TypeError, match="2 columns"):
        ta.store_form(pa.table({"a": ["1"], "b": ["2"]}))


class Capsules:
    """An Arrow producer of our own: hands out the capsules of a pyarrow array."""

    def __init__(self, array, stream):
        self.array, self.stream = array, stream

    def __arrow_c_stream__(self, requested_schema=None):
        return pa.chunked_array([self.array]).__arrow_c_stream__()

    def __arrow_c_array__(self, requested_schema=None):
        return self.array.__arrow_c_array__()


def test_other_producers_get_an_arrow_column():
    out = ta.store_form(Capsules(pa.array(["4006381333931", None]), stream=True))
    assert isinstance(out, ta.ArrowColumn) and len(out) == 2
    assert pa.chunked_array(out).to_pylist() == ["04006381333931", None]
    assert pa.array(out).to_pylist() == ["04006381333931", None]
    parsed = ta.parse(Capsules(pa.chunked_array([["1"], ["4006381333931"]]).chunk(0), True))
    assert pa.array(parsed).type == ta.parse(pa.array(["1"])).type
    # Several chunks join into one array for __arrow_c_array__.
    chunks = pa.chunked_array([["1", None, "4006381333931"], [], ["4006381333931", "x"]])
    for function in (ta.store_form, ta.key, ta.parse):
        out = function(PyArrowStream(chunks))
        assert pa.chunked_array(out).num_chunks == 3
        assert pa.array(out).to_pylist() == function(chunks).to_pylist()


class PyArrowStream:
    def __init__(self, column):
        self.column = column

    def __arrow_c_stream__(self, requested_schema=None):
        return self.column.__arrow_c_stream__()


def test_polars_series_keeps_its_name():
    pl = pytest.importorskip("polars")
    s = pl.Series("gtin", ["4006381333931", None, " 4006381333931\u00a0"])
    out = ta.store_form(s)
    assert isinstance(out, pl.Series) and out.name == "gtin"
    assert out.to_list() == ["04006381333931", None, "04006381333931"]
    assert ta.key(s).to_list() == ["04006381333930", None, "04006381333930"]
    parsed = ta.parse(s, fields=["is_gtin", "allocation"])
    assert parsed.name == "gtin"
    assert parsed.struct.field("is_gtin").to_list() == [True, False, True]
    numbers = pl.Series("n", [4006381333931, None], dtype=pl.Int64)
    assert ta.store_form(numbers).to_list() == ["04006381333931", None]


def test_duckdb_and_nanoarrow_columns_come_back_as_arrow_columns():
    duckdb = pytest.importorskip("duckdb")
    relation = duckdb.sql("SELECT * FROM (VALUES ('4006381333931'), (NULL), ('n/a')) AS t(gtin)")
    out = ta.store_form(relation)
    assert isinstance(out, ta.ArrowColumn)
    assert pa.chunked_array(out).to_pylist() == ["04006381333931", None, "n/a"]
    na = pytest.importorskip("nanoarrow")
    keys = ta.key(na.c_array(["4006381333931", None], na.string()))
    assert isinstance(keys, ta.ArrowColumn)
    assert pa.array(keys).to_pylist() == ["04006381333930", None]


def test_the_gil_is_released_while_a_column_is_read():
    import threading
    import time

    column = pa.array(["0 7390 5259-0774 1", "4006381333931"] * 1_000_000)
    done = threading.Event()

    def work():
        for _ in range(3):
            ta.parse(column, fields=["key", "store_form"], threads=1)
        done.set()

    worker = threading.Thread(target=work)
    ticks = 0
    worker.start()
    while not done.is_set():
        ticks += 1
        time.sleep(0)
    worker.join()
    # Held through the work, the GIL would leave this loop a handful of turns.
    assert ticks > 1000, ticks


# The worker threads are kept across calls: shared by callers at once, and not inherited
# by a forked child, which starts its own.


def big_column(cells=300_000):
    rng = random.Random(11)
    return pa.array([messy_text(rng) for _ in range(cells)])


def test_callers_at_once_share_the_workers():
    column = big_column()
    expected = ta.store_form(column, threads=1)
    results = []

    def call():
        for _ in range(5):
            results.append(ta.store_form(column, threads=4).equals(expected))

    callers = [threading.Thread(target=call) for _ in range(4)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()
    assert results == [True] * 20


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_forked_child_splits_work_over_threads_of_its_own():
    column = big_column()
    expected = ta.key(column, threads=1)
    ta.key(column, threads=4)  # the parent's workers exist now
    busy = threading.Event()
    stop = threading.Event()

    def keep_the_workers_busy():  # so that the fork may come in the middle of a run
        while not stop.is_set():
            ta.key(column, threads=4)
            busy.set()

    worker = threading.Thread(target=keep_the_workers_busy)
    worker.start()
    busy.wait()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads, 3.12+
            pid = os.fork()
        if pid == 0:
            ok = all(ta.key(column, threads=4).equals(expected) for _ in range(3))
            os._exit(0 if ok else 1)
    finally:
        stop.set()
        worker.join()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.waitstatus_to_exitcode(status) == 0
            return
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("the forked child hung")


@pytest.mark.parametrize("kind", ["array", "chunked", "table", "polars", "duckdb"])
def test_parse_with_missing_null_gives_null_rows(kind):
    cells = ["4006381333931", None, "n/a", None]
    columns = {
        "array": lambda: pa.array(cells),
        "chunked": lambda: pa.chunked_array([cells[:1], cells[1:]]),
        "table": lambda: pa.table({"g": cells}),
        "polars": lambda: pytest.importorskip("polars").Series("g", cells),
        "duckdb": lambda: pytest.importorskip("duckdb").sql(
            "SELECT * FROM (VALUES ('4006381333931'), (NULL), ('n/a'), (NULL)) AS t(g)"
        ),
    }
    parsed = ta.parse(columns[kind](), fields=["reason", "is_gtin"], missing="null")
    rows = parsed.to_list() if kind == "polars" else pa.chunked_array(parsed).to_pylist()
    assert rows == [
        {"reason": None, "is_gtin": True},
        None,
        {"reason": "non_numeric", "is_gtin": False},
        None,
    ]
    # The default reads a missing cell as the empty cell, as the command counts it.
    empty = ta.parse(pa.array(cells), fields=["reason"]).to_pylist()
    assert [row["reason"] for row in empty] == [None, "empty", "non_numeric", "empty"]
