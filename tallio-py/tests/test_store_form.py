"""The text to store for one cell and for a whole column."""

import random
import pytest

from tallio import _tallio

CASES = [
    (None, ""),
    ("", ""),
    ("   ", "   "),
    ("abc", "abc"),
    ("123", "123"),
    ("07390525907741", "07390525907741"),
    (" 7390525907741 ", "07390525907741"),
    ("0 7390 5259-0774 1", "07390525907741"),
    ("\ufeff4006381333931\u00a0", "04006381333931"),
    (7390525907741, "07390525907741"),
    (7390525907741.0, "07390525907741"),
    (True, "True"),
    (1e16, "1e16"),
    (float("nan"), "NaN"),
    ("1234567", "1234567"),
    ("123456789012345", "123456789012345"),
    ("12 34\u00a0", "12 34\u00a0"),
]


@pytest.mark.parametrize("value,stored", CASES)
def test_store_form(value, stored):
    assert _tallio.store_form(value) == stored
    assert type(_tallio.store_form(value)) is str


def test_column_matches_one_cell_item_by_item():
    values = [v for v, _ in CASES] * 3
    random.Random(7).shuffle(values)
    result = _tallio.store_form_many(values)
    assert type(result) is list
    assert result == [_tallio.store_form(v) for v in values]
    assert _tallio.store_form_many(values=["1"]) == ["1"]


def test_errors_of_one_cell_and_of_a_column():
    with pytest.raises(TypeError, match="^expected str, int, float or None, got bytes$"):
        _tallio.store_form(b"1")
    with pytest.raises(UnicodeEncodeError):
        _tallio.store_form("\ud800")
    with pytest.raises(TypeError) as info:
        _tallio.store_form_many([1, b"x"])
    assert str(info.value) == (
        "every item must be str, int, float or None: TypeError: expected str, int, float or None, got bytes"
    )


def test_another_thread_runs_while_a_column_is_worked_on(ticks_during_work):
    assert ticks_during_work(_tallio.store_form_many, "0 7390 5259-0774 1") > 20
