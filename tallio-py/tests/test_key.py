"""Match keys: the GtinKey class, key() and key_strings()."""

import random
import subprocess
import sys

import pytest

from tallio import _tallio

KEY_DOC = (
    "A check-digit-agnostic match key. **Not a GTIN.**\n\n"
    "Deliberately awkward to turn into a string. It has no `__str__`, so\n"
    "`f\"{key}\"` and `str(key)` both produce `GtinKey('07390525907740')` rather\n"
    "than a bare number \u2014 a key that leaks into an export shows up as visibly\n"
    "wrong instead of as a plausible, fabricated identifier. The only way to\n"
    "the digits is `as_key_str()`, which says what it is at the call site."
)


def test_class_docstrings_and_no_str_of_its_own():
    cls = _tallio.GtinKey
    assert cls.__doc__ == KEY_DOC
    assert cls.as_key_str.__doc__ == (
        "The key as fourteen characters. Storing or exporting this stores or\nexports a match key."
    )
    assert cls.as_key_str.__text_signature__ == "($self)"
    assert "__str__" not in vars(cls) and "__format__" not in vars(cls)


def test_every_text_conversion_shows_the_wrapper():
    k = _tallio.key("7390525907745")
    text = "GtinKey('07390525907740')"
    assert repr(k) == str(k) == format(k, "") == f"{k}" == text
    assert k.as_key_str() == "07390525907740"


@pytest.mark.parametrize(
    "value,chars",
    [
        ("0 7390 5259-0774 1", "07390525907740"),
        ("07390525907749", "07390525907740"),
        (7390525907741.0, "07390525907740"),
        (4006381333931, "04006381333930"),
        ("04006381333931", "04006381333930"),
        ("12345678", "00000012345670"),
        ("00000000", "00000000000000"),
    ],
)
def test_key_characters(value, chars):
    assert _tallio.key(value).as_key_str() == chars


@pytest.mark.parametrize("value", [None, "", "   ", "abc", "1234567", "1" * 15, "123.", 1e16])
def test_no_key_outside_the_domain(value):
    assert _tallio.key(value) is None


def test_keys_that_differ_only_in_the_check_digit_collapse():
    a, b = _tallio.key("7390525907745"), _tallio.key("7390525907746")
    assert a == b and not (a != b)
    assert hash(a) == hash(b)
    assert len({a, b}) == 1
    assert a != _tallio.key("7390525907755")


def test_a_key_never_equals_its_string_or_a_foreign_object():
    k = _tallio.key("7390525907745")
    for other in [k.as_key_str(), 7390525907740, None, object()]:
        assert (k == other) is False
        assert (k != other) is True
        assert (other == k) is False


class Always:
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


class Raising:
    def __eq__(self, other):
        raise ValueError("no comparing")

    __hash__ = object.__hash__


def test_comparison_goes_through_the_full_protocol():
    k = _tallio.key("7390525907745")
    assert (k == Always()) is True  # NotImplemented lets the other side decide
    assert (k != Always()) is False
    with pytest.raises(ValueError, match="no comparing"):
        k != Raising()  # noqa: B015


def test_keys_have_no_order():
    k = _tallio.key("7390525907745")
    for compare in [lambda: k < k, lambda: k <= k, lambda: k > k, lambda: k >= k]:
        with pytest.raises(TypeError):
            compare()
    with pytest.raises(TypeError):
        sorted([k, _tallio.key("12345670")])


def test_hash_is_the_same_in_every_process():
    assert hash(_tallio.key("7390525907745")) == -777566615588592536
    script = "from tallio import _tallio; print(hash(_tallio.key('7390525907745')))"
    for seed in ["0", "1", "12345"]:
        out = subprocess.run(
            [sys.executable, "-c", script],
            capture_output=True,
            text=True,
            env={"PYTHONHASHSEED": seed},
            check=True,
        ).stdout
        assert out.strip() == "-777566615588592536"


def test_key_strings():
    assert _tallio.key_strings([]) == []
    assert _tallio.key_strings(["7390525907745", "abc", None]) == ["07390525907740", None, None]
    with pytest.raises(TypeError):
        _tallio.key_strings(("7390525907745",))


def test_key_strings_matches_key_item_by_item():
    values = [
        "7390525907745",
        " 4006381333931 ",
        7390525907741.0,
        12345678,
        None,
        "",
        "abc",
        "1234567",
        "1" * 15,
        True,
        -5,
        "0 7390 5259-0774 1",
        "\ufeff12345678",
    ] * 5
    random.Random(3).shuffle(values)
    expected = [None if k is None else k.as_key_str() for k in map(_tallio.key, values)]
    assert _tallio.key_strings(values) == expected


def test_key_strings_wraps_item_errors():
    with pytest.raises(TypeError) as info:
        _tallio.key_strings(["1", b"2"])
    assert info.value.args == (
        "every item must be str, int, float or None: TypeError: expected str, int, float or None, got bytes",
    )


def test_another_thread_runs_while_keys_are_computed(ticks_during_work):
    assert ticks_during_work(_tallio.key_strings, "0 7390 5259-0774 1") > 20
