import pytest

from tallio import _tallio


def pytest_addoption(parser):
    parser.addoption(
        "--heavy",
        action="store_true",
        help="also run the tests marked heavy (cells of 100 MB, lists of 10 million)",
    )
    parser.addoption(
        "--stress-seconds",
        type=float,
        default=3.0,
        help="how long the thread stress test runs (default 3)",
    )


def pytest_configure(config):
    config.addinivalue_line("markers", "heavy: gigabytes of input; runs with --heavy")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--heavy"):
        return
    skip = pytest.mark.skip(reason="heavy input: run with --heavy (scripts/dev asan does)")
    for item in items:
        if "heavy" in item.keywords:
            item.add_marker(skip)


@pytest.fixture
def stress_seconds(request):
    return request.config.getoption("--stress-seconds")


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
