"""Running the tallio command inside the test process, for the command's tests."""

import json
import re

from tallio import _tallio, cli


def run(capsys, *args):
    """Exit status, standard output and standard error of `tallio ARGS...`."""
    status = cli.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


def audit_json(capsys, path, *more):
    """The --json report of the gtin column of `path`, from a run that must succeed quietly."""
    status, out, err = run(capsys, "audit", path, "--column", "gtin", "--json", *more)
    assert (status, err) == (0, "")
    return json.loads(out)


def lost(cell):
    """What the command says a GTIN cell's reading lost ("signed_number", "nonzero_fraction"),
    or None: a slow model over the cell's text, a minus before its first digit or a digit
    other than 0 after its decimal separator."""
    parsed = _tallio.parse(cell)
    if parsed.gtin is None:
        return None
    text = parsed.raw
    first = next(i for i, c in enumerate(text) if "0" <= c <= "9")
    if "-" in text[:first] or "\u2212" in text[:first]:
        return "signed_number"
    separator = re.search("[.,]", text)
    if separator and re.search("[1-9]", text[separator.end() :]):
        return "nonzero_fraction"
    return None


def written(cells):
    """The store form clean writes for each cell: the cell's own text when its reading lost
    information."""
    return [
        _tallio.parse(c).raw if lost(c) else s
        for c, s in zip(cells, _tallio.store_form_many(cells))
    ]


def written_keys(cells):
    """The key clean adds for each cell: none where the reading lost information."""
    return [None if lost(c) else k for c, k in zip(cells, _tallio.key_strings(cells))]


def written_reasons(cells):
    """The reason clean adds for each cell, without the hint after a colon."""
    return [p.reason or lost(c) for c, p in zip(cells, _tallio.parse_many(cells))]


def reason_codes(texts):
    """The reason column's codes without their hints."""
    return [t.split(":")[0] if t else t for t in texts]
