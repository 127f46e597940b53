# The package that holds the extension module: it re-exports the module's __all__,
# whose first entry, "__doc__", makes the module's docstring the package's too.
from tallio import _tallio
from tallio._tallio import *  # noqa: F401,F403
from tallio import _pickling  # noqa: F401  (copyreg reducers: the classes pickle and copy)


def _installed_version() -> str:
    """The version pip installed, from the package metadata (pyproject.toml's version)."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("tallio")
    except PackageNotFoundError:  # imported from a tree that was never installed
        return "0+unknown"


__version__ = _installed_version()
del _installed_version
__all__ = list(_tallio.__all__)
