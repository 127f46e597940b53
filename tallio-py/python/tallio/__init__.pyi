"""GTIN parsing, canonicalisation, match keys and GS1 classification."""

# The package re-exports the extension module's __all__; at runtime that list is copied from
# the module, here it is spelled out so that type checkers see the same names.

from tallio._tallio import *
from tallio._audit import AuditReport as AuditReport, audit as audit

__version__: str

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
