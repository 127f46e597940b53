# What a user meets in help() and dir(): where the rest of tallio is, the parse fields by
# their names from the module's own table, and no imported modules among the names.
import pydoc

import tallio
import tallio.arrow
from tallio import _engine


def test_package_help_points_to_the_command_and_the_modules():
    text = pydoc.render_doc(tallio, renderer=pydoc.plaintext)
    for pointer in (
        "tallio.arrow",
        "tallio.gs1",
        "tallio.dask",
        "tallio audit",
        "tallio clean",
        "tallio match",
    ):
        assert pointer in text
    assert "__getattr__" not in text and not hasattr(tallio, "__getattr__")


def test_parse_help_names_every_field():
    text = " ".join(pydoc.render_doc(tallio.arrow.parse, renderer=pydoc.plaintext).split())
    names = [name for name, _ in _engine.arrow_parse_fields()]
    assert "issuer" in names and "ismn" in names
    for name in names:
        assert f" {name}," in text or f" {name}." in text, name


def test_arrow_names_hold_no_imported_modules():
    assert {"os", "sys"}.isdisjoint(dir(tallio.arrow))
    assert [name for name in dir(tallio.arrow) if not name.startswith("_")] == sorted(
        tallio.arrow.__all__
    )


def test_the_usage_lines_of_the_command_name_every_option():
    import argparse

    from tallio import cli

    usage = cli.__doc__
    commands = next(a for a in cli.parser()._actions if isinstance(a, argparse._SubParsersAction))
    for name, sub in commands.choices.items():
        start = usage.index(f"tallio {name} ")
        end = usage.find("\n    tallio ", start + 1)
        lines = usage[start : end if end > 0 else len(usage)]
        for action in sub._actions:
            if action.option_strings and action.dest != "help":
                shown = min(action.option_strings, key=len)
                assert shown in lines or max(action.option_strings, key=len) in lines, (
                    name,
                    shown,
                )
