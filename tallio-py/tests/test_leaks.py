"""Many calls leave memory flat: no reference or allocation leaks, on results or on errors."""

import gc
import os
import sys

import pytest

from tallio import _tallio

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs Linux /proc")


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Failing(int):
    def __str__(self):
        raise ValueError("no text")


CELLS = ["0 7390 5259-0774 1", "abc", None, 7390525907741.0, 4006381333931, "1" * 20, "12\u00a034"]


def exercise():
    for cell in CELLS:
        p = _tallio.parse(cell)
        for name in ("raw", "gtin", "reason", "message", "digits", "store_form", "was_cleaned",
                     "removed_whitespace", "removed_separators", "dropped_fraction", "is_gtin"):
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
        lambda: _tallio.key(Failing(1)),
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


def test_memory_stays_flat_over_many_calls():
    for _ in range(2000):
        exercise()
    gc.collect()
    before = resident_bytes()
    blocks = sys.getallocatedblocks()
    for _ in range(20000):
        exercise()
    gc.collect()
    grown = resident_bytes() - before
    # A leak of one object or one small buffer per call would be megabytes here.
    assert grown < 2_000_000, grown
    assert sys.getallocatedblocks() - blocks < 1000
