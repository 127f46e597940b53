"""Hostile Arrow input: malformed arrays are refused with ValueError before a cell is
read, failing producers' messages come through, every imported struct is released
exactly once, memory stays flat over many round trips, errors included, a buffer that
another thread changes while it is read cannot lead a read astray, and running out of
memory is a MemoryError."""

import ctypes
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import arrow_c as c
from arrow_c import Producer, Stream, array, bits, int32s, int64s, schema, view

ta = pytest.importorskip("tallio.arrow")


def string_array(offsets, data=b"abcdef", fmt=b"u", length=None, offset=0, validity=None):
    pack = int64s if fmt == b"U" else int32s
    n = len(offsets) - 1 if length is None else length
    return lambda: (schema(fmt), array(n, [validity, pack(*offsets), data], offset=offset))


def dictionary_array(indices):
    def make():
        values_schema = schema(b"u")
        values = array(2, [None, int32s(0, 1, 14), b"x4006381333931"])
        return (
            schema(b"c", dictionary=values_schema),
            array(len(indices), [None, bytes(i & 0xFF for i in indices)], dictionary=values),
        )

    return make


def view_array(views, buffers, sizes):
    def make():
        data = b"".join(views)
        return (schema(b"vu"), array(len(views), [None, data, *buffers, int64s(*sizes)]))

    return make


def struct_array(child_length, length, offset=0):
    def make():
        child_schema = schema(b"u")
        child = array(child_length, [None, int32s(*range(child_length + 1)), b"x" * child_length])
        return (
            schema(b"+s", children=[child_schema]),
            array(length, [None], offset=offset, children=[child]),
        )

    return make


MALFORMED = [
    ("offsets decrease", string_array([0, 5, 3])),
    ("offsets start negative", string_array([-1, 2])),
    ("large offsets decrease", string_array([0, 4, 2, 6], fmt=b"U")),
    ("offsets decrease past a slice", string_array([0, 1, 2, 1], length=2, offset=1)),
    ("negative length", string_array([0, 1], length=-1)),
    ("negative offset", string_array([0, 1], offset=-1)),
    ("missing data buffer", string_array([0, 3], data=None)),
    ("dictionary index too big", dictionary_array([0, 1, 2])),
    ("dictionary index negative", dictionary_array([0, -1])),
    (
        "view outside its buffer",
        view_array([view(b"4006381333931", 0, 4)], [b"4006381333931"], [13]),
    ),
    (
        "view in a missing buffer",
        view_array([view(b"4006381333931", 1, 0)], [b"4006381333931"], [13]),
    ),
    ("view of negative size", view_array([b"\xff\xff\xff\xff" + b"\0" * 12], [], [])),
    ("struct longer than its child", struct_array(3, 3, offset=1)),
    ("too few buffers", lambda: (schema(b"u"), array(1, [None, int32s(0, 1)]))),
    ("missing values buffer", lambda: (schema(b"l"), array(2, [None, None]))),
    ("bad decimal format", lambda: (schema(b"d:38"), array(1, [None, b"\0" * 16]))),
    (
        "dictionary of non-integers",
        lambda: (
            schema(b"u", dictionary=schema(b"u")),
            array(0, [None, b""], dictionary=array(0, [None, int32s(0), b""])),
        ),
    ),
]


@pytest.mark.parametrize("case, make", MALFORMED, ids=[name for name, _ in MALFORMED])
@pytest.mark.parametrize("function", [ta.store_form, ta.key, ta.parse])
def test_malformed_arrays_raise_value_error_and_are_released_once(case, make, function):
    producer = Producer(make)
    with pytest.raises(ValueError, match="malformed Arrow array"):
        function(producer)
    assert producer.release_counts() == [1, 1]


UNSUPPORTED = [
    ("timestamp", lambda: (schema(b"tsu:UTC"), array(1, [None, int64s(1)]))),
    ("binary", lambda: (schema(b"z"), array(1, [None, int32s(0, 1), b"1"]))),
    ("float16", lambda: (schema(b"e"), array(1, [None, b"\0\0"]))),
    ("decimal32", lambda: (schema(b"d:9,2,32"), array(1, [None, b"\0" * 4]))),
    (
        "struct",
        lambda: (
            schema(b"+s", children=[schema(b"u"), schema(b"u")]),
            array(
                1,
                [None],
                children=[
                    array(1, [None, int32s(0, 1), b"1"]),
                    array(1, [None, int32s(0, 1), b"1"]),
                ],
            ),
        ),
    ),
]


@pytest.mark.parametrize("name, make", UNSUPPORTED, ids=[name for name, _ in UNSUPPORTED])
def test_unsupported_types_raise_type_error_naming_them(name, make):
    producer = Producer(make)
    with pytest.raises(TypeError, match=name):
        ta.store_form(producer)
    assert producer.release_counts() == [1, 1]


def test_a_well_formed_hand_made_array_reads_like_pyarrow():
    validity = bits(True, False, True, True)
    producer = Producer(
        string_array([0, 13, 13, 14, 17], data=b"4006381333931x 12", validity=validity)
    )
    out = ta.store_form(producer)
    pa = pytest.importorskip("pyarrow")
    assert pa.array(out).to_pylist() == ["04006381333931", None, "x", " 12"]
    sliced = Producer(
        string_array(
            [0, 13, 13, 14, 17], data=b"4006381333931x 12", length=2, offset=2, validity=validity
        )
    )
    assert pa.array(ta.key(sliced)).to_pylist() == [None, None]
    assert producer.release_counts() == [1, 1] and sliced.release_counts() == [1, 1]


def test_string_views_inline_and_in_buffers():
    pa = pytest.importorskip("pyarrow")
    long = b"0 7390 5259-0774 1"
    producer = Producer(
        view_array([view(b"4006381333931"[:12]), view(long, 0, 2)], [b"xx" + long], [2 + len(long)])
    )
    assert pa.array(ta.store_form(producer)).to_pylist() == ["00400638133393", "07390525907741"]
    assert producer.release_counts() == [1, 1]


def good_chunk():
    return array(2, [None, int32s(0, 13, 16), b"4006381333931abc"])


@pytest.mark.parametrize(
    "failure, error", [(c.EINVAL, ValueError), (c.ENOMEM, MemoryError), (c.EIO, OSError)]
)
def test_a_failing_stream_raises_the_producers_message(failure, error):
    stream = Stream(lambda: schema(b"u"), [good_chunk, failure], message=b"disk on fire")
    with pytest.raises(error, match="^disk on fire$"):
        ta.store_form(stream)
    assert stream.release_counts() == [1, 1, 1]  # stream, schema, first chunk
    broken_schema = Stream(c.EIO, [], message=b"no schema today")
    with pytest.raises(OSError, match="no schema today"):
        ta.key(broken_schema)
    assert broken_schema.release_counts() == [1]


def test_a_stream_with_a_malformed_chunk_releases_everything_once():
    bad = lambda: array(2, [None, int32s(0, 3, 1), b"abc"])  # noqa: E731
    stream = Stream(lambda: schema(b"u"), [good_chunk, bad, good_chunk])
    with pytest.raises(ValueError, match="offsets decrease"):
        ta.parse(stream)
    assert stream.release_counts() == [1, 1, 1, 1, 1]


def test_a_stream_of_hand_made_chunks_keeps_them():
    pa = pytest.importorskip("pyarrow")
    stream = Stream(
        lambda: schema(b"u"), [good_chunk, lambda: array(0, [None, None, None]), good_chunk]
    )
    out = pa.chunked_array(ta.store_form(stream))
    assert [len(chunk) for chunk in out.chunks] == [2, 0, 2]
    assert out.to_pylist() == ["04006381333931", "abc"] * 2
    assert stream.release_counts() == [1, 1, 1, 1, 1]


def test_a_consumed_capsule_is_refused():
    producer = Producer(string_array([0, 1]))
    schema_capsule, array_capsule = producer.__arrow_c_array__()
    holder = type(
        "Holder", (), {"__arrow_c_array__": lambda self, r=None: (schema_capsule, array_capsule)}
    )()
    ta.store_form(holder)
    with pytest.raises(ValueError, match="already consumed"):
        ta.store_form(holder)
    assert producer.release_counts() == [1, 1]


# Memory over many round trips, errors included.

leaks = pytest.importorskip("test_leaks")


def round_trips():
    pa = pytest.importorskip("pyarrow")
    column = pa.chunked_array(
        [["0 7390 5259-0774 1", None, "abc", "4006381333931"], [], ["1" * 40]]
    )
    numbers = pa.array([4006381333931.0, None, 1e16])
    state = {"i": 0}

    def exercise():
        i = state["i"]
        state["i"] += 1
        for function in (ta.store_form, ta.key, ta.parse):
            out = function(column, threads=1 + i % 2)
            out.to_pylist()
            pa.array(function(numbers)).to_pylist()
        good = Stream(lambda: schema(b"u"), [good_chunk])
        mine = ta.parse(good)
        pa.array(mine), pa.chunked_array(mine), mine.__arrow_c_schema__(), repr(mine)
        name, make = MALFORMED[i % len(MALFORMED)]
        producers = [good, Producer(make), Stream(lambda: schema(b"u"), [good_chunk, c.EINVAL])]
        for call in (
            lambda: ta.store_form(producers[1]),
            lambda: ta.parse(column, fields=["nope"]),
            lambda: ta.key(pa.array([1], pa.timestamp("s"))),
            lambda: ta.store_form(producers[2]),
            lambda: ta.store_form([1]),
            lambda: ta.store_form(column, threads=0),
        ):
            try:
                call()
            except (ValueError, TypeError):
                pass
        for producer in producers:
            assert all(count == 1 for count in producer.release_counts())
            producer.forget()

    return exercise


@pytest.mark.skipif(
    leaks.under_address_sanitizer(), reason="resident memory means nothing under ASan"
)
def test_memory_stays_flat_over_round_trips_and_errors():
    exercise = round_trips()
    exercise.__name__ = "arrow_round_trips"
    leaks.assert_flat(exercise, 1000, 10_000)


# A producer's buffer changed by another thread while the kernel reads it, GIL released.


@pytest.mark.parametrize("threads", [1, 4])
def test_dictionary_indices_changed_while_read_raise_or_read_within_the_dictionary(threads):
    pa = pytest.importorskip("pyarrow")
    n = 1 << 20
    values = pa.array(["4006381333931", "abc"])
    column = pa.DictionaryArray.from_arrays(pa.array([0, 1] * (n // 2), pa.int32()), values)
    address, size = column.indices.buffers()[1].address, 4 * n
    stop = threading.Event()

    def writer():
        # All indices good for a while (long enough for the check before the read to pass),
        # then all far outside the dictionary (0x40404040) while the cells are read.
        while not stop.is_set():
            ctypes.memset(address, 0, size)
            time.sleep(0.002)
            ctypes.memset(address, 0x40, size)
            time.sleep(0.004)

    thread = threading.Thread(target=writer)
    thread.start()
    outcomes = set()
    try:
        for _ in range(40):
            try:
                out = ta.store_form(column, threads=threads)
            except ValueError as error:
                assert "dictionary" in str(error)
                outcomes.add("refused")
            else:
                assert len(out) == n
                assert set(out.to_pylist()) <= {"04006381333931", "abc"}  # 0 and 1 only
                outcomes.add("read")
    finally:
        stop.set()
        thread.join()
    assert "refused" in outcomes


@pytest.mark.skipif(
    leaks.under_address_sanitizer(), reason="ASan reserves more address space than the limit allows"
)
@pytest.mark.parametrize("function", ["store_form", "parse"])
def test_running_out_of_memory_is_a_memory_error(function):
    pytest.importorskip("pyarrow")
    script = textwrap.dedent(f"""
        import resource
        import pyarrow as pa
        import tallio.arrow as ta
        column = pa.array(["0 7390 5259-0774 1"] * 4_000_000)
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * resource.getpagesize()
        limit = size + (64 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            ta.{function}(column, threads=1)
        except MemoryError:
            print("MemoryError")
    """)
    done = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "MemoryError"


@pytest.mark.parametrize(
    "value, stored",
    [
        # float32 rounds these to 4012345131008 and 96385072: other GTINs, never read as any.
        (4012345000016.0, "4.012345e+12"),
        (96385074.0, "9.638507e+07"),
        (2.0**24, "1.6777216e+07"),  # 16777217 rounds to it too
        (-(2.0**24), "-1.6777216e+07"),
        # Below 2^24 every integer is a float32 and reads as the list functions read it.
        (2.0**24 - 1, "00000016777215"),
        (12345670.0, "00000012345670"),
        (float("inf"), "inf"),
    ],
)
def test_float32_cells_past_two_to_the_24_are_never_read_as_gtins(value, stored):
    pa = pytest.importorskip("pyarrow")
    column = pa.array([value, None], pa.float32())
    assert ta.store_form(column).to_pylist() == [stored, None]
    is_gtin = stored.isdigit()
    assert (ta.key(column).to_pylist()[0] is not None) is is_gtin
    row = ta.parse(column, fields=["is_gtin", "reason"]).to_pylist()[0]
    assert row == {"is_gtin": is_gtin, "reason": None if is_gtin else "non_numeric"}


def test_float16_columns_are_refused_with_what_to_read_instead():
    pa = pytest.importorskip("pyarrow")
    np = pytest.importorskip("numpy")
    with pytest.raises(TypeError, match=r"float16 \(it cannot hold a GTIN exactly; read the"):
        ta.store_form(pa.array(np.array([1.0], dtype=np.float16)))


@pytest.mark.parametrize("kind", ["string", "large_string", "string_view", "int64"])
@pytest.mark.parametrize("function", ["store_form", "key"])
def test_the_output_type_is_one_whatever_the_chunk_count(kind, function):
    pa = pytest.importorskip("pyarrow")
    kind = getattr(pa, kind)()
    run = getattr(ta, function)
    one = run(pa.chunked_array([pa.array(["4012345000016"] if kind != pa.int64() else [1], kind)]))
    for chunks in ([], [pa.array([], kind)], [pa.array([], kind)] * 3):
        assert run(pa.chunked_array(chunks, kind)).type == one.type


def _under_limit(script, headroom):
    """Runs `script` in a Python of its own, its address space capped from the line `# cap`
    on at `headroom` bytes above what it holds there (and no longer from a line `# uncap`):
    the words it prints."""
    capped = (
        textwrap.dedent(script)
        .replace(
            "# cap\n",
            textwrap.dedent(f"""\
                with open("/proc/self/statm") as f:
                    size = int(f.read().split()[0]) * resource.getpagesize()
                _, hard = resource.getrlimit(resource.RLIMIT_AS)
                resource.setrlimit(resource.RLIMIT_AS, (size + {headroom}, hard))
            """),
        )
        .replace("# uncap\n", "resource.setrlimit(resource.RLIMIT_AS, (hard, hard))\n")
    )
    environ = {k: v for k, v in os.environ.items() if k != "TALLIO_THREADS"}
    done = subprocess.run(
        [sys.executable, "-c", "import resource\n" + capped],
        capture_output=True,
        text=True,
        timeout=120,
        env={**environ, "OPENBLAS_NUM_THREADS": "1"},
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.mark.skipif(
    leaks.under_address_sanitizer(), reason="ASan reserves more address space than the limit allows"
)
def test_a_join_past_memory_is_a_memory_error_and_the_next_join_works():
    pytest.importorskip("pyarrow")
    # 20,000 rows a side of one key: 400 million pairs, made on every worker at once.
    out = _under_limit(
        """
        import pyarrow as pa
        import tallio.arrow as ta
        left, right = pa.array(["4012345000016"] * 20_000), pa.array(["04012345000016"] * 20_000)
        ta.match(left[:10], right[:10])
        # cap
        try:
            ta.match(left, right)
        except MemoryError:
            print("MemoryError")
        # uncap
        print(len(ta.match(left[:100], right[:100])))
        """,
        512 << 20,
    )
    assert out == ["MemoryError", "10000"]


@pytest.mark.skipif(
    leaks.under_address_sanitizer(), reason="ASan reserves more address space than the limit allows"
)
@pytest.mark.skipif((os.cpu_count() or 1) < 4, reason="needs a pool of several threads")
def test_workers_that_cannot_all_start_leave_a_smaller_pool():
    pytest.importorskip("pyarrow")
    # The pool is made on first use, here with room for a few thread stacks only.
    out = _under_limit(
        """
        import pyarrow as pa
        import tallio.arrow as ta
        from tallio import _engine
        cells = pa.array(["0 7390 5259-0774 1", None] * 100_000)
        # cap
        workers = _engine.worker_threads()
        # uncap
        print(1 <= workers < len(__import__("os").sched_getaffinity(0)))
        out = ta.store_form(cells, threads=workers)
        print(out.null_count == 100_000, out.unique().to_pylist() == ["07390525907741", None])
        print(len(ta.match(cells[:1000], cells[:1000])))
        """,
        24 << 20,
    )
    assert out == ["True", "True", "True", "251000"]
