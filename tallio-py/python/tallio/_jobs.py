# What the Dask and Spark jobs add to a frame: the plan of output columns, and the columns
# themselves computed from one GTIN column through tallio.arrow.
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Union

from tallio import arrow


class Output(NamedTuple):
    """One column the job adds: its name, and "store_form", "key" or "field"."""

    name: str
    kind: str
    field: Optional[str] = None


Name = Union[bool, str]


def plan(
    column: str, store_form: Name, key: Name, fields: Sequence[str], columns: Sequence[str]
) -> List[Output]:
    """The columns to add for `column`, in order: store form, key, then the parse fields.

    `store_form` and `key` are True (the names COLUMN_store_form and COLUMN_key), False
    (left out) or the name to give; a parse field FIELD is named COLUMN_FIELD. Raises
    ValueError for a column that is not in `columns`, a field parse does not know, a name
    that is not a str, or two outputs of one name.
    """
    if column not in columns:
        shown = ", ".join(repr(c) for c in columns)
        raise ValueError(f"tallio: no column {column!r} in the frame (its columns: {shown})")
    if fields is None:
        fields = ()
    if isinstance(fields, str):
        raise TypeError("tallio: fields is a list of parse field names, not one str")
    outputs: List[Output] = []
    for kind, name in (("store_form", store_form), ("key", key)):
        if name is True:
            outputs.append(Output(f"{column}_{kind}", kind))
        elif isinstance(name, str) and name:
            outputs.append(Output(name, kind))
        elif name is not False:
            raise TypeError(f"tallio: {kind} is True, False or a column name, not {name!r}")
    fields = list(fields)
    if fields:
        # Asks parse itself, over no cells, so that its own ValueError lists the valid names.
        arrow.parse(_empty_strings(), fields=fields, threads=1)
    outputs += [Output(f"{column}_{field}", "field", field) for field in fields]
    seen = set()
    for output in outputs:
        if output.name in seen:
            raise ValueError(f"tallio: two added columns are named {output.name!r}")
        seen.add(output.name)
    return outputs


def _empty_strings():
    import pyarrow

    return pyarrow.array([], type=pyarrow.string())


def compute(cells, outputs: Sequence[Output], threads: Optional[int]) -> Dict[str, Any]:
    """The added columns for `cells` (a pandas Series or a pyarrow array), by name.

    Each is of the kind tallio.arrow gives for that input: a pandas Series with the cells'
    index (text as the cells' string dtype, codes as categoricals), or a pyarrow array.
    Nulls stay null.
    """
    result: Dict[str, Any] = {}
    fields = [o.field for o in outputs if o.field is not None]
    parsed = arrow.parse(cells, fields=fields, threads=threads) if fields else None
    for output in outputs:
        if output.kind == "store_form":
            result[output.name] = arrow.store_form(cells, threads=threads)
        elif output.kind == "key":
            result[output.name] = arrow.key(cells, threads=threads)
        elif output.field is not None:
            result[output.name] = _field(parsed, output.field)
    return result


def _field(parsed, name: str):
    if hasattr(parsed, "columns"):  # a pandas DataFrame of fields
        return parsed[name]
    return parsed.field(name)  # a pyarrow StructArray
