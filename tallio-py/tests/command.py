"""Running the tallio command inside the test process, for the command's tests."""

import json

from tallio import cli


def run(capsys, *args):
    """Exit status, standard output and standard error of `tallio ARGS...`."""
    status = cli.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


def audit_json(capsys, path, *more):
    """The --json report of the gtin column of `path`, from a run that must succeed quietly."""
    status, out, err = run(capsys, "audit", path, "--column", "gtin", "--json", *more)
    assert (status, err) == (0, "")
    return json.loads(out)
