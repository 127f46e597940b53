"""Cells as a stranger's spreadsheet may hold them: the parser's code point classes, a
slow model of the cell rules to check against, and values whose conversion misbehaves."""

DIGITS = "0123456789"
WHITESPACE = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680"
    + "".join(chr(c) for c in range(0x2000, 0x200B))
    + "\u2028\u2029\u202f\u205f\u3000"
)
INVISIBLE = "\u200b\u2060\ufeff"
SEPARATORS = ".,"
DASHES = "-\xad\u2010\u2011\u2012\u2013\u2014\u2015\u2212"
# Every kind of "other" the parser must refuse: look-alikes of digits, spaces and dashes,
# controls, marks, private use, the ends of the code space.
OTHERS = (
    "\x00\x01\x08\x0e\x1f\x7f\x80\x84\x9f"
    "aeE+'\"/\\x"
    "\xe9\u0301\u0660\u06f0\u0966\uff10\uff19"
    "\u180e\u200c\u200d\u200e\u200f\u2016\u2063\ufe63\uff0c\uff0d\uff0e"
    "\ue000\ufffd\uffff\U0001f600\U0010ffff"
)
CLASSES = {
    "digit": DIGITS,
    "whitespace": WHITESPACE,
    "invisible": INVISIBLE,
    "separator": SEPARATORS,
    "dash": DASHES,
    "other": OTHERS,
}


def model(text):
    """What a cell reads as, by the rules written out plainly: ("gtin", canonical,
    (whitespace, separators, fraction)) or ("refused", reason, digits)."""
    if text == "":
        return ("refused", "empty", None)
    digits = ""
    count = 0
    fraction = None  # digits after the separator, once there is one
    whitespace = separators = False
    for ch in text:
        if ch in DIGITS:
            if fraction is None:
                count += 1
                digits += ch if count <= 14 else ""
            else:
                fraction += 1
        elif ch in WHITESPACE or ch in INVISIBLE:
            whitespace = True
        elif ch in SEPARATORS:
            if fraction is not None or count == 0:
                return ("refused", "non_numeric", None)
            fraction = 0
        elif ch in DASHES:
            separators = True
        else:
            return ("refused", "non_numeric", None)
    if fraction == 0:
        return ("refused", "non_numeric", None)
    if count == 0:
        return ("refused", "empty", None)
    if count < 8:
        return ("refused", "too_short", count)
    if count > 14:
        return ("refused", "too_long", count)
    return ("gtin", digits.rjust(14, "0"), (whitespace, separators, fraction is not None))


def reading(p):
    """A Parsed object in the shape `model` gives."""
    if p.is_gtin:
        return (
            "gtin",
            p.gtin.value,
            (p.removed_whitespace, p.removed_separators, p.dropped_fraction),
        )
    return ("refused", p.reason, p.digits)


class Raises(int):
    def __str__(self):
        raise ValueError("no text")


class NotText(int):
    def __str__(self):
        return 42


class Surrogate(int):
    def __str__(self):
        return "12\ud80034"


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("cannot say")


class RaisesUnprintable(int):
    def __str__(self):
        raise UnprintableError()


class EqRaises:
    """Compares by raising; hashes like whatever it is given, to meet it in a dict."""

    def __init__(self, like=None):
        self.like = like

    def __eq__(self, other):
        raise ValueError("no comparing")

    def __hash__(self):
        return hash(self.like)


class Falsy:
    def __bool__(self):
        raise ValueError("no truth")


class EqGivesUntruthy:
    def __eq__(self, other):
        return Falsy()

    __hash__ = object.__hash__
