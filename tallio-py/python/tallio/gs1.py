"""GS1 knowledge beyond the allocation table, one value or a whole column at a time.

Which GS1 member organisation issued a prefix, UPC-E in both directions, the measure inside
variable-measure (restricted-circulation) numbers by region, and the ISBN-10, ISSN and ISMN
inside publication GTINs.

Every function takes a `Gtin14` or a cell, read as `tallio.parse` reads it (a cell that holds
no GTIN has no answer), and returns `None` where there is no answer. Each has a `_many` twin
that takes a list and returns a list in the same order, with `None` where there is no
answer; it runs the core work with the GIL released. Anything but a `Gtin14`, str, int,
float or None raises TypeError.
"""

from typing import List, NamedTuple, Optional, Tuple, TypeVar, Union

from tallio import _engine
from tallio._tallio import Gtin14, parse

__all__ = [
    "REGIONS",
    "VariableMeasure",
    "issuer",
    "issuer_many",
    "issuer_country",
    "issuer_country_many",
    "upce_to_gtin12",
    "upce_to_gtin12_many",
    "upce",
    "upce_many",
    "variable_measure",
    "variable_measure_many",
    "without_measure",
    "without_measure_many",
    "isbn10",
    "isbn10_many",
    "issn",
    "issn_many",
    "ismn",
    "ismn_many",
]

Value = Union[Gtin14, str, int, float, None]
# A list of any of these kinds, or of a mix: List[str] is accepted as it is.
_ValueT = TypeVar("_ValueT", bound=Value)
_UpceT = TypeVar("_UpceT", bound=Union[str, int, None])

REGIONS: Tuple[str, ...] = _engine.gs1_regions()
"""The regions whose variable-measure rules tallio knows, as ISO 3166-1 alpha-2 codes.

A region may be given in either case; "UK" is read as "GB"."""


class VariableMeasure(NamedTuple):
    """What a variable-measure number carries, by its region's rules."""

    item_reference: str
    """The item reference digits after the two prefix digits."""
    measure: str
    """`"weight"`, `"price"` or `"count"`."""
    value: int
    """The weight in grams, the price in the currency's minor units, or the count."""
    measure_check_digit: Optional[int]
    """The price or weight check digit the number carries, or `None` where the rule has none."""
    expected_measure_check_digit: Optional[int]
    """The check digit GS1's price/weight formula gives for the measure digits, or `None`."""

    @property
    def measure_check_digit_is_valid(self) -> Optional[bool]:
        """Whether the carried price or weight check digit is right; `None` where the rule
        has none."""
        if self.measure_check_digit is None:
            return None
        return self.measure_check_digit == self.expected_measure_check_digit


_new_tuple = tuple.__new__


def _measure(raw: Optional[tuple]) -> Optional[VariableMeasure]:
    return None if raw is None else _new_tuple(VariableMeasure, raw)


def issuer(value: Value) -> Optional[str]:
    """The GS1 member organisation that issues numbers in the value's prefix range, as GS1
    writes its name ("GS1 Germany", "GS1 US", "GS1 Global Office").

    A GTIN-8 is read by its GS1-8 Prefix, which GS1 assigns apart from the GTIN-13 ranges.
    `None` where no organisation issues numbers: restricted circulation, publications,
    coupons, refund receipts, demonstrations and unassigned prefixes. The prefix says who
    issued the number, not where the product was made.
    """
    return _engine.gs1_issuer(value)


def issuer_many(values: List[_ValueT]) -> List[Optional[str]]:
    """`issuer` over a list. Releases the GIL for the work."""
    return _engine.gs1_issuer_many(values)


def issuer_country(value: Value) -> Optional[str]:
    """The ISO 3166-1 alpha-2 code of the issuing organisation ("DE"), or `None` where there
    is no issuer or it has no code of its own (GS1 Global Office, GS1 Belgium & Luxembourg,
    GS1 Kosovo)."""
    return _engine.gs1_issuer_country(value)


def issuer_country_many(values: List[_ValueT]) -> List[Optional[str]]:
    """`issuer_country` over a list. Releases the GIL for the work."""
    return _engine.gs1_issuer_country_many(values)


def upce_to_gtin12(value: Union[str, int, None]) -> Optional[str]:
    """The GTIN-12 (UPC-A) a UPC-E stands for, as twelve digits.

    The UPC-E is six digits (number system 0, check digit computed), seven (number system
    and six digits, check digit computed) or eight (check digit kept as read, right or
    wrong); surrounding spaces and tabs are ignored. `None` for anything else, and for a
    number system other than 0 or 1. Pass UPC-Es as str: an int has lost its leading zero,
    so 1234565 reads as number system 1. `tallio.parse` keeps reading an 8-digit cell as a
    GTIN-8.
    """
    return _engine.gs1_upce_to_gtin12(value)


def upce_to_gtin12_many(values: List[_UpceT]) -> List[Optional[str]]:
    """`upce_to_gtin12` over a list. Releases the GIL for the work."""
    return _engine.gs1_upce_to_gtin12_many(values)


def upce(value: Value) -> Optional[str]:
    """The 8-digit UPC-E form of a GTIN-12 with number system 0 or 1, when the zero-suppression
    rules allow one; the check digit is carried over. `None` otherwise, and for GTIN-8, -13
    and -14 encodings."""
    return _engine.gs1_upce(value)


def upce_many(values: List[_ValueT]) -> List[Optional[str]]:
    """`upce` over a list. Releases the GIL for the work."""
    return _engine.gs1_upce_many(values)


def variable_measure(value: Value, region: str) -> Optional[VariableMeasure]:
    """The item reference and measure inside a variable-measure number (GTIN-13 prefix 20 to
    29, or GTIN-12 number system 2) by the rules of `region` (see `REGIONS`).

    `None` for other values and for a prefix the region's rules leave undefined. The GTIN's
    own check digit plays no part. Raises ValueError for an unknown region.
    """
    return _measure(_engine.gs1_variable_measure(value, region))


def variable_measure_many(values: List[_ValueT], region: str) -> List[Optional[VariableMeasure]]:
    """`variable_measure` over a list. Releases the GIL for the work."""
    return [_measure(raw) for raw in _engine.gs1_variable_measure_many(values, region)]


def without_measure(value: Value, region: str) -> Optional[Gtin14]:
    """The same variable-measure number with its measure zeroed and both check digits (the
    price or weight check digit where the rule has one, and the GTIN's) recomputed: the form
    a product master holds, so that a scale label's match key equals the item's.

    `None` where `variable_measure` is `None`. Raises ValueError for an unknown region.
    """
    digits = _engine.gs1_without_measure(value, region)
    return None if digits is None else parse(digits).gtin


def without_measure_many(values: List[_ValueT], region: str) -> List[Optional[str]]:
    """`without_measure` over a list, as canonical fourteen-digit strings (what `store_form`
    writes), `None` where there is no answer. Releases the GIL for the work."""
    return _engine.gs1_without_measure_many(values, region)


def isbn10(value: Value) -> Optional[str]:
    """The ISBN-10 of a 978 GTIN-13, ten characters with its mod-11 check character ("X" for
    ten). `None` for other values, for 979 (those ISBNs have no ISBN-10) and for a GTIN whose
    check digit is wrong: a new check character would hide the misread."""
    return _engine.gs1_isbn10(value)


def isbn10_many(values: List[_ValueT]) -> List[Optional[str]]:
    """`isbn10` over a list. Releases the GIL for the work."""
    return _engine.gs1_isbn10_many(values)


def issn(value: Value) -> Optional[str]:
    """The ISSN of a 977 GTIN-13, eight characters without the hyphen, with its mod-11 check
    character; the two variant digits are dropped. `None` for other values and for a wrong
    GTIN check digit."""
    return _engine.gs1_issn(value)


def issn_many(values: List[_ValueT]) -> List[Optional[str]]:
    """`issn` over a list. Releases the GIL for the work."""
    return _engine.gs1_issn_many(values)


def ismn(value: Value) -> Optional[str]:
    """The ISMN of a 979-0 GTIN-13 in its ten-character form ("M230671187"), which shares the
    GTIN's check digit; the GTIN-13 itself is the 13-digit ISMN. `None` for other values and
    for a wrong check digit."""
    return _engine.gs1_ismn(value)


def ismn_many(values: List[_ValueT]) -> List[Optional[str]]:
    """`ismn` over a list. Releases the GIL for the work."""
    return _engine.gs1_ismn_many(values)
