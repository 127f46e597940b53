"""The new file that `clean` writes from a spreadsheet or a Parquet file: written under a
temporary name in the folder of OUT and renamed into place only once it is complete, so that
a failed run leaves OUT as it was; "-" is standard output."""

from __future__ import annotations

import contextlib
import io
import os
import sys
import tempfile
from typing import Any, Iterator

from tallio.cli.files import Failure


def same_file(a: str, b: str) -> bool:
    """Whether paths `a` and `b` name one file, through symlinks, hard links and relative
    paths alike."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def _mode(path: str) -> int:
    """The permissions a new OUT gets: those of the file it replaces, else the umask's."""
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


@contextlib.contextmanager
def new_output(out: str, binary: bool = False) -> Iterator[Any]:
    """A place to write OUT: for text, a stream (UTF-8, no newline translation); for binary
    output, the path of a temporary file to write to. The temporary file replaces OUT when
    the block ends without an error and is removed when it ends with one."""
    if out == "-":
        if binary:
            raise Failure("cannot write this format to standard output: give -o a file",
                          path=out)
        stream = io.TextIOWrapper(sys.stdout.buffer, encoding="utf-8", newline="",
                                  write_through=True)
        try:
            yield stream
        finally:
            stream.flush()
            stream.detach()
        return
    target = os.path.realpath(out)  # a symlink OUT is followed: its target is written
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        raise Failure(f"no such folder {os.path.dirname(os.path.abspath(out))}", path=out)
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(target) + ".")
    except OSError as error:
        raise Failure(f"cannot write here: {error.strerror}", path=out) from None
    try:
        if binary:
            os.close(fd)
            yield temporary
        else:
            with open(fd, "w", encoding="utf-8", newline="") as stream:
                yield stream
        os.chmod(temporary, _mode(target))
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
