"""What the command says when it stops: the errors whose message is the one line the user
reads, and `locate`, which finds a column among a header's names or says why it cannot."""

from __future__ import annotations

import re
from typing import List, Optional

from tallio._optional import MissingExtra

__all__ = ["CsvError", "Failure", "MissingExtra", "locate"]


class CsvError(Exception):
    """A file that cannot be read as CSV. The message is one line for the user."""


class Failure(Exception):
    """A run that cannot go on; the message is one line for the user, about `path` when
    given, else about the input file."""

    def __init__(self, message: str, path: Optional[str] = None) -> None:
        super().__init__(message)
        self.path = path


def locate(names: List[str], column: str, where: str = "the header") -> int:
    """The index of `column` among the header's `names`; a Failure naming the near misses
    when it is not there or is there more than once. `where` names what holds the names."""
    found = [i for i, name in enumerate(names) if name == column]
    if len(found) > 1:
        places = ", ".join(f"#{i + 1}" for i in found)
        raise Failure(
            f"{where} names column {column!r} {len(found)} times (columns {places}):"
            f" give the one to read by its position, as --column '#{found[-1] + 1}'"
        )
    if found:
        return found[0]
    # `#N`, when no column is named so, is the Nth column from the left.
    position = re.fullmatch(r"#([0-9]+)", column)
    if position is not None:
        n = int(position.group(1))
        if 1 <= n <= len(names):
            return n - 1
        raise Failure(f"no column {column}: {where} has {len(names)} (#1 to #{len(names)})")
    near = [n for n in names if n.strip().casefold() == column.strip().casefold()]
    hint = f" (did you mean {near[0]!r}?)" if near else ""
    shown = ", ".join(map(repr, names[:20]))
    if len(names) > 20:
        shown += f", and {len(names) - 20} more"
    raise Failure(f"no column {column!r}{hint}; {where} has {shown}")
