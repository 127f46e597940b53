"""`tallio clean`: the input written back with the target column in its store form, every
other byte as it was; and where it goes (standard output, a device or FIFO written directly,
or a regular file replaced only once the run has succeeded)."""

from __future__ import annotations

import argparse
import errno
import os
import signal
import stat
import sys
import tempfile
from types import FrameType
from typing import Any, Callable, Dict, Optional, Union

from tallio.cli import report
from tallio.cli.files import CsvInput, Failure, quote_if_needed

STDOUT = "-"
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
        return self.typed == STDOUT

    def fail(self, error: OSError) -> Failure:
        if error.errno in (errno.ENOSPC, errno.EDQUOT, errno.EFBIG):
            return Failure(f"the output could not be written: {error.strerror}", self.typed)
        return Failure(error.strerror or str(error), self.typed)

    def open(self) -> None:
        """Opens the output, or raises Failure naming the typed path."""
        if self.to_stdout:
            sys.stdout.flush()
            self.fd = sys.stdout.fileno()
            return
        try:
            self.old = os.stat(self.typed)  # through symlinks
        except FileNotFoundError:
            self.old = None
        except OSError as error:
            raise self.fail(error) from None
        if self.old is not None and not stat.S_ISREG(self.old.st_mode):
            try:
                self.fd = os.open(self.typed, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0))
            except OSError as error:
                raise self.fail(error) from None
            self.owned = True
            return
        self.target = os.path.realpath(self.typed)
        folder = os.path.dirname(self.target)
        if not os.path.isdir(folder):
            raise Failure(f"no such folder {os.path.dirname(os.path.abspath(self.typed))}",
                          self.typed)
        # Signals that end the run remove the temporary file: the handlers raise, and the
        # cleanup runs as the exception unwinds.
        for signum in CLEANUP_SIGNALS:
            self.saved[signum] = signal.signal(signum, _interrupt)
        try:
            # A short name of its own, so a target name at the length limit still fits.
            self.fd, self.temporary = tempfile.mkstemp(dir=folder, prefix=".tallio-",
                                                       suffix=".tmp")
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
        except BrokenPipeError:
            raise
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


def run(args: argparse.Namespace) -> None:
    source = CsvInput(args)
    d = source.delimiter
    extra = [name for name, wanted in ((args.column + "_key", args.add_key),
                                       (args.column + "_reason", args.add_reason)) if wanted]
    output = Output(args.output)
    try:
        for name in extra:
            if name in source.names:
                raise Failure(f"the header already has a column {name!r}")
        added = b""
        for name in extra:
            try:
                added += source.delimiter_bytes + quote_if_needed(name, d).encode(
                    source.encoding.name)
            except UnicodeEncodeError:
                raise Failure(f"the column name {name!r} cannot be written in"
                              f" {source.encoding.label}") from None
        output.open()
        try:
            output.write(source.prelude + source.header_bytes + added + source.header_end)
            for chunk in source.clean_chunks(args.add_key, args.add_reason):
                output.write(chunk)
            output.commit()
        except BaseException:
            output.discard()
            raise
    finally:
        source.close()
    rows = report.counted(source.rows, "row")
    cells = report.counted(source.rewritten, "cell")
    added_names = "".join(f", added {name}" for name in extra)
    done = f"{rows}, {cells} rewritten to their store form{added_names}"
    # The summary goes beside the data only when the data has a file of its own.
    stream = sys.stderr if output.to_stdout else sys.stdout
    stream.write(f"{output.typed if not output.to_stdout else '<stdout>'}: {done}\n")
