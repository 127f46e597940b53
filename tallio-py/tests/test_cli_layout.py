"""The command's modules stand on one another without a circle: each imports only modules
below it, so that any one of them can be imported first."""

import ast
import pathlib

import tallio.cli

PACKAGE = pathlib.Path(tallio.cli.__file__).parent


def imported(path):
    """The modules of tallio.cli that the module at `path` imports, at its top or inside a
    function alike."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            found.add(node.module)
            found.update(f"{node.module}.{alias.name}" for alias in node.names)
    return {
        name.split(".")[2]
        for name in found
        if name.startswith("tallio.cli.") and name.count(".") == 2
    }


def test_no_module_of_the_command_imports_itself_in_a_circle():
    modules = {path.stem: path for path in PACKAGE.glob("*.py") if path.stem != "__init__"}
    edges = {name: imported(path) & modules.keys() for name, path in modules.items()}
    assert edges["files"] and edges["clean"]  # the walk sees the imports at all
    done, path = set(), []

    def visit(name):
        if name in path:
            raise AssertionError("import circle: " + " -> ".join(path[path.index(name) :] + [name]))
        if name in done:
            return
        path.append(name)
        for below in sorted(edges[name]):
            visit(below)
        path.pop()
        done.add(name)

    for name in sorted(modules):
        visit(name)


def test_the_errors_stand_on_nothing_of_the_command():
    assert imported(PACKAGE / "errors.py") == set()
    assert imported(PACKAGE / "kinds.py") <= {"errors"}
    assert imported(PACKAGE / "progress.py") == set()
