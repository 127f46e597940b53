"""The Parsed class, parse() and parse_many()."""

import pathlib
import random

import pytest

from tallio import _tallio

ATTRIBUTE_DOCS = {
    "raw": "The input, verbatim, whatever it was.",
    "gtin": "The canonical form, or `None`.",
    "reason": '`"empty"`, `"non_numeric"`, `"too_short"`, `"too_long"`, or `None`.',
    "message": "A sentence fit to show a user, or `None`.",
    "digits": "How many digits were found, when the count is why it was refused.",
    "store_form": "What to write when storing: canonical for a GTIN, the raw input\n"
    "untouched for anything else. Never blank unless the input was.",
    "was_cleaned": "Whether anything had to be removed to read the value.",
    "removed_whitespace": "Whitespace was removed.",
    "removed_separators": "Dashes were removed.",
    "dropped_fraction": "A fractional part was dropped \u2014 the value arrived as a number.",
    "is_gtin": "Whether this is a GTIN.",
}


def test_class_attributes_methods_and_docstrings_in_order():
    cls = _tallio.Parsed
    assert cls.__doc__ == "The result of reading one cell."
    # CPython puts a type's methods in its dict before its getters; each keeps its own order.
    own = [name for name in vars(cls) if not name.startswith("__")]
    assert [n for n in own if n not in ["key"]] == list(ATTRIBUTE_DOCS)
    assert [n for n in own if n in ["key"]] == ["key"]
    for name, doc in ATTRIBUTE_DOCS.items():
        assert getattr(cls, name).__doc__ == doc, name
    assert cls.key.__doc__ == "The match key, or `None` outside the domain."
    assert cls.key.__text_signature__ == "($self)"
    assert "__str__" not in vars(cls) and "__hash__" not in vars(cls) and "__eq__" not in vars(cls)
    p = _tallio.parse("abc")
    for name in list(ATTRIBUTE_DOCS) + ["other"]:
        with pytest.raises(AttributeError):
            setattr(p, name, 1)


NOT_NUMERIC = "Not a number \u2014 the cell holds more than digits"
TOO_SHORT = "Fewer than 8 digits \u2014 too short to be a GTIN"
TOO_LONG = "More than 14 digits \u2014 not a GTIN"
FLAGS = ("removed_whitespace", "removed_separators", "dropped_fraction")

# value, raw, gtin value or (reason, message, digits), flags set, repr
CASES = [
    (
        "07390525907741",
        "07390525907741",
        "07390525907741",
        (),
        "Parsed(gtin=Gtin14('07390525907741'))",
    ),
    (
        "0 7390 5259-0774 1",
        "0 7390 5259-0774 1",
        "07390525907741",
        ("removed_whitespace", "removed_separators"),
        "Parsed(gtin=Gtin14('07390525907741'))",
    ),
    (
        7390525907741.0,
        "7390525907741.0",
        "07390525907741",
        ("dropped_fraction",),
        "Parsed(gtin=Gtin14('07390525907741'))",
    ),
    (4006381333931, "4006381333931", "04006381333931", (), "Parsed(gtin=Gtin14('04006381333931'))"),
    (
        "abc",
        "abc",
        ("non_numeric", NOT_NUMERIC, None),
        (),
        'Parsed(raw="abc", reason="non_numeric")',
    ),
    (
        "1234567",
        "1234567",
        ("too_short", TOO_SHORT, 7),
        (),
        'Parsed(raw="1234567", reason="too_short")',
    ),
    (
        "1" * 15,
        "1" * 15,
        ("too_long", TOO_LONG, 15),
        (),
        f'Parsed(raw="{"1" * 15}", reason="too_long")',
    ),
    (
        "9" * 30,
        "9" * 30,
        ("too_long", TOO_LONG, 30),
        (),
        f'Parsed(raw="{"9" * 30}", reason="too_long")',
    ),
    (None, "", ("empty", "The cell is empty", None), (), 'Parsed(raw="", reason="empty")'),
    ("   ", "   ", ("empty", "The cell is empty", None), (), 'Parsed(raw="   ", reason="empty")'),
    (" 12 ", " 12 ", ("too_short", TOO_SHORT, 2), (), 'Parsed(raw=" 12 ", reason="too_short")'),
    (
        'say "hi"',
        'say "hi"',
        ("non_numeric", NOT_NUMERIC, None),
        (),
        'Parsed(raw="say \\"hi\\"", reason="non_numeric")',
    ),
    (
        "\tx",
        "\tx",
        ("non_numeric", NOT_NUMERIC, None),
        (),
        'Parsed(raw="\\tx", reason="non_numeric")',
    ),
    (
        "12\u00a034",
        "12\u00a034",
        ("too_short", TOO_SHORT, 4),
        (),
        'Parsed(raw="12\\u{a0}34", reason="too_short")',
    ),
    (
        "it's",
        "it's",
        ("non_numeric", NOT_NUMERIC, None),
        (),
        'Parsed(raw="it\'s", reason="non_numeric")',
    ),
    (
        "a\\b\x00\n\r",
        "a\\b\x00\n\r",
        ("non_numeric", NOT_NUMERIC, None),
        (),
        'Parsed(raw="a\\\\b\\0\\n\\r", reason="non_numeric")',
    ),
    (
        "e\u0301 \u00e9 \u2014 \u20ac \u00ad\u200b\ufeff\x7f\x01",
        "e\u0301 \u00e9 \u2014 \u20ac \u00ad\u200b\ufeff\x7f\x01",
        ("non_numeric", NOT_NUMERIC, None),
        (),
        'Parsed(raw="e\\u{301} \u00e9 \u2014 \u20ac \\u{ad}\\u{200b}\\u{feff}\\u{7f}\\u{1}", reason="non_numeric")',
    ),
    (
        True,
        "True",
        ("non_numeric", NOT_NUMERIC, None),
        (),
        'Parsed(raw="True", reason="non_numeric")',
    ),
]


@pytest.mark.parametrize("value,raw,outcome,flags,text", CASES)
def test_parse(value, raw, outcome, flags, text):
    p = _tallio.parse(value)
    assert p.raw == raw
    if isinstance(outcome, str):
        assert p.is_gtin is True
        assert type(p.gtin) is _tallio.Gtin14 and p.gtin.value == outcome
        assert p.reason is None and p.message is None and p.digits is None
        assert p.store_form == outcome
        assert p.key() == p.gtin.key() and type(p.key()) is _tallio.GtinKey
    else:
        reason, message, digits = outcome
        assert p.is_gtin is False and p.gtin is None
        assert (p.reason, p.message, p.digits) == (reason, message, digits)
        assert p.store_form == raw
        assert p.key() is None
    for flag in FLAGS:
        assert getattr(p, flag) is (flag in flags), flag
    assert p.was_cleaned is bool(flags)
    assert repr(p) == str(p) == text
    assert p.key() == _tallio.key(value)


def test_results_compare_by_identity_and_gtin_is_made_at_every_read():
    a, b = _tallio.parse("abc"), _tallio.parse("abc")
    assert a != b and a == a
    assert len({a, b}) == 2
    p = _tallio.parse("07390525907741")
    assert p.gtin is not p.gtin and p.gtin == p.gtin and hash(p.gtin) == hash(p.gtin)


def test_parse_many():
    assert _tallio.parse_many([]) == []
    results = _tallio.parse_many(["07390525907741", "abc", None])
    assert [type(p) for p in results] == [_tallio.Parsed] * 3
    assert [p.is_gtin for p in results] == [True, False, False]
    with pytest.raises(TypeError) as info:
        _tallio.parse_many(("07390525907741",))
    assert info.value.args == ("argument 'values': 'tuple' object cannot be converted to 'PyList'",)
    with pytest.raises(TypeError) as info:
        _tallio.parse_many([b"1"])
    assert str(info.value).startswith("every item must be str, int, float or None: ")


def test_parse_many_matches_parse_item_by_item():
    values = [case[0] for case in CASES] * 4
    random.Random(5).shuffle(values)
    for one, many in zip(map(_tallio.parse, values), _tallio.parse_many(values)):
        assert repr(one) == repr(many)
        for name in ATTRIBUTE_DOCS:
            assert getattr(one, name) == getattr(many, name), name


def test_key_of_parse_is_key_for_every_case():
    for value, *_ in CASES:
        assert _tallio.parse(value).key() == _tallio.key(value)


# The Unicode Character Database files the repr table was generated from (carried in data/).
UNICODE = pathlib.Path(__file__).resolve().parents[2] / "data" / "unicode" / "17.0"
NOT_PRINTABLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
SHORT_ESCAPES = {0: "\\0", 9: "\\t", 10: "\\n", 13: "\\r", 0x22: '\\"', 0x5C: "\\\\"}


def code_points(path):
    """(first, last, value) for every data line of a Unicode data file."""
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#")[0].strip()
        if line:
            span, value = (part.strip() for part in line.split(";"))
            first, _, last = span.partition("..")
            yield int(first, 16), int(last or first, 16), value


def test_repr_escapes_every_code_point_as_the_unicode_data_says():
    escaped = bytearray(0x110000)
    for first, last, category in code_points(UNICODE / "general_category.txt"):
        if category in NOT_PRINTABLE:
            escaped[first : last + 1] = b"\x01" * (last + 1 - first)
    for first, last, _ in code_points(UNICODE / "grapheme_extend.txt"):
        escaped[first : last + 1] = b"\x01" * (last + 1 - first)
    escaped[0x20] = 0

    cells = [chr(cp) for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]
    wrong = []
    for cell, p in zip(cells, _tallio.parse_many(cells)):
        cp = ord(cell)
        expected = SHORT_ESCAPES.get(cp) or (f"\\u{{{cp:x}}}" if escaped[cp] else cell)
        text = repr(p)
        quoted = text[len('Parsed(raw="') : text.index('", reason=')]
        if quoted != expected:
            wrong.append(f"U+{cp:04X}: {quoted!r} != {expected!r}")
    assert not wrong, wrong[:20]
