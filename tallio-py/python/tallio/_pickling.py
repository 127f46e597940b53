"""Pickling and copying of what _tallio makes, registered with copyreg on import.

A Gtin14, GtinKey or Parsed travels as its text alone and is rebuilt on the other side
by the module's own functions, so a worker process (Dask, Spark, multiprocessing) gets
an object equal to the original in every attribute. A Parsed goes by its `raw`: the
module reads a cell only through its text (an int or a float becomes the text that
`raw` holds), so reading `raw` again gives back every attribute, the cleaning flags
included. The six module functions travel by name. _tallio itself is unchanged: its
classes have no __reduce__ of their own and its functions keep __module__ "_tallio",
a name that a fresh process cannot import, hence the reducer for them below.

The four rebuilding functions are what a pickle names (tallio._pickling.<name>): they
are part of the pickle format and keep their names.
"""

from __future__ import annotations

import copyreg
import types

from tallio import _tallio

# typing is imported for the type checker only: it would double the package's import time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, Optional, Tuple, Union

    _Reduced = Tuple[Callable[..., Any], Tuple[str]]
    _BuiltinReducer = Callable[[Any], Union[str, Tuple[Any, ...]]]


def gtin14_from_value(value: str) -> _tallio.Gtin14:
    """The Gtin14 whose fourteen digits are `value` (what a pickled Gtin14 carries)."""
    gtin = _tallio.parse(value).gtin if isinstance(value, str) else None
    if gtin is None or gtin.value != value:
        raise ValueError(f"not the fourteen digits of a Gtin14: {value!r}")
    return gtin


def gtin_key_from_key_str(key_str: str) -> _tallio.GtinKey:
    """The GtinKey whose characters are `key_str` (what a pickled GtinKey carries)."""
    key = _tallio.key(key_str) if isinstance(key_str, str) else None
    if key is None or key.as_key_str() != key_str:
        raise ValueError(f"not the fourteen characters of a GtinKey: {key_str!r}")
    return key


def parsed_from_raw(raw: str) -> _tallio.Parsed:
    """The Parsed of the cell text `raw` (what a pickled Parsed carries)."""
    if not isinstance(raw, str):
        raise TypeError(f"a pickled Parsed carries its raw text, got {type(raw).__name__}")
    return _tallio.parse(raw)


_FUNCTIONS: Dict[str, Callable[..., Any]] = {
    name: value
    for name, value in vars(_tallio).items()
    if isinstance(value, types.BuiltinFunctionType) and value.__self__ is _tallio
}


def function_from_name(name: str) -> Callable[..., Any]:
    """The module function called `name` (what a pickled tallio.parse and the like carry)."""
    try:
        return _FUNCTIONS[name]
    except (KeyError, TypeError):
        raise ValueError(f"not a function of tallio: {name!r}") from None


def _reduce_gtin14(gtin: _tallio.Gtin14) -> _Reduced:
    return gtin14_from_value, (gtin.value,)


def _reduce_gtin_key(key: _tallio.GtinKey) -> _Reduced:
    return gtin_key_from_key_str, (key.as_key_str(),)


def _reduce_parsed(parsed: _tallio.Parsed) -> _Reduced:
    return parsed_from_raw, (parsed.raw,)


# Reducers are looked up by type, and the module functions share theirs with every
# built-in function of the interpreter: ours go by name, every other one exactly as
# before (to a reducer registered earlier, or to its own __reduce__, which is what
# pickle calls when no reducer is registered).
_earlier: Optional[_BuiltinReducer] = copyreg.dispatch_table.get(types.BuiltinFunctionType)


def _reduce_builtin_function(function: Any) -> Union[str, Tuple[Any, ...]]:
    if function.__self__ is _tallio:
        return function_from_name, (function.__name__,)
    if _earlier is not None:
        return _earlier(function)
    return function.__reduce__()  # type: ignore[no-any-return]


copyreg.pickle(_tallio.Gtin14, _reduce_gtin14)
copyreg.pickle(_tallio.GtinKey, _reduce_gtin_key)
copyreg.pickle(_tallio.Parsed, _reduce_parsed)
copyreg.pickle(types.BuiltinFunctionType, _reduce_builtin_function)
