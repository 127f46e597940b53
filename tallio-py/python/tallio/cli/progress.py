"""The progress bar that long runs draw on standard error."""

from __future__ import annotations

import sys
import time
from typing import IO, Optional


class Progress:
    """A progress bar on standard error, by bytes read. Drawn only on a terminal and only
    once a run has lasted long enough to need one; wiped when the run ends."""

    def __init__(self, total: int, enabled: bool, stream: Optional[IO[str]] = None) -> None:
        self.total = max(total, 1)
        self.enabled = enabled and total > 0
        self.stream = sys.stderr if stream is None else stream
        self.start = time.monotonic()
        self.last = 0.0
        self.drawn = False

    def update(self, done: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.start < 0.5 or now - self.last < 0.1:
            return
        self.last = now
        share = min(done / self.total, 1.0)
        bar = "#" * int(share * 30)
        self.stream.write(f"\r[{bar:<30}] {share:4.0%} {done / 1e6:.1f}/{self.total / 1e6:.1f} MB")
        self.stream.flush()
        self.drawn = True

    def finish(self) -> None:
        if self.drawn:
            self.stream.write("\r" + " " * 60 + "\r")
            self.stream.flush()
