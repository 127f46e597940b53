"""Pickling and copying: Gtin14, GtinKey and Parsed come back equal in every attribute on
every protocol and in a fresh process; the module functions pickle by name."""

import copy
import functools
import io
import math
import pickle
import random
import subprocess
import sys
import types

import pytest

import tallio
from hostile import CLASSES
from tallio import _tallio

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
PARSED_ATTRIBUTES = (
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
)


class Text(str):
    def __str__(self):
        return "ignored: the characters count"


def messy_cells(count=3000, seed=13):
    """Cells as the list path meets them: strs built from every class of character the
    parser knows, ints, floats of every size and kind, None, a str subclass."""
    rng = random.Random(seed)
    alphabet = "".join(CLASSES.values())
    fixed = [
        None,
        "",
        "   ",
        "07390525907741",
        "0 7390 5259-0774 1",
        "7390525907741.0",
        "12345678.9 9-9",
        "\ufeff12345678",
        "1234\xad5678",
        "12\xa034",
        'say "hi"',
        "\tx",
        "it's",
        "\x00",
        "9" * 30,
        "00000000",
        "1,234",
        "8.71235E+12",
        "\U0001f600",
        Text("07390525907741"),
        7390525907741.0,
        7390525907741.5,
        4006381333931,
        10**20,
        -5,
        0,
        True,
        False,
        1e16,
        1.5e16,
        9999999999999998.0,
        0.0001,
        1e-5,
        -0.0,
        5e-324,
        1e300,
        float("nan"),
        float("inf"),
        float("-inf"),
        12345678.0,
        123456789012.25,
    ]
    cells = list(fixed)
    while len(cells) < count:
        kind = rng.random()
        if kind < 0.5:
            cells.append("".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 24))))
        elif kind < 0.65:
            cells.append("".join(rng.choice("0123456789 -.") for _ in range(rng.randrange(6, 20))))
        elif kind < 0.8:
            cells.append(rng.randrange(10**7, 10**14) + rng.choice([0.0, 0.5, 0.25]))
        elif kind < 0.9:
            cells.append(rng.uniform(-1e20, 1e20) * 10.0 ** rng.randrange(-30, 10))
        else:
            cells.append(rng.randrange(-(10**16), 10**16))
    return cells


CELLS = messy_cells()


def parsed_attributes(p):
    """Every attribute of a Parsed, its key and its repr, with the types of each."""
    values = tuple(getattr(p, name) for name in PARSED_ATTRIBUTES) + (p.key(), repr(p))
    return values, tuple(type(v) for v in values)


def value_attributes(v):
    """A Gtin14 or GtinKey as its type, repr, hash and (for a Gtin14) every attribute."""
    names = (
        [n for n in dir(type(v)) if not n.startswith("_")] if isinstance(v, _tallio.Gtin14) else []
    )
    attrs = tuple(
        getattr(v, n)() if n in ("key", "with_recomputed_check_digit") else getattr(v, n)
        for n in names
    )
    return type(v), repr(v), hash(v), attrs


def objects_of(cells):
    """What the module makes from the cells: a Parsed for each, and a Gtin14 and a GtinKey
    for each GTIN among them."""
    parsed = _tallio.parse_many(cells)
    gtins = [p.gtin for p in parsed if p.is_gtin]
    return parsed, gtins, [g.key() for g in gtins]


def test_messy_cells_cover_every_shape():
    parsed, gtins, _ = objects_of(CELLS)
    assert {p.reason for p in parsed} == {None, "empty", "non_numeric", "too_short", "too_long"}
    for flag in ("removed_whitespace", "removed_separators", "dropped_fraction"):
        assert any(getattr(p, flag) for p in parsed), flag
    assert any(p.dropped_fraction and isinstance(c, float) for p, c in zip(parsed, CELLS))
    assert len(gtins) > 500


def _pickled(protocol):
    return lambda objects: pickle.loads(pickle.dumps(objects, protocol))


ROUND_TRIPS = [pytest.param(_pickled(p), id=f"pickle-protocol-{p}") for p in PROTOCOLS] + [
    pytest.param(lambda objects: [copy.copy(o) for o in objects], id="copy"),
    pytest.param(lambda objects: [copy.deepcopy(o) for o in objects], id="deepcopy"),
    pytest.param(copy.deepcopy, id="deepcopy-of-the-list"),
]


@pytest.mark.parametrize("round_trip", ROUND_TRIPS)
def test_round_trip_keeps_every_attribute(round_trip):
    parsed, gtins, keys = objects_of(CELLS)
    objects = parsed + gtins + keys
    back = round_trip(objects)
    assert len(back) == len(objects)
    for before, after in zip(objects, back):
        assert after is not before
        if isinstance(before, _tallio.Parsed):
            assert parsed_attributes(after) == parsed_attributes(before), before.raw
        else:
            assert after == before
            assert value_attributes(after) == value_attributes(before)


def test_one_cell_path_and_list_path_round_trip_alike():
    for cell in CELLS[:200]:
        one = _tallio.parse(cell)
        assert parsed_attributes(pickle.loads(pickle.dumps(one))) == parsed_attributes(one)
        if one.is_gtin:
            k = _tallio.key(cell)
            assert pickle.loads(pickle.dumps(k)) == k


def test_deepcopy_of_nested_containers_shares_what_it_should():
    g = _tallio.parse("4006381333931").gtin
    k = g.key()
    data = {"rows": [g, g, k], "key": k, "by_key": {k: [g]}}
    back = copy.deepcopy(data)
    assert back == data
    assert back["rows"][0] is back["rows"][1]  # one object in, one object out (the memo)
    assert back["key"] is back["rows"][2]


def test_the_payload_is_the_text_and_names_the_rebuilding_functions():
    p = _tallio.parse(" 7390525907741 ")
    payload = pickle.dumps([p, p.gtin, p.key()], 0)
    for text in (
        b" 7390525907741 ",
        b"07390525907741",
        b"07390525907740",
        b"tallio._pickling",
        b"parsed_from_raw",
        b"gtin14_from_value",
        b"gtin_key_from_key_str",
    ):
        assert text in payload
    assert b"_tallio" not in payload.replace(b"tallio._pickling", b"")


# Written by this package once: a pickle made today must load in every later version.
KEPT_PAYLOAD = (
    b"\x80\x02]q\x00(ctallio._pickling\nparsed_from_raw\nq\x01X\x0f\x00\x00\x00 7390525907741 "
    b"q\x02\x85q\x03Rq\x04ctallio._pickling\ngtin14_from_value\nq\x05X\x0e\x00\x00\x00"
    b"07390525907741q\x06\x85q\x07Rq\x08ctallio._pickling\ngtin_key_from_key_str\nq\tX\x0e"
    b"\x00\x00\x0007390525907740q\n\x85q\x0bRq\x0cctallio._pickling\nfunction_from_name\nq\r"
    b"X\n\x00\x00\x00store_formq\x0e\x85q\x0fRq\x10e."
)


def test_a_kept_payload_still_loads():
    p = _tallio.parse(" 7390525907741 ")
    assert pickle.dumps([p, p.gtin, p.key(), tallio.store_form], 2) == KEPT_PAYLOAD
    parsed, gtin, key, function = pickle.loads(KEPT_PAYLOAD)
    assert parsed_attributes(parsed) == parsed_attributes(p)
    assert (gtin, key, function) == (p.gtin, p.key(), _tallio.store_form)


@pytest.mark.parametrize(
    "name", ["parse", "store_form", "key", "store_form_many", "key_strings", "parse_many"]
)
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_module_functions_pickle_by_name(name, protocol):
    function = getattr(tallio, name)
    assert pickle.loads(pickle.dumps(function, protocol)) is function
    assert pickle.loads(pickle._dumps(function, protocol)) is function  # the pure-Python pickler
    assert copy.copy(function) is function and copy.deepcopy(function) is function


@pytest.mark.parametrize("protocol", [p for p in PROTOCOLS if p >= 2])
def test_bound_methods_partials_and_containers_of_functions_pickle(protocol):
    g = _tallio.parse("09780306406150").gtin
    fixed = pickle.loads(pickle.dumps(g.with_recomputed_check_digit, protocol))
    assert fixed().value == "09780306406157"
    store = pickle.loads(pickle.dumps(functools.partial(tallio.store_form_many), protocol))
    assert store([7390525907741.0, "n/a"]) == ["07390525907741", "n/a"]
    jobs = pickle.loads(pickle.dumps({"key": _tallio.key, "cells": ["7390525907745"]}, protocol))
    assert jobs["key"](jobs["cells"][0]).as_key_str() == "07390525907740"


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_other_builtin_functions_pickle_exactly_as_before(protocol):
    def plain(obj):
        out = io.BytesIO()
        pickler = pickle.Pickler(out, protocol)
        pickler.dispatch_table = {}  # no copyreg entries: the interpreter's own way
        pickler.dump(obj)
        return out.getvalue()

    for obj in (len, math.sqrt, sorted, sys.getsizeof, [].append, "".join, {}.get):
        assert pickle.dumps(obj, protocol) == plain(obj), obj


def test_classes_and_module_are_unchanged():
    for cls in (_tallio.Gtin14, _tallio.GtinKey, _tallio.Parsed):
        for name in (
            "__reduce__",
            "__reduce_ex__",
            "__getstate__",
            "__getnewargs__",
            "__copy__",
            "__deepcopy__",
            "__setstate__",
        ):
            assert name not in vars(cls), (cls, name)
    assert _tallio.parse.__module__ == "_tallio"
    assert tallio.__all__ == list(_tallio.__all__)
    assert isinstance(_tallio.parse, types.BuiltinFunctionType)


@pytest.mark.parametrize(
    "rebuild, bad, error",
    [
        ("gtin14_from_value", "123", ValueError),
        (
            "gtin14_from_value",
            " 07390525907741",
            ValueError,
        ),  # reads as that GTIN, but is not its text
        ("gtin14_from_value", 7390525907741, ValueError),
        ("gtin_key_from_key_str", "07390525907741", ValueError),  # a GTIN, not a key
        ("gtin_key_from_key_str", "abc", ValueError),
        ("parsed_from_raw", 7390525907741.0, TypeError),
        ("function_from_name", "__loader__", ValueError),
        ("function_from_name", ["parse"], ValueError),
    ],
)
def test_a_damaged_payload_is_refused_clearly(rebuild, bad, error):
    with pytest.raises(error, match=r"^(not|a pickled)"):
        getattr(tallio._pickling, rebuild)(bad)


def test_a_fresh_process_unpickles_without_importing_tallio_first():
    parsed, gtins, keys = objects_of(CELLS[:400])
    jobs = [tallio.store_form_many, tallio.key, tallio.parse]
    payload = pickle.dumps((parsed, gtins, keys, jobs), pickle.HIGHEST_PROTOCOL)
    script = (
        "import pickle, sys\n"
        "assert 'tallio' not in sys.modules\n"
        "parsed, gtins, keys, (store_form_many, key, parse) = pickle.loads(sys.stdin.buffer.read())\n"
        "out = [[repr(p), p.raw, p.store_form, p.digits, p.was_cleaned, p.removed_whitespace,\n"
        "        p.removed_separators, p.dropped_fraction] for p in parsed]\n"
        "out += [[repr(g), g.value, g.allocation, hash(g)] for g in gtins]\n"
        "out += [[repr(k), hash(k)] for k in keys]\n"
        "out += [store_form_many(['7390525907741.0', None]), key('7390525907745').as_key_str(),\n"
        "        parse('abc').reason]\n"
        "sys.stdout.write(ascii(out))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], input=payload, capture_output=True, check=False, cwd="/"
    )
    assert done.returncode == 0, done.stderr.decode()
    expected = [
        [
            repr(p),
            p.raw,
            p.store_form,
            p.digits,
            p.was_cleaned,
            p.removed_whitespace,
            p.removed_separators,
            p.dropped_fraction,
        ]
        for p in parsed
    ]
    expected += [[repr(g), g.value, g.allocation, hash(g)] for g in gtins]
    expected += [[repr(k), hash(k)] for k in keys]
    expected += [["07390525907741", ""], "07390525907740", "non_numeric"]
    assert done.stdout.decode() == ascii(expected)


def test_cloudpickle_as_dask_and_spark_use_it():
    cloudpickle = pytest.importorskip("cloudpickle")
    p = _tallio.parse("7390525907741.0")
    function, parsed = pickle.loads(cloudpickle.dumps((tallio.store_form, p)))
    assert function is _tallio.store_form
    assert parsed_attributes(parsed) == parsed_attributes(p)
