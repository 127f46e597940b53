# The package that holds the extension module: it re-exports the module's __all__,
# whose first entry, "__doc__", makes the module's docstring the package's too.
from tallio import _tallio
from tallio._tallio import *  # noqa: F401,F403
from tallio import _pickling  # noqa: F401  (copyreg reducers: the classes pickle and copy)


def __getattr__(name: str) -> str:
    # __version__ comes from the package metadata (pyproject.toml's version, as pip installed
    # it), read on first use: importlib.metadata costs more to import than all of tallio.
    if name != "__version__":
        raise AttributeError(f"module 'tallio' has no attribute {name!r}")
    from importlib.metadata import PackageNotFoundError, version

    try:
        found = version("tallio")
    except PackageNotFoundError:  # imported from a tree that was never installed
        found = "0+unknown"
    globals()["__version__"] = found
    return found


__all__ = list(_tallio.__all__)
