"""Per-attempt staging of the Bilibili upload file."""
import os
import pathlib
import stat
import sys
import types

import pytest

from support import run_python, context_chain
from termpair_support import bili_log  # noqa: F401  (fixture)
from uploader.bilibili_uploader import staging
from uploader.bilibili_uploader.staging import cleanup_upload_video, prepare_upload_video

WARNING = "B站临时素材清理受限；已隔离，不影响发布结果或下一次发布"


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home directory of the test's own (the staging root is under it)."""
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


def root_of(home):
    return home / ".ravik" / "tmp" / "bilibili-upload"


def video(path, data=b"\x00\x01video-bytes" * 100, mode=0o640):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    path.chmod(mode)
    return path


def test_hard_link_keeps_identity_and_mode(home, tmp_path):
    src = video(tmp_path / "videos" / "clip.mp4", mode=0o640)
    staged = prepare_upload_video(str(src))
    assert isinstance(staged, pathlib.Path)
    assert staged.name == "clip.mp4"
    assert staged.parent.parent == root_of(home)
    assert staged.parent.name.startswith("publish-")
    assert stat.S_IMODE(staged.parent.stat().st_mode) == 0o700
    assert staged.stat().st_ino == src.stat().st_ino
    assert stat.S_IMODE(staged.stat().st_mode) == 0o640
    assert src.stat().st_nlink == 2
    cleanup_upload_video(staged)
    assert not staged.parent.exists()
    assert src.read_bytes().startswith(b"\x00\x01video") and src.stat().st_nlink == 1
    assert stat.S_IMODE(src.stat().st_mode) == 0o640
    assert root_of(home).is_dir()


def test_each_attempt_has_its_own_directory(home, tmp_path):
    src = video(tmp_path / "clip.mp4")
    a, b = prepare_upload_video(str(src)), prepare_upload_video(src)
    assert a != b and a.name == b.name == "clip.mp4" and a.parent != b.parent
    for s in (a, b):
        cleanup_upload_video(s)
    assert list(root_of(home).iterdir()) == []


def test_copy_with_private_mode_when_linking_fails(home, other_fs_dir):
    data = os.urandom(200_000)
    src = video(other_fs_dir / "clip.mp4", data=data, mode=0o644)
    staged = prepare_upload_video(str(src))
    assert staged.read_bytes() == data
    assert staged.stat().st_ino != src.stat().st_ino
    assert stat.S_IMODE(staged.stat().st_mode) == 0o600
    assert stat.S_IMODE(staged.parent.stat().st_mode) == 0o700
    assert stat.S_IMODE(src.stat().st_mode) == 0o644 and src.stat().st_nlink == 1
    cleanup_upload_video(staged)
    assert not staged.parent.exists() and src.read_bytes() == data


def test_symlink_staged_under_its_own_name(home, tmp_path):
    target = video(tmp_path / "store" / "a1.bin", data=b"target-bytes")
    link = tmp_path / "clip.mp4"
    link.symlink_to(target)
    staged = prepare_upload_video(str(link))
    assert staged.name == "clip.mp4"
    assert staged.read_bytes() == b"target-bytes"
    assert staged.stat().st_ino == target.stat().st_ino
    cleanup_upload_video(staged)
    assert target.exists() and link.is_symlink()


def test_relative_path_taken_against_working_directory(home, tmp_path, monkeypatch):
    video(tmp_path / "work" / "rel.mp4")
    monkeypatch.chdir(tmp_path / "work")
    staged = prepare_upload_video("rel.mp4")
    assert staged.name == "rel.mp4" and staged.is_absolute()
    cleanup_upload_video(staged)


@pytest.mark.parametrize("kind", ["missing", "dangling-link"])
def test_missing_source_creates_nothing(home, tmp_path, kind):
    path = tmp_path / "gone.mp4"
    if kind == "dangling-link":
        path.symlink_to(tmp_path / "nowhere.mp4")
    with pytest.raises(FileNotFoundError):
        prepare_upload_video(str(path))
    assert not (home / ".ravik").exists()


def test_directory_input_fails_and_leaves_no_attempt_directory(home, tmp_path):
    (tmp_path / "folder").mkdir()
    with pytest.raises(IsADirectoryError):
        prepare_upload_video(str(tmp_path / "folder"))
    assert list(root_of(home).iterdir()) == []


def test_failing_copy_leaves_nothing_behind(fresh_home, other_fs_dir):
    # A file-size limit makes the copy fail half-way, as a full disk would.
    src = video(other_fs_dir / "big.mp4", data=os.urandom(300_000))
    proc = run_python(f"""
        import json, os, resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        from uploader.bilibili_uploader.staging import prepare_upload_video
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))
        try:
            prepare_upload_video({str(src)!r})
        except OSError as exc:
            print(json.dumps([type(exc).__name__, exc.errno, str(exc.__context__ is not None)]))
    """, fresh_home)
    assert proc.returncode == 0, proc.stderr
    name, errno_, chained = __import__("json").loads(proc.stdout)
    assert errno_ == __import__("errno").EFBIG
    assert chained == "True"  # raised while handling the link's failure
    assert list(root_of(fresh_home).iterdir()) == []


def test_interruption_during_the_copy_cleans_up(home, other_fs_dir, monkeypatch):
    src = video(other_fs_dir / "clip.mp4")
    interrupt = KeyboardInterrupt()

    def copy_then_interrupt(source, dest):
        pathlib.Path(dest).write_bytes(b"partial")
        raise interrupt

    monkeypatch.setattr(staging, "shutil", types.SimpleNamespace(copyfile=copy_then_interrupt))
    with pytest.raises(KeyboardInterrupt) as info:
        prepare_upload_video(str(src))
    assert info.value is interrupt
    assert list(root_of(home).iterdir()) == []


class CopyError(OSError):
    pass


class CleanupError(Exception):
    pass


# The copy runs in the `except OSError` block of the link; the clean-up runs
# in an `except BaseException` block around both.  Errors chain as in Python.
@pytest.mark.parametrize("copy_fails, cleanup_fails, chain", [
    ("plain", False, ["CopyError", "LinkError"]),
    ("chained", False, ["CopyError", "KeyError", "LinkError"]),
    ("plain", True, ["CleanupError", "CopyError", "LinkError"]),
])
def test_failures_chain_as_except_blocks(home, tmp_path, monkeypatch, copy_fails, cleanup_fails, chain):
    LinkError = type("LinkError", (OSError,), {})
    handled = {}

    def link(source, dest):
        raise LinkError("link")

    def copyfile(source, dest):
        handled["copy"] = sys.exc_info()[1]
        if copy_fails == "plain":
            raise CopyError("copy")
        try:
            raise KeyError("inner")
        except KeyError:
            raise CopyError("copy")

    def cleanup(staged):
        handled["cleanup"] = sys.exc_info()[1]
        if cleanup_fails:
            raise CleanupError("cleanup")

    monkeypatch.setattr(staging, "os", types.SimpleNamespace(link=link, chmod=os.chmod, path=os.path))
    monkeypatch.setattr(staging, "shutil", types.SimpleNamespace(copyfile=copyfile))
    monkeypatch.setattr(staging, "cleanup_upload_video", cleanup)
    with pytest.raises(Exception) as info:
        prepare_upload_video(str(video(tmp_path / "clip.mp4")))
    assert context_chain(info.value) == chain
    assert type(handled["copy"]) is LinkError
    assert type(handled["cleanup"]) is CopyError


def test_cleanup_twice_warns_and_returns(home, tmp_path, bili_log):
    staged = prepare_upload_video(str(video(tmp_path / "clip.mp4")))
    cleanup_upload_video(staged)
    assert bili_log == []
    assert cleanup_upload_video(staged) is None
    assert bili_log == [("WARNING", WARNING)]


def test_cleanup_keeps_a_directory_with_other_files(home, tmp_path, bili_log):
    staged = prepare_upload_video(str(video(tmp_path / "clip.mp4")))
    (staged.parent / "biliup.checkpoint").write_text("x")
    cleanup_upload_video(staged)
    assert not staged.exists() and staged.parent.is_dir()
    assert bili_log == [("WARNING", WARNING)]


# --- The clean-up removes only its own staging copies. ---

def _user_file(home, tmp_path):
    return video(tmp_path / "videos" / "clip.mp4")


def _publish_dir_elsewhere(home, tmp_path):
    return video(tmp_path / "publish-mine" / "clip.mp4")


def _root_itself(home, tmp_path):
    return video(root_of(home) / "clip.mp4")


def _nested_publish_dir(home, tmp_path):
    return video(root_of(home) / "publish-a" / "publish-b" / "clip.mp4")


def _linked_publish_dir(home, tmp_path):
    target = video(tmp_path / "videos" / "clip.mp4")
    root_of(home).mkdir(parents=True, exist_ok=True)
    (root_of(home) / "publish-evil").symlink_to(target.parent, target_is_directory=True)
    return root_of(home) / "publish-evil" / "clip.mp4"


def _dotdot_escape(home, tmp_path):
    target = video(tmp_path / "publish-x" / "clip.mp4")
    (root_of(home) / "publish-a").mkdir(parents=True)
    hops = len(root_of(home).relative_to(tmp_path).parts) + 1
    return pathlib.Path(root_of(home) / "publish-a", *[".."] * hops, target.relative_to(tmp_path))


@pytest.mark.parametrize("make", [_user_file, _publish_dir_elsewhere, _root_itself,
                                  _nested_publish_dir, _linked_publish_dir, _dotdot_escape])
def test_cleanup_refuses_paths_it_did_not_make(home, tmp_path, bili_log, make):
    path = make(home, tmp_path)
    real = pathlib.Path(os.path.realpath(path))
    assert real.is_file()
    assert cleanup_upload_video(path) is None
    assert real.is_file() and real.parent.is_dir()
    assert bili_log == [("WARNING", WARNING)]


def test_cleanup_accepts_the_staged_path_spelled_through_a_link(home, tmp_path):
    staged = prepare_upload_video(str(video(tmp_path / "clip.mp4")))
    alias = tmp_path / "home-alias"
    alias.symlink_to(home, target_is_directory=True)
    cleanup_upload_video(alias / staged.relative_to(home))
    assert not staged.parent.exists()
