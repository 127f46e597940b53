"""Read GTINs out of spreadsheet and dataframe cells."""

from tallio import _tallio
from tallio._tallio import *  # noqa: F401,F403  (the module's own __all__)

__all__ = list(_tallio.__all__)
__doc__ = _tallio.__doc__
