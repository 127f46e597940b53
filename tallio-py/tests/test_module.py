"""The module object: contents, docstrings, initialisation once, argument binding."""

import subprocess
import sys
import textwrap
import weakref

import pytest

import tallio
from tallio import _tallio

ONE_CELL = ["parse", "store_form", "key"]
COLUMN = ["store_form_many", "key_strings", "parse_many"]


def test_docstring_and_constants():
    assert _tallio.__doc__ == "GTIN parsing, canonicalisation, match keys and GS1 classification."
    assert _tallio.DOMAIN_MIN_DIGITS == 8 and type(_tallio.DOMAIN_MIN_DIGITS) is int
    assert _tallio.DOMAIN_MAX_DIGITS == 14 and type(_tallio.DOMAIN_MAX_DIGITS) is int


def test_all_lists_the_entries_in_the_order_they_were_added():
    expected = [
        "__doc__",
        "DOMAIN_MIN_DIGITS",
        "DOMAIN_MAX_DIGITS",
        "Gtin14",
        "GtinKey",
        "Parsed",
        "parse",
        "store_form",
        "key",
        "store_form_many",
        "key_strings",
        "parse_many",
    ]
    present = [name for name in expected if hasattr(_tallio, name) and name != "__doc__"]
    assert _tallio.__all__ == ["__doc__"] + present
    assert all(type(name) is str for name in _tallio.__all__)
    assert tallio.__all__ == _tallio.__all__
    for name in _tallio.__all__[1:]:
        assert getattr(tallio, name) is getattr(_tallio, name)
    # The package's help opens with the module's docstring, then says where the rest is.
    assert tallio.__doc__.startswith(_tallio.__doc__ + "\n\n")


DOCS = {
    "parse": ("(value)", "Read one cell."),
    "store_form": ("(value)", "What to write when storing this value."),
    "key": ("(value)", "The match key for this value, or `None` outside the domain."),
    "store_form_many": (
        "(values)",
        "Storage forms for a whole column. Releases the GIL for the work.",
    ),
    "key_strings": (
        "(values)",
        "Match keys for a whole column, as strings, with `None` where there is no\nkey.\n\n"
        "Named `key_strings` rather than `keys` on purpose. This is the one place\n"
        "the type distinction is deliberately dropped \u2014 a dataframe column needs\n"
        "strings \u2014 so the call site has to say so.",
    ),
    "parse_many": ("(values)", "Parse a whole column."),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_function_signature_docstring_and_module(name):
    function = getattr(_tallio, name)
    signature, doc = DOCS[name]
    assert function.__doc__ == doc
    assert function.__text_signature__ == signature
    assert function.__module__ == "_tallio"
    assert function.__name__ == name


def test_second_initialisation_is_refused_and_the_first_module_keeps_working():
    script = textwrap.dedent(
        """
        import sys
        import tallio
        from tallio import _tallio as first
        del sys.modules["tallio._tallio"]
        try:
            import tallio._tallio
        except ImportError as e:
            assert "only once per interpreter process" in str(e), e
            assert "3.8 or older" in str(e), e
        else:
            raise SystemExit("second import was accepted")
        assert first.store_form(" 7390525907741 ") == "07390525907741"
        print("ok")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_a_sub_interpreter_that_imports_first_leaves_the_main_interpreter_its_import():
    # A legacy sub-interpreter (one that shares the main one's GIL) is where the module could
    # be made at all; a newer isolated one refuses modules of this kind by itself.
    script = textwrap.dedent(
        """
        import importlib
        for name in ("_interpreters", "_xxsubinterpreters"):
            try:
                sub = importlib.import_module(name)
                break
            except ImportError:
                sub = None
        if sub is None:
            raise SystemExit("no sub-interpreters")
        for make in (lambda: sub.create("legacy"), lambda: sub.create(isolated=False), sub.create):
            try:
                interpreter = make()
                break
            except (TypeError, ValueError):
                pass
        code = "try:\\n import tallio\\n print('sub: imported')\\n"
        code += "except ImportError as e:\\n print('sub: refused:', e)\\n"
        sub.run_string(interpreter, code)
        import tallio
        print(tallio.store_form(" 7390525907741 "))
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    if "no sub-interpreters" in result.stderr:
        pytest.skip("this CPython has no sub-interpreter module")
    assert result.returncode == 0, result.stderr
    sub, main = result.stdout.splitlines()
    assert sub.startswith("sub: refused: "), sub
    assert main == "07390525907741"


def binding_cases(name, parameter):
    arg = [] if parameter == "values" else 1
    return [
        ((), {}, f"{name}() missing 1 required positional argument: '{parameter}'"),
        ((arg, arg), {}, f"{name}() takes 1 positional arguments but 2 were given"),
        ((arg, arg, arg), {"x": 1}, f"{name}() takes 1 positional arguments but 3 were given"),
        ((arg,), {parameter: arg}, f"{name}() got multiple values for argument '{parameter}'"),
        ((arg,), {"val": 1}, f"{name}() got an unexpected keyword argument 'val'"),
        ((), {"x": 1, parameter: arg}, f"{name}() got an unexpected keyword argument 'x'"),
        (
            (arg,),
            {parameter: arg, "x": 1},
            f"{name}() got multiple values for argument '{parameter}'",
        ),
    ]


ALL_BINDING = [(n, "value") for n in ONE_CELL] + [(n, "values") for n in COLUMN]


@pytest.mark.parametrize("name,parameter", ALL_BINDING)
def test_argument_binding_messages(name, parameter):
    function = getattr(_tallio, name)
    for args, kwargs, message in binding_cases(name, parameter):
        with pytest.raises(TypeError) as info:
            function(*args, **kwargs)
        assert info.value.args == (message,), (args, kwargs)


@pytest.mark.parametrize("name,parameter", ALL_BINDING)
def test_the_argument_may_be_given_by_keyword(name, parameter):
    function = getattr(_tallio, name)
    arg = ["1"] if parameter == "values" else "1"
    assert repr(function(**{parameter: arg})) == repr(function(arg))


class MyList(list):
    pass


@pytest.mark.parametrize("name", COLUMN)
@pytest.mark.parametrize(
    "value,qualname",
    [
        ((1, 2), "tuple"),
        ("abc", "str"),
        (None, "NoneType"),
        (iter([]), "list_iterator"),
        ({}, "dict"),
    ],
)
def test_column_functions_take_only_lists(name, value, qualname):
    with pytest.raises(TypeError) as info:
        getattr(_tallio, name)(value)
    assert info.value.args == (
        f"argument 'values': '{qualname}' object cannot be converted to 'PyList'",
    )


@pytest.mark.parametrize("name", COLUMN)
def test_column_functions_accept_list_subclasses(name):
    function = getattr(_tallio, name)
    assert repr(function(MyList(["7390525907741"]))) == repr(function(["7390525907741"]))


# Each class with a way to get one of its instances.
INSTANCES = {
    "Gtin14": lambda: _tallio.parse("09780306406157").gtin,
    "GtinKey": lambda: _tallio.key("7390525907745"),
    "Parsed": lambda: _tallio.parse("abc"),
}


@pytest.mark.parametrize("name", sorted(INSTANCES))
def test_class_conventions(name):
    cls = getattr(_tallio, name)
    assert cls.__module__ == "tallio"
    assert cls.__name__ == cls.__qualname__ == name
    with pytest.raises(TypeError) as info:
        cls()
    assert info.value.args == (f"No constructor defined for {name}",)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    instance = INSTANCES[name]()
    assert type(instance) is cls
    with pytest.raises(AttributeError):
        instance.anything = 1
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(instance)
