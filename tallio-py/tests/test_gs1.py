# tallio.gs1: issuing organisation, UPC-E, variable-measure numbers and publications, over one
# value and over a list, and how each refuses bad input.
import pytest

import tallio
from tallio import gs1

GERMAN = "4006381333931"


@pytest.mark.parametrize(
    "value, name, country",
    [
        (GERMAN, "GS1 Germany", "DE"),
        (tallio.parse(GERMAN).gtin, "GS1 Germany", "DE"),  # a Gtin14 as well as a cell
        (" 4006-3813-3393-1 ", "GS1 Germany", "DE"),  # read as parse reads it
        (4006381333931, "GS1 Germany", "DE"),
        (4006381333931.0, "GS1 Germany", "DE"),
        ("036000291452", "GS1 US", "US"),
        ("9500000000000", "GS1 Global Office", None),
        ("5400000000004", "GS1 Belgium & Luxembourg", None),
        ("8680000000000", "GS1 T\u00fcrkiye", "TR"),
        ("96251234", "GS1 Poland", "PL"),  # a GTIN-8 range of its own
        ("2000000000000", None, None),  # restricted circulation
        ("9780306406157", None, None),  # ISBN
        ("1400000000000", None, None),  # not assigned
        ("n/a", None, None),  # no GTIN in the cell
        (None, None, None),
    ],
)
def test_issuer_and_country(value, name, country):
    assert gs1.issuer(value) == name
    assert gs1.issuer_country(value) == country


@pytest.mark.parametrize(
    "upce, gtin12",
    [
        ("04252614", "042100005264"),
        ("0425261", "042100005264"),
        ("425261", "042100005264"),
        ("14252611", "142100005261"),
        ("04252610", "042100005260"),  # the check digit as read
        ("24252614", None),  # number system 2
        ("94252614", None),
        ("0425a614", None),
        ("12345", None),
        ("123456789", None),
        ("", None),
        (None, None),
        (425261, "042100005264"),  # an int: six digits, number system 0
    ],
)
def test_upce_to_gtin12(upce, gtin12):
    assert gs1.upce_to_gtin12(upce) == gtin12


@pytest.mark.parametrize(
    "value, form",
    [
        ("042100005264", "04252614"),
        (tallio.parse("042100005264").gtin, "04252614"),
        ("036000291452", None),  # zeros not where the rules need them
        ("212345000054", None),  # number system 2
        (GERMAN, None),  # GTIN-13
        ("00012345", None),  # GTIN-8
        ("abc", None),
    ],
)
def test_upce(value, form):
    assert gs1.upce(value) == form


def test_upce_expands_back_to_its_gtin12():
    assert gs1.upce_to_gtin12(gs1.upce("012345000058")) == "012345000058"


@pytest.mark.parametrize(
    "value, region, expected",
    [
        ("2302148210869", "SE", ("021482", "weight", 1086, None, None)),
        ("2302148210869", "se", ("021482", "weight", 1086, None, None)),
        ("2502148210863", "FI", ("021482", "weight", 108600, None, None)),
        ("2202148210862", "NO", ("021482", "price", 108600, None, None)),
        ("2812346146858", "DE", ("1234", "weight", 14685, 6, 6)),
        ("2212345146857", "DE", ("1234", "price", 14685, 5, 6)),
        ("2012345928756", "GB", ("12345", "price", 2875, 9, 9)),
        ("2012345928756", "UK", ("12345", "price", 2875, 9, 9)),
        ("2812345928752", "GB", ("12345", "price", 2875, 9, 9)),
        ("2712345012348", "DK", ("12345", "weight", 1234, None, None)),
        ("2302148210869", "EE", ("021482", "weight", 1086, None, None)),
        ("2402148210866", "LV", ("021482", "weight", 10860, None, None)),
        ("2302148210869", "LT", ("021482", "weight", 1086, None, None)),
        ("2602148210860", "SE", None),  # not a Swedish variable-measure prefix
        (GERMAN, "DE", None),
        ("x", "SE", None),
    ],
)
def test_variable_measure(value, region, expected):
    decoded = gs1.variable_measure(value, region)
    if expected is None:
        assert decoded is None
        return
    assert isinstance(decoded, gs1.VariableMeasure)
    assert tuple(decoded) == expected
    valid = None if expected[3] is None else expected[3] == expected[4]
    assert decoded.measure_check_digit_is_valid is valid


def test_without_measure_gives_the_product_masters_key():
    label, master = "2812346146858", "2812340000002"
    zeroed = gs1.without_measure(label, "DE")
    assert isinstance(zeroed, tallio.Gtin14)
    assert zeroed == tallio.parse(master).gtin
    assert zeroed.key() == tallio.key(master)
    assert gs1.without_measure_many([label, master, GERMAN], "DE") == [
        "02812340000002",
        "02812340000002",
        None,
    ]
    assert gs1.without_measure(GERMAN, "DE") is None


@pytest.mark.parametrize("region", ["US", "", "SWE", "sweden"])
def test_unknown_region_lists_the_known_ones(region):
    message = (
        f"unknown region {region!r}; known regions: DE, DK, EE, FI, GB, LT, LV, NO, SE "
        "(UK is read as GB)"
    )
    for call in (
        lambda: gs1.variable_measure("2302148210869", region),
        lambda: gs1.variable_measure_many([], region),
        lambda: gs1.without_measure("2302148210869", region),
        lambda: gs1.without_measure_many([], region),
    ):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == message


def test_region_must_be_a_str():
    with pytest.raises(TypeError, match="^region must be str, not int$"):
        gs1.variable_measure("2302148210869", 46)


def test_regions():
    assert gs1.REGIONS == ("DE", "DK", "EE", "FI", "GB", "LT", "LV", "NO", "SE")


@pytest.mark.parametrize(
    "function, value, code",
    [
        (gs1.isbn10, "9780306406157", "0306406152"),
        (gs1.isbn10, "9781843560951", "184356095X"),
        (gs1.isbn10, "9780306406150", None),  # wrong GTIN check digit
        (gs1.isbn10, "9791234567896", None),  # 979 ISBNs have no ISBN-10
        (gs1.issn, "9770317847001", "03178471"),
        (gs1.issn, "9771144875007", "1144875X"),
        (gs1.issn, GERMAN, None),
        (gs1.ismn, "9790230671187", "M230671187"),
        (gs1.ismn, "9791234567896", None),
    ],
)
def test_publications(function, value, code):
    assert function(value) == code


SINGLE_AND_MANY = [
    (gs1.issuer, gs1.issuer_many),
    (gs1.issuer_country, gs1.issuer_country_many),
    (gs1.upce_to_gtin12, gs1.upce_to_gtin12_many),
    (gs1.upce, gs1.upce_many),
    (gs1.isbn10, gs1.isbn10_many),
    (gs1.issn, gs1.issn_many),
    (gs1.ismn, gs1.ismn_many),
    (lambda v: gs1.variable_measure(v, "DE"), lambda vs: gs1.variable_measure_many(vs, "DE")),
]

MIXED_COLUMN = [
    GERMAN,
    tallio.parse("9780306406157").gtin,
    "042100005264",
    "04252614",
    "9770317847001",
    "9790230671187",
    "2812346146858",
    None,
    "",
    "n/a",
    7.5,
    4006381333931,
]


@pytest.mark.parametrize("single, many", SINGLE_AND_MANY)
def test_many_answers_like_single_in_order(single, many):
    assert many(MIXED_COLUMN) == [single(v) for v in MIXED_COLUMN]
    assert many([]) == []


@pytest.mark.parametrize("single, many", SINGLE_AND_MANY)
def test_bad_values_raise_type_error(single, many):
    with pytest.raises(TypeError, match="^expected Gtin14, str, int, float or None, got bytes$"):
        single(b"4006381333931")
    with pytest.raises(
        TypeError, match="^every item must be Gtin14, str, int, float or None: item 1 is list$"
    ):
        many([GERMAN, []])
    with pytest.raises(TypeError, match="cannot be converted to 'PyList'"):
        many((GERMAN,))


def test_column_work_releases_the_gil(ticks_during_work):
    assert ticks_during_work(gs1.issuer_many, GERMAN) > 0
