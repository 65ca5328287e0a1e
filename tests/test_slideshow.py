"""utils.slideshow: images to an H.264 MP4, letterboxed to the first image.

Every conversion here is real (moviepy driving ffmpeg, Pillow for the copies)
on tiny images the tests draw themselves, and the videos are read back with
ffprobe.  The letterboxed copies live only as long as one conversion, so they
are looked at when they are handed to moviepy's ImageClip.
"""
import dataclasses
import datetime
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import types

import pytest
from PIL import Image, UnidentifiedImageError

import moviepy
from support import run_python
from utils import slideshow

WARN = "[WARN] 图片不存在，跳过: "
OK = "[OK] 视频已生成: "
MISSING_MOVIEPY = ("moviepy 未安装，请运行: ravik --repair-env --with-video\n"
                   "同时需要安装 ffmpeg: https://ffmpeg.org/download.html")

FRAME = (100, 80)
WHITE = (255, 255, 255)


def draw(path, size, color=WHITE, mode="RGB", fmt=None):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.new("RGB", size, color).convert(mode).save(path, fmt)
    return path


def probe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries",
         "stream=codec_type,codec_name,width,height,r_frame_rate,pix_fmt,nb_frames"
         ":format=duration", "-of", "json", str(path)],
        capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def video_stream(info):
    streams = info["streams"]
    assert [s["codec_type"] for s in streams] == ["video"], "exactly one video stream, no audio"
    return streams[0]


@dataclasses.dataclass
class Handed:
    path: str
    kwargs: dict
    picture: Image.Image  # RGB snapshot of the file as it was handed over
    format: str

    @property
    def name(self):
        return pathlib.Path(self.path).name

    def bright_box(self):
        """Bounding box of the pasted (bright) picture on its black canvas."""
        return self.picture.convert("L").point(lambda v: 255 if v > 128 else 0).getbbox()

    def is_black(self, xy):
        return max(self.picture.getpixel(xy)) <= 12


@pytest.fixture
def handed(monkeypatch):
    """Records every file handed to ImageClip, with a snapshot of its pixels."""
    real = moviepy.ImageClip
    seen = []

    def spy(*args, **kwargs):
        with Image.open(args[0]) as im:
            seen.append(Handed(args[0], dict(kwargs), im.convert("RGB").copy(), im.format))
        return real(*args, **kwargs)

    monkeypatch.setattr(moviepy, "ImageClip", spy)
    return seen


@pytest.fixture
def temp_dirs(monkeypatch):
    """The temporary folders the module asks for."""
    made = []

    def mkdtemp(*args, **kwargs):
        assert not args and not kwargs
        made.append(tempfile.mkdtemp())
        return made[-1]

    monkeypatch.setattr(slideshow, "tempfile", types.SimpleNamespace(mkdtemp=mkdtemp))
    return made


def warn_lines(out):
    return [line for line in out.splitlines() if line.startswith("[WARN]")]


# --------------------------------------------------------------- libraries ---

def test_module_loads_without_moviepy_or_pillow(fresh_home):
    proc = run_python("""
        import sys
        from utils import slideshow
        assert "moviepy" not in sys.modules and "PIL" not in sys.modules
        sys.modules["moviepy"] = None
        sys.modules["PIL"] = None
        print(slideshow.check_moviepy_installed())
    """, fresh_home)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "False"


def test_check_moviepy_installed_answers_true_here():
    assert slideshow.check_moviepy_installed() is True


class _Exploding(types.ModuleType):
    def __getattr__(self, name):
        raise RuntimeError("moviepy exploded")


@pytest.mark.parametrize("stand_in, answer", [
    (None, False),                                  # not installed
    (types.ModuleType("moviepy"), False),           # installed without its top-level names
    (_Exploding("moviepy"), RuntimeError),          # any other error passes through
])
def test_check_moviepy_installed(monkeypatch, stand_in, answer):
    monkeypatch.setitem(sys.modules, "moviepy", stand_in)
    if answer is RuntimeError:
        with pytest.raises(RuntimeError, match="exploded"):
            slideshow.check_moviepy_installed()
    else:
        assert slideshow.check_moviepy_installed() is answer


def _moviepy_without_clips():
    mod = types.ModuleType("moviepy")
    mod.ImageSequenceClip = object
    return mod


@pytest.mark.parametrize("module, stand_in, error, message", [
    ("moviepy", None, RuntimeError, MISSING_MOVIEPY),
    ("moviepy", _moviepy_without_clips(), ImportError, "ImageClip"),
    ("PIL", None, ImportError, "PIL"),
])
def test_missing_library_fails_before_anything_is_touched(
        tmp_path, monkeypatch, capsys, temp_dirs, module, stand_in, error, message):
    monkeypatch.setitem(sys.modules, module, stand_in)
    # Missing images and a bad element would fail later: the library comes first.
    with pytest.raises(error) as exc:
        slideshow.images_to_video([str(tmp_path / "missing.png"), 5], str(tmp_path / "out" / "v.mp4"))
    if error is RuntimeError:
        assert str(exc.value) == message
    else:
        assert message in str(exc.value)
    assert capsys.readouterr().out == ""
    assert not (tmp_path / "out").exists() and temp_dirs == []


@pytest.mark.parametrize("answer", [False, None, 0, ""])
def test_missing_library_check_is_read_at_call_time(tmp_path, monkeypatch, temp_dirs, answer):
    monkeypatch.setattr(slideshow, "check_moviepy_installed", lambda: answer)
    img = draw(tmp_path / "a.png", FRAME)
    with pytest.raises(RuntimeError) as exc:
        slideshow.images_to_video([str(img)], str(tmp_path / "out" / "v.mp4"))
    assert str(exc.value) == MISSING_MOVIEPY
    assert not (tmp_path / "out").exists() and temp_dirs == []


@pytest.mark.parametrize("answer", [1, "yes", [True]])
def test_library_check_answer_counts_by_its_truth(tmp_path, monkeypatch, capsys, answer):
    monkeypatch.setattr(slideshow, "check_moviepy_installed", lambda: answer)
    with pytest.raises(ValueError) as exc:
        slideshow.images_to_video([str(tmp_path / "gone.png")], str(tmp_path / "out" / "v.mp4"))
    assert str(exc.value) == "没有有效的图片文件"
    assert warn_lines(capsys.readouterr().out) == [WARN + str(tmp_path / "gone.png")]


# ---------------------------------------------------------- filter & errors ---

def test_no_valid_image_warns_per_element_then_raises(tmp_path, capsys, temp_dirs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    given = ["nope.png", str(tmp_path / "gone.jpg"), "sub/../x.png"]
    with pytest.raises(ValueError) as exc:
        slideshow.images_to_video(given, str(tmp_path / "out" / "v.mp4"))
    assert str(exc.value) == "没有有效的图片文件"
    assert warn_lines(capsys.readouterr().out) == [WARN + g for g in given]
    assert not (tmp_path / "out").exists() and temp_dirs == []


def test_non_string_element_is_a_type_error(tmp_path, capsys, temp_dirs):
    img = draw(tmp_path / "a.png", FRAME)
    with pytest.raises(TypeError):
        slideshow.images_to_video([str(tmp_path / "gone.png"), str(img), pathlib.Path(img)],
                                  str(tmp_path / "out" / "v.mp4"))
    assert warn_lines(capsys.readouterr().out) == [WARN + str(tmp_path / "gone.png")]
    assert not (tmp_path / "out").exists() and temp_dirs == []


@pytest.mark.parametrize("first, error", [
    ("dir", IsADirectoryError),
    ("text", UnidentifiedImageError),
])
def test_unreadable_first_image(tmp_path, temp_dirs, first, error):
    bad = tmp_path / "bad.png"
    if first == "dir":
        bad.mkdir()
    else:
        bad.write_text("not an image")
    good = draw(tmp_path / "a.png", FRAME)
    out = tmp_path / "out" / "deeper" / "v.mp4"
    with pytest.raises(error):
        slideshow.images_to_video([str(tmp_path / "gone.png"), str(bad), str(good)], str(out))
    # Only the output's folder is left; no temporary folder was made.
    assert out.parent.is_dir() and list(out.parent.iterdir()) == []
    assert temp_dirs == []


def test_later_unreadable_image_removes_the_temporary_folder(tmp_path, temp_dirs):
    first = draw(tmp_path / "a.png", FRAME)
    smaller = draw(tmp_path / "b.png", (40, 40))
    bad = tmp_path / "c.png"
    bad.write_bytes(b"\x89PNG broken")
    out = tmp_path / "out" / "v.mp4"
    with pytest.raises(UnidentifiedImageError):
        slideshow.images_to_video([str(first), str(smaller), str(bad)], str(out))
    assert len(temp_dirs) == 1 and not os.path.exists(temp_dirs[0])
    assert out.parent.is_dir() and not out.exists()


def context_chain(exc):
    """(type name, first argument) of an error and of each __context__ behind it."""
    chain = []
    while exc is not None:
        chain.append((type(exc).__name__, exc.args[0]))
        exc = exc.__context__
    return chain


class SizeError(Exception):
    pass


class CloseError(Exception):
    pass


class FailingImage:
    """An opened image whose size and close fail on request; close notes the
    exception being handled while it runs."""

    def __init__(self, size_fails, close_fails):
        self.size_fails, self.close_fails = size_fails, close_fails
        self.handled_at_close = "not closed"

    @property
    def size(self):
        if self.size_fails:
            raise SizeError("size")
        return FRAME

    def close(self):
        self.handled_at_close = sys.exc_info()[1]
        if self.close_fails == "plain":
            raise CloseError("close")
        if self.close_fails == "chained":
            try:
                raise KeyError("inner")
            except KeyError:
                raise CloseError("close")


# Closing an image is the `finally` of reading it: Python's rules for which
# error leaves and what it carries as context.
@pytest.mark.parametrize("size_fails, close_fails, chain", [
    (True, None, [("SizeError", "size")]),
    (False, "plain", [("CloseError", "close")]),
    (True, "plain", [("CloseError", "close"), ("SizeError", "size")]),
    (True, "chained", [("CloseError", "close"), ("KeyError", "inner"), ("SizeError", "size")]),
])
@pytest.mark.parametrize("which", ["first", "later"])
def test_image_close_follows_try_finally(tmp_path, monkeypatch, temp_dirs,
                                         which, size_fails, close_fails, chain):
    good = draw(tmp_path / "a.png", FRAME)
    bad = draw(tmp_path / "bad.png", FRAME)
    failing = FailingImage(size_fails, close_fails)
    real_open = Image.open
    monkeypatch.setattr(Image, "open",
                        lambda path, *a, **k: failing if path == str(bad) else real_open(path, *a, **k))
    images = [str(bad), str(good)] if which == "first" else [str(good), str(bad)]

    with pytest.raises(Exception) as info:
        slideshow.images_to_video(images, str(tmp_path / "out" / "v.mp4"))
    assert context_chain(info.value) == chain
    # While it runs, the clean-up sees the body's error as the one being handled.
    assert (type(failing.handled_at_close).__name__ if failing.handled_at_close else None) == \
        ("SizeError" if size_fails else None)
    assert all(not os.path.exists(d) for d in temp_dirs)


# ------------------------------------------------------ letterbox geometry ---

def test_letterbox_geometry_and_own_files(tmp_path, monkeypatch, capsys, handed, temp_dirs):
    monkeypatch.chdir(tmp_path)
    draw("imgs/first.png", FRAME)
    draw("imgs/wide.jpg", (200, 80))            # shrunk to 100x40, at (0, 20)
    draw("imgs/small.bmp", (50, 30))            # kept, centred at (25, 25)
    draw("imgs/odd.png", (51, 31))              # odd difference: extra black on the right/bottom
    draw("imgs/tall.webp", (60, 200), fmt="WEBP", mode="RGBA")  # 24x80 at (38, 0)
    same = draw("imgs/same.gif", FRAME, mode="P")  # frame size: its own file

    given = ["imgs/first.png", "imgs/missing.png", "imgs/wide.jpg", "imgs/small.bmp",
             "imgs/odd.png", "imgs/tall.webp", "imgs/same.gif"]
    result = slideshow.images_to_video(given, "out/show.mp4", duration=0.25, fps=8)

    assert result == "out/show.mp4"
    assert capsys.readouterr().out.splitlines() == [WARN + "imgs/missing.png", OK + "out/show.mp4"]

    tmp = temp_dirs[0]
    # Copies are numbered by their index among the valid images.
    expected = [
        ("own", str(tmp_path / "imgs/first.png"), None),
        ("copy", "resized_0001.jpg", (0, 20, 100, 60)),
        ("copy", "resized_0002.jpg", (25, 25, 75, 55)),
        ("copy", "resized_0003.jpg", (24, 24, 75, 55)),
        ("copy", "resized_0004.jpg", (38, 0, 62, 80)),
        ("own", str(tmp_path / same), None),
    ]
    assert len(handed) == len(expected)
    for got, (kind, where, box) in zip(handed, expected):
        assert got.kwargs == {"duration": 0.25}
        assert got.picture.size == FRAME
        if kind == "own":
            assert got.path == where
            continue
        assert os.path.dirname(got.path) == tmp and got.name == where
        assert got.format == "JPEG"
        assert got.bright_box() == box, got.name
        left, top, right, bottom = box
        corners = [(0, 0), (99, 79)]
        assert all(got.is_black(c) for c in corners if not (left <= c[0] < right and top <= c[1] < bottom))
    assert handed[-1].format == "GIF"
    # The odd difference leaves two black columns on the right, one on the left.
    odd = handed[3]
    assert odd.is_black((23, 40)) and not odd.is_black((24, 40))
    assert not odd.is_black((74, 40)) and odd.is_black((75, 40))

    assert not os.path.exists(tmp)
    info = probe(tmp_path / "out/show.mp4")
    stream = video_stream(info)
    assert stream["codec_name"] == "h264"
    assert (stream["width"], stream["height"]) == FRAME
    assert stream["r_frame_rate"] == "8/1"
    assert float(info["format"]["duration"]) == pytest.approx(6 * 0.25, abs=0.01)


def test_defaults_three_images_give_fifteen_seconds_at_24_fps(tmp_path):
    paths = [str(draw(tmp_path / f"{i}.png", FRAME, (80 * i, 60, 200))) for i in range(3)]
    out = slideshow.images_to_video(paths, str(tmp_path / "v.mp4"))
    info = probe(out)
    stream = video_stream(info)
    assert stream["r_frame_rate"] == "24/1" and stream["pix_fmt"] == "yuv420p"
    assert int(stream["nb_frames"]) == 360
    assert float(info["format"]["duration"]) == pytest.approx(15.0, abs=0.01)


def test_clip_calls_and_output_path_form(tmp_path, monkeypatch, capsys):
    calls = []
    real_concat = moviepy.concatenate_videoclips

    def concat(clips, **kwargs):
        calls.append(("concatenate", len(clips), kwargs))
        video = real_concat(clips, **kwargs)
        real_write, real_close = video.write_videofile, video.close

        def write(*args, **kw):
            calls.append(("write", args, kw))
            return real_write(*args, **kw)

        def close():
            calls.append(("close",))
            return real_close()

        video.write_videofile, video.close = write, close
        return video

    ensured = []
    monkeypatch.setattr(moviepy, "concatenate_videoclips", concat)
    monkeypatch.setattr(slideshow, "ensure_dir", lambda p: ensured.append(p) or p.mkdir(parents=True))
    imgs = [str(draw(tmp_path / f"{i}.png", FRAME)) for i in range(2)]

    given = str(tmp_path) + "//made/./here/v.mp4"
    result = slideshow.images_to_video(imgs, given, 0.5, 4)
    normal = str(tmp_path / "made/here/v.mp4")
    assert result == normal
    assert ensured == [pathlib.Path(normal).parent]
    assert calls == [
        ("concatenate", 2, {"method": "compose"}),
        ("write", (normal,), {"fps": 4, "codec": "libx264", "audio": False, "logger": None}),
        ("close",),
    ]
    # No progress output from the writer: just the one line of ours.
    assert capsys.readouterr().out == OK + normal + "\n"


# --------------------------------------------------- odd first image (fix) ---

@pytest.mark.parametrize("size, frame", [
    ((101, 81), (102, 82)),
    ((101, 80), (102, 80)),
    ((100, 81), (100, 82)),
])
def test_odd_first_image_is_letterboxed_onto_even_frame(tmp_path, handed, size, frame):
    first = draw(tmp_path / "first.png", size)
    again = draw(tmp_path / "again.png", size)
    out = slideshow.images_to_video([str(first), str(again)], str(tmp_path / "v.mp4"),
                                    duration=0.25, fps=8)
    # Every image, the first included, sits at (0, 0) of the even canvas.
    assert [h.name for h in handed] == ["resized_0000.jpg", "resized_0001.jpg"]
    for h in handed:
        assert h.picture.size == frame
        assert h.bright_box() == (0, 0) + size
        assert h.is_black((frame[0] - 1, frame[1] - 1))
    stream = video_stream(probe(out))
    assert (stream["codec_name"], stream["pix_fmt"]) == ("h264", "yuv420p")
    assert (stream["width"], stream["height"]) == frame


# ---------------------------------------------------- failed write (fix) ---

class Boom(Exception):
    pass


@pytest.mark.parametrize("when", ["mid-write", "before-write"])
@pytest.mark.parametrize("existing", [False, True])
def test_failed_write_leaves_no_partial_video(tmp_path, monkeypatch, temp_dirs, when, existing):
    boom = Boom("encoder gave up")
    real_clip, real_concat = moviepy.ImageClip, moviepy.concatenate_videoclips
    made = []

    def clip(*args, **kwargs):
        c = real_clip(*args, **kwargs)
        made.append(c)
        if when == "mid-write" and len(made) == 2:
            def fail(t):
                raise boom
            c.frame_function = fail
        return c

    def concat(clips, **kwargs):
        video = real_concat(clips, **kwargs)
        if when == "before-write":
            def fail(*a, **k):
                raise boom
            video.write_videofile = fail
        return video

    monkeypatch.setattr(moviepy, "ImageClip", clip)
    monkeypatch.setattr(moviepy, "concatenate_videoclips", concat)
    imgs = [str(draw(tmp_path / f"{i}.png", FRAME)) for i in range(2)]
    out = tmp_path / "out" / "v.mp4"
    if existing:
        out.parent.mkdir()
        out.write_bytes(b"an older video")

    with pytest.raises(Boom) as exc:
        slideshow.images_to_video(imgs, str(out), duration=0.5, fps=10)
    assert exc.value is boom
    assert not os.path.exists(temp_dirs[0])
    if existing and when == "before-write":
        # Nothing touched it: the older file stays.
        assert out.read_bytes() == b"an older video"
    else:
        assert out.parent.is_dir() and not out.exists()


# ------------------------------------------------------------- publishing ---

@pytest.fixture
def publish(monkeypatch, tmp_path):
    """convert_images_to_video_for_publish with a data directory, a fixed clock
    and the conversion recorded instead of run."""
    base = tmp_path / "data"
    base.mkdir()
    calls = []

    class Clock:
        @staticmethod
        def now():
            return datetime.datetime(2024, 5, 6, 7, 8, 9)

    def images_to_video(*args, **kwargs):
        calls.append((args, kwargs))
        return "done"

    monkeypatch.setattr(slideshow, "BASE_DIR", base)
    monkeypatch.setattr(slideshow, "datetime", Clock)
    monkeypatch.setattr(slideshow, "images_to_video", images_to_video)
    return types.SimpleNamespace(base=base, calls=calls)


@pytest.mark.parametrize("title, safe", [
    ("converted", "converted"),
    ("旅行 Vlog #1!", "旅行 Vlog 1"),
    ("a" * 60, "a" * 50),
    ("!" * 10 + "b" * 55, "b" * 50),             # filtered first, then cut
    ("#$%!?", ""),
    ("../etc/passwd", "etcpasswd"),
    ("tab\there\nnew-line_ok", "tabherenew-line_ok"),
    ("①²٣ Ⅻ", "①²٣ Ⅻ"),                          # numeric characters count
    ("em—dash · 日本語。", "emdash  日本語"),
])
def test_safe_title(publish, title, safe):
    assert slideshow.convert_images_to_video_for_publish(["a.png"], title) == "done"
    (args, kwargs), = publish.calls
    assert args == ()
    assert kwargs["output_path"] == str(publish.base / "videos" / "converted"
                                        / f"{safe}_20240506_070809.mp4")


def test_publish_paths_against_the_data_directory(publish, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    given = ["imgs/a.png", "~/b.png", "/abs//x/./c.png", "/abs/../d.png"]
    slideshow.convert_images_to_video_for_publish(given, duration=2.5)
    (args, kwargs), = publish.calls
    assert kwargs == {
        "image_paths": [str(publish.base / "imgs/a.png"), str(publish.base / "~" / "b.png"),
                        "/abs/x/c.png", "/abs/../d.png"],
        "output_path": str(publish.base / "videos/converted/converted_20240506_070809.mp4"),
        "duration": 2.5,
    }
    assert (publish.base / "videos" / "converted").is_dir()


def test_publish_non_string_element_fails_before_the_folder(publish):
    with pytest.raises(TypeError):
        slideshow.convert_images_to_video_for_publish(["a.png", b"b.png"])
    assert not (publish.base / "videos").exists() and publish.calls == []


def test_publish_title_that_is_no_text_fails_after_the_folder(publish):
    with pytest.raises(TypeError) as exc:
        slideshow.convert_images_to_video_for_publish(["a.png"], None)
    assert "incompatible function arguments" not in str(exc.value)
    assert (publish.base / "videos" / "converted").is_dir() and publish.calls == []


def test_publish_folder_exists_even_when_conversion_fails(tmp_path, monkeypatch):
    monkeypatch.setattr(slideshow, "BASE_DIR", tmp_path)
    with pytest.raises(ValueError):
        slideshow.convert_images_to_video_for_publish(["missing.png"])
    assert (tmp_path / "videos" / "converted").is_dir()


def test_publish_end_to_end(tmp_path, monkeypatch, capsys):
    import conf
    assert slideshow.BASE_DIR == conf.BASE_DIR
    base = tmp_path / "data"
    monkeypatch.setattr(slideshow, "BASE_DIR", base)
    draw(base / "imgs" / "a.png", FRAME)
    draw(tmp_path / "b.jpg", (30, 60))
    # The working directory plays no part for relative images here...
    monkeypatch.chdir(tmp_path)
    result = slideshow.convert_images_to_video_for_publish(
        ["imgs/a.png", str(tmp_path / "b.jpg")], "My trip: day #2", duration=0.5)
    folder = base / "videos" / "converted"
    assert os.path.dirname(result) == str(folder)
    assert re.fullmatch(r"My trip day 2_\d{8}_\d{6}\.mp4", os.path.basename(result))
    assert capsys.readouterr().out == OK + result + "\n"
    info = probe(result)
    stream = video_stream(info)
    assert (stream["codec_name"], stream["r_frame_rate"]) == ("h264", "24/1")
    assert (stream["width"], stream["height"]) == FRAME
    assert float(info["format"]["duration"]) == pytest.approx(1.0, abs=0.01)
    # ... while images_to_video takes them against the working directory.
    with pytest.raises(ValueError):
        slideshow.images_to_video(["imgs/a.png"], str(tmp_path / "v.mp4"))
    assert warn_lines(capsys.readouterr().out) == [WARN + "imgs/a.png"]
