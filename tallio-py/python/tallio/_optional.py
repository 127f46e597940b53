"""The optional dependencies (pyarrow, python-calamine, xlsxwriter, dask, pyspark), imported
where they are used; a missing one is one ImportError naming the extra that brings it."""

from __future__ import annotations

import importlib
from types import ModuleType

# The distribution that brings a module, where pip names it otherwise than the module.
_DISTRIBUTIONS = {
    "python_calamine": "python-calamine",
    "dask.dataframe": "dask[dataframe]",
    "pyspark.sql.types": "pyspark",
}


class MissingExtra(ImportError):
    """An optional dependency is not installed; the message is one line naming the extra
    that brings it."""


def require(module: str, extra: str, purpose: str) -> ModuleType:
    """The module `module`, imported; else MissingExtra saying that `purpose` (what the
    caller was about to do: "reading .xlsx", "tallio.dask") needs it, and which extra of
    tallio brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        name = _DISTRIBUTIONS.get(module, module.split(".")[0])
        raise MissingExtra(f"{purpose} needs {name}: pip install 'tallio[{extra}]'") from None
