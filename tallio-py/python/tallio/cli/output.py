"""Where the command writes: standard output, a device or FIFO written directly, or a file
made beside its final place and moved there only when the run succeeds, so that a failed or
interrupted run leaves the old file (or none) as it was."""

from __future__ import annotations

import contextlib
import errno
import os
import signal
import stat
import sys
import tempfile
from types import FrameType
from typing import Any, BinaryIO, Callable, Dict, Iterator, Optional, Sequence, Tuple, Union

from tallio import _engine

from tallio.cli.errors import Failure


def _input_stat(source: str) -> Optional[os.stat_result]:
    """The input's file status ("-": standard input's), or None when it has none."""
    try:
        return os.fstat(0) if source == STDOUT else os.stat(source)
    except (OSError, ValueError):
        return None


# The columns clean may add, in the core's order: `--add-NAME` adds the column COLUMN_NAME.
ADDED_FIELDS: Tuple[str, ...] = tuple(_engine.added_field_names())


def added_fields(args: Any) -> "list[str]":
    """The names of the fields clean adds, as `--add-NAME` asked, in their order."""
    return [name for name in ADDED_FIELDS if getattr(args, f"add_{name}", False)]


def field_mask(fields: Sequence[str]) -> int:
    """The bits of `fields` as the core's cell_fields and csv_clean take them."""
    return sum(1 << ADDED_FIELDS.index(name) for name in fields)


def added_columns(args: Any, column: str, names: Any, holder: str) -> "list[str]":
    """The columns `clean` adds (NAME_key, NAME_reason, ..., as asked, after the name of the
    `column` read), refused when the input's `holder` (its header, the file) has one of them
    already."""
    added = [f"{column}_{name}" for name in added_fields(args)]
    for name in added:
        if name in names:
            raise Failure(f"the {holder} already has a column {name!r}")
    return added


def check_target(out: str, source: str, may_replace: bool = False) -> None:
    """Refuses, before anything is read, an output that cannot be written, or that is the
    input `source`: standard output or a descriptor on the input (as `cat` refuses
    `cat f >> f`), or a name of it unless `may_replace` (the input read whole before the
    new file replaces it). An existing file the user may not write is refused as the
    shell's `>` refuses it."""
    if not out:
        raise Failure("the file to write has no name")
    source_info = _input_stat(source)
    descriptor = 1 if out == STDOUT else descriptor_of(out)
    if descriptor is not None:
        try:
            info = os.fstat(descriptor)
        except OSError:
            raise Failure("is not an open file descriptor", path=shown(out)) from None
        if source_info is not None and stat.S_ISREG(info.st_mode) and _same(info, source_info):
            raise Failure("is the input file: give another file to write", path=shown(out))
        return
    if os.path.islink(out) and not os.path.exists(out):
        folder = os.path.dirname(os.path.realpath(out))
        if not os.path.isdir(folder):
            raise Failure(f"is a symbolic link into {folder}, which does not exist", path=out)
    folder = os.path.dirname(os.path.abspath(out))
    try:
        os.stat(folder)
    except PermissionError:
        raise Failure(f"Permission denied (the folder {folder})", path=out) from None
    except OSError:
        pass
    if not os.path.isdir(folder):
        raise Failure(f"no such folder {folder}", path=out)
    try:
        info = os.stat(out)
    except OSError:
        return  # a new file
    if source_info is not None and _same(info, source_info) and not may_replace:
        raise Failure("is the input file: give another file to write", path=out)
    if stat.S_ISDIR(info.st_mode):
        raise Failure("is a folder: give a file to write", path=out)
    if stat.S_ISREG(info.st_mode):
        try:
            os.close(os.open(out, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0)))
        except OSError as error:
            raise Failure(error.strerror or str(error), path=out) from None


def _same(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def shown(out: str) -> str:
    """The output as messages name it."""
    return "<stdout>" if out == STDOUT else out


STDOUT = "-"
# What a write says when the disk (or the quota, or the file size limit) is full.
FULL = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG)
# Signals after which the temporary file of a half-written output is removed.
CLEANUP_SIGNALS = tuple(
    getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)
)


class Interrupted(BaseException):
    """A signal ended the run; `main` exits with 128 + its number."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _interrupt(signum: int, frame: Optional[FrameType]) -> None:
    raise Interrupted(signum)


def descriptor_of(path: str) -> Optional[int]:
    """The descriptor that /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N names."""
    path = os.path.normpath(path)
    named = {"/dev/stdout": 1, "/dev/stderr": 2, "/dev/stdin": 0}.get(path)
    if named is not None:
        return named
    for prefix in ("/dev/fd/", "/proc/self/fd/"):
        if path.startswith(prefix) and path[len(prefix) :].isdigit():
            return int(path[len(prefix) :])
    return None


class Output:
    """Where clean writes. `typed` is the path as the user gave it, the one every error
    names: None or "-" is standard output; a path that leads (through symlinks) to something
    other than a regular file, such as a device or a FIFO, is opened and written directly;
    anything else is written to a temporary file in the real file's own folder, fsynced,
    given the old file's mode (and owner, where allowed), renamed over it, and the folder
    fsynced, so that the old file stays whole until the new one is complete."""

    def __init__(self, typed: Optional[str]) -> None:
        self.typed = STDOUT if typed is None else typed
        self.temporary: Optional[str] = None
        self.target: Optional[str] = None
        self.old: Optional[os.stat_result] = None
        self.fd = -1
        self.owned = False
        self.saved: Dict[int, Union[Callable[..., Any], int, None]] = {}

    @property
    def to_stdout(self) -> bool:
        """Whether the data goes to standard output (and the summary to standard error)."""
        return self.typed == STDOUT or descriptor_of(self.typed) == 1

    def fail(self, error: OSError) -> BaseException:
        """The error to raise for `error`, met writing the output: a Failure naming it; a
        reader that went away from standard output stays a BrokenPipeError, which ends the
        run quietly (`tallio clean ... | head`)."""
        if isinstance(error, BrokenPipeError):
            if self.to_stdout:
                return error
            return Failure("the reader went away before the output was whole", self.typed)
        if error.errno in FULL:
            return Failure(f"the output could not be written: {error.strerror}", self.typed)
        return Failure(error.strerror or str(error), self.typed)

    def open(self) -> None:
        """Opens the output, or raises Failure naming the typed path."""
        if self.to_stdout:
            sys.stdout.flush()
            self.fd = sys.stdout.fileno()
            return
        descriptor = descriptor_of(self.typed)
        if descriptor is not None:
            # /dev/stdout, /dev/fd/N: a descriptor this process already holds (on a file, when
            # the shell redirected it to one), written through as it is, never replaced.
            sys.stdout.flush()
            self.fd = descriptor
            return
        try:
            self.old = os.stat(self.typed)  # through symlinks
        except FileNotFoundError:
            self.old = None
        except OSError as error:
            raise self.fail(error) from None
        if self.old is not None and not stat.S_ISREG(self.old.st_mode):
            flags = os.O_WRONLY | getattr(os, "O_CLOEXEC", 0)
            try:
                self.fd = os.open(self.typed, flags)
            except OSError as error:
                raise self.fail(error) from None
            self.owned = True
            return
        self.target = os.path.realpath(self.typed)
        folder = os.path.dirname(self.target)
        if not os.path.isdir(folder):
            raise Failure(
                f"no such folder {os.path.dirname(os.path.abspath(self.typed))}", self.typed
            )
        # Signals that end the run remove the temporary file: the handlers raise, and the
        # cleanup runs as the exception unwinds.
        for signum in CLEANUP_SIGNALS:
            self.saved[signum] = signal.signal(signum, _interrupt)
        try:
            # A short name of its own, so a target name at the length limit still fits.
            self.fd, self.temporary = tempfile.mkstemp(dir=folder, prefix=".tallio-", suffix=".tmp")
        except OSError as error:
            self.restore_signals()
            raise self.fail(error) from None
        self.owned = True

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        try:
            while view:
                done = os.write(self.fd, view)
                view = view[done:]
        except OSError as error:
            raise self.fail(error) from None

    def commit(self) -> None:
        """Makes the written output the target's content."""
        if self.temporary is None:
            if self.owned:
                self.close_fd()
            return
        assert self.target is not None
        try:
            if self.old is not None:
                os.chmod(self.fd, stat.S_IMODE(self.old.st_mode))
                try:
                    os.chown(self.fd, self.old.st_uid, self.old.st_gid)
                except OSError:
                    pass  # not ours to give away: the new file keeps its owner
            else:
                umask = os.umask(0)
                os.umask(umask)
                os.chmod(self.fd, 0o666 & ~umask)
            os.fsync(self.fd)
            self.close_fd()
            os.replace(self.temporary, self.target)
            self.temporary = None
            folder = os.open(os.path.dirname(self.target), os.O_RDONLY)
            try:
                os.fsync(folder)
            finally:
                os.close(folder)
        except OSError as error:
            raise self.fail(error) from None
        finally:
            self.restore_signals()

    def close_fd(self) -> None:
        if self.fd >= 0 and self.owned:
            fd, self.fd = self.fd, -1
            os.close(fd)

    def discard(self) -> None:
        """Removes what a failed run wrote to its temporary file; a direct target keeps it."""
        self.close_fd()
        if self.temporary is not None:
            try:
                os.unlink(self.temporary)
            except OSError:
                pass
            self.temporary = None
        self.restore_signals()

    def restore_signals(self) -> None:
        for signum, handler in self.saved.items():
            signal.signal(signum, handler)
        self.saved = {}


@contextlib.contextmanager
def replacing(out: str) -> Iterator[BinaryIO]:
    """A binary file to write `out` through, as `Output` places it: committed when the block
    ends normally, discarded when it raises. A full disk is said to be one about `out`."""
    target = Output(out)
    target.open()
    try:
        with os.fdopen(target.fd, "wb", closefd=False) as sink:
            yield sink
        target.commit()
    except OSError as error:
        target.discard()
        if not isinstance(error, BrokenPipeError) and error.errno not in FULL:
            raise
        raise target.fail(error) from None
    except BaseException:
        target.discard()
        raise


def write_page(page: str, document: str) -> bool:
    """Writes an HTML page: to standard output for "-", else to `page`, replaced only once it
    is written whole. Whether it went to a file (the caller then says so on standard output)."""
    data = document.encode("utf-8")
    if page == "-":
        sys.stdout.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return False
    with replacing(page) as sink:
        sink.write(data)
    return True
