# The GS1 fields of tallio.arrow.parse: asked for by name only, the same answers as tallio.gs1.
import random

import pytest

from tallio import gs1

pa = pytest.importorskip("pyarrow")
ta = pytest.importorskip("tallio.arrow")

GS1_FIELDS = {
    "issuer": gs1.issuer_many,
    "issuer_country": gs1.issuer_country_many,
    "upce": gs1.upce_many,
    "isbn10": gs1.isbn10_many,
    "issn": gs1.issn_many,
    "ismn": gs1.ismn_many,
}


def mixed_cells(n=3000, seed=15):
    rng = random.Random(seed)
    prefixes = [
        "400",
        "739",
        "960",
        "962",
        "977",
        "978",
        "979",
        "9790",
        "0",
        "00",
        "20",
        "952",
        "5",
        "612",
    ]
    cells = []
    for _ in range(n):
        head = rng.choice(prefixes)
        cells.append(head + "".join(rng.choice("0123456789") for _ in range(13 - len(head))))
    cells += ["042100005264", "96251234", " 4006-3813-3393-1 ", "", "n/a", None, "12345"]
    return cells


def test_gs1_fields_equal_the_gs1_functions():
    cells = mixed_cells()
    parsed = ta.parse(pa.array(cells, pa.string()), fields=list(GS1_FIELDS))
    assert [f.name for f in parsed.type] == list(GS1_FIELDS)
    assert all(f.type == pa.large_string() for f in parsed.type)
    for name, many in GS1_FIELDS.items():
        assert parsed.field(name).to_pylist() == many(cells), name


def test_gs1_fields_over_chunks_and_threads():
    cells = mixed_cells(20000, seed=16)
    chunked = pa.chunked_array([cells[:7000], cells[7000:]], pa.string())
    parsed = ta.parse(chunked, fields=["issuer", "isbn10"], threads=4)
    assert parsed.combine_chunks().field("issuer").to_pylist() == gs1.issuer_many(cells)
    assert parsed.combine_chunks().field("isbn10").to_pylist() == gs1.isbn10_many(cells)


def test_default_field_set_leaves_them_out():
    assert not set(GS1_FIELDS) & set(ta.PARSE_FIELDS)
    assert len(ta.PARSE_FIELDS) == 26
    parsed = ta.parse(pa.array(["4006381333931"]))
    assert [f.name for f in parsed.type] == list(ta.PARSE_FIELDS)


def test_unknown_field_message_lists_them():
    with pytest.raises(ValueError) as raised:
        ta.parse(pa.array(["1"]), fields=["issuer", "nope"])
    assert all(name in str(raised.value) for name in GS1_FIELDS)
