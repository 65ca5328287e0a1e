import errno
import os
import pathlib

import pytest

from utils.fs import ensure_dir


def test_creates_missing_levels_outer_first(tmp_path):
    target = tmp_path / "a" / "b"
    ensure_dir(target)
    assert target.is_dir() and (tmp_path / "a").is_dir()


@pytest.mark.parametrize("kind", ["dir", "file", "dangling-link"])
def test_existing_entries_are_left_alone(tmp_path, kind):
    target = tmp_path / "x"
    if kind == "dir":
        target.mkdir()
    elif kind == "file":
        target.write_text("keep")
    else:
        target.symlink_to(tmp_path / "nowhere")
    ensure_dir(target)
    if kind == "file":
        assert target.read_text() == "keep"
    if kind == "dangling-link":
        assert target.is_symlink() and not target.exists()


def test_missing_parent_without_parents_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        ensure_dir(tmp_path / "a" / "b", parents=False)


@pytest.mark.skipif(os.geteuid() == 0, reason="root ignores directory permissions")
def test_permission_error_reaches_caller(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    with pytest.raises(PermissionError):
        ensure_dir(locked / "child")


def test_component_that_is_a_file_raises(tmp_path):
    (tmp_path / "f").write_text("")
    with pytest.raises(NotADirectoryError):
        ensure_dir(tmp_path / "f" / "sub")


def test_never_uses_exist_ok(tmp_path, monkeypatch):
    seen = []
    real = pathlib.Path.mkdir

    def spy(self, mode=0o777, parents=False, exist_ok=False):
        seen.append(exist_ok)
        return real(self, mode, parents, exist_ok)

    monkeypatch.setattr(pathlib.Path, "mkdir", spy)
    ensure_dir(tmp_path / "n" / "m")
    # The call itself never asks for exist-ok (pathlib's own recursion for the
    # missing ancestors is pathlib's business).
    assert seen[0] is False


def test_race_with_another_creator_is_absorbed(tmp_path, monkeypatch):
    target = tmp_path / "raced"
    real_exists = pathlib.Path.exists

    def exists_then_created(self, *a, **k):
        result = real_exists(self, *a, **k)
        if self == target and not result:
            os.mkdir(target)  # another party wins the race
        return result

    monkeypatch.setattr(pathlib.Path, "exists", exists_then_created)
    ensure_dir(target)
    assert target.is_dir()
