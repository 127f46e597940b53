# The Audit type of tallio._engine misused: every wrong argument, call out of order, call
# after a failed read and call from another thread gives a clear exception, never a crash.
import copy
import pickle
import threading

import pytest

import tallio
from tallio import _engine

GOOD = ["4006381333931", " 4006381333931", "4006381333932", "n/a", None, 73905259077.0]


def settled(cells=GOOD, examples=3):
    audit = _engine.Audit(examples)
    audit.add(list(cells), 2)
    audit.settle()
    return audit


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, None),
        (("3",), {}, TypeError, "examples must be an int"),
        ((3.0,), {}, TypeError, "examples must be an int"),
        ((-1,), {}, ValueError, "examples must not be negative"),
        ((3, -5), {}, ValueError, "memory must not be negative"),
        ((3, None), {}, TypeError, "memory must be an int"),
        ((2**64,), {}, OverflowError, None),
        ((3, 0, 1), {}, TypeError, None),
        ((3,), {"memory": 1}, TypeError, "Audit takes no keywords"),
    ],
)
def test_construction_refuses_what_is_not_a_count(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        _engine.Audit(*args, **kwargs)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda a: a.add(("4006381333931",), 2), TypeError, None),
        (lambda a: a.add(["4006381333931"], "2"), ValueError, "rows is a first row"),
        (lambda a: a.add(["4006381333931"], [2, 3]), ValueError, "rows is a first row"),
        (lambda a: a.add(["4006381333931"], [None]), TypeError, None),
        (lambda a: a.add(["4006381333931"], -1), OverflowError, None),
        (lambda a: a.add_arrow(None, 2), TypeError, None),
        (lambda a: a.add_arrow("not a capsule", 2), TypeError, None),
        (lambda a: a.load("not bytes", 0), TypeError, None),
        (lambda a: a.load(b"not an audit", 0), ValueError, "not an audit state"),
        (lambda a: a.load(settled().to_bytes()[:-1], 0), ValueError, None),
        (lambda a: a.load(settled().to_bytes(), -1), ValueError, "row_offset must not be"),
        (lambda a: a.merge(object(), 0), TypeError, "must be a tallio._engine.Audit"),
        (lambda a: a.merge(a, 0), ValueError, "cannot merge itself"),
        (lambda a: a.merge(settled(), "0"), TypeError, "row_offset must be an int"),
        (lambda a: a.merge(_engine.Audit(3), 0), ValueError, "still counting"),
    ],
)
def test_wrong_arguments_leave_the_audit_as_it_was(call, error, message):
    audit = _engine.Audit(3)
    with pytest.raises(error, match=message):
        call(audit)
    # Refused before anything was read: the audit counts on, as a fresh one does.
    audit.add(list(GOOD), 2)
    audit.settle()
    assert audit.report() == settled().report()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a: a.to_bytes(), "still counting: settle it first"),
        (lambda a: a.report(), "still counting: settle it first"),
        (lambda a: a.wanted(), "still counting: settle it first"),
    ],
)
def test_what_needs_the_counting_ended_refuses_an_unsettled_audit(call, message):
    audit = _engine.Audit(3)
    audit.add(list(GOOD), 2)
    assert not audit.settled and not audit.wants_examples()
    with pytest.raises(ValueError, match=message):
        call(audit)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a: a.settle(), "ended its counting already"),
        (lambda a: a.load(settled().to_bytes(), 0), "ended its counting: merge into a new one"),
        (lambda a: a.merge(settled(), 0), "ended its counting: merge into a new one"),
    ],
)
def test_what_counts_refuses_a_settled_audit(call, message):
    audit = settled()
    before = audit.to_bytes()
    with pytest.raises(ValueError, match=message):
        call(audit)
    assert audit.settled and audit.to_bytes() == before


@pytest.mark.parametrize("duplicate", [pickle.dumps, copy.copy, copy.deepcopy])
def test_an_audit_is_not_copied_behind_its_counts(duplicate):
    # Its counts travel as to_bytes(); a copy of the object would share or lose them.
    with pytest.raises(TypeError):
        duplicate(settled())


def test_merge_is_a_load_of_the_bytes():
    part = settled()
    merged, loaded = _engine.Audit(3), _engine.Audit(3)
    merged.merge(part, 100)
    loaded.load(part.to_bytes(), 100)
    merged.settle()
    loaded.settle()
    assert merged.to_bytes() == loaded.to_bytes()
    assert merged.report() == loaded.report()


def test_a_failed_read_refuses_every_later_call():
    import arrow_c
    from test_arrow_hostile import MALFORMED

    _, make = MALFORMED[0]
    producer = arrow_c.Producer(make)
    audit = _engine.Audit(3)
    audit.add(list(GOOD), 2)
    with pytest.raises(ValueError, match="malformed Arrow array"):
        audit.add_arrow(producer.__arrow_c_array__(), 10)
    for call in (
        lambda: audit.add(list(GOOD), 20),
        audit.settle,
        lambda: audit.settled,
        audit.to_bytes,
        audit.report,
        lambda: _engine.Audit(3).merge(audit, 0),
    ):
        with pytest.raises(ValueError, match="failed part way: its counts are not whole"):
            call()


def test_a_call_from_within_a_feeding_call_is_refused():
    audit = _engine.Audit(3)

    class Cell(int):  # an int subclass is read through its str()
        def __str__(self):
            audit.add(["4006381333931"], 1)
            return "4006381333931"

    # The cell's failure is the item's, as for any str() that raises.
    with pytest.raises(TypeError, match="RuntimeError: the audit is in use by another call"):
        audit.add([Cell(1)], 2)
    audit.add(list(GOOD), 2)  # nothing was read: the audit is as it was
    audit.settle()
    assert audit.report() == settled().report()


def test_calls_from_many_threads_are_refused_or_counted_whole():
    audit = _engine.Audit(3)
    cells = [f"{n:013d}" for n in range(200_000)]
    counted, refused = [], []

    def feed():
        for _ in range(5):
            try:
                audit.add(cells, 2)
                counted.append(len(cells))
            except RuntimeError as error:
                refused.append(str(error))

    threads = [threading.Thread(target=feed) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert set(refused) <= {"the audit is in use by another call"}
    audit.settle()
    assert audit.report()["rows"] == sum(counted)


@pytest.mark.parametrize(
    "cell", ["4006381333932", "0 4006381 33393 5", "12345678", 4006381333930.0]
)
def test_the_report_carries_each_wrong_check_digit(cell):
    report = settled([cell]).report()
    count, [(row, raw, gtin, check_digit, expected)] = report["wrong_check_digits"]
    parsed = tallio.parse(cell).gtin
    assert count == 1 and row == 2
    assert (gtin, check_digit, expected) == (
        str(parsed),
        parsed.check_digit,
        parsed.expected_check_digit,
    )


def test_csv_audit_takes_only_an_audit():
    scanner = _engine.csv_scanner(b",", 0, 1, 2, None)
    with pytest.raises(TypeError, match="must be a tallio._engine.Audit"):
        _engine.csv_audit(scanner, b"4006381333931\n", True, object())
