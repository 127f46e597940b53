"""Where `tallio clean` writes: standard output, a device node, a FIFO, a symlink, a missing or
read-only folder, a full disk, a name at the length limit; and a signal mid-run. Each case
says what the target is afterwards and what the user reads."""

import os
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

from tallio import cli
from command import run

SOURCE = b"sku,gtin\r\n1, 4006381333931\r\n2,n/a\r\n"
CLEANED = b"sku,gtin\r\n1,04006381333931\r\n2,n/a\r\n"
SUMMARY = "2 rows, 1 cell rewritten to their store form"


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "in.csv"
    path.write_bytes(SOURCE)
    return path


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith(".tallio-"))


@pytest.mark.parametrize("output", [None, "-"])
def test_standard_output_takes_the_data_and_standard_error_the_summary(capfd, source, output):
    args = ["clean", str(source), "-c", "gtin"] + (["-o", output] if output else [])
    assert cli.main(args) == 0
    out, err = capfd.readouterr()
    assert out.encode() == CLEANED
    assert err == f"<stdout>: {SUMMARY}\n"


def test_a_device_node_is_written_not_replaced(capsys, tmp_path, source):
    node = tmp_path / "null"
    try:
        os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # what /dev/null is
        os.close(os.open(node, os.O_WRONLY))
    except (PermissionError, OSError) as error:
        pytest.skip(f"no device node here: {error}")
    status, out, err = run(capsys, "clean", source, "-c", "gtin", "-o", node)
    assert (status, err) == (0, "")
    assert out == f"{node}: {SUMMARY}\n"
    assert stat.S_ISCHR(os.lstat(node).st_mode) and leftovers(tmp_path) == []


def test_a_fifo_is_written_not_replaced(capsys, tmp_path, source):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    status, _, err = run(capsys, "clean", source, "-c", "gtin", "-o", fifo)
    reader.join(10)
    assert (status, err) == (0, "")
    assert got == [CLEANED] and stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_a_symlink_is_followed_and_its_file_replaced_in_its_own_folder(capsys, tmp_path, source):
    real_folder = tmp_path / "real"
    real_folder.mkdir()
    target = real_folder / "target.csv"
    target.write_bytes(b"old")
    target.chmod(0o640)
    link = tmp_path / "link.csv"
    link.symlink_to(target)
    status, out, err = run(capsys, "clean", source, "-c", "gtin", "-o", link)
    assert (status, err) == (0, "")
    assert out == f"{link}: {SUMMARY}\n"
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_bytes() == CLEANED
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert leftovers(tmp_path) == [] and leftovers(real_folder) == []


def test_a_dangling_symlink_makes_its_target(capsys, tmp_path, source):
    link = tmp_path / "link.csv"
    link.symlink_to(tmp_path / "made.csv")
    assert run(capsys, "clean", source, "-c", "gtin", "-o", link)[0] == 0
    assert link.is_symlink() and (tmp_path / "made.csv").read_bytes() == CLEANED


def test_a_name_at_the_length_limit(capsys, tmp_path, source):
    longest = os.pathconf(tmp_path, "PC_NAME_MAX")
    out = tmp_path / ("n" * (longest - 4) + ".csv")
    status, _, err = run(capsys, "clean", source, "-c", "gtin", "-o", out)
    assert (status, err) == (0, "")
    assert out.read_bytes() == CLEANED and leftovers(tmp_path) == []


@pytest.fixture
def mount_point(tmp_path):
    """A folder where the test may mount a small tmpfs (root on Linux), unmounted after."""
    if sys.platform != "linux" or os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root on Linux")
    folder = tmp_path / "mnt"
    folder.mkdir()
    mounted = []

    def mount(options):
        done = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", options, "tallio-test", str(folder)],
            capture_output=True,
            text=True,
            check=False,
        )
        if done.returncode != 0:
            pytest.skip(f"mount refused: {done.stderr.strip()}")
        mounted.append(folder)
        return folder

    yield mount
    for m in mounted:
        subprocess.run(["umount", str(m)], check=False)


def test_a_full_disk_says_the_output_could_not_be_written(capsys, tmp_path, mount_point):
    folder = mount_point("size=64k")
    out = folder / "out.csv"
    out.write_bytes(b"kept")
    big = tmp_path / "big.csv"
    big.write_bytes(b"sku,gtin\n" + b"1,4006381333931\n" * 20_000)  # 320 kB
    status, stdout, err = run(capsys, "clean", big, "-c", "gtin", "-o", out)
    assert (status, stdout) == (1, "")
    assert err == f"tallio: {out}: the output could not be written: No space left on device\n"
    assert out.read_bytes() == b"kept" and sorted(os.listdir(folder)) == ["out.csv"]


def test_a_read_only_folder(capsys, source, mount_point):
    folder = mount_point("ro,size=64k")
    out = folder / "out.csv"
    status, stdout, err = run(capsys, "clean", source, "-c", "gtin", "-o", out)
    assert (status, stdout) == (1, "")
    assert err == f"tallio: {out}: Read-only file system\n"


def test_a_folder_without_write_permission(tmp_path, source):
    """Run as an unprivileged user (root would ignore the permission bits)."""
    folder = tmp_path / "locked"
    folder.mkdir()
    out = folder / "out.csv"
    folder.chmod(0o555)
    demote = None
    if os.geteuid() == 0:
        os.chmod(tmp_path, 0o755)
        os.chmod(source, 0o644)
        demote = lambda: (os.setgid(65534), os.setuid(65534))  # noqa: E731  nobody
    try:
        done = subprocess.run(
            [
                sys.executable,
                "-m",
                "tallio.cli",
                "clean",
                str(source),
                "-c",
                "gtin",
                "-o",
                str(out),
            ],
            capture_output=True,
            text=True,
            check=False,
            preexec_fn=demote,
        )
    except PermissionError as error:
        pytest.skip(f"the interpreter cannot run as another user: {error}")
    if done.returncode != 0 and "tallio" not in done.stderr:
        pytest.skip(f"could not run as another user: {done.stderr.strip()[:200]}")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"tallio: {out}: Permission denied\n"
    assert os.listdir(folder) == []


def test_a_missing_folder_is_named(capsys, tmp_path, source):
    out = tmp_path / "no" / "out.csv"
    status, _, err = run(capsys, "clean", source, "-c", "gtin", "-o", out)
    assert (status, err) == (1, f"tallio: {out}: no such folder {out.parent}\n")


def test_a_folder_as_the_output(capsys, tmp_path, source):
    status, _, err = run(capsys, "clean", source, "-c", "gtin", "-o", tmp_path)
    assert (status, err) == (1, f"tallio: {tmp_path}: is a folder: give a file to write\n")


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_a_signal_mid_run_leaves_no_temporary_file_and_the_old_output(tmp_path, signum):
    out = tmp_path / "out.csv"
    out.write_bytes(b"kept")
    child = subprocess.Popen(
        [sys.executable, "-m", "tallio.cli", "clean", "-", "-c", "gtin", "-o", str(out)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        # More than the first read takes, then nothing: the run waits for the rest.
        child.stdin.write(b"sku,gtin\n" + b"1, 4006381333931\n" * 400_000)
        child.stdin.flush()
        deadline = time.monotonic() + 30
        while not leftovers(tmp_path) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert leftovers(tmp_path), "the run never opened its temporary file"
        child.send_signal(signum)
        _, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 128 + signum
    assert err == b"tallio: interrupted\n"
    assert out.read_bytes() == b"kept" and leftovers(tmp_path) == []


def test_dev_stdout_redirected_to_a_file_writes_that_file(tmp_path, source):
    """`-o /dev/stdout` with standard output on a regular file: the file the shell opened is
    written through its descriptor, not replaced behind its back."""
    out = tmp_path / "redirected.csv"
    with open(out, "wb") as stdout:
        done = subprocess.run(
            [
                sys.executable,
                "-m",
                "tallio.cli",
                "clean",
                str(source),
                "-c",
                "gtin",
                "-o",
                "/dev/stdout",
            ],
            stdout=stdout,
            stderr=subprocess.PIPE,
            check=False,
        )
    assert (done.returncode, done.stderr) == (0, f"/dev/stdout: {SUMMARY}\n".encode())
    assert out.read_bytes() == CLEANED
    assert leftovers(tmp_path) == []
