"""Writes examples/catalogue.csv, .xlsx and .parquet: a supplier catalogue of a few hundred
rows with the damage GTIN columns collect on their way through spreadsheets and e-mail.

The rows are made up: the company prefixes are real GS1 ranges, the products and numbers are
not. The CSV is written the way a spreadsheet exports "CSV UTF-8": a byte order mark, CRLF
line endings, quotes only where a field needs them. The workbook holds the same rows on one
sheet, "Catalogue", with the cells Excel would have made numbers stored as numbers: a GTIN
typed in plain digits (or with ".0", or in scientific notation) is the float Excel keeps, a
price is a number; a cell with spaces, dashes or a leading zero stays text, as does
everything else. The Parquet file holds the same rows as text, the price as a double, in row
groups of 100 rows, with a note in its key-value metadata. Run again to get the same bytes
(the .xlsx and .parquet need xlsxwriter and pyarrow; the CSV needs neither):

    python3 examples/make_catalogue.py
"""

import csv
import datetime
import random
import re
from pathlib import Path

OUT = Path(__file__).with_name("catalogue.csv")
XLSX = OUT.with_suffix(".xlsx")
PARQUET = OUT.with_suffix(".parquet")
HEADER = ["sku", "gtin", "description", "supplier", "pack_size", "price"]
# What Excel turns into a number when it is typed or opened from CSV: digits with an
# optional fraction or exponent. A leading zero is kept here as text, the way a column
# formatted as text (or a value typed with an apostrophe) keeps it.
EXCEL_NUMBER = re.compile(r"[1-9][0-9]*(\.[0-9]+)?([Ee][+-]?[0-9]+)?")
ROW_GROUP_ROWS = 100


def check_digit(body: str) -> str:
    """The GS1 Mod-10 check digit for the digits before it."""
    total = sum(int(d) * (3 if i % 2 == 0 else 1) for i, d in enumerate(reversed(body)))
    return str((10 - total % 10) % 10)


def gtin(body: str) -> str:
    return body + check_digit(body)


def wrong(code: str) -> str:
    """The same code with its check digit typed wrong."""
    return code[:-1] + str((int(code[-1]) + 1 + random.randrange(8)) % 10)


SUPPLIERS = [
    "Nordlicht Handel GmbH",
    "Brabant Foods B.V.",
    "Kestrel Hardware Ltd",
    "Sj\u00f6berg & Co AB",
]
PREFIXES = {  # a made-up company prefix in each supplier's national GS1 range
    "Nordlicht Handel GmbH": "4012345",
    "Brabant Foods B.V.": "8712345",
    "Kestrel Hardware Ltd": "5012345",
    "Sj\u00f6berg & Co AB": "7312345",
}
THINGS = [
    "Oat biscuits",
    "Dark chocolate 70%",
    "Rye crispbread",
    "Apple juice",
    "Sparkling water",
    "Coffee beans, medium roast",
    "Green tea",
    "Pasta fusilli",
    "Tomato passata",
    "Olive oil",
    "Screwdriver set",
    "Wood screws 4x40",
    "Masking tape",
    "LED bulb E27",
    "Extension cord 5 m",
    "Notebook A5",
    "Ballpoint pen, blue",
    "Stapler",
    "Dish soap",
    "Laundry liquid",
]
SIZES = ["250 g", "500 g", "1 kg", "330 ml", "1 l", "6 pcs", "12 pcs", "1 pc", "2 x 500 g"]


def main() -> None:
    random.seed(20261218)
    rows = []
    issued = []  # clean GTIN-13s handed out so far, for the duplicates

    def add(cell: str, description: str, supplier: str) -> None:
        sku = f"SKU-{len(rows) + 1001}"
        price = f"{random.randrange(49, 4999) / 100:.2f}"
        rows.append([sku, cell, description, supplier, random.choice(SIZES), price])

    for n in range(240):
        supplier = random.choice(SUPPLIERS)
        description = random.choice(THINGS)
        code = gtin(PREFIXES[supplier] + f"{n:05d}")
        issued.append((code, description, supplier))
        roll = random.random()
        if roll < 0.45:
            cell = code
        elif roll < 0.60:  # a spreadsheet made it a number and wrote it back with ".0"
            cell = code + ".0"
        elif roll < 0.68:
            cell = " ".join([code[:1], code[1:7], code[7:]])
        elif roll < 0.74:
            cell = "-".join([code[:3], code[3:7], code[7:12], code[12:]])
        elif roll < 0.78:  # trailing space, or a no-break space pasted from a web page
            cell = code + random.choice([" ", "\u00a0"])
        elif roll < 0.86:  # padded to fourteen digits by another system
            cell = "0" + code
        elif roll < 0.92:
            cell = wrong(code)
        elif roll < 0.96:  # shown in scientific notation and saved that way
            cell = f"{int(code):.5E}"
        else:
            cell = code[:-1]  # the last digit fell off
        add(cell, description, supplier)

    # UPC-A numbers from a US supplier: Excel drops the leading zero.
    for n in range(15):
        upc = gtin("0" + "36000" + f"{n:05d}")
        add(upc[1:] if n % 3 else upc, random.choice(THINGS), "Kestrel Hardware Ltd")
    # Case packs: GTIN-14 with indicator 1 over an item's GTIN-13.
    for code, description, supplier in issued[:10]:
        add(gtin("1" + code[:-1]), f"{description}, case of 12", supplier)
    # Books and magazines.
    for n in range(12):
        add(gtin("97800" + f"{n * 7919 % 10**7:07d}"), "Paperback", "Brabant Foods B.V.")
    for n in range(4):
        add(gtin("97712345" + f"{n:02d}" + "00"), "Monthly magazine", "Brabant Foods B.V.")
    # In-store codes: weighed goods with the price field zeroed, and short PLUs.
    for n in range(6):
        add("2" + f"{n + 10:05d}" + "000000" + "0", "Cheese, by weight", "Nordlicht Handel GmbH")
    for plu in ["4011", "4062", "00004011", "3082"]:
        add(plu, "Loose produce", "Sj\u00f6berg & Co AB")
    # The same product twice: once as GTIN-13, once padded, once with a typo.
    for code, description, supplier in issued[20:30]:
        add(random.choice(["0" + code, code, wrong(code)]), description, supplier)
    # Cells that hold no GTIN at all.
    for cell in [
        "",
        "",
        "n/a",
        "TBD",
        "see note",
        "-",
        "4012345000017 / 4012345000024",
        "40123450000174012345000024",
        "123456",
        "  ",
    ]:
        add(cell, random.choice(THINGS), random.choice(SUPPLIERS))
    # A description a user typed on two lines in one cell.
    rows[7][2] = "Gift box\nwith ribbon"

    random.shuffle(rows)
    with OUT.open("w", encoding="utf-8-sig", newline="") as f:
        writer = csv.writer(f, lineterminator="\r\n")
        writer.writerow(HEADER)
        writer.writerows(rows)
    write_xlsx(rows)
    write_parquet(rows)


def excel_value(cell: str) -> "str | float":
    """The value Excel keeps for `cell`: a float for what it reads as a number, else text."""
    return float(cell) if EXCEL_NUMBER.fullmatch(cell) else cell


def write_xlsx(rows: "list[list[str]]") -> None:
    import xlsxwriter  # only for the workbook

    # A fixed creation date keeps the bytes the same from run to run.
    workbook = xlsxwriter.Workbook(str(XLSX), {"strings_to_numbers": False})
    workbook.set_properties({"created": datetime.datetime(2026, 12, 18)})
    sheet = workbook.add_worksheet("Catalogue")
    wrap = workbook.add_format({"text_wrap": True})
    sheet.write_row(0, 0, HEADER)
    for r, (sku, gtin, description, supplier, pack_size, price) in enumerate(rows, start=1):
        sheet.write_string(r, 0, sku)
        value = excel_value(gtin)
        if isinstance(value, float):
            sheet.write_number(r, 1, value)
        elif value:  # an empty cell is left out, as Excel leaves it
            sheet.write_string(r, 1, value)
        if "\n" in description:
            sheet.write_string(r, 2, description, wrap)
        else:
            sheet.write_string(r, 2, description)
        sheet.write_string(r, 3, supplier)
        sheet.write_string(r, 4, pack_size)
        sheet.write_number(r, 5, float(price))
    workbook.close()


def write_parquet(rows: "list[list[str]]") -> None:
    import pyarrow as pa  # only for the Parquet file
    import pyarrow.parquet as pq

    columns = {name: [row[i] for row in rows] for i, name in enumerate(HEADER)}
    fields = [pa.field(name, pa.string()) for name in HEADER[:-1]]
    fields.append(pa.field("price", pa.float64()))
    schema = pa.schema(fields, metadata={"source": "examples/make_catalogue.py"})
    table = pa.table(
        {**{n: columns[n] for n in HEADER[:-1]}, "price": [float(p) for p in columns["price"]]},
        schema=schema,
    )
    pq.write_table(table, str(PARQUET), row_group_size=ROW_GROUP_ROWS)


if __name__ == "__main__":
    main()
