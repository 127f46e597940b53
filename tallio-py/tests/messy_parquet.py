# A seeded messy Parquet dataset in several files, and the answers a plain single-process
# loop over the one-cell functions gives for it: what the cluster jobs are held against.
import random

import tallio

NBSP = "\u00a0"
JUNK = ["n/a", "N/A", "TBD", "-", "#N/A", "unknown", "0", "null", "NaN", "\u200b"]

# The parse fields the jobs add, and the kinds of field among them.
FIELDS = [
    "is_gtin",
    "reason",
    "digits",
    "value",
    "check_digit",
    "check_digit_is_valid",
    "allocation",
    "encoding",
    "shortest",
    "was_cleaned",
]
PARSED = {
    "is_gtin",
    "reason",
    "digits",
    "was_cleaned",
}  # attributes of Parsed; the rest are of Gtin14


# GS1 Mod-10 weighs the digits 3, 1, 3, 1... from the right, so each four-digit group of a
# number weighs the same wherever it stands: the weighted sum of every group, once.
_GROUP_SUM = [
    3 * (x % 10) + (x // 10 % 10) + 3 * (x // 100 % 10) + (x // 1000) for x in range(10_000)
]


def _check_digit(body):
    total = 0
    while body:
        total += _GROUP_SUM[body % 10_000]
        body //= 10_000
    return -total % 10


def _gtin(rng, width):
    body = rng.randrange(10 ** (width - 2), 10 ** (width - 1))
    return f"{body}{_check_digit(body)}"


def _text_cell(rng):
    kind = rng.randrange(100)
    g = _gtin(rng, 13)
    if kind < 45:
        return g
    if kind < 52:
        return _gtin(rng, 12)
    if kind < 56:
        return g[:12] + str((int(g[12]) + 1) % 10)  # a typed-in check digit
    if kind < 60:
        return f" {g} "
    if kind < 64:
        return f"{g[0]}-{g[1:7]}-{g[7:12]}-{g[12]}"
    if kind < 67:
        return f"{g[:7]}{NBSP}{g[7:]}\t"
    if kind < 72:
        return f"{g}.0"
    if kind < 76:
        return ""
    if kind < 84:
        return None
    if kind < 90:
        return rng.choice(JUNK)
    if kind < 94:
        return str(rng.randrange(1, 10**7))
    if kind < 97:
        return str(rng.randrange(10**14, 10**20))
    return "0" * rng.randrange(1, 5) + _gtin(rng, 8)


def _number_cell(rng):
    kind = rng.randrange(10)
    if kind == 0:
        return None
    if kind == 1:
        return float(rng.randrange(1, 10**6))
    return float(_gtin(rng, 13))


def columns(rows, seed):
    """The dataset's columns as Python lists: row (0, 1, ...), gtin (text or None) and
    gtin_number (a float, as a spreadsheet keeps a number, or None)."""
    rng = random.Random(seed)
    return {
        "row": list(range(rows)),
        "gtin": [_text_cell(rng) for _ in range(rows)],
        "gtin_number": [_number_cell(rng) for _ in range(rows)],
    }


def write(folder, rows, files, seed):
    """Writes `rows` rows into `files` Parquet files (part-0.parquet, ...) in `folder`,
    two row groups a file; returns the columns as lists."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    data = columns(rows, seed)
    table = pa.table(
        {
            "row": pa.array(data["row"], pa.int64()),
            "gtin": pa.array(data["gtin"], pa.string()),
            "gtin_number": pa.array(data["gtin_number"], pa.float64()),
        }
    )
    per_file = -(-rows // files)
    for i in range(files):
        part = table.slice(i * per_file, per_file)
        pq.write_table(
            part, folder / f"part-{i}.parquet", row_group_size=max(1, -(-len(part) // 2))
        )
    return data


def expected(cells, fields=FIELDS):
    """Column name suffix -> the values a loop over store_form, key and parse gives, with
    a missing cell kept missing in the store form and the key."""
    out = {"store_form": [], "key": []}
    out.update({f: [] for f in fields})
    for cell in cells:
        out["store_form"].append(None if cell is None else tallio.store_form(cell))
        k = None if cell is None else tallio.key(cell)
        out["key"].append(None if k is None else k.as_key_str())
        p = tallio.parse(cell)
        for f in fields:
            if f in PARSED:
                out[f].append(getattr(p, f))
            elif p.gtin is None:
                out[f].append(None)
            elif f == "key":
                out[f].append(p.gtin.key().as_key_str())
            else:
                out[f].append(getattr(p.gtin, f))
    return out


def compare(table, column, want):
    """Asserts that the pyarrow `table` (rows in order) carries `want` (from `expected`)
    in the columns COLUMN_store_form, COLUMN_key and COLUMN_FIELD, row for row."""
    for suffix, values in want.items():
        got = table.column(f"{column}_{suffix}").to_pylist()
        assert len(got) == len(values), suffix
        wrong = [(i, g, w) for i, (g, w) in enumerate(zip(got, values)) if g != w]
        assert not wrong, f"{column}_{suffix}: {len(wrong)} rows differ, first {wrong[:3]}"
