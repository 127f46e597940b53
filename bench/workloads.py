"""The benchmark's two columns, made from a seed: nothing big is kept in the repository.

clean: str cells of valid 13-digit GTINs.
messy: a supplier column as it arrives: about half clean 13-digit strs, the rest
12-digit UPCs, cells with spaces, dashes and no-break spaces, floats such as
7390525907742.0, ints, empty strings and None, junk such as "n/a" and "TBD", and
numbers too short or too long to be GTINs.
"""

import random

FULL_SIZE = 1_000_000
QUICK_SIZE = 20_000

JUNK = ["n/a", "N/A", "TBD", "-", "#N/A", "unknown", "?", "see note", "0", "null"]
NBSP = "\u00a0"


# GS1 Mod-10 weights a digit 3, 1, 3, 1... counting from the right, so every
# 4-digit group of a number weighs the same: the weighted sum of each group.
_GROUP_SUM = [
    3 * (x % 10) + (x // 10 % 10) + 3 * (x // 100 % 10) + (x // 1000) for x in range(10_000)
]


def _with_check_digit(body):
    """The digits of `body` (an int below 10**12) with their check digit appended."""
    total = (
        _GROUP_SUM[body % 10_000] + _GROUP_SUM[body // 10_000 % 10_000] + _GROUP_SUM[body // 10**8]
    )
    return f"{body}{-total % 10}"


def _gtin13(rng):
    return _with_check_digit(rng.randrange(10**11, 10**12))


def _upc12(rng):
    return _with_check_digit(rng.randrange(10**10, 10**11))


def _decorated(rng):
    """A valid GTIN-13 with the noise spreadsheets and suppliers add."""
    g = _gtin13(rng)
    kind = rng.randrange(5)
    if kind == 0:
        return f" {g} "
    if kind == 1:
        return f"{g[0]}-{g[1:7]}-{g[7:12]}-{g[12]}"
    if kind == 2:
        return f"{g[:7]}{NBSP}{g[7:]}"
    if kind == 3:
        return f"{g[0]} {g[1:5]} {g[5:9]}-{g[9:12]} {g[12]}"
    return f"{g}\t"


# (weight, maker) for every kind of messy cell; the weights add up to 100.
_MESSY_KINDS = [
    (50, _gtin13),
    (8, _upc12),
    (8, _decorated),
    (6, lambda rng: float(_gtin13(rng))),
    (6, lambda rng: int(_gtin13(rng))),
    (5, lambda rng: ""),
    (5, lambda rng: None),
    (5, lambda rng: rng.choice(JUNK)),
    (4, lambda rng: str(rng.randrange(1, 10**7))),
    (3, lambda rng: str(rng.randrange(10**14, 10**20))),
]


def clean(n, seed=1):
    rng = random.Random(seed)
    return [_gtin13(rng) for _ in range(n)]


def messy(n, seed=2):
    rng = random.Random(seed)
    weights = [w for w, _ in _MESSY_KINDS]
    makers = [m for _, m in _MESSY_KINDS]
    return [maker(rng) for maker in rng.choices(makers, weights, k=n)]


def make(name, n):
    return {"clean": clean, "messy": messy}[name](n)


def cell_text(cell):
    """The text tallio reads for a cell of these columns: None is empty, a float
    prints as Python prints it (the same text for these magnitudes)."""
    if cell is None:
        return ""
    return cell if isinstance(cell, str) else repr(cell)


def write_texts(cells, path):
    """Writes the cell texts one a line, UTF-8, for the core benchmark (no cell
    of these columns holds a line break)."""
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for cell in cells:
            out.write(cell_text(cell))
            out.write("\n")
