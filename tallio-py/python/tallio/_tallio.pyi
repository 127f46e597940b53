"""GTIN parsing, canonicalisation, match keys and GS1 classification."""

# Type stubs for the extension module, kept exact to what it registers: every class, attribute,
# method and function, the parameter names, and the docstrings as the runtime has them.
# Attributes are read-only properties; GtinKey has no __str__ of its own on purpose.

from typing import Final, List, Literal, Optional, TypeVar, Union, final

__all__ = [
    "__doc__",
    "DOMAIN_MIN_DIGITS",
    "DOMAIN_MAX_DIGITS",
    "Gtin14",
    "GtinKey",
    "Parsed",
    "parse",
    "store_form",
    "key",
    "store_form_many",
    "key_strings",
    "parse_many",
]

# One cell: what a spreadsheet or dataframe cell can hold. bool is an int and reads as "True".
_Cell = Union[str, int, float, None]
_CellT = TypeVar("_CellT", bound=_Cell)

_Reason = Literal["empty", "non_numeric", "too_short", "too_long"]
_Encoding = Literal["GTIN-8", "GTIN-12", "GTIN-13", "GTIN-14"]
_Indicator = Literal["grouping", "variable_measure"]
_Allocation = Literal[
    "restricted_circulation_company",
    "restricted_circulation_region",
    "company_prefix",
    "upc_company_prefix",
    "reserved_gs1_us",
    "unused_for_gtin8",
    "gtin8_issuance",
    "epc_general_manager",
    "demonstration",
    "issn",
    "isbn",
    "ismn",
    "refund_receipt",
    "coupon",
    "reserved_coupon",
    "reserved_future_use",
]

DOMAIN_MIN_DIGITS: Final = 8
DOMAIN_MAX_DIGITS: Final = 14

@final
class Gtin14:
    """A GTIN in canonical GTIN-14 form."""
    def key(self) -> GtinKey:
        """The match key. Returns a `GtinKey`, never a `str` \u2014 see that class."""
    def with_recomputed_check_digit(self) -> Gtin14:
        """The same first thirteen digits with a correct check digit appended.

        Export use only. This changes which product the code identifies
        whenever the original check digit was not a mistake.
        """
    @property
    def value(self) -> str:
        """The canonical form: fourteen digits, check digit preserved."""
    @property
    def shortest(self) -> str:
        """The shortest standard form \u2014 GTIN-8, -12, -13 or -14."""
    @property
    def encoding(self) -> _Encoding:
        """Which standard encoding `shortest` occupies: `"GTIN-8"`, `"GTIN-12"`,
        `"GTIN-13"` or `"GTIN-14"`.
        """
    @property
    def significant_digits(self) -> int:
        """Digits that are not leading zeros."""
    @property
    def check_digit(self) -> int:
        """The check digit the value carries."""
    @property
    def expected_check_digit(self) -> int:
        """The check digit GS1 Mod-10 says it should carry."""
    @property
    def check_digit_is_valid(self) -> bool:
        """Whether the check digit is correct. A classification, not a verdict:
        variable-weight in-store codes fail this on purpose.
        """
    @property
    def indicator(self) -> Optional[_Indicator]:
        """`"variable_measure"`, `"grouping"`, or `None` for a padded value that
        has no indicator digit at all.
        """
    @property
    def indicator_digit(self) -> Optional[int]:
        """The indicator digit itself, or `None`."""
    @property
    def allocation(self) -> _Allocation:
        """What GS1 allocated this range for, as a stable snake_case name."""
    @property
    def allocation_description(self) -> str:
        """GS1's own wording for the range."""
    @property
    def is_restricted_circulation(self) -> bool:
        """Whether the range is restricted-circulation \u2014 in-store or regional."""
    @property
    def is_publication_or_coupon(self) -> bool:
        """Whether the range identifies a publication or coupon rather than a
        trade item.
        """
    @property
    def looks_like_internal_code(self) -> bool:
        """Fewer significant digits than GTIN-8 can express, so never issued by
        GS1. A guess at "internal PLU", named as one.
        """
    @property
    def measure_field_looks_zeroed(self) -> bool:
        """Restricted-circulation, ends in five zeros, check digit stale. A guess
        at "variable weight", named as one.
        """
    def __str__(self) -> str: ...
    def __repr__(self) -> str: ...
    def __hash__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class GtinKey:
    """A check-digit-agnostic match key. **Not a GTIN.**

    Deliberately awkward to turn into a string. It has no `__str__`, so
    `f"{key}"` and `str(key)` both produce `GtinKey('07390525907740')` rather
    than a bare number \u2014 a key that leaks into an export shows up as visibly
    wrong instead of as a plausible, fabricated identifier. The only way to
    the digits is `as_key_str()`, which says what it is at the call site.
    """
    def as_key_str(self) -> str:
        """The key as fourteen characters. Storing or exporting this stores or
        exports a match key.
        """
    def __repr__(self) -> str: ...
    def __hash__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class Parsed:
    """The result of reading one cell."""
    def key(self) -> Optional[GtinKey]:
        """The match key, or `None` outside the domain."""
    @property
    def raw(self) -> str:
        """The input, verbatim, whatever it was."""
    @property
    def gtin(self) -> Optional[Gtin14]:
        """The canonical form, or `None`."""
    @property
    def reason(self) -> Optional[_Reason]:
        """`"empty"`, `"non_numeric"`, `"too_short"`, `"too_long"`, or `None`."""
    @property
    def message(self) -> Optional[str]:
        """A sentence fit to show a user, or `None`."""
    @property
    def digits(self) -> Optional[int]:
        """How many digits were found, when the count is why it was refused."""
    @property
    def store_form(self) -> str:
        """What to write when storing: canonical for a GTIN, the raw input
        untouched for anything else. Never blank unless the input was.
        """
    @property
    def was_cleaned(self) -> bool:
        """Whether anything had to be removed to read the value."""
    @property
    def removed_whitespace(self) -> bool:
        """Whitespace was removed."""
    @property
    def removed_separators(self) -> bool:
        """Dashes were removed."""
    @property
    def dropped_fraction(self) -> bool:
        """A fractional part was dropped \u2014 the value arrived as a number."""
    @property
    def is_gtin(self) -> bool:
        """Whether this is a GTIN."""
    def __repr__(self) -> str: ...

def parse(value: _Cell) -> Parsed:
    """Read one cell."""

def store_form(value: _Cell) -> str:
    """What to write when storing this value."""

def key(value: _Cell) -> Optional[GtinKey]:
    """The match key for this value, or `None` outside the domain."""

def store_form_many(values: List[_CellT]) -> List[str]:
    """Storage forms for a whole column. Releases the GIL for the work."""

def key_strings(values: List[_CellT]) -> List[Optional[str]]:
    """Match keys for a whole column, as strings, with `None` where there is no
    key.

    Named `key_strings` rather than `keys` on purpose. This is the one place
    the type distinction is deliberately dropped \u2014 a dataframe column needs
    strings \u2014 so the call site has to say so.
    """

def parse_many(values: List[_CellT]) -> List[Parsed]:
    """Parse a whole column."""
