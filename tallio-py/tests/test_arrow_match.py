"""tallio.arrow.match against a slow model (a pandas merge on the match key, with the measure
taken out for a region), over seeded pairs of messy catalogues of every input kind; the
order of the rows, the kind of object that comes back, and hostile input."""

import random

import pytest

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
ta = pytest.importorskip("tallio.arrow")

import tallio  # noqa: E402
import tallio.gs1  # noqa: E402
from arrow_c import Producer  # noqa: E402
from test_arrow_hostile import MALFORMED  # noqa: E402


def with_check_digit(body):
    total = sum(int(d) * (3 if i % 2 == 0 else 1) for i, d in enumerate(body.rjust(13, "0")))
    return body + str(-total % 10)


def wrong_check_digit(gtin, rng):
    return gtin[:-1] + str((int(gtin[-1]) + rng.randrange(1, 10)) % 10)


def catalogue(rng, rows, pool, labels):
    """Cells of one side: GTINs from a pool both sides draw from, written in the ways
    catalogues write them, with typed check digits, repeats, scale labels, junk and nulls."""
    cells = []
    for _ in range(rows):
        draw = rng.randrange(100)
        if draw < 4:
            cells.append(rng.choice([None, "", "n/a", "1234567", "123456789012345", "12.5"]))
            continue
        if draw < 16:
            item, weight = rng.choice(labels), rng.choice([0, 0, rng.randrange(1, 10000)])
            gtin = with_check_digit(f"{item}{weight:04d}")
        else:
            gtin = rng.choice(pool) if draw < 70 else with_check_digit(str(rng.randrange(10**12)))
        if rng.randrange(10) == 0:
            gtin = wrong_check_digit(gtin, rng)
        style = rng.randrange(6)
        if style == 0:
            gtin = gtin.zfill(14)
        elif style == 1:
            gtin = f" {gtin[:4]}-{gtin[4:]} "
        cells.append(gtin)
    return cells


def catalogues(seed, left_rows, right_rows):
    rng = random.Random(seed)
    pool = [with_check_digit(str(rng.randrange(10**11, 10**12))) for _ in range(left_rows // 3)]
    # Items of scale labels: prefix 20 to 29 and an item reference; the measure follows.
    labels = [
        f"2{rng.randrange(10)}{rng.randrange(10**6):06d}"[:9]
        for _ in range(max(40, left_rows // 40))
    ]
    return catalogue(rng, left_rows, pool, labels), catalogue(rng, right_rows, pool, labels)


def model(left, right, region):
    """The join as a data engineer would write it: keys from key_strings, the measure
    taken out by without_measure, a pandas merge, the kinds from the canonical forms."""

    def frame(cells):
        forms = tallio.store_form_many(cells)
        keys = tallio.key_strings(cells)
        if region is not None:
            zeroed = tallio.gs1.without_measure_many(cells, region)
            keys = [k if z is None else tallio.key_strings([z])[0] for k, z in zip(keys, zeroed)]
        return pd.DataFrame({"row": range(len(cells)), "key": keys, "form": forms})

    lf, rf = frame(left), frame(right)
    pairs = lf.dropna(subset=["key"]).merge(
        rf.dropna(subset=["key"]), on="key", suffixes=("_l", "_r")
    )
    rows = set()
    for left, right, fl, fr in zip(pairs.row_l, pairs.row_r, pairs.form_l, pairs.form_r):
        kind = "same_gtin" if fl == fr else "check_digit" if fl[:13] == fr[:13] else "measure"
        rows.add((left, right, kind))
    rows |= {(left, None, "left_only") for left in set(lf.row) - set(pairs.row_l)}
    rows |= {(None, r, "right_only") for r in set(rf.row) - set(pairs.row_r)}
    return rows


def triples(table):
    data = table.to_pydict()
    return list(zip(data["left"], data["right"], data["match"]))


# Each side as pyarrow, polars and pandas hand it over; the cells as the list functions
# read them, so the model sees the same cells.
INPUTS = {
    "string": lambda cells: pa.array(cells, pa.string()),
    "large_string": lambda cells: pa.array(cells, pa.large_string()),
    "dictionary": lambda cells: pa.array(cells, pa.string()).dictionary_encode(),
    "chunked": lambda cells: pa.chunked_array(
        [pa.array(cells[:7], pa.string()), pa.array(cells[7:], pa.string())]
    ),
    "polars": lambda cells: pytest.importorskip("polars").Series("gtin", cells),
    "pandas": lambda cells: pd.Series(cells, dtype="string[pyarrow]"),
    "pandas_object": lambda cells: pd.Series(cells, dtype=object),
    # As read_excel gives a column: ints where the cell was a number, strs, missing cells.
    "pandas_mixed": lambda cells: pd.Series(cells, dtype=object),
    "int64": lambda cells: pa.array(cells, pa.int64()),
    "float64": lambda cells: pa.array(cells, pa.float64()),
}
# Numeric columns hold the digits of the plain cells, null for the others.
NUMERIC = {"int64": int, "float64": float}


def as_read(kind, cells):
    if kind == "pandas_mixed":
        return [int(c) if isinstance(c, str) and c.isdigit() and c[0] != "0" else c for c in cells]
    if kind not in NUMERIC:
        return cells
    return [NUMERIC[kind](c) if isinstance(c, str) and c.isdigit() else None for c in cells]


@pytest.mark.parametrize("region", [None, "SE", "DE", "gb"])
@pytest.mark.parametrize(
    "left_kind, right_kind",
    [
        ("string", "large_string"),
        ("dictionary", "chunked"),
        ("polars", "pandas"),
        ("pandas", "string"),
        ("int64", "string"),
        ("string", "float64"),
        ("pandas_object", "pandas_mixed"),
    ],
)
def test_match_equals_the_pandas_model(left_kind, right_kind, region):
    seed = sum(map(ord, f"{left_kind}{right_kind}{region}"))
    left, right = catalogues(seed, 1500, 2500)
    left, right = as_read(left_kind, left), as_read(right_kind, right)
    expected = model(left, right, region)
    kinds = {kind for _, _, kind in expected}
    assert kinds >= {"same_gtin", "check_digit", "left_only", "right_only"}
    assert ("measure" in kinds) == (region is not None)
    out = ta.match(INPUTS[left_kind](left), INPUTS[right_kind](right), region=region)
    table = pa.table(out) if not isinstance(out, pa.Table) else out
    got = triples(table)
    assert len(got) == len(set(got))
    assert set(got) == expected


def test_many_threads_give_the_rows_of_one_in_the_same_order():
    # Enough rows for several slices of each side.
    left, right = catalogues(7, 150_000, 90_000)
    left_column, right_column = pa.array(left), pa.array(right)
    one = triples(ta.match(left_column, right_column, region="SE", threads=1))
    assert set(one) == model(left, right, "SE")
    for threads in (3, 16):
        assert triples(ta.match(left_column, right_column, region="SE", threads=threads)) == one


def test_rows_follow_the_longer_side_then_the_shorter_sides_unmatched():
    left = pa.array(["12345670", "96385074", "12345670", "40170725"])
    right = pa.array(["12345670", "11111111", "12345678"])
    assert triples(ta.match(left, right)) == [
        (0, 0, "same_gtin"),
        (0, 2, "check_digit"),
        (1, None, "left_only"),
        (2, 0, "same_gtin"),
        (2, 2, "check_digit"),
        (3, None, "left_only"),
        (None, 1, "right_only"),
    ]
    assert triples(ta.match(right, left)) == [
        (0, 0, "same_gtin"),
        (2, 0, "check_digit"),
        (None, 1, "right_only"),
        (0, 2, "same_gtin"),
        (2, 2, "check_digit"),
        (None, 3, "right_only"),
        (1, None, "left_only"),
    ]


def test_a_scale_label_meets_its_product_only_with_the_region():
    label = "2302148210869"  # a Swedish weight label: item 021482, 1086 g
    product = tallio.gs1.without_measure(label, "SE").shortest
    left, right = pa.array([label]), pa.array([product])
    assert triples(ta.match(left, right, region="SE")) == [(0, 0, "measure")]
    assert triples(ta.match(left, right)) == [(0, None, "left_only"), (None, 0, "right_only")]


def test_the_result_is_of_the_left_sides_kind():
    pl = pytest.importorskip("polars")
    cells = ["4006381333931", None, "x"]
    out = ta.match(pa.array(cells), pa.array(cells))
    assert isinstance(out, pa.Table) and out.column_names == ["left", "right", "match"]
    assert out.schema.field("left").type == pa.int64()
    assert out.schema.field("match").type == pa.dictionary(pa.int8(), pa.string())
    assert list(ta.MATCH_KINDS) == [
        "same_gtin",
        "check_digit",
        "measure",
        "left_only",
        "right_only",
    ]
    frame = ta.match(pl.Series("a", cells), pa.array(cells))
    assert isinstance(frame, pl.DataFrame) and frame.columns == ["left", "right", "match"]
    assert frame["match"].to_list() == [
        "same_gtin",
        "left_only",
        "left_only",
        "right_only",
        "right_only",
    ]
    pandas_frame = ta.match(pd.Series(cells), pd.Series(cells))
    assert isinstance(pandas_frame, pd.DataFrame)
    assert str(pandas_frame["left"].dtype) == "int64[pyarrow]"
    assert pandas_frame["left"].isna().tolist() == [False, False, False, True, True]
    column = ta.match(Producer(lambda: _hand_made(cells)), pa.array(cells))
    assert isinstance(column, ta.ArrowColumn) and len(column) == 5
    assert triples(pa.table(column)) == triples(out)


def _hand_made(cells):
    from arrow_c import array, int32s, schema

    data = b"".join((c or "").encode() for c in cells)
    ends, at = [0], 0
    for c in cells:
        at += len((c or "").encode())
        ends.append(at)
    return schema(b"u"), array(len(cells), [None, int32s(*ends), data])


def test_empty_columns():
    empty = pa.array([], pa.string())
    assert triples(ta.match(empty, empty)) == []
    assert triples(ta.match(pa.array(["12345670"]), empty)) == [(0, None, "left_only")]


@pytest.mark.parametrize(
    "region, error, message",
    [
        ("XX", ValueError, "unknown region 'XX'; known regions: DE, DK"),
        (46, TypeError, "region must be str or None, not int"),
    ],
)
def test_a_wrong_region_raises(region, error, message):
    with pytest.raises(error, match=message):
        ta.match(pa.array(["12345670"]), pa.array(["12345670"]), region=region)


def test_a_column_that_is_not_arrow_raises_type_error():
    with pytest.raises(TypeError, match="needs an Arrow column"):
        ta.match(["12345670"], pa.array(["12345670"]))


@pytest.mark.parametrize("case, make", MALFORMED, ids=[name for name, _ in MALFORMED])
@pytest.mark.parametrize("side", ["left", "right"])
def test_malformed_arrays_raise_value_error_and_are_released_once(case, make, side):
    producer = Producer(make)
    good = pa.array(["12345670"])
    with pytest.raises(ValueError, match="malformed Arrow array"):
        ta.match(producer, good) if side == "left" else ta.match(good, producer)
    assert producer.release_counts() == [1, 1]
