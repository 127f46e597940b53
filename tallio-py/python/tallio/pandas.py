# The `gtin` accessor of pandas Series, registered on import.
"""`Series.gtin`: the GTIN functions as methods of a pandas Series.

    import pandas as pd
    import tallio.pandas  # registers the accessor

    s = pd.Series(["4012345000017", " 4012345000017", "n/a", None])
    s.gtin.store_form()   # the text to store, per cell
    s.gtin.key()          # the match key as text
    s.gtin.is_gtin()      # True, True, False, <NA>
    s.gtin.parse(fields=["reason", "allocation"])   # a DataFrame of fields

Each method runs tallio.arrow over the Series' Arrow data (an object column cell by cell,
as the list functions read it) and gives back the Series' index. None, NaN, pd.NA and
pd.NaT are missing, and a missing cell stays missing in every result: store form, key,
is_gtin and every parse field. Text comes back as the Series' string dtype (a pandas 3
`str` column stays `str`), else pandas' "string"; codes as categoricals; all of it
reads back from Parquet as written.
"""

from typing import Optional, Sequence

from tallio import _forms, arrow
from tallio._optional import require

require("pandas", "pandas", "tallio.pandas")
require("pyarrow", "pandas", "tallio.pandas")
import pandas as _pd  # noqa: E402 (after the check that names the extra)

__all__ = ["GtinAccessor"]


@_pd.api.extensions.register_series_accessor("gtin")
class GtinAccessor:
    """The GTIN methods of a Series, as `series.gtin.METHOD()`."""

    def __init__(self, series: _pd.Series) -> None:
        self._series = series

    def store_form(self, *, threads: Optional[int] = None) -> _pd.Series:
        """The text to store, per cell (tallio.store_form), missing where the cell is."""
        return arrow.store_form(self._series, threads=threads)

    def key(self, *, threads: Optional[int] = None) -> _pd.Series:
        """The match key as text, per cell, missing where there is none."""
        return arrow.key(self._series, threads=threads)

    def parse(
        self, fields: Optional[Sequence[str]] = None, *, threads: Optional[int] = None
    ) -> _pd.DataFrame:
        """A DataFrame of parse fields (tallio.arrow.PARSE_FIELDS, or those named), with the
        Series' index; a missing cell gives a row of missing values."""
        return arrow.parse(self._series, fields=fields, threads=threads, missing="null")

    def is_gtin(self, *, threads: Optional[int] = None) -> _pd.Series:
        """Whether each cell holds a GTIN (bool[pyarrow]), missing where the cell is."""
        parsed = arrow.parse(self._series, fields=_forms.IS_GTIN, threads=threads, missing="null")
        return parsed["is_gtin"].rename(self._series.name)
