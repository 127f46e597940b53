import pytest

from tallio import _tallio


@pytest.fixture(scope="session")
def m():
    """The extension module itself."""
    return _tallio


@pytest.fixture
def ticks_during_work():
    """Calls a column function on a long list and counts how often another thread
    ran after the list was collected and before the call returned: only a call
    that lets the GIL go while it works gives that thread a chance."""
    import threading
    import time

    def run(function, cell, count=2_000_000):
        state = {"collected": False, "returned": False, "during": 0}

        class LastCell(int):
            def __str__(self):
                state["collected"] = True
                return "x"

        cells = [cell] * count + [LastCell(1)]
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                if state["collected"] and not state["returned"]:
                    state["during"] += 1
                time.sleep(0)

        thread = threading.Thread(target=ticker)
        thread.start()
        try:
            function(cells)
            state["returned"] = True
        finally:
            stop.set()
            thread.join()
        return state["during"]

    return run
