# tallio.gs1 against independent peers: biip (prefix lookup, UPC-E, variable-measure numbers),
# gs1-prefix (organisation lookup) and python-stdnum (ISBN-10 and ISSN check characters).
# Every prefix and every GS1-8 range is compared; numbers are drawn from seeded generators.
# Where tallio differs on purpose, the case is listed below with the reason and the source.
import random
from decimal import Decimal

import pytest

from tallio import gs1


def gs1_check_digit(body):
    total = sum(int(d) * (3 if i % 2 == 0 else 1) for i, d in enumerate(reversed(body)))
    return str((10 - total % 10) % 10)


def with_check(body):
    return body + gs1_check_digit(body)


# --- issuing organisation --------------------------------------------------------------

# Four-digit GTIN-13 prefixes where biip's answer differs from tallio's.
BIIP_PREFIX_DIFFERENCES = {
    # biip reads GS1's GTIN-8 split of 960-962 into GS1 UK and GS1 Poland for GTIN-13s too.
    # GS1's Company Prefix list gives these as GS1-8 Prefixes ("GS1 UK - GTIN-8"): the member
    # organisations issue GTIN-8s from them, and the GTIN-13 range stays with GS1 Global
    # Office, as the rest of 960-969 does.
    **{f"96{d:02d}": ("GS1 UK", "GS1 Global Office") for d in range(25)},
    "9625": ("GS1 Poland", "GS1 Global Office"),
    "9626": ("GS1 Poland", "GS1 Global Office"),
}

# Three-digit prefixes where gs1-prefix's (organisation, country) differs from tallio's.
GS1_PREFIX_DIFFERENCES = {
    # XK is a user-assigned code, not part of ISO 3166-1 (ISO 3166 Maintenance Agency).
    381: (("GS1 Kosovo", "XK"), ("GS1 Kosovo", None)),
    # GS1's list writes the organisation in full.
    387: (("GS1 BIH", "BA"), ("GS1 BIH (Bosnia-Herzegovina)", "BA")),
    # GS1's list: "Managed by GS1 Global Office for future MO"; Global Office issues there.
    610: ((None, None), ("GS1 Global Office", None)),
    614: ((None, None), ("GS1 Global Office", None)),
    623: ((None, None), ("GS1 Global Office", None)),
    758: ((None, None), ("GS1 Global Office", None)),
    894: ((None, None), ("GS1 Global Office", None)),
    # Not in GS1's list (gs1-prefix notes that only Wikipedia has it).
    612: (("GS1 Somalia", "SO"), (None, None)),
    # Viet Nam is VN in ISO 3166-1.
    893: (("GS1 Vietnam", "VD"), ("GS1 Vietnam", "VN")),
    # GS1's list: "Used for demonstrations and examples of the GS1 system", no issuer.
    952: (("GS1 Global Office", None), (None, None)),
}


def biip_issuer(usage):
    """The organisation in biip's usage text, which quotes GS1's list."""
    if usage is None:
        return None
    if usage.endswith(" - GTIN-8"):
        usage = usage[: -len(" - GTIN-8")]
    if usage == "GS1 US reserved for future use":
        return "GS1 US"
    if usage.startswith("Global Office") or usage == "Managed by GS1 Global Office for future MO":
        return "GS1 Global Office"
    if usage.startswith("GS1 ") and "coupon" not in usage and "Restricted" not in usage:
        return usage
    return None


def test_issuer_of_every_gtin13_prefix_against_biip():
    prefixes = pytest.importorskip("biip.gs1_prefixes")
    values = [f"{p:04d}123456789" for p in range(10000)]
    ours = gs1.issuer_many(values)
    for value, mine in zip(values, ours):
        found = prefixes.GS1Prefix.extract(value)
        theirs = biip_issuer(found.usage if found else None)
        expected = BIIP_PREFIX_DIFFERENCES.get(value[:4], (theirs, theirs))
        assert (theirs, mine) == (expected[0], expected[1]), value


def test_issuer_of_prefix_000_behind_an_indicator_against_biip():
    prefixes = pytest.importorskip("biip.gs1_prefixes")
    # 0000000 (restricted circulation), 0000001-0000099 (unused), 00001-00009 (GS1 US).
    values = [with_check("1000" + f"{p:04d}" + "12345") for p in range(10000)]
    for value in values:
        found = prefixes.GS1Prefix.extract(value[1:])
        assert gs1.issuer(value) == biip_issuer(found.usage if found else None), value


def test_issuer_of_every_gs1_8_prefix_against_biip():
    prefixes = pytest.importorskip("biip.gs1_prefixes")
    values = [f"{p:04d}1234" for p in range(10000)]
    for value, mine in zip(values, gs1.issuer_many(values)):
        found = prefixes.GS18Prefix.extract(value)
        assert mine == biip_issuer(found.usage if found else None), value


def test_issuer_of_every_prefix_against_gs1_prefix():
    gs1_prefix = pytest.importorskip("gs1_prefix")
    for p in range(1000):
        value = f"{p:03d}1234567890"
        found = gs1_prefix.lookup(value).range
        theirs = (
            (found.issuing_organisation, found.organisation_country_code) if found else (None, None)
        )
        mine = (gs1.issuer(value), gs1.issuer_country(value))
        expected = GS1_PREFIX_DIFFERENCES.get(p, (theirs, theirs))
        assert (theirs, mine) == expected, p


# --- UPC-E -------------------------------------------------------------------------------

# biip refuses a UPC-E or UPC-A whose check digit is wrong; tallio keeps the check digit as
# read (a wrong one is a property of the value, as everywhere in tallio). Compared on
# correct check digits only; this case shows the difference.
UPCE_DIFFERENCES = [("04252610", "042100005260")]


# biip suppresses a UPC-A that begins 0000; tallio reads its GTIN as a GTIN-8 (digits 1 to 6
# of the canonical form are zeros) and gives a GTIN-8 no UPC-E. GS1 leaves UPC-A numbers
# beginning 0000 unused, to avoid collision with GTIN-8 (GS1 General Specifications).
def is_gtin8_in_disguise(upc_a):
    return upc_a.startswith("0000")


def test_upce_expansion_against_biip():
    upc = pytest.importorskip("biip.upc")
    rng = random.Random(15)
    for _ in range(20000):
        body = str(rng.randrange(2)) + f"{rng.randrange(1000000):06d}"
        expanded = upc.Upc.parse(body).as_upc_a()  # seven digits: check digit computed
        for text in (body + expanded[-1], body) + ((body[1:],) if body[0] == "0" else ()):
            assert gs1.upce_to_gtin12(text) == expanded, text
    for text, gtin12 in UPCE_DIFFERENCES:
        assert gs1.upce_to_gtin12(text) == gtin12
        with pytest.raises(Exception):
            upc.Upc.parse(text)


def test_upce_suppression_against_biip():
    upc = pytest.importorskip("biip.upc")
    import biip

    rng = random.Random(1515)
    values = []
    for _ in range(20000):
        # Half drawn at random (rarely suppressible), half with the zeros the rules need.
        ns = str(rng.randrange(2))
        if rng.randrange(2):
            values.append(with_check(ns + f"{rng.randrange(10**10):010d}"))
        else:
            manufacturer = f"{rng.randrange(100000):05d}"
            zeros = rng.randrange(1, 4)
            manufacturer = manufacturer[: 5 - zeros] + "0" * zeros
            values.append(with_check(ns + manufacturer + f"{rng.randrange(1000):05d}"))
    ours = gs1.upce_many(values)
    suppressed = 0
    for value, mine in zip(values, ours):
        try:
            theirs = upc.Upc.parse(value).as_upc_e()
        except biip.EncodeError:
            theirs = None
        if is_gtin8_in_disguise(value):
            assert mine is None, value
            continue
        assert mine == theirs, value
        suppressed += mine is not None
    assert suppressed > 3000


# --- variable-measure numbers ------------------------------------------------------------

REGIONS = {
    "DE": "de",
    "DK": "dk",
    "EE": "ee",
    "FI": "fi",
    "GB": "gb",
    "LT": "lt",
    "LV": "lv",
    "NO": "no",
    "SE": "se",
}


# (region, prefix) that tallio decodes and biip does not.
RCN_DIFFERENCES = {
    # GS1 UK, "How to barcode variable measure items": branded variable-measure numbers
    # start 20XXX or 28XXX, then a two-digit reference, the price verifier and four digits
    # of price in pence. biip knows 20 only.
    ("GB", "28"),
}


def price_weight_check(digits):
    from biip.checksums import gs1_price_weight_check_digit

    return gs1_price_weight_check_digit(digits)


def random_rcn(rng, prefix):
    return with_check(prefix + f"{rng.randrange(10**10):010d}")


@pytest.mark.parametrize("region", sorted(REGIONS))
def test_variable_measure_against_biip(region):
    pytest.importorskip("biip")
    from biip import ParseConfig, ParseError
    from biip.gtin import Gtin

    rng = random.Random(region)
    config = ParseConfig(rcn_region=REGIONS[region], rcn_verify_variable_measure=False)
    decoded = 0
    for prefix in ["02"] + [str(p) for p in range(20, 30)]:
        values = [random_rcn(rng, prefix) for _ in range(300)]
        for value, mine in zip(values, gs1.variable_measure_many(values, region)):
            try:
                rcn = Gtin.parse(value, config=config)
            except ParseError:
                rcn = None
            theirs = None
            if rcn is not None and (rcn.weight, rcn.price, rcn.count) != (None, None, None):
                if rcn.weight is not None:
                    theirs = ("weight", int(rcn.weight * 1000))
                elif rcn.price is not None:
                    theirs = ("price", int(rcn.price * 100))
                else:
                    theirs = ("count", rcn.count)
                theirs = (rcn.item_reference,) + theirs
            if (region, prefix) in RCN_DIFFERENCES:
                assert theirs is None and mine is not None, value
                continue
            assert (None if mine is None else mine[:3]) == theirs, value
            if mine is None:
                assert gs1.without_measure(value, region) is None
                continue
            decoded += 1
            assert (
                gs1.without_measure(value, region).shortest == rcn.without_variable_measure().value
            ), value
            if mine.measure_check_digit is not None:
                digits = value[7:12] if region == "DE" else value[8:12]  # the measure digits
                assert mine.expected_measure_check_digit == price_weight_check(digits), value
    assert decoded > 0


def test_measure_check_digit_biip_verifies_as_we_do():
    pytest.importorskip("biip")
    from biip import ParseConfig, ParseError
    from biip.gtin import Gtin

    rng = random.Random(7)
    for _ in range(2000):
        value = random_rcn(rng, "28")
        mine = gs1.variable_measure(value, "DE")
        try:
            Gtin.parse(value, config=ParseConfig(rcn_region="de"))
            theirs = True
        except ParseError:
            theirs = False
        assert mine.measure_check_digit_is_valid is theirs, value


def test_weights_are_grams_and_prices_minor_units():
    # biip gives kilograms and major units as Decimals; tallio whole grams and minor units.
    assert gs1.variable_measure("2302148210869", "SE").value == int(Decimal("1.086") * 1000)


# --- publications ------------------------------------------------------------------------


def test_isbn10_against_stdnum():
    isbn = pytest.importorskip("stdnum.isbn")
    rng = random.Random(978)
    values = [with_check("978" + f"{rng.randrange(10**9):09d}") for _ in range(20000)]
    ours = gs1.isbn10_many(values)
    assert ours == [isbn.to_isbn10(v) for v in values]
    assert any(code.endswith("X") for code in ours)


def test_issn_against_stdnum():
    issn = pytest.importorskip("stdnum.issn")
    rng = random.Random(977)
    bodies = [f"{rng.randrange(10**7):07d}" for _ in range(20000)]
    values = [with_check("977" + body + f"{rng.randrange(100):02d}") for body in bodies]
    ours = gs1.issn_many(values)
    assert ours == [body + issn.calc_check_digit(body) for body in bodies]
    assert all(issn.is_valid(code) for code in ours)
    assert any(code.endswith("X") for code in ours)


def test_ismn_against_stdnum():
    ismn = pytest.importorskip("stdnum.ismn")
    rng = random.Random(9790)
    values = [with_check("9790" + f"{rng.randrange(10**8):08d}") for _ in range(2000)]
    for value, code in zip(values, gs1.ismn_many(values)):
        assert ismn.is_valid(code) and ismn.to_ismn13(code) == value, value
