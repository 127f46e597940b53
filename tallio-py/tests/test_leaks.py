"""Many calls leave memory flat: no reference or allocation leaks, on results or on errors."""

import gc
import os
import sys

import pytest

from hostile import EqGivesUntruthy, EqRaises, NotText, Raises, RaisesUnprintable, Surrogate
from tallio import _tallio


def under_address_sanitizer():
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


pytestmark = [
    pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs Linux /proc"),
    # AddressSanitizer keeps freed memory in quarantine, so resident memory grows
    # without a leak; the normal builds check that it stays flat.
    pytest.mark.skipif(
        os.path.exists("/proc/self/maps") and under_address_sanitizer(),
        reason="resident memory means nothing under AddressSanitizer",
    ),
]


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


CELLS = ["0 7390 5259-0774 1", "abc", None, 7390525907741.0, 4006381333931, "1" * 20, "12\u00a034"]


def exercise():
    for cell in CELLS:
        p = _tallio.parse(cell)
        for name in (
            "raw",
            "gtin",
            "reason",
            "message",
            "digits",
            "store_form",
            "was_cleaned",
            "removed_whitespace",
            "removed_separators",
            "dropped_fraction",
            "is_gtin",
        ):
            getattr(p, name)
        repr(p), p.key(), _tallio.store_form(cell), _tallio.key(cell)
        if p.gtin is not None:
            g = p.gtin
            g.shortest, g.encoding, g.indicator, g.allocation, g.allocation_description
            g.measure_field_looks_zeroed, g.significant_digits, g.indicator_digit
            hash(g), str(g), repr(g), g == g, g != g.key(), g.with_recomputed_check_digit(), g.key()
            k = g.key()
            hash(k), repr(k), k.as_key_str(), k == k, k != "x"
    _tallio.parse_many(CELLS), _tallio.store_form_many(CELLS), _tallio.key_strings(CELLS)
    for call in (
        lambda: _tallio.parse(b"x"),
        lambda: _tallio.store_form("\ud800"),
        lambda: _tallio.key(Raises(1)),
        lambda: _tallio.parse_many(CELLS + [{}]),
        lambda: _tallio.key_strings(CELLS + ["\ud800"]),
        lambda: _tallio.store_form_many((1,)),
        lambda: _tallio.parse(1, 2),
        lambda: _tallio.key(value=1, other=2),
        lambda: _tallio.Parsed(),
        lambda: _tallio.parse("1").gtin < 1,
    ):
        try:
            call()
        except (TypeError, UnicodeEncodeError, ValueError):
            pass


def assert_flat(exercise, warm_up, rounds):
    """Runs `exercise` until the allocators settle, then `rounds` times more: neither the
    process's resident memory nor the interpreter's count of allocated blocks may grow.
    A block of rounds that grew is measured once more: an allocator taking one more arena
    (other threads of the process, pyarrow's or the cluster libraries', share it) grows
    once, a leak grows in every block."""
    for _ in range(warm_up):
        exercise()
    for attempt in range(2):
        gc.collect()
        before = resident_bytes()
        blocks = sys.getallocatedblocks()
        for _ in range(rounds):
            exercise()
        gc.collect()
        grown = resident_bytes() - before
        print(
            f"\n{exercise.__name__}: resident {before} -> {before + grown} bytes, "
            f"allocated blocks {blocks} -> {sys.getallocatedblocks()} over {rounds} rounds"
        )
        # A leak of one object or one small buffer per call would be megabytes here.
        if grown < 2_000_000 or attempt == 1:
            break
    assert grown < 2_000_000, grown
    assert sys.getallocatedblocks() - blocks < 1000


def test_memory_stays_flat_over_many_calls():
    assert_flat(exercise, 2000, 20000)


def attribute_names(cls):
    return [
        name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor"
    ]


def rewrites_its_list(cells):
    class Rewrites(int):
        def __str__(self):
            cells[:] = ["4006381333931"] * 3
            return "x"

    return Rewrites(1)


HOSTILE_ONE_CELL = [
    Raises(1),
    NotText(1),
    RaisesUnprintable(1),
    Surrogate(1),
    "\ud800",
    b"x",
    {},
    object(),
    10**5000 if hasattr(sys, "set_int_max_str_digits") else Raises(2),
]


def hostile_exercise():
    g = _tallio.parse("07390525907741").gtin
    p = _tallio.parse("a\x00b")
    for name in attribute_names(_tallio.Gtin14):
        getattr(g, name)
    for name in attribute_names(_tallio.Parsed):
        getattr(p, name)
    for value in HOSTILE_ONE_CELL:
        for function in (_tallio.parse, _tallio.store_form, _tallio.key):
            try:
                function(value)
            except Exception:  # each raises its own error; what it is, other tests say
                pass
        for function in (_tallio.parse_many, _tallio.store_form_many, _tallio.key_strings):
            try:
                function(["07390525907741", "abc", value])
            except TypeError:
                pass
    for function in (_tallio.parse_many, _tallio.store_form_many, _tallio.key_strings):
        cells = ["07390525907741", None, "abc"]
        cells[1] = rewrites_its_list(cells)
        function(cells)
        for bad in [
            lambda: function(),
            lambda: function([], []),
            lambda: function(values=[], x=1),
            lambda: function(1),
            lambda: function(iter([])),
        ]:
            try:
                bad()
            except TypeError:
                pass
    for value in (g, g.key()):
        for other in (EqRaises(), EqGivesUntruthy()):
            try:
                value != other  # noqa: B015
            except ValueError:
                pass
        try:
            {value: 1}[EqRaises(value)]
        except ValueError:
            pass
    for cls in (_tallio.Gtin14, _tallio.GtinKey, _tallio.Parsed):
        try:
            cls()
        except TypeError:
            pass
    try:
        g.value = "1"
    except AttributeError:
        pass


def test_memory_stays_flat_over_hostile_values_and_error_paths():
    assert_flat(hostile_exercise, 500, 5000)
