"""The examples' file writes: the old file stays until the new one is complete."""
import errno
import os
import re
import subprocess
import sys

import pytest

from examples.safe_write import write_replacing
from test_fitcore import make, quick, work  # noqa: F401 (fixtures)

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fails_with(error):
    def write(tmp):
        with open(tmp, "w") as f:
            f.write("partial")
        raise error
    return write


@pytest.mark.parametrize("error, named", [
    (OSError(errno.EFBIG, "File too large"), True),  # a write error names no file
    (PermissionError(errno.EACCES, "Permission denied", "<tmp>"), True),
    (ValueError("cannot draw"), False),
    (KeyboardInterrupt(), False),
], ids=["size limit", "names the temporary file", "ordinary error", "Ctrl-C"])
def test_a_failed_write_keeps_the_old_file_and_names_the_target(tmp_path, error, named):
    path = tmp_path / "lr_schedule.png"
    path.write_text("old")
    if getattr(error, "filename", None) == "<tmp>":
        def write(tmp):
            raise type(error)(error.errno, error.strerror, tmp)
    else:
        write = fails_with(error)
    with pytest.raises(type(error)) as info:
        write_replacing(str(path), write)
    if named:
        assert (info.value.errno, info.value.filename) == (error.errno, str(path))
        assert isinstance(info.value.__cause__, type(error))
    else:
        assert info.value is error
    assert path.read_text() == "old" and os.listdir(tmp_path) == ["lr_schedule.png"]


def test_a_complete_write_replaces_the_file_with_ordinary_permissions(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("old")
    old_mask = os.umask(0o027)
    try:
        write_replacing(str(path), lambda tmp: open(tmp, "w").write("new"))
        write_replacing(str(tmp_path / "fresh.csv"), lambda tmp: None)
    finally:
        os.umask(old_mask)
    assert path.read_text() == "new" and sorted(os.listdir(tmp_path)) == ["fresh.csv", "t.csv"]
    assert (path.stat().st_mode & 0o777) == 0o640


def test_a_missing_folder_names_the_target(tmp_path):
    path = tmp_path / "gone" / "t.csv"
    with pytest.raises(FileNotFoundError) as info:
        write_replacing(str(path), lambda tmp: None)
    assert info.value.filename == str(path)


KILLED_MIDWAY = """
import os, signal, sys
from examples.safe_write import write_replacing
def write(tmp):
    with open(tmp, "w") as f:
        f.write("partial")
    os.kill(os.getpid(), signal.SIGKILL)
write_replacing(sys.argv[1], write)
"""


def test_a_write_killed_midway_leaves_a_file_the_next_trainer_removes(work, quick, capsys):
    folder = work / "expts" / "run"  # the run folder the example writes its plot into
    folder.mkdir(parents=True)
    (folder / "lr_schedule.png").write_text("old")
    subprocess.run([sys.executable, "-c", KILLED_MIDWAY, str(folder / "lr_schedule.png")], cwd=PROJECT)
    left = sorted(os.listdir(folder))
    assert len(left) == 2 and re.fullmatch(r"\.lr_schedule\.png\.[0-9a-f]{16}\.tmp", left[0]), left
    make(run_name="run")
    assert (folder / "lr_schedule.png").read_text() == "old"
    assert not [name for name in os.listdir(folder) if name.endswith(".tmp")]


def test_a_file_being_written_is_not_taken_for_a_leftover(work, quick, capsys):
    folder = work / "expts" / "run"
    folder.mkdir(parents=True)

    def write(tmp):
        with open(tmp, "w") as f:
            f.write("new")
        make(run_name="run")  # another trainer on the same run, built at this moment

    write_replacing(str(folder / "lr_schedule.png"), write)
    assert (folder / "lr_schedule.png").read_text() == "new"


@pytest.mark.parametrize("name", ["a" * 240 + ".png", "é" * 120 + ".png"],
                         ids=["long", "long in bytes only"])
def test_a_name_near_the_length_limit_is_written(tmp_path, name):
    write_replacing(str(tmp_path / name), lambda tmp: open(tmp, "w").write("new"))
    assert os.listdir(tmp_path) == [name]
