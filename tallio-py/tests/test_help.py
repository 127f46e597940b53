# What a user meets in help() and dir(): where the rest of tallio is, the parse fields by
# their names from the module's own table, and no imported modules among the names.
import pydoc

import tallio
import tallio.arrow
from tallio import _columns


def test_package_help_points_to_the_command_and_the_modules():
    text = pydoc.render_doc(tallio, renderer=pydoc.plaintext)
    for pointer in ("tallio.arrow", "tallio.gs1", "tallio.dask", "tallio audit", "tallio clean"):
        assert pointer in text
    assert "__getattr__" not in text and not hasattr(tallio, "__getattr__")


def test_parse_help_names_every_field():
    text = " ".join(pydoc.render_doc(tallio.arrow.parse, renderer=pydoc.plaintext).split())
    names = [name for name, _ in _columns.arrow_parse_fields()]
    assert "issuer" in names and "ismn" in names
    for name in names:
        assert f" {name}," in text or f" {name}." in text, name


def test_arrow_names_hold_no_imported_modules():
    assert {"os", "sys"}.isdisjoint(dir(tallio.arrow))
    assert [name for name in dir(tallio.arrow) if not name.startswith("_")] == sorted(
        tallio.arrow.__all__
    )
