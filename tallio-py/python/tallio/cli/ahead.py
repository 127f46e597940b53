"""The threads that read or write ahead while the workers count: the next window, row groups
or output window move on them while this one is scanned."""

from __future__ import annotations

import concurrent.futures
import threading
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
    return threads(1)


def threads(count: int) -> concurrent.futures.Executor:
    """A pool of `count` threads, all started here, as `one_thread` starts its one: where
    the system will not start them all, the work is done on the calling thread."""
    pool = concurrent.futures.ThreadPoolExecutor(count)
    # Each task waits for all the others, so that each is on a thread of its own.
    started = threading.Barrier(count + 1)
    try:
        for _ in range(count):
            pool.submit(started.wait)
    except RuntimeError:
        started.abort()
        pool.shutdown(wait=False)
        return _Here()
    started.wait()
    return pool
