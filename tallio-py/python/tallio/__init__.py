# The package that holds the extension module: it re-exports the module's __all__,
# whose first entry, "__doc__", makes the module's docstring the package's too.
from tallio import _tallio
from tallio._tallio import *  # noqa: F401,F403

__all__ = list(_tallio.__all__)
