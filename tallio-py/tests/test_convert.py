"""Python values to cell text: seen through store_form, which hands back a refused cell as it is."""

import pytest

from hostile import NotText, Raises, RaisesUnprintable
from tallio import _tallio

# Each value is chosen to be refused by the parser, so store_form shows its cell text.
TEXTS = [
    (None, ""),
    ("", ""),
    ("abc", "abc"),
    (True, "True"),
    (False, "False"),
    (-5, "-5"),
    (10**20, "100000000000000000000"),
    (-(10**30), "-1000000000000000000000000000000"),
    (2**63, "9223372036854775808"),
    (-(2**63), "-9223372036854775808"),
    (1e16, "1e16"),
    (1.5e16, "1.5e16"),
    (9999999999999998.0, "9999999999999998.0"),
    (1000000000000000.0, "1000000000000000.0"),
    (0.0001, "0.0001"),
    (0.00001, "1e-5"),
    (2.5e-7, "2.5e-7"),
    (1e300, "1e300"),
    (5e-324, "5e-324"),
    (-1e-5, "-1e-5"),
    (1.7976931348623157e308, "1.7976931348623157e308"),
    (0.0, "0.0"),
    (-0.0, "-0.0"),
    (1.0, "1.0"),
    (0.5, "0.5"),
    (123.456, "123.456"),
    (0.1, "0.1"),
    (1 / 3, "0.3333333333333333"),
    (float("nan"), "NaN"),
    (-float("nan"), "NaN"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
    ("\u00e9t\u00e9 \U0001f600", "\u00e9t\u00e9 \U0001f600"),
    ("a\x00b", "a\x00b"),
]


@pytest.mark.parametrize("value,text", TEXTS)
def test_cell_text_of_each_supported_type(value, text):
    assert _tallio.store_form(value) == text
    assert _tallio.store_form_many([value]) == [text]


def test_float_text_feeds_the_parser():
    assert _tallio.store_form(7390525907741.0) == "07390525907741"
    assert _tallio.store_form(7390525907741) == "07390525907741"


class Text(str):
    def __str__(self):
        return "not used"


class Number(int):
    def __str__(self):
        return "n/a"


class Ratio(float):
    def __str__(self):
        return "not used"

    def __repr__(self):
        return "not used"


def test_subclasses():
    assert _tallio.store_form(Text("abc")) == "abc"  # a str subclass: its characters
    assert _tallio.store_form(Number(5)) == "n/a"  # an int subclass: its __str__
    assert _tallio.store_form(Ratio(0.5)) == "0.5"  # a float subclass: its double
    assert _tallio.store_form_many([Text("x"), Number(5), Ratio(0.5)]) == ["x", "n/a", "0.5"]


def test_unsupported_types_and_failing_conversions_for_one_cell():
    for value, name in [
        (b"1", "bytes"),
        ({}, "dict"),
        ([], "list"),
        (object(), "object"),
        (1j, "complex"),
    ]:
        with pytest.raises(TypeError) as info:
            _tallio.store_form(value)
        assert info.value.args == (f"expected str, int, float or None, got {name}",)
    with pytest.raises(UnicodeEncodeError):
        _tallio.store_form("\ud800")
    with pytest.raises(ValueError, match="no text"):
        _tallio.store_form(Raises(1))
    with pytest.raises(TypeError, match="__str__ returned non-string"):
        _tallio.store_form(NotText(1))


def test_too_many_digits_for_str_propagates():
    import sys

    if not hasattr(sys, "set_int_max_str_digits"):
        pytest.skip("no int digit limit before 3.11")
    with pytest.raises(ValueError):
        _tallio.store_form(10**5000)


def column_error(values):
    with pytest.raises(TypeError) as info:
        _tallio.store_form_many(values)
    assert info.value.__cause__ is None
    assert len(info.value.args) == 1
    return info.value.args[0]


def test_collect_wraps_the_first_item_error_in_one_type_error():
    prefix = "every item must be str, int, float or None: "
    assert column_error([1, {}]) == prefix + "TypeError: expected str, int, float or None, got dict"
    assert (
        column_error([1, b"x"]) == prefix + "TypeError: expected str, int, float or None, got bytes"
    )
    assert column_error(["\ud800"]).startswith(prefix + "UnicodeEncodeError: ")
    assert column_error([Raises(1)]) == prefix + "ValueError: no text"
    assert (
        column_error([RaisesUnprintable(1)])
        == prefix + "UnprintableError: <exception str() failed>"
    )
    assert column_error([None, b"a", {}]).endswith("got bytes")  # the first failure decides


def test_collect_of_mixed_values():
    assert _tallio.store_form_many([1, None, 2.5]) == ["1", "", "2.5"]
    assert _tallio.store_form_many([]) == []


def test_a_list_that_shrinks_during_collection_ends_it_early():
    cells = []

    class Shrinking(int):
        def __str__(self):
            cells.clear()
            return "x"

    cells.extend(["a", Shrinking(1), "b", "c"])
    assert _tallio.store_form_many(cells) == ["a", "x"]


def test_a_list_that_grows_during_collection_keeps_its_first_length():
    cells = []

    class Growing(int):
        def __str__(self):
            cells.append("late")
            return "x"

    cells.extend(["a", Growing(1)])
    assert _tallio.store_form_many(cells) == ["a", "x"]
