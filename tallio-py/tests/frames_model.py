# Seeded messy pandas columns of every dtype a frame holds GTINs in, and what a loop over
# the one-cell functions gives for them with the missing-value rule of the frame forms.
import math
import random

import messy_parquet


def is_missing(cell):
    """None, NaN, pd.NA and pd.NaT: the cells every frame form reads as missing."""
    if cell is None or (isinstance(cell, float) and math.isnan(cell)):
        return True
    return type(cell).__name__ in ("NAType", "NaTType")


def cells(dtype, rows, seed):
    """`rows` cells for a column of `dtype`, as Python values (missing as that dtype's)."""
    import pandas as pd

    rng = random.Random(seed)
    if dtype == "object":
        # What read_excel gives: ints, strs and floats, with every kind of missing cell.
        def cell():
            kind = rng.randrange(10)
            if kind < 3:
                return int(messy_parquet._gtin(rng, 13))
            if kind < 4:
                return float(messy_parquet._gtin(rng, 13))
            if kind < 5:
                return rng.choice([None, float("nan"), pd.NA, pd.NaT, True, 0, -5, 1.5])
            return messy_parquet._text_cell(rng)

        return [cell() for _ in range(rows)]
    if dtype in ("float64", "Int64"):
        numbers = [messy_parquet._number_cell(rng) for _ in range(rows)]
        if dtype == "Int64":
            return [None if n is None else int(n) for n in numbers]
        return [float("nan") if n is None else n for n in numbers]
    return [messy_parquet._text_cell(rng) for _ in range(rows)]


def expected(values, fields=messy_parquet.FIELDS):
    """Suffix (store_form, key, each field) -> the values a loop over the one-cell
    functions gives: a missing cell is None in the store form and the key, and, as
    `null_rows` below, in every parse field."""
    plain = [None if is_missing(v) else v for v in values]
    want = messy_parquet.expected(plain, fields)
    for field in fields:
        want[field] = [None if v is None else w for v, w in zip(plain, want[field])]
    return want


def as_python(values):
    """A pandas or polars column as a list, every missing value as None."""
    return [None if is_missing(v) else v for v in values.to_list()]
