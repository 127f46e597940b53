"""The type stubs beside the module: docstrings and literal types as the runtime has them.

Signatures and attribute kinds are checked against the built module by mypy's stubtest in CI;
these tests hold what stubtest does not look at."""

import ast
import inspect
from pathlib import Path

import pytest

import tallio
from tallio import _tallio

STUB = Path(tallio.__file__).with_name("_tallio.pyi")


def stub_tree():
    return ast.parse(STUB.read_text(encoding="ascii"))


def stub_docstrings():
    """(dotted name, docstring) for every documented definition in the stub."""
    tree = stub_tree()
    yield "", ast.get_docstring(tree)
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            yield node.name, ast.get_docstring(node)
        if isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and not member.name.startswith("__"):
                    yield f"{node.name}.{member.name}", ast.get_docstring(member)


def runtime_object(dotted):
    obj = _tallio
    for part in filter(None, dotted.split(".")):
        obj = inspect.getattr_static(obj, part) if isinstance(obj, type) else getattr(obj, part)
    return obj


@pytest.mark.parametrize("dotted,doc", list(stub_docstrings()))
def test_stub_docstring_is_the_runtime_docstring(dotted, doc):
    assert doc == runtime_object(dotted).__doc__


def test_every_public_runtime_name_has_a_documented_stub():
    documented = {name for name, doc in stub_docstrings() if doc}
    public = {name for name in _tallio.__all__ if callable(getattr(_tallio, name))}
    for cls in (_tallio.Gtin14, _tallio.GtinKey, _tallio.Parsed):
        public |= {f"{cls.__name__}.{n}" for n in vars(cls) if not n.startswith("__")}
    assert public <= documented


def test_gtin_key_stub_has_no_str():
    classes = [n for n in stub_tree().body if isinstance(n, ast.ClassDef)]
    [key_class] = [n for n in classes if n.name == "GtinKey"]
    members = {m.name for m in key_class.body if isinstance(m, ast.FunctionDef)}
    assert "__str__" not in members and "__format__" not in members
    assert "__str__" not in vars(_tallio.GtinKey)


def stub_literal(alias):
    for node in stub_tree().body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == [alias]:
            return {elt.value for elt in ast.walk(node.value) if isinstance(elt, ast.Constant)}
    raise AssertionError(f"{alias} is not in the stub")


def every_prefix():
    """A GTIN for every three-digit prefix in each shape the allocation table reads."""
    for prefix in (f"{n:03d}" for n in range(1000)):
        yield prefix + "00000"  # GTIN-8
        yield "0" + prefix + "0" * 10  # GTIN-13
        yield "0" + prefix + "1" + "0" * 9  # GTIN-13, digit 5 not zero
        yield "1" + prefix + "0" * 10  # GTIN-14, grouping
        yield "9" + prefix + "0" * 10  # GTIN-14, variable measure
    yield "10000096385071"  # an indicator, five zeros, then not 00


def test_literal_types_cover_exactly_what_the_runtime_returns():
    gtins = [p.gtin for p in _tallio.parse_many(list(every_prefix()))]
    assert {g.allocation for g in gtins} == stub_literal("_Allocation")
    assert {g.encoding for g in gtins} == stub_literal("_Encoding")
    assert {g.indicator for g in gtins} - {None} == stub_literal("_Indicator")
    cells = ["", "x", "1234567", "1" * 15, "12345678"]
    assert {p.reason for p in _tallio.parse_many(cells)} - {None} == stub_literal("_Reason")
