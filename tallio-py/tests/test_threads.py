"""Eight threads on shared cells and results: every answer is the one-thread answer, and
while a column function works with the GIL released, the other threads run."""

import threading
import time

from hostile import CLASSES
from tallio import _tallio


def attribute_names(cls):
    return [
        name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor"
    ]


PARSED_ATTRIBUTES = attribute_names(_tallio.Parsed)
GTIN14_ATTRIBUTES = attribute_names(_tallio.Gtin14)


def snapshot(value):
    """Everything Python can read from a result, as plain comparable values."""
    if isinstance(value, list):
        return [snapshot(v) for v in value]
    if isinstance(value, _tallio.Parsed):
        return (
            "Parsed",
            repr(value),
            [snapshot(getattr(value, a)) for a in PARSED_ATTRIBUTES],
            snapshot(value.key()),
        )
    if isinstance(value, _tallio.Gtin14):
        return (
            "Gtin14",
            str(value),
            repr(value),
            hash(value),
            [getattr(value, a) for a in GTIN14_ATTRIBUTES],
            snapshot(value.key()),
            value.with_recomputed_check_digit().value,
            value == value,
            value != value.key(),
        )
    if isinstance(value, _tallio.GtinKey):
        return ("GtinKey", value.as_key_str(), repr(value), hash(value), value == value)
    return value


def outcome(call):
    try:
        return ("result", snapshot(call()))
    except Exception as error:  # the error, as a caller would see it
        return ("error", type(error).__name__, str(error))


class Number(int):
    def __str__(self):
        return "0" + int.__repr__(self)


CELLS = [
    "07390525907741",
    "0 7390 5259-0774 1",
    "\ufeff4006381333931\xa0",
    "abc",
    "",
    None,
    "1234567",
    "1" * 30,
    7390525907741.0,
    1e16,
    12.5,
    4006381333931,
    True,
    Number(12345678),
    "12345678,0,0",
    "\x00",
] + ["1234" + ch + "5678" for chars in CLASSES.values() for ch in chars]


def calls():
    """Every module function, method and attribute on shared inputs, errors included."""
    shared_parsed = _tallio.parse_many(CELLS)
    shared_gtins = [p.gtin for p in shared_parsed if p.is_gtin]
    shared_keys = [g.key() for g in shared_gtins]
    column = CELLS * 20
    work = []
    for cell in CELLS:
        work += [
            lambda c=cell: _tallio.parse(c),
            lambda c=cell: _tallio.store_form(c),
            lambda c=cell: _tallio.key(value=c),
        ]
    work += [
        lambda: _tallio.parse_many(column),
        lambda: _tallio.store_form_many(column),
        lambda: _tallio.key_strings(column),
        lambda: shared_parsed,
        lambda: shared_gtins,
        lambda: shared_keys,
    ]
    work += [lambda p=p: p.key() for p in shared_parsed]
    work += [lambda g=g: g.with_recomputed_check_digit() for g in shared_gtins]
    work += [lambda k=k: (k == shared_keys[0], k != shared_gtins[0], hash(k)) for k in shared_keys]
    work += [
        lambda: _tallio.parse(b"x"),
        lambda: _tallio.store_form("\ud800"),
        lambda: _tallio.key_strings(CELLS + [{}]),
        lambda: _tallio.store_form_many((1,)),
        lambda: _tallio.parse(1, 2),
        lambda: _tallio.key(val=1),
        lambda: _tallio.Gtin14(),
        lambda: shared_gtins[0] < shared_gtins[1],
        lambda: _tallio.parse_many(["1", b"x"]),
    ]
    return work


def test_eight_threads_agree_with_one(stress_seconds, ticks_during_work):
    work = calls()
    expected = [outcome(call) for call in work]
    stop = threading.Event()
    counts = [0] * 8
    wrong = []

    def worker(index):
        i = index * 17
        while not stop.is_set():
            got = outcome(work[i % len(work)])
            if got != expected[i % len(work)]:
                wrong.append((i % len(work), got))
            counts[index] += 1
            i += 1

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    try:
        # The column functions that let the GIL go leave room for another thread even now.
        # With eight busy threads a loaded machine may hand the GIL to a worker for the whole
        # of one call, so each function has three calls to show it.
        for function in (_tallio.store_form_many, _tallio.key_strings):
            assert any(ticks_during_work(function, "0 7390 5259-0774 1") > 0 for _ in range(3))
        time.sleep(stress_seconds)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    print(f"\n{sum(counts)} calls in {stress_seconds:g} s over 8 threads, {counts}")
    assert wrong == []
    assert all(counts)
