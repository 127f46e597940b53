"""Files the command writes: made beside their final place and moved there only when the run
succeeds, so that a failed run leaves the old file (or none) as it was."""

from __future__ import annotations

import contextlib
import os
import tempfile
from typing import BinaryIO, Iterator

from tallio.cli.clean import output_mode
from tallio.cli.files import Failure


def check_target(out: str, source: str) -> None:
    """Refuses an output that cannot be written, or that would replace the input `source`."""
    if not out:
        raise Failure("the file to write has no name")
    folder = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(folder):
        raise Failure(f"no such folder {folder}", path=out)
    try:
        same = os.path.samefile(out, source)
    except OSError:
        same = os.path.abspath(out) == os.path.abspath(source)
    if same:
        raise Failure("is the input file: give another file to write", path=out)
    if os.path.isdir(out):
        raise Failure("is a folder: give a file to write", path=out)


@contextlib.contextmanager
def replacing(out: str) -> Iterator[BinaryIO]:
    """A binary file to write `out` through: a temporary file in the same folder, renamed
    over `out` (with the permissions `out` had, else the umask's) when the block ends
    normally, removed when it raises."""
    folder = os.path.dirname(os.path.abspath(out))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(out) + ".")
    try:
        with os.fdopen(fd, "wb") as sink:
            yield sink
        os.chmod(temporary, output_mode(out))
        os.replace(temporary, out)
    except BaseException:
        os.unlink(temporary)
        raise
