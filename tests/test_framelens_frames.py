"""Key frames: positions, frame folders, listing and removal (utils.framelens)."""
import hashlib
import os
import pathlib
import shutil
import sys

import cv2
import pytest

from support import context_chain

import conf
from utils.framelens import cleanup_frames_dir, extract_frames, get_frame_files

from framelens_support import blank_frame, jpeg_frame_number, make_h264, make_mjpg


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    """conf.BASE_DIR is read at each call: point it at a folder of this test."""
    base = tmp_path / "data"
    monkeypatch.setattr(conf, "BASE_DIR", base)
    return base


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    """MJPG videos of several lengths, made once; frame i shows the number i."""
    folder = tmp_path_factory.mktemp("videos")
    made = {}

    def get(count):
        if count not in made:
            made[count] = make_mjpg(folder / f"v{count}.avi", count)
        return made[count]

    return get


def frames_on_disk(folder):
    """{index: frame number shown} for the frame files of a folder."""
    found = {}
    for name in os.listdir(folder):
        assert name.startswith("frame_") and name.endswith(".jpg"), name
        found[int(name[len("frame_"):-len(".jpg")])] = jpeg_frame_number(os.path.join(folder, name))
    return found


def folder_of(base, video):
    return os.path.join(str(base), "temp_frames", hashlib.md5(video.encode()).hexdigest()[:8])


@pytest.mark.parametrize("total,wanted,positions", [
    (1, 3, [0]),
    (2, 3, [0, 1]),
    (3, 3, [0, 1, 2]),
    (4, 3, [0, 2, 3]),
    (100, 3, [0, 50, 99]),
    (10, 2, [0, 5]),
    (10, 1, [0]),
    (10, 0, []),
    (10, -1, [0, 5]),
    (5, 5, [0, 1, 2, 3, 4]),
    (6, 5, [0, 1, 2, 3, 4]),
    (100, 5, [0, 20, 40, 60, 80]),
    (10, 4, [0, 2, 4, 6]),
])
def test_positions_read_from_the_written_frames(videos, data_dir, total, wanted, positions):
    video = videos(total)
    folder = extract_frames(video, num_frames=wanted)
    assert folder == folder_of(data_dir, video)
    assert frames_on_disk(folder) == dict(enumerate(positions))


def test_default_is_three_frames_and_positional_count_works(videos, data_dir):
    assert frames_on_disk(extract_frames(videos(100))) == {0: 0, 1: 50, 2: 99}
    assert frames_on_disk(extract_frames(videos(100), 2)) == {0: 0, 1: 50}


def test_frame_file_is_the_decoded_frame_encoded_at_quality_85(videos, data_dir):
    video = videos(100)
    folder = extract_frames(video)
    cap = cv2.VideoCapture(video)
    cap.set(cv2.CAP_PROP_POS_FRAMES, 50)
    ok, img = cap.read()
    cap.release()
    assert ok
    expected = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, 85])[1].tobytes()
    assert pathlib.Path(folder, "frame_1.jpg").read_bytes() == expected


def test_h264_key_frame_seeking(tmp_path, data_dir):
    video = make_h264(tmp_path / "clip.mp4", 61, gop=10)
    if video is None:
        pytest.skip("ffmpeg is not installed")
    folder = extract_frames(video)
    assert frames_on_disk(folder) == {0: 0, 1: 30, 2: 60}


def test_failed_read_leaves_a_gap(tmp_path, data_dir):
    video = make_mjpg(tmp_path / "gap.avi", 100)
    blank_frame(video, 50)
    folder = extract_frames(video)
    assert frames_on_disk(folder) == {0: 0, 2: 99}
    assert [os.path.basename(p) for p in get_frame_files(folder)] == ["frame_0.jpg", "frame_2.jpg"]


def test_truncated_video_gives_what_it_can(tmp_path, data_dir):
    full = make_mjpg(tmp_path / "full.avi", 100)
    data = pathlib.Path(full).read_bytes()
    video = tmp_path / "cut.avi"
    video.write_bytes(data[: len(data) * 6 // 10])
    # The header still promises 100 frames; the last one is gone.
    assert frames_on_disk(extract_frames(str(video))) == {0: 0, 1: 50}


def test_only_this_extractions_frames_remain(tmp_path, data_dir):
    video = str(tmp_path / "clip.avi")
    make_mjpg(video, 100)
    folder = extract_frames(video, num_frames=5)
    assert len(os.listdir(folder)) == 5
    # Files of other names, and folders, are not the extraction's business.
    keep = ["notes.txt", "frame_7.jpeg", "FRAME_8.JPG", "thumb_0.jpg"]
    for name in keep:
        pathlib.Path(folder, name).write_text("x")
    pathlib.Path(folder, "frame_6.png").write_text("old")
    os.mkdir(os.path.join(folder, "frame_9.jpg"))

    # The same path now holds another, shorter video.
    make_mjpg(video, 4)
    assert extract_frames(video) == folder
    assert sorted(os.listdir(folder)) == sorted(["frame_0.jpg", "frame_1.jpg", "frame_2.jpg", "frame_9.jpg"] + keep)
    assert {i: jpeg_frame_number(os.path.join(folder, f"frame_{i}.jpg")) for i in range(3)} == {0: 0, 1: 2, 2: 3}


def test_stale_frames_do_not_survive_a_failed_read(tmp_path, data_dir):
    video = str(tmp_path / "clip.avi")
    make_mjpg(video, 100)
    folder = extract_frames(video)
    make_mjpg(video, 100)
    blank_frame(video, 50)
    extract_frames(video)
    assert frames_on_disk(folder) == {0: 0, 2: 99}


def test_unopenable_video(tmp_path, data_dir):
    fake = tmp_path / ".mp4"
    fake.write_text("not a video\n")
    with pytest.raises(RuntimeError) as info:
        extract_frames(str(fake))
    assert str(info.value) == "无法打开视频文件: " + str(fake)
    assert type(info.value) is RuntimeError
    assert os.path.isdir(folder_of(data_dir, str(fake)))

    missing = str(tmp_path / "missing.mp4")
    with pytest.raises(RuntimeError, match="^无法打开视频文件: " + missing + "$"):
        extract_frames(missing)
    assert os.listdir(folder_of(data_dir, missing)) == []


def test_video_without_frames(tmp_path, data_dir):
    video = make_mjpg(tmp_path / "empty.avi", 0)
    with pytest.raises(RuntimeError) as info:
        extract_frames(video)
    assert str(info.value) == "视频文件无有效帧: " + video
    assert os.path.isdir(folder_of(data_dir, video))


class ReleaseError(Exception):
    pass


class StandInCapture:
    """A capture of one unreadable frame, or one that does not open; its
    release fails on request and notes the exception being handled."""

    def __init__(self, opened, release_fails):
        self.opened, self.release_fails = opened, release_fails
        self.handled_at_release = "not released"

    def isOpened(self):
        return self.opened

    def get(self, prop):
        return 1.0

    def set(self, prop, value):
        return True

    def read(self):
        return False, None

    def release(self):
        self.handled_at_release = sys.exc_info()[1]
        if self.release_fails:
            raise ReleaseError("release")


# The capture is released as by `try: ... finally: cap.release()`.
@pytest.mark.parametrize("opened, release_fails, chain", [
    (False, False, ["RuntimeError"]),
    (True, True, ["ReleaseError"]),
    (False, True, ["ReleaseError", "RuntimeError"]),
])
def test_capture_release_follows_try_finally(tmp_path, data_dir, monkeypatch, opened, release_fails, chain):
    capture = StandInCapture(opened, release_fails)
    monkeypatch.setattr(cv2, "VideoCapture", lambda *args, **kwargs: capture)
    video = tmp_path / "v.avi"
    video.write_bytes(b"")  # only a regular file reaches the capture
    with pytest.raises(Exception) as info:
        extract_frames(str(video))
    assert context_chain(info.value) == chain
    assert (type(capture.handled_at_release).__name__ if capture.handled_at_release else None) == \
        (None if opened else "RuntimeError")


@pytest.mark.parametrize("make", [lambda v: None, pathlib.Path, lambda v: v.encode()])
def test_non_string_path_fails_as_text_would(videos, data_dir, make):
    # Only RuntimeError is the function's own: a path that is no text fails
    # where it is used as text, after the frame root exists, before any capture.
    with pytest.raises(AttributeError, match="encode"):
        extract_frames(make(videos(3)))
    assert os.listdir(os.path.join(str(data_dir), "temp_frames")) == []


def test_folder_is_named_after_the_path_as_given(tmp_path, data_dir, monkeypatch):
    monkeypatch.chdir(tmp_path)
    make_mjpg(tmp_path / "clip.avi", 3)
    a = extract_frames("clip.avi")
    b = extract_frames("./clip.avi")
    c = extract_frames(str(tmp_path / "clip.avi"))
    assert len({a, b, c}) == 3
    assert a == os.path.join(str(data_dir), "temp_frames", hashlib.md5(b"clip.avi").hexdigest()[:8])
    # Non-ASCII paths are hashed from their UTF-8 bytes.
    video = str(tmp_path / "视频.avi")
    make_mjpg(video, 2)
    assert extract_frames(video) == os.path.join(
        str(data_dir), "temp_frames", hashlib.md5(video.encode("utf-8")).hexdigest()[:8])


# The frame folder of a video is named after its path's bytes on the file
# system.  For a name that is valid UTF-8 these are its UTF-8 bytes, as they
# always were, so the folders already on disk keep their names.
@pytest.mark.parametrize("name, utf8", [
    (b"clip.avi", True),
    ("视频 片段.avi".encode(), True),
    ("🎬 é.avi".encode(), True),
    (b"caf\xe9.avi", False),         # Latin-1
    (b"\xca\xd3\xc6\xb5.avi", False),  # GBK
    (b"a\xff\xfe.avi", False),
])
def test_frames_of_a_video_whatever_its_name(tmp_path, data_dir, videos, name, utf8):
    path = os.path.join(os.fsencode(tmp_path), name)
    shutil.copyfile(videos(5), path)  # OpenCV writes to UTF-8 names only
    video = os.fsdecode(path)
    if utf8:
        assert video.encode("utf-8") == path
    else:
        pytest.raises(UnicodeEncodeError, video.encode, "utf-8")
    folder = extract_frames(video)
    assert folder == os.path.join(str(data_dir), "temp_frames", hashlib.md5(path).hexdigest()[:8])
    assert frames_on_disk(folder) == {0: 0, 1: 2, 2: 4}


def test_base_dir_may_be_a_string_and_is_read_at_each_call(tmp_path, monkeypatch, videos):
    monkeypatch.setattr(conf, "BASE_DIR", str(tmp_path / "one"))
    first = extract_frames(videos(3))
    monkeypatch.setattr(conf, "BASE_DIR", tmp_path / "two")
    second = extract_frames(videos(3))
    assert first.startswith(str(tmp_path / "one" / "temp_frames"))
    assert second.startswith(str(tmp_path / "two" / "temp_frames"))


def test_missing_opencv_fails_before_any_folder(data_dir, monkeypatch, videos):
    monkeypatch.setitem(sys.modules, "cv2", None)
    with pytest.raises(ImportError):
        extract_frames(videos(3))
    assert not data_dir.exists()


def test_conf_error_passes_unchanged(data_dir, monkeypatch, videos):
    monkeypatch.setitem(sys.modules, "conf", None)
    with pytest.raises(ImportError) as info:
        extract_frames(videos(3))
    assert type(info.value) is ModuleNotFoundError


def test_folder_that_cannot_be_created(tmp_path, monkeypatch, videos):
    blocker = tmp_path / "file"
    blocker.write_text("")
    monkeypatch.setattr(conf, "BASE_DIR", blocker)
    with pytest.raises(OSError):
        extract_frames(videos(3))


def test_get_frame_files_lists_and_sorts(tmp_path):
    names = [f"frame_{i}.jpg" for i in range(12)] + ["frame_0.png", "FRAME_0.JPG", "frame_0.jpeg", "x.jpg"]
    for name in names:
        (tmp_path / name).write_text("")
    (tmp_path / "frame_sub.jpg").mkdir()
    expected = sorted([f"frame_{i}.jpg" for i in range(12)] + ["frame_0.png", "frame_sub.jpg"])
    assert expected[:4] == ["frame_0.jpg", "frame_0.png", "frame_1.jpg", "frame_10.jpg"]
    assert get_frame_files(str(tmp_path)) == [os.path.join(str(tmp_path), n) for n in expected]
    # Joined to the folder as passed.
    assert get_frame_files(str(tmp_path) + "/")[0] == str(tmp_path) + "/frame_0.jpg"


@pytest.mark.parametrize("kind", ["missing", "file"])
def test_get_frame_files_of_no_folder(tmp_path, kind):
    target = tmp_path / "x"
    if kind == "file":
        target.write_text("")
    assert get_frame_files(str(target)) == []


def test_cleanup_removes_the_tree(tmp_path):
    folder = tmp_path / "frames"
    (folder / "sub").mkdir(parents=True)
    (folder / "frame_0.jpg").write_text("x")
    (folder / "sub" / "y").write_text("y")
    assert cleanup_frames_dir(str(folder)) is None
    assert not folder.exists()


@pytest.mark.parametrize("kind", ["empty", "none", "missing", "file", "link"])
def test_cleanup_never_raises_and_leaves_files_and_links(tmp_path, kind):
    real = tmp_path / "real"
    real.mkdir()
    (real / "frame_0.jpg").write_text("x")
    arg = {"empty": "", "none": None, "missing": str(tmp_path / "nope")}.get(kind)
    if kind == "file":
        arg = str(tmp_path / "plain")
        pathlib.Path(arg).write_text("keep")
    if kind == "link":
        arg = str(tmp_path / "link")
        os.symlink(real, arg)
    assert cleanup_frames_dir(arg) is None
    if kind in ("file", "link"):
        assert os.path.lexists(arg)
    assert (real / "frame_0.jpg").exists()


def test_module_loads_without_its_heavy_imports(fresh_home):
    from support import run_python

    result = run_python("""
        import sys
        import utils.framelens as f
        f.get_config_file_path("a.mp4"); f.get_frame_files("/nonexistent"); f.get_video_files("/nonexistent")
        print(sorted(m for m in ("cv2", "numpy", "zhipuai", "conf") if m in sys.modules))
        try:
            f.extract_frames("/nonexistent/video.mp4")
        except RuntimeError as e:
            print(e)
        print(sorted(m for m in ("cv2", "numpy", "zhipuai", "conf") if m in sys.modules))
    """, fresh_home)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines == ["[]", "无法打开视频文件: /nonexistent/video.mp4", "['conf', 'cv2', 'numpy']"]
    assert (fresh_home / ".ravik" / "temp_frames").is_dir()
