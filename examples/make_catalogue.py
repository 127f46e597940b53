"""Writes examples/catalogue.csv: a supplier catalogue of a few hundred rows with the damage
GTIN columns collect on their way through spreadsheets and e-mail.

The file is made up: the company prefixes are real GS1 ranges, the products and numbers are
not. It is written the way a spreadsheet exports "CSV UTF-8": a byte order mark, CRLF line
endings, quotes only where a field needs them. Run again to get the same bytes:

    python3 examples/make_catalogue.py
"""

import csv
import random
from pathlib import Path

OUT = Path(__file__).with_name("catalogue.csv")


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
    "Nordlicht Handel GmbH", "Brabant Foods B.V.", "Kestrel Hardware Ltd", "Sj\u00f6berg & Co AB"
]
PREFIXES = {  # a made-up company prefix in each supplier's national GS1 range
    "Nordlicht Handel GmbH": "4012345",
    "Brabant Foods B.V.": "8712345",
    "Kestrel Hardware Ltd": "5012345",
    "Sj\u00f6berg & Co AB": "7312345",
}
THINGS = [
    "Oat biscuits", "Dark chocolate 70%", "Rye crispbread", "Apple juice", "Sparkling water",
    "Coffee beans, medium roast", "Green tea", "Pasta fusilli", "Tomato passata", "Olive oil",
    "Screwdriver set", "Wood screws 4x40", "Masking tape", "LED bulb E27", "Extension cord 5 m",
    "Notebook A5", "Ballpoint pen, blue", "Stapler", "Dish soap", "Laundry liquid",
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
    for cell in ["", "", "n/a", "TBD", "see note", "-", "4012345000017 / 4012345000024",
                 "40123450000174012345000024", "123456", "  "]:
        add(cell, random.choice(THINGS), random.choice(SUPPLIERS))
    # A description a user typed on two lines in one cell.
    rows[7][2] = "Gift box\nwith ribbon"

    random.shuffle(rows)
    with OUT.open("w", encoding="utf-8-sig", newline="") as f:
        writer = csv.writer(f, lineterminator="\r\n")
        writer.writerow(["sku", "gtin", "description", "supplier", "pack_size", "price"])
        writer.writerows(rows)


if __name__ == "__main__":
    main()
