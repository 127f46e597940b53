"""Hostile cells and columns: every code point class at every position, NUL characters,
huge cells and lists, values whose conversion misbehaves or rewrites the list."""

import pytest

from hostile import (
    CLASSES,
    DIGITS,
    EqGivesUntruthy,
    EqRaises,
    NotText,
    Raises,
    RaisesUnprintable,
    Surrogate,
    UnprintableError,
    model,
    reading,
)
from tallio import _tallio

COLUMN_PREFIX = "every item must be str, int, float or None: "
BASES = [
    "",
    "12345678",
    "1234567",
    "07390525907741",
    "7390525907741.0",
    "123456789012345",
    "0 7390 5259-0774 1",
]


def every_insertion():
    for base in BASES:
        for chars in CLASSES.values():
            for ch in chars:
                for at in range(len(base) + 1):
                    yield base[:at] + ch + base[at:]


def expected_store_form(text):
    outcome = model(text)
    return outcome[1] if outcome[0] == "gtin" else text


def expected_key(text):
    outcome = model(text)
    return outcome[1][:13] + "0" if outcome[0] == "gtin" else None


def test_every_code_point_class_at_every_position_reads_as_the_rules_say():
    texts = list(every_insertion())
    assert [reading(p) for p in _tallio.parse_many(texts)] == [model(t) for t in texts]
    assert _tallio.store_form_many(texts) == [expected_store_form(t) for t in texts]
    assert _tallio.key_strings(texts) == [expected_key(t) for t in texts]
    for text in texts[::7]:  # one cell at a time agrees with the column
        assert reading(_tallio.parse(text)) == model(text)
        assert _tallio.store_form(text) == expected_store_form(text)


def test_every_code_point_between_two_halves_of_a_gtin():
    # Only the listed code points are anything but "other"; the rest refuse the cell.
    cleaned = set(CLASSES["whitespace"] + CLASSES["invisible"] + CLASSES["dash"])
    chars = [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    texts = ["1234" + ch + "5678" for ch in chars]
    expected = [
        "000001234" + ch + "5678"
        if ch in DIGITS
        else "00000012345678"
        if ch in cleaned
        else text  # a separator: 4 digits, too short
        for ch, text in zip(chars, texts)
    ]
    assert _tallio.store_form_many(texts) == expected


NUL_CELLS = [
    ("\x00", ("refused", "non_numeric", None), 'Parsed(raw="\\0", reason="non_numeric")'),
    (
        "12345678\x00",
        ("refused", "non_numeric", None),
        'Parsed(raw="12345678\\0", reason="non_numeric")',
    ),
    (
        "\x0012345678",
        ("refused", "non_numeric", None),
        'Parsed(raw="\\012345678", reason="non_numeric")',
    ),
    ("1234\x005678" * 3, ("refused", "non_numeric", None), None),
    ("\x00" * 10_000, ("refused", "non_numeric", None), None),
]


@pytest.mark.parametrize("cell,outcome,text", NUL_CELLS)
def test_cells_with_nul_characters_keep_every_character(cell, outcome, text):
    p = _tallio.parse(cell)
    assert reading(p) == outcome
    assert p.raw == cell and p.store_form == cell
    if text is not None:
        assert repr(p) == text
    assert _tallio.store_form(cell) == cell
    assert _tallio.key(cell) is None
    assert _tallio.store_form_many([cell, None, cell]) == [cell, "", cell]
    assert _tallio.key_strings([cell]) == [None]


# Cells of 100 MB: each is read in one pass and comes back whole.
BIG = 100_000_000
BIG_CELLS = [
    ("digits", lambda: "1" * BIG, ("refused", "too_long", BIG)),
    ("spaces", lambda: " " * BIG, ("refused", "empty", None)),
    ("no-break spaces", lambda: "\xa0" * (BIG // 2), ("refused", "empty", None)),
    ("letter at the end", lambda: "7" * (BIG - 1) + "x", ("refused", "non_numeric", None)),
    (
        "gtin in word joiners",
        lambda: "12345678" + "\u2060" * (BIG // 3),
        ("gtin", "00000012345678", (True, False, False)),
    ),
    (
        "long fraction",
        lambda: "12345678." + "9" * BIG,
        ("gtin", "00000012345678", (False, False, True)),
    ),
]


@pytest.mark.heavy
@pytest.mark.parametrize("name,make,outcome", BIG_CELLS, ids=[c[0] for c in BIG_CELLS])
def test_a_cell_of_100_megabytes(name, make, outcome):
    cell = make()
    p = _tallio.parse(cell)
    assert reading(p) == outcome
    assert p.raw == cell
    stored = outcome[1] if outcome[0] == "gtin" else cell
    assert p.store_form == stored
    assert _tallio.store_form(cell) == stored
    assert _tallio.store_form_many([cell]) == [stored]
    key = outcome[1][:13] + "0" if outcome[0] == "gtin" else None
    assert _tallio.key_strings([cell, None]) == [key, None]
    assert (_tallio.key(cell) is None) == (key is None)


TEN_MILLION = 10_000_000
PATTERN = [
    "07390525907741",
    " 7390525907741 ",
    "abc",
    None,
    7390525907741.0,
    4006381333931,
    "1234567",
    "",
    "0 7390 5259-0774 1",
    12.5,
]


@pytest.fixture(scope="module")
def ten_million_cells():
    return PATTERN * (TEN_MILLION // len(PATTERN))


@pytest.mark.heavy
def test_store_form_many_and_key_strings_over_ten_million_cells(ten_million_cells):
    repeat = TEN_MILLION // len(PATTERN)
    stored = _tallio.store_form_many(ten_million_cells)
    assert stored == [_tallio.store_form(v) for v in PATTERN] * repeat
    del stored
    keys = _tallio.key_strings(ten_million_cells)
    assert keys == [_tallio.key(v) and _tallio.key(v).as_key_str() for v in PATTERN] * repeat


@pytest.mark.heavy
def test_parse_many_over_ten_million_cells(ten_million_cells):
    parsed = _tallio.parse_many(ten_million_cells)
    assert len(parsed) == TEN_MILLION
    expected = [_tallio.parse(v).store_form for v in PATTERN]
    assert [p.store_form for p in parsed] == expected * (TEN_MILLION // len(PATTERN))


def run_column(name, values):
    """A column function's results as store forms (or key strings), for comparing."""
    if name == "store_form_many":
        return _tallio.store_form_many(values)
    if name == "key_strings":
        return _tallio.key_strings(values)
    return [p.store_form for p in _tallio.parse_many(values)]


def as_expected(name, texts):
    if name == "key_strings":
        return [expected_key(t) for t in texts]
    return [expected_store_form(t) for t in texts]


def rewriting(action):
    """An int whose __str__ does `action(cells)` the first time it runs, then says "x"."""
    done = []

    class Rewrites(int):
        def __str__(self):
            if not done:
                done.append(True)
                action(self.cells)
            return "x"

    return Rewrites


def replace_all(cells):
    cells[:] = ["4006381333931"] * 10


def replace_current(cells):
    cells[1] = None  # the item being converted: its last reference but ours


def delete_before(cells):
    del cells[0]


def set_later(cells):
    cells[2] = "4006381333931"


def reenter(cells):
    inner = _tallio.store_form_many(cells)  # its own collection meets this item again
    assert inner == [expected_store_form(t) for t in ["07390525907741", "x", "abc", "12345678"]]


REWRITES = [
    # what __str__ of item 1 does to [A, it, B, C], and the cell texts that result
    ("empties", lambda cells: cells.clear(), ["07390525907741", "x"]),
    (
        "extends",
        lambda cells: cells.extend(["12345678"] * 1000),
        ["07390525907741", "x", "abc", "12345678"],
    ),
    ("replaces all", replace_all, ["07390525907741", "x", "4006381333931", "4006381333931"]),
    ("replaces itself", replace_current, ["07390525907741", "x", "abc", "12345678"]),
    ("deletes before", delete_before, ["07390525907741", "x", "12345678"]),
    ("sets a later item", set_later, ["07390525907741", "x", "4006381333931", "12345678"]),
    ("calls in again", reenter, ["07390525907741", "x", "abc", "12345678"]),
]


@pytest.mark.parametrize("function", ["store_form_many", "key_strings", "parse_many"])
@pytest.mark.parametrize("name,action,texts", REWRITES, ids=[r[0] for r in REWRITES])
def test_a_list_rewritten_during_collection(function, name, action, texts):
    cls = rewriting(action)
    cells = ["07390525907741", None, "abc", "12345678"]
    item = cls(1)
    cls.cells = cells
    cells[1] = item
    del item
    assert run_column(function, cells) == as_expected(function, texts)


def test_a_list_rewritten_with_unsupported_items_fails_on_the_first():
    cls = rewriting(lambda cells: cells.__setitem__(slice(None), [b"a", b"b", b"c", b"d"]))
    cells = ["1", cls(1), "2", "3"]
    cls.cells = cells
    with pytest.raises(TypeError) as info:
        _tallio.store_form_many(cells)
    assert info.value.args == (
        COLUMN_PREFIX + "TypeError: expected str, int, float or None, got bytes",
    )


class Hides(list):
    """A list subclass that lies at the Python level; cells are read from the list itself."""

    def __len__(self):
        return 0

    def __getitem__(self, i):
        raise IndexError(i)

    def __iter__(self):
        return iter(())


def test_a_list_subclass_is_read_as_the_list_it_is():
    cells = Hides(["07390525907741", "abc"])
    assert _tallio.store_form_many(cells) == ["07390525907741", "abc"]
    assert _tallio.key_strings(cells) == ["07390525907740", None]


STR_FAILURES = [
    # value, the one-cell exception and its message, the column's message after the prefix
    (Raises(1), ValueError, "no text", "ValueError: no text"),
    (
        NotText(1),
        TypeError,
        "__str__ returned non-string (type int)",
        "TypeError: __str__ returned non-string (type int)",
    ),
    (RaisesUnprintable(1), UnprintableError, None, "UnprintableError: <exception str() failed>"),
    (Surrogate(1), UnicodeEncodeError, None, "UnicodeEncodeError: "),
]


@pytest.mark.parametrize(
    "value,error,message,column", STR_FAILURES, ids=[type(v[0]).__name__ for v in STR_FAILURES]
)
def test_a_str_that_fails(value, error, message, column):
    for function in (_tallio.parse, _tallio.store_form, _tallio.key):
        with pytest.raises(error) as info:
            function(value)
        if message is not None:
            assert str(info.value) == message
    for function in (_tallio.parse_many, _tallio.store_form_many, _tallio.key_strings):
        with pytest.raises(TypeError) as info:
            function(["07390525907741", value, b"later"])
        assert len(info.value.args) == 1
        assert info.value.args[0].startswith(COLUMN_PREFIX + column)
        assert info.value.__cause__ is None and info.value.__context__ is None


def values_of_each_class():
    g = _tallio.parse("07390525907741").gtin
    return [g, g.key()]


@pytest.mark.parametrize("value", values_of_each_class(), ids=["Gtin14", "GtinKey"])
def test_an_eq_that_raises(value):
    with pytest.raises(ValueError, match="no comparing"):
        value == EqRaises()  # noqa: B015  (the reflected __eq__ runs and raises)
    with pytest.raises(ValueError, match="no comparing"):
        value != EqRaises()  # noqa: B015
    with pytest.raises(ValueError, match="no truth"):
        value != EqGivesUntruthy()  # noqa: B015
    table = {value: 1}
    with pytest.raises(ValueError, match="no comparing"):
        table[EqRaises(value)]  # same hash, so the dict compares and the comparison raises
    assert table[value] == 1  # and the dict is none the worse


def test_a_parsed_result_compared_with_an_eq_that_raises():
    p = _tallio.parse("abc")
    with pytest.raises(ValueError, match="no comparing"):
        p == EqRaises()  # noqa: B015
    assert p == p and p in [EqGivesUntruthy(), p][1:]
