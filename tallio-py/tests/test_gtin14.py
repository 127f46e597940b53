"""The Gtin14 class: attributes computed from the digits, key, recomputed check digit."""

import subprocess
import sys

import pytest

from tallio import _tallio


def g(digits):
    gtin = _tallio.parse(digits).gtin
    assert gtin is not None and gtin.value == digits
    return gtin


ATTRIBUTE_DOCS = {
    "value": "The canonical form: fourteen digits, check digit preserved.",
    "shortest": "The shortest standard form \u2014 GTIN-8, -12, -13 or -14.",
    "encoding": 'Which standard encoding `shortest` occupies: `"GTIN-8"`, `"GTIN-12"`,\n'
    '`"GTIN-13"` or `"GTIN-14"`.',
    "significant_digits": "Digits that are not leading zeros.",
    "check_digit": "The check digit the value carries.",
    "expected_check_digit": "The check digit GS1 Mod-10 says it should carry.",
    "check_digit_is_valid": "Whether the check digit is correct. A classification, not a verdict:\n"
    "variable-weight in-store codes fail this on purpose.",
    "indicator": '`"variable_measure"`, `"grouping"`, or `None` for a padded value that\n'
    "has no indicator digit at all.",
    "indicator_digit": "The indicator digit itself, or `None`.",
    "allocation": "What GS1 allocated this range for, as a stable snake_case name.",
    "allocation_description": "GS1's own wording for the range.",
    "is_restricted_circulation": "Whether the range is restricted-circulation \u2014 in-store or regional.",
    "is_publication_or_coupon": "Whether the range identifies a publication or coupon rather than a\n"
    "trade item.",
    "looks_like_internal_code": "Fewer significant digits than GTIN-8 can express, so never issued by\n"
    'GS1. A guess at "internal PLU", named as one.',
    "measure_field_looks_zeroed": "Restricted-circulation, ends in five zeros, check digit stale. A guess\n"
    'at "variable weight", named as one.',
}


def test_class_attributes_methods_and_docstrings_in_order():
    cls = _tallio.Gtin14
    assert cls.__doc__ == "A GTIN in canonical GTIN-14 form."
    # CPython puts a type's methods in its dict before its getters; each keeps its own order.
    own = [name for name in vars(cls) if not name.startswith("__")]
    assert [n for n in own if n not in ["key", "with_recomputed_check_digit"]] == list(
        ATTRIBUTE_DOCS
    )
    assert [n for n in own if n in ["key", "with_recomputed_check_digit"]] == [
        "key",
        "with_recomputed_check_digit",
    ]
    for name, doc in ATTRIBUTE_DOCS.items():
        assert getattr(cls, name).__doc__ == doc, name
    assert (
        cls.key.__doc__
        == "The match key. Returns a `GtinKey`, never a `str` \u2014 see that class."
    )
    assert cls.key.__text_signature__ == "($self)"
    assert cls.with_recomputed_check_digit.__doc__ == (
        "The same first thirteen digits with a correct check digit appended.\n\n"
        "Export use only. This changes which product the code identifies\n"
        "whenever the original check digit was not a mistake."
    )
    assert cls.with_recomputed_check_digit.__text_signature__ == "($self)"


def test_attributes_are_read_only():
    gtin = g("09780306406157")
    for name in list(ATTRIBUTE_DOCS) + ["other"]:
        with pytest.raises(AttributeError):
            setattr(gtin, name, 1)
        with pytest.raises(AttributeError):
            delattr(gtin, name)


VALUES = {
    "09780306406157": dict(
        shortest="9780306406157",
        encoding="GTIN-13",
        significant_digits=13,
        check_digit=7,
        expected_check_digit=7,
        check_digit_is_valid=True,
        indicator=None,
        indicator_digit=None,
        allocation="isbn",
        allocation_description="International ISBN Agency, for books",
        is_restricted_circulation=False,
        is_publication_or_coupon=True,
        looks_like_internal_code=False,
        measure_field_looks_zeroed=False,
    ),
    "09780306406150": dict(check_digit=0, expected_check_digit=7, check_digit_is_valid=False),
    "10012345678902": dict(
        encoding="GTIN-14",
        shortest="10012345678902",
        indicator="grouping",
        indicator_digit=1,
        significant_digits=14,
        check_digit_is_valid=True,
        allocation="upc_company_prefix",
        allocation_description="GS1 Company Prefixes from which U.P.C. Company Prefixes can be derived",
    ),
    "90000000000003": dict(
        indicator="variable_measure",
        indicator_digit=9,
        encoding="GTIN-14",
        significant_digits=14,
        check_digit_is_valid=True,
    ),
    "50000000000005": dict(
        indicator="grouping", indicator_digit=5, allocation="restricted_circulation_company"
    ),
    "02012345000000": dict(
        is_restricted_circulation=True,
        check_digit_is_valid=False,
        expected_check_digit=1,
        measure_field_looks_zeroed=True,
        allocation="restricted_circulation_region",
        allocation_description="Restricted Circulation Numbers within a geographic region",
        encoding="GTIN-13",
    ),
    "00000000000000": dict(
        significant_digits=0,
        encoding="GTIN-8",
        shortest="00000000",
        indicator=None,
        check_digit_is_valid=True,
        allocation="restricted_circulation_company",
        looks_like_internal_code=True,
        measure_field_looks_zeroed=False,
    ),
    "00000123456784": dict(encoding="GTIN-12", shortest="000123456784", significant_digits=9),
    "00000000012348": dict(encoding="GTIN-8", shortest="00012348", looks_like_internal_code=True),
    "09771234567003": dict(
        allocation="issn",
        is_publication_or_coupon=True,
        allocation_description="ISSN International Centre, for serial publications",
    ),
    "00500000000005": dict(
        allocation="reserved_gs1_us",
        is_restricted_circulation=False,
        is_publication_or_coupon=False,
    ),
}


@pytest.mark.parametrize("digits", sorted(VALUES))
def test_attribute_values(digits):
    gtin = g(digits)
    assert gtin.value == str(gtin) == format(gtin, "") == f"{gtin}" == digits
    assert repr(gtin) == f"Gtin14('{digits}')"
    for name, expected in VALUES[digits].items():
        actual = getattr(gtin, name)
        assert actual == expected and type(actual) is type(expected), name


def test_with_recomputed_check_digit():
    wrong = g("09780306406150")
    fixed = wrong.with_recomputed_check_digit()
    assert type(fixed) is _tallio.Gtin14
    assert fixed.value == "09780306406157" and fixed.check_digit_is_valid
    assert wrong.value == "09780306406150"
    right = g("09780306406157")
    again = right.with_recomputed_check_digit()
    assert again == right and again is not right


def test_key():
    gtin = g("09780306406150")
    k = gtin.key()
    assert type(k) is _tallio.GtinKey
    assert k.as_key_str() == "09780306406150"[:13] + "0"
    assert k == gtin.with_recomputed_check_digit().key()


def test_equality_hash_and_no_order():
    a, b = g("09780306406157"), _tallio.parse("9780306406157").gtin
    assert a == b and not (a != b) and a is not b
    assert hash(a) == hash(b) == 898571471224164812
    assert len({a, b}) == 1
    assert a != g("09780306406150")
    assert (a == a.value) is False and (a != a.value) is True
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    with pytest.raises(TypeError):
        sorted([a, b])


def test_a_gtin_never_equals_a_key_with_the_same_characters():
    gtin = g("09780306406150")
    key = gtin.key()
    assert gtin.value == key.as_key_str()
    assert (gtin == key) is False and (key == gtin) is False and gtin != key
    assert hash(gtin) == hash(key)


def test_hash_is_the_same_in_every_process():
    script = "from tallio import _tallio; print(hash(_tallio.parse('09780306406157').gtin))"
    out = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        env={"PYTHONHASHSEED": "99"},
        check=True,
    ).stdout
    assert out.strip() == "898571471224164812"
