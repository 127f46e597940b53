"""The timing the file families share: the best of a few runs of a whole command."""

import time


def best(function, repeats):
    """The shortest wall time, in seconds, of `repeats` calls of `function()`."""
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        function()
        times.append(time.perf_counter() - started)
    return min(times)
