"""The one thread that reads or writes ahead while the workers count: the next window, row
group or output window moves on it while this one is scanned."""

from __future__ import annotations

import concurrent.futures
from typing import Any, Callable


class _Here(concurrent.futures.Executor):
    """Does each piece of work at once, on the calling thread."""

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Any:
        done: concurrent.futures.Future[Any] = concurrent.futures.Future()
        try:
            done.set_result(fn(*args, **kwargs))
        except Exception as error:
            done.set_exception(error)
        return done


def one_thread() -> concurrent.futures.Executor:
    """A pool of one thread, started here; where the system will not start it (its limit on
    threads, or no memory for a thread's stack), the work is done on the calling thread,
    only slower. Started up front: work queued behind a thread that failed to start would
    run later, out of turn."""
    pool = concurrent.futures.ThreadPoolExecutor(1)
    try:
        pool.submit(int).result()
    except RuntimeError:
        pool.shutdown(wait=False)
        return _Here()
    return pool
