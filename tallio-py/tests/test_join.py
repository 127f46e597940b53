"""The Join type of tallio._engine, the command's join, held as `tallio match` holds it: a
side of lists and a side of Arrow columns against a slow model, and its misuse (wrong
arguments, calls out of order, use after a failure), each a clear exception."""

import pytest

from tallio import _engine
from tallio.arrow import match
from test_leaks import under_address_sanitizer
from test_arrow_hostile import _under_limit

pa = pytest.importorskip("pyarrow")

LEFT = ["4006381333931", "4006381333932", "n/a", " 90311017 ", "4006381333931"]
RIGHT = ["04006381333931", "12345670", None, "96385074"]


def joined(built_is_left, examples=2, keep_rows=True):
    """A join of LEFT (lists, rows from 2) and RIGHT (an Arrow array, rows from 10), the
    smaller side built as the command builds it, both sides read again; the join."""
    join = _engine.Join(built_is_left, None, examples, keep_rows)
    feeds = {
        True: lambda: join.add(LEFT[:2], 2) and join.add(LEFT[2:], [4, 5, 6]),
        False: lambda: join.add_arrow(pa.array(RIGHT).__arrow_c_array__(), 10),
    }
    first, second = (True, False) if built_is_left else (False, True)
    assert feeds[first]() is True
    join.stream()
    assert feeds[second]() is True
    join.finish()
    for left in (True, False):
        wanted = join.read_again(left)
        assert wanted == (examples > 0)
        if wanted:
            assert feeds[left]() is False  # every row shown was met
        assert join.wants() is False
    return join


@pytest.mark.parametrize("built_is_left", [True, False])
@pytest.mark.parametrize("examples", [0, 1, 2, 5])
def test_a_join_counts_and_shows_what_tallio_arrow_match_finds(built_is_left, examples):
    join = joined(built_is_left, examples)
    pairs = match(pa.array(LEFT), pa.array(RIGHT)).to_pylist()
    made = join.report()
    assert list(made["matches"]) == list(_engine.Join.kinds)
    for kind, shown in made["matches"].items():
        assert shown["count"] == sum(1 for p in pairs if p["match"] == kind), kind
        assert len(shown["examples"]) == min(examples, shown["count"])
    assert made["widest"] is None
    assert (
        made["matches"]["left_only"]["examples"]
        == [
            {"row": 4, "raw": "n/a", "gtin": None},
            {"row": 5, "raw": " 90311017 ", "gtin": "00000090311017"},
        ][:examples]
    )
    assert (
        made["matches"]["right_only"]["examples"]
        == [
            {"row": 11, "raw": "12345670", "gtin": "00000012345670"},
            {"row": 12, "raw": "", "gtin": None},
            {"row": 13, "raw": "96385074", "gtin": "00000096385074"},
        ][:examples]
    )
    if examples:
        assert made["matches"]["check_digit"]["examples"][0]["valid_check_digit"] == "right"
    assert join.rows() == ([2, 3, 4, 5, 6], [10, 11, 12, 13])


NAMES = ["a", "b,c", 'say "hi"', "", "e"]


def _csv_of(join, fd, names=NAMES, cells=LEFT):
    """The joined rows of `join` written by write_csv to `fd`: the left side's names and
    cells, the right side's cells."""
    left = [pa.array(names).__arrow_c_array__(), pa.array(cells).__arrow_c_array__()]
    right = [pa.chunked_array([RIGHT[:1], RIGHT[1:]], pa.string()).__arrow_c_stream__()]
    return join.write_csv(fd, left, right)


@pytest.mark.parametrize("built_is_left", [True, False])
def test_write_csv_writes_the_joined_rows_in_order(tmp_path, built_is_left):
    from tallio import _tallio

    join = joined(built_is_left)
    path = tmp_path / "joined.csv"
    with open(path, "wb") as out:
        counts, error = _csv_of(join, out.fileno())
    assert error == 0
    place = {"left_only": 1, "right_only": 2}
    pairs = sorted(
        match(pa.array(LEFT), pa.array(RIGHT)).to_pylist(),
        key=lambda p: (place.get(p["match"], 0), p["left"] or -1, p["right"] or -1),
    )
    assert counts == tuple(sum(p["match"] == k for p in pairs) for k in _engine.Join.kinds)

    def key(cell):
        return _tallio.key_strings([cell])[0] or ""

    rows = [
        [
            *(["", ""] if p["left"] is None else [NAMES[p["left"]], LEFT[p["left"]]]),
            "" if p["right"] is None else RIGHT[p["right"]] or "",
            "" if p["left"] is None else str(p["left"] + 2),
            "" if p["right"] is None else str(p["right"] + 10),
            "" if p["left"] is None else key(LEFT[p["left"]]),
            "" if p["right"] is None else key(RIGHT[p["right"]]),
            p["match"],
        ]
        for p in pairs
    ]
    assert path.read_bytes() == _engine.CsvWriter().rows(rows)
    assert path.read_bytes().startswith(b"a,4006381333931,04006381333931,2,10,04006381333930,")


def test_write_csv_refusals_are_clear_and_a_failed_write_gives_its_errno(tmp_path):
    import errno

    path = tmp_path / "joined.csv"
    path.write_bytes(b"")
    with open(path, "rb") as read_only:
        assert _csv_of(joined(True), read_only.fileno())[1] == errno.EBADF
    cases = [
        (joined(True, keep_rows=False), {}, RuntimeError, "the join keeps no rows"),
        (_engine.Join(True, None, 2, True), {}, RuntimeError, "finish() first"),
        (
            joined(True),
            {"names": ["a"], "cells": ["1"]},
            ValueError,
            "the left fields have 1 rows, the join 5",
        ),
        (joined(True), {"names": [1, 2, 3, 4, 5]}, TypeError, "text arrays only"),
    ]
    for join, more, error, message in cases:
        with open(path, "wb") as out, pytest.raises(error) as raised:
            _csv_of(join, out.fileno(), **more)
        assert message in str(raised.value)
    assert path.read_bytes() == b""


def _step(join, step):
    """Calls a join's method `step` without arguments; "add" adds one cell on row 2."""
    if step == "add":
        return join.add(["4006381333931"], 2)
    return getattr(join, step)()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: _engine.Join(), TypeError, None),
        (lambda: _engine.Join(True, None, 3, keep_rows=True), TypeError, "no keywords"),
        (lambda: _engine.Join(True, None, "3"), TypeError, None),
        (lambda: _engine.Join(True, None, -1), ValueError, "must not be negative"),
        (lambda: _engine.Join(True, "XX", 3), ValueError, None),
        (lambda: _engine.Join(True, 7, 3), TypeError, None),
        (lambda: _engine.Join(True, None, 3).add("4006381333931", 2), TypeError, None),
        (lambda: _engine.Join(True, None, 3).add([object()], 2), TypeError, None),
        (lambda: _engine.Join(True, None, 3).add(["1", "2"], [2]), ValueError, None),
        (lambda: _engine.Join(True, None, 3).add(["1"], "2"), ValueError, "first row number"),
        (lambda: _engine.Join(True, None, 3).add_arrow(5, 2), TypeError, None),
        (
            lambda: _engine.Join(True, None, 3).add_arrow(pa.array(["1"]).__arrow_c_array__(), -1),
            OverflowError,
            None,
        ),
        (lambda: _engine.Join(True, None, 3).read_again(), TypeError, None),
    ],
)
def test_wrong_arguments_are_clear_exceptions(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message is None or message in str(raised.value)


@pytest.mark.parametrize(
    "steps, call, message",
    [
        ((), "finish", "the join has no table yet: stream() first"),
        ((), "report", "the join has not ended yet: finish() first"),
        ((), "rows", "the join has not ended yet: finish() first"),
        ((), "read_again", "the join has not ended yet: finish() first"),
        (("stream",), "stream", "the join streams already: stream() was called"),
        (("stream", "finish"), "stream", "the join streams already: stream() was called"),
        (("stream", "finish"), "finish", "the join has ended: finish() was called"),
        (("stream", "finish"), "add", "the join has ended: read_again() names the side read again"),
        (("stream", "finish"), "wants", "the join has ended: read_again() names the side"),
        (("stream", "finish"), "rows", "the join keeps no rows: make it with keep_rows"),
        (("add", "stream", "finish"), "report", "row 2 of the left side was not met when read"),
    ],
)
def test_calls_out_of_order_are_refused(steps, call, message):
    join = _engine.Join(True, None, 2)
    for step in steps:
        _step(join, step)
    with pytest.raises(RuntimeError) as raised:
        if call == "read_again":
            join.read_again(True)
        else:
            _step(join, call)
    assert message in str(raised.value)


def test_a_refused_call_changes_nothing():
    join = _engine.Join(True, None, 2)
    join.add(["4006381333931", "n/a"], 2)
    for refused in ("finish", "report"):
        with pytest.raises(RuntimeError):
            _step(join, refused)
    join.stream()
    with pytest.raises(RuntimeError):
        join.stream()
    join.add(["04006381333931"], 2)
    join.finish()
    with pytest.raises(RuntimeError):
        join.report()  # the left side's row shown not read again yet
    assert join.read_again(True) is True
    assert join.add(["4006381333931", "n/a"], 2) is False
    assert join.read_again(False) is False
    assert join.report()["matches"]["left_only"] == {
        "count": 1,
        "examples": [{"row": 3, "raw": "n/a", "gtin": None}],
    }


def test_a_malformed_arrow_column_adds_nothing():
    join = _engine.Join(True, None, 2)
    array = pa.array(["4006381333931", "x"])
    schema, capsule = array.__arrow_c_array__()
    with pytest.raises((TypeError, ValueError)):
        join.add_arrow((capsule, schema), 2)  # the capsules swapped
    join.add_arrow((schema, capsule), 2)
    join.stream()
    join.finish()
    assert join.read_again(True) is True
    join.add_arrow(array.__arrow_c_array__(), 2)
    join.read_again(False)
    assert join.report()["matches"]["left_only"] == {
        "count": 2,
        "examples": [
            {"row": 2, "raw": "4006381333931", "gtin": "04006381333931"},
            {"row": 3, "raw": "x", "gtin": None},
        ],
    }


@pytest.mark.skipif(
    under_address_sanitizer(), reason="ASan reserves more address space than the limit allows"
)
def test_a_join_that_ran_out_of_memory_refuses_every_later_call(monkeypatch):
    # 4,000,000 distinct GTINs built: the table's slots need more than the room left, in
    # address space of their own (not the heap's free space).
    monkeypatch.setenv("MALLOC_MMAP_THRESHOLD_", str(1 << 20))
    out = _under_limit(
        """
        import pyarrow as pa
        from tallio import _engine
        cells = pa.array(range(4_006_381_000_000, 4_006_385_000_000), pa.int64())
        join = _engine.Join(True, None, 3)
        join.add_arrow(cells.__arrow_c_array__(), 2)
        # cap
        try:
            join.stream()
        except MemoryError:
            print("MemoryError")
        # uncap
        for call in (join.stream, join.finish, join.report, join.wants):
            try:
                call()
            except RuntimeError as error:
                print(str(error).replace(" ", "_"))
        join = _engine.Join(True, None, 3)
        join.add(["4006381333931"], 2)
        join.stream()
        join.finish()
        print(join.read_again(True))
        """,
        16 << 20,
    )
    assert out == ["MemoryError"] + ["the_join_failed_earlier:_make_a_new_one"] * 4 + ["True"]
