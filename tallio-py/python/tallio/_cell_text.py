# The text of cells that are neither text nor numbers (dates, times, durations), one rule for
# the command's spreadsheets and the pandas object columns.
import datetime
from typing import Any


def date_text(value: Any) -> str:
    """A date, time or duration cell as text: a date as an ISO date-time
    ("2024-01-02T00:00:00", which no one reads as the digits 20240102), a date-time or a time
    in ISO form, anything else as str() writes it. No GTIN reading accepts any of these."""
    if isinstance(value, datetime.datetime):  # pandas' Timestamp included
        return value.isoformat()
    if isinstance(value, datetime.date):
        return datetime.datetime(value.year, value.month, value.day).isoformat()
    if isinstance(value, datetime.time):
        return value.isoformat()
    return str(value)
