"""The README stays true: each of its Python blocks runs on its own, as pasted into a fresh
interpreter, and the values its comments claim are the values the block gives; the blocks
are the examples file CI type-checks (the cluster jobs of docs/clusters.md the file a
cluster test runs); its refusal table quotes the module; its main-job command is the one
scripts/dev runs."""

import ast
import re
from importlib.metadata import PackageNotFoundError, distribution
from pathlib import Path

import pytest

import tallio

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")
CLUSTERS = (ROOT / "docs" / "clusters.md").read_text(encoding="utf-8")
EXAMPLES = (ROOT / "examples" / "readme_examples.py").read_text(encoding="utf-8")
CLUSTER_JOBS = (ROOT / "examples" / "cluster_jobs.py").read_text(encoding="utf-8")
BLOCKS = re.findall(r"```python\n(.*?)```", README, re.S)
CLUSTER_BLOCKS = re.findall(r"```python\n(.*?)```", CLUSTERS, re.S)


def code_lines(text):
    return [line for line in text.splitlines() if line.strip() and not line.startswith("#")]


@pytest.mark.parametrize(
    ("blocks", "examples"),
    [(BLOCKS, EXAMPLES), (CLUSTER_BLOCKS, CLUSTER_JOBS)],
    ids=["readme", "clusters"],
)
def test_blocks_are_the_examples_file(blocks, examples):
    assert blocks
    for block in blocks:
        assert block in examples
    in_blocks = {line for block in blocks for line in code_lines(block)}
    docstring_end = examples.index('"""', 3) + 3
    assert set(code_lines(examples[docstring_end:])) <= in_blocks


def claimed(comment):
    """The value a comment such as `# ('GS1 Germany', 'DE')` or `# False: GS1 Mod-10 expects 2`
    claims, as (literal text, parsed value), or None when it claims no value. A claim runs to
    the end of the comment or to a ": ", ", " or " — " after it; a repr such as
    `Gtin14('02302148200006')` is compared as text."""
    cuts = [len(comment)] + [m.start() for m in re.finditer(r": |, | \u2014 ", comment)]
    for cut in cuts:
        text = comment[:cut].strip()
        try:
            return text, ast.literal_eval(text)
        except (ValueError, SyntaxError):
            if re.fullmatch(r"[A-Z]\w*\(.*\)", text):
                return text, None
    return None


class Claims(ast.NodeTransformer):
    """Wraps each expression statement whose comment claims a value in a check."""

    def __init__(self, lines):
        self.lines = lines
        self.count = 0

    def comment(self, node):
        line = self.lines[node.end_lineno - 1]
        comment = line.partition("  #")[2] if "  #" in line else ""
        if not comment and node.end_lineno < len(self.lines):
            following = self.lines[node.end_lineno].strip()
            comment = following[1:] if following.startswith("#") else ""
        return claimed(comment.strip())

    def check(self, value, text, node):
        self.count += 1
        call = ast.Call(
            ast.Name("__check__", ast.Load()),
            [value, ast.Constant(text), ast.Constant(node.lineno)],
            [],
        )
        return ast.copy_location(ast.Expr(call), node)

    def visit_Expr(self, node):
        claim = self.comment(node)
        return node if claim is None else self.check(node.value, claim[0], node)

    def visit_Assign(self, node):
        # `name = ...  # Gtin14('...')`: the name's value after the assignment.
        claim = self.comment(node)
        if claim is None or len(node.targets) != 1 or not isinstance(node.targets[0], ast.Name):
            return node
        return [node, self.check(ast.Name(node.targets[0].id, ast.Load()), claim[0], node)]


def check(value, text, lineno):
    try:
        expected = ast.literal_eval(text)
    except (ValueError, SyntaxError):
        assert repr(value) == text, f"README block line {lineno}"
    else:
        assert value == expected and type(value) is type(expected), f"README block line {lineno}"


def imported_modules(tree):
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            yield from (alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            yield node.module.split(".")[0]


# A block that starts Spark runs a JVM on 127.0.0.1: a cluster test like the others.
RUNS = [
    pytest.param(block, marks=[pytest.mark.cluster] if "pyspark" in block else [], id=f"block{i}")
    for i, block in enumerate(BLOCKS)
]


@pytest.mark.parametrize("block", RUNS)
def test_block_runs_alone_and_gives_what_it_says(block, monkeypatch):
    tree = ast.parse(block)
    for module in set(imported_modules(tree)) - {"tallio"}:
        pytest.importorskip(module)
    # A reader that pandas loads by name is a module the block needs too.
    for engine in re.findall(r'engine="(\w+)"', block):
        if engine == "calamine":
            pytest.importorskip("python_calamine")
            pytest.importorskip("pandas", minversion="2.2")
    claims = Claims(block.splitlines())
    tree = ast.fix_missing_locations(claims.visit(tree))
    # The blocks read the sample files by their paths from the repository root.
    monkeypatch.chdir(ROOT)
    namespace = {"__check__": check, "__name__": "__main__"}
    exec(compile(tree, "README.md", "exec"), namespace)


def test_the_claims_are_found():
    # The first block is nearly all claims: a reader of comments that missed them would let
    # every block pass unchecked.
    claims = Claims(BLOCKS[0].splitlines())
    claims.visit(ast.parse(BLOCKS[0]))
    assert claims.count >= 10


def test_first_block_needs_no_dataframes():
    assert "pandas" not in BLOCKS[0] and "polars" not in BLOCKS[0]


@pytest.mark.parametrize("cell", ["", "x", "1234567", "1" * 15])
def test_refusal_table_quotes_the_module(cell):
    p = tallio.parse(cell)
    assert f"| `{p.reason}` | {p.message} |" in README


def test_long_description_keeps_no_picture_or_link_into_the_tree():
    # The package's description is the README without what only works beside the source.
    try:
        text = distribution("tallio").read_text("METADATA") or ""
    except PackageNotFoundError:  # a tree that was never installed
        pytest.skip("tallio is not installed")
    description = text.partition("\n\n")[2]  # the headers end at the first blank line
    assert "# tallio" in description and "## Refusal codes" in description
    assert "report.png" not in description and "](docs/" not in description
    assert "(`docs/command.md`)" in description


def test_ci_runs_the_readme_commands():
    ci = (ROOT / ".ci" / "run").read_text(encoding="utf-8")
    for command in ("scripts/dev audit", "scripts/dev test"):
        assert f"```sh\n{command}\n```" in README and f"\n{command}\n" in ci


def test_main_job_command_is_what_scripts_dev_audit_runs():
    command = "tallio audit examples/catalogue.csv --column gtin"
    assert f"```sh\n{command}\n```" in README and "```sh\nscripts/dev audit\n```" in README
    script = (ROOT / "scripts" / "dev").read_text(encoding="utf-8")
    assert '"$VENV/bin/tallio" audit examples/catalogue.csv --column gtin' in script
