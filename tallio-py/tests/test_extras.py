"""The optional forms and their extras: a missing dependency is one ImportError naming the
extra that brings it, before anything imports it, and each extra lists what its module
imports."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Each frame form, its extra, and the modules it imports at once.
FORMS = [
    ("tallio.pandas", "pandas", ["pandas", "pyarrow"]),
    ("tallio.polars", "polars", ["polars", "pyarrow"]),
    # (dask.dataframe itself imports pandas and pyarrow, so its name stands for them.)
    ("tallio.dask", "dask", ["dask"]),
    ("tallio.spark", "spark", ["pyarrow", "pandas", "pyspark"]),
]


@pytest.mark.parametrize("module, extra, needs", FORMS, ids=[f[0] for f in FORMS])
def test_a_missing_dependency_names_the_extra(module, extra, needs):
    for missing in needs:
        pytest.importorskip(missing)
        # A fresh interpreter, in which the module cannot be imported at all.
        script = (
            f"import sys; sys.modules[{missing!r}] = None\n"
            f"try:\n    import {module}\n"
            "except ImportError as error:\n    print(type(error).__name__, error)\n"
        )
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
        )
        assert done.returncode == 0, done.stderr
        name = {"pyspark": "pyspark", "dask": "dask[dataframe]"}.get(missing, missing)
        assert done.stdout == (
            f"MissingExtra {module} needs {name}: pip install 'tallio[{extra}]'\n"
        ), missing


def test_every_frame_extra_brings_pyarrow_and_what_its_module_imports():
    tomllib = pytest.importorskip("tomllib")
    extras = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"][
        "optional-dependencies"
    ]
    for _, extra, needs in FORMS:
        listed = {req.split(";")[0].split(">")[0].split("[")[0].strip() for req in extras[extra]}
        assert "pyarrow" in listed and needs[0] in listed | {"pyspark"}, extra
    # pyspark's own "sql" extra brings the pandas its Arrow paths check for.
    assert all(req.startswith("pyspark[sql]") for req in extras["spark"] if "pyspark" in req)
