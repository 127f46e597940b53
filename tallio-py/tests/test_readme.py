"""The README stays true: its Python blocks are the examples file CI type-checks and runs
(those of "Beyond one machine" the cluster jobs a cluster test runs), its refusal table
quotes the module, and its main-job command is the one scripts/dev runs."""

import re
from pathlib import Path

import pytest

import tallio

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")
EXAMPLES = (ROOT / "examples" / "readme_examples.py").read_text(encoding="utf-8")
CLUSTER_JOBS = (ROOT / "examples" / "cluster_jobs.py").read_text(encoding="utf-8")
# "Beyond one machine" runs to the next section; its blocks need Dask and Spark.
_CLUSTERS = re.search(r"^## Beyond one machine\n.*?(?=^## )", README, re.S | re.M).group(0)
BLOCKS = re.findall(r"```python\n(.*?)```", README.replace(_CLUSTERS, ""), re.S)
CLUSTER_BLOCKS = re.findall(r"```python\n(.*?)```", _CLUSTERS, re.S)


def code_lines(text):
    return [line for line in text.splitlines() if line.strip() and not line.startswith("#")]


def test_readme_blocks_are_the_examples_file():
    assert len(BLOCKS) == 4
    for block in BLOCKS:
        assert block in EXAMPLES
    in_blocks = {line for block in BLOCKS for line in code_lines(block)}
    docstring_end = EXAMPLES.index('"""', 3) + 3
    assert set(code_lines(EXAMPLES[docstring_end:])) <= in_blocks


def test_cluster_blocks_are_the_cluster_jobs_file():
    assert len(CLUSTER_BLOCKS) == 2
    for block in CLUSTER_BLOCKS:
        assert block in CLUSTER_JOBS
    in_blocks = {line for block in CLUSTER_BLOCKS for line in code_lines(block)}
    docstring_end = CLUSTER_JOBS.index('"""', 3) + 3
    assert set(code_lines(CLUSTER_JOBS[docstring_end:])) <= in_blocks


def test_first_block_runs_without_dataframes():
    assert "pandas" not in BLOCKS[0] and "polars" not in BLOCKS[0]
    exec(compile(BLOCKS[0], "README.md", "exec"), {})


@pytest.mark.parametrize("cell", ["", "x", "1234567", "1" * 15])
def test_refusal_table_quotes_the_module(cell):
    p = tallio.parse(cell)
    assert f"| `{p.reason}` | {p.message} |" in README


def test_main_job_command_is_what_scripts_dev_audit_runs():
    command = "tallio audit examples/catalogue.csv --column gtin"
    assert f"```sh\n{command}\n```" in README and "```sh\nscripts/dev audit\n```" in README
    script = (ROOT / "scripts" / "dev").read_text(encoding="utf-8")
    assert '"$VENV/bin/tallio" audit examples/catalogue.csv --column gtin' in script
