"""publish.content: the title/description chain, templates, video lists, paths."""
import io
import json
import os
import pathlib
import sys

import pytest

from support import context_chain

import conf
import publish.content as content
import utils.framelens as framelens


@pytest.fixture
def templates(tmp_path, monkeypatch):
    """Point the module at a templates file of the test's own."""
    path = tmp_path / "content_templates.json"
    monkeypatch.setattr(content, "CONTENT_TEMPLATES_FILE", path)

    def write(value, raw=None):
        path.write_bytes(raw if raw is not None else json.dumps(value, ensure_ascii=False).encode())
        return path

    return write


@pytest.fixture
def video(tmp_path):
    path = tmp_path / "clip.mp4"
    path.write_bytes(b"not really a video")
    return str(path)


class Generation:
    """Stands in for the vision-model step: records calls and scripts outcomes."""

    def __init__(self, monkeypatch, tmp_path, frames=2, reply=("生成标题", "生成描述"), error=None):
        self.calls = []
        self.frames_dir = tmp_path / "frames"
        self.frames_dir.mkdir()
        for i in range(frames):
            (self.frames_dir / f"frame_{i}.jpg").write_bytes(b"jpg")

        def extract_frames(video_file, num_frames=None):
            self.calls.append(("extract_frames", video_file, num_frames))
            return str(self.frames_dir)

        def analyze(frame_files, video_name):
            self.calls.append(("analyze", list(frame_files), video_name))
            if error:
                raise error
            return reply

        def cleanup(frames_dir):
            self.calls.append(("cleanup", frames_dir))

        monkeypatch.setattr(framelens, "extract_frames", extract_frames)
        monkeypatch.setattr(framelens, "analyze_frames_with_glm4v", analyze)
        monkeypatch.setattr(framelens, "cleanup_frames_dir", cleanup)

    def names(self):
        return [c[0] for c in self.calls]


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# --- blank rule and fill_empty_content ------------------------------------

@pytest.mark.parametrize("title,desc,filled", [
    ("", "给定描述", ("模板标题", "给定描述")),
    ("\u3000\t\n", None, ("模板标题", "模板描述")),
    ("给定标题", "  ", ("给定标题", "模板描述")),
])
def test_fill_empty_content_uses_one_template(templates, capsys, title, desc, filled):
    templates({"templates": [{"title": "模板标题", "desc": "模板描述"}]})
    assert content.fill_empty_content(title, desc) == filled
    assert lines(capsys) == [f"[AUTO] 标题/描述为空，已自动填充: {filled[0]}"]


class Untestable:
    def __bool__(self):
        raise ValueError("no truth value")


@pytest.mark.parametrize("call", [
    lambda: content.fill_empty_content(Untestable(), "描述"),
    lambda: content.fill_empty_content("标题", Untestable()),
    lambda: content.get_video_content("clip.mp4", Untestable(), ""),
])
def test_blank_test_passes_truth_errors_on(templates, call):
    templates({"templates": [{"title": "模板标题", "desc": "模板描述"}]})
    with pytest.raises(ValueError, match="no truth value"):
        call()


def test_fill_empty_content_never_reads_templates_when_both_given(templates, capsys):
    templates(None, raw=b"{not json")
    assert content.fill_empty_content("a", "b") == ("a", "b")
    assert lines(capsys) == []


@pytest.mark.parametrize("document", [{}, {"templates": []}, None])
def test_fill_empty_content_without_templates(templates, capsys, document):
    if document is not None:
        templates(document)
    assert content.fill_empty_content("", None) == ("", None)
    assert lines(capsys) == []


def test_fill_empty_content_missing_desc_key_gives_empty(templates):
    templates({"templates": [{"title": "只有标题"}]})
    assert content.fill_empty_content("", "") == ("只有标题", "")


def test_malformed_templates_raise(templates):
    templates(None, raw=b"[1, 2")
    with pytest.raises(json.JSONDecodeError):
        content.fill_empty_content("", "x")


class CloseError(Exception):
    pass


# The templates file is read as in `with open(...) as f: json.load(f)`: a
# failing close is the error that leaves, with the parse error as context.
@pytest.mark.parametrize("raw, close_fails, chain", [
    (b"[1, 2", False, ["JSONDecodeError"]),
    (b'{"templates": []}', True, ["CloseError"]),
    (b"[1, 2", True, ["CloseError", "JSONDecodeError"]),
])
def test_templates_file_is_closed_as_a_with_block(templates, monkeypatch, raw, close_fails, chain):
    real_open = io.open
    handled = []

    class Stream:
        def __init__(self, *args, **kwargs):
            self.stream = real_open(*args, **kwargs)

        def read(self, *args):
            return self.stream.read(*args)

        def close(self):
            handled.append(sys.exc_info()[1])
            self.stream.close()
            if close_fails:
                raise CloseError("close")

    templates(None, raw=raw)
    monkeypatch.setattr(io, "open", Stream)
    with pytest.raises(Exception) as info:
        content.load_content_templates()
    monkeypatch.undo()
    assert context_chain(info.value) == chain
    assert [type(e).__name__ if e else None for e in handled] == [chain[-1] if raw == b"[1, 2" else None]


def test_templates_path_is_beside_the_publish_package():
    expected = pathlib.Path(content.__file__).resolve().parent.parent / "templates" / "content_templates.json"
    assert content.CONTENT_TEMPLATES_FILE == expected
    shipped = content.load_content_templates()
    assert shipped and all(t["title"] and t["desc"] for t in shipped)


# --- the priority chain -----------------------------------------------------

def test_command_line_title_wins_and_touches_nothing(video, monkeypatch, tmp_path, capsys):
    gen = Generation(monkeypatch, tmp_path)
    pathlib.Path(video).with_suffix(".json").write_text(json.dumps({"title": "文件标题", "desc": "d"}))
    assert content.get_video_content(video, "命令行标题", "") == ("命令行标题", "")
    assert lines(capsys) == ["[AUTO] 使用命令行指定的标题: 命令行标题"]
    assert gen.calls == []


def test_command_line_desc_alone_keeps_blank_title(video, capsys):
    assert content.get_video_content(video, "", "只有描述") == ("", "只有描述")
    assert lines(capsys) == ["[AUTO] 使用命令行指定的标题: "]


def test_json_file_is_used_and_named(tmp_path, capsys):
    video = tmp_path / "a.b.mp4"
    video.write_bytes(b"")
    (tmp_path / "a.b.json").write_text(json.dumps({"title": "配置标题", "desc": ""}, ensure_ascii=False))
    assert content.get_video_content(str(video), "", "") == ("配置标题", "")
    assert lines(capsys) == ["[AUTO] 使用视频配置文件: a.b.json"]


def test_invalid_json_file_raises_even_with_force(video):
    pathlib.Path(video).with_suffix(".json").write_text("{oops")
    for force in (False, True):
        with pytest.raises(ValueError):
            content.get_video_content(video, "", "", force=force)


@pytest.mark.parametrize("auto_generate,force,with_file,expect_generation", [
    (True, False, False, True),    # no file: generate
    (True, False, True, False),    # a file with empty fields still counts as existing
    (True, True, True, True),      # force regenerates over the file
    (False, True, True, False),    # force without auto_generate: nothing generated
    (False, False, False, False),
])
def test_generation_gate(video, monkeypatch, tmp_path, templates, capsys,
                         auto_generate, force, with_file, expect_generation):
    templates({"templates": [{"title": "模板", "desc": "模板描述"}]})
    config = pathlib.Path(video).with_suffix(".json")
    if with_file:
        config.write_text(json.dumps({"title": "", "desc": ""}))
    gen = Generation(monkeypatch, tmp_path)
    result = content.get_video_content(video, "", "", auto_generate=auto_generate, force=force)
    if expect_generation:
        assert result == ("生成标题", "生成描述")
        assert lines(capsys) == ["[AUTO] 视频无配置文件，正在自动生成...", "[AUTO] 配置已生成: 生成标题"]
        assert gen.names() == ["extract_frames", "analyze", "cleanup"]
        assert gen.calls[0] == ("extract_frames", video, 3)
        assert gen.calls[1][2] == "clip.mp4"
        saved = json.loads(config.read_text(encoding="utf-8"))
        assert (saved["title"], saved["desc"]) == ("生成标题", "生成描述")
    else:
        assert result == ("模板", "模板描述")
        assert lines(capsys) == ["[AUTO] 使用模板填充标题和描述: 模板"]
        assert gen.calls == []


def test_no_frames_cleans_up_and_falls_to_templates(video, monkeypatch, tmp_path, templates, capsys):
    templates({"templates": [{"title": "模板"}]})
    gen = Generation(monkeypatch, tmp_path, frames=0)
    assert content.get_video_content(video, "", "") == ("模板", "")
    assert lines(capsys) == [
        "[AUTO] 视频无配置文件，正在自动生成...",
        "[AUTO] 帧提取失败，使用模板填充",
        "[AUTO] 使用模板填充标题和描述: 模板",
    ]
    assert gen.names() == ["extract_frames", "cleanup"]


@pytest.mark.parametrize("reply,error,message", [
    (None, RuntimeError("模型不可用"), "模型不可用"),
    (("only one",), None, "not enough values to unpack (expected 2, got 1)"),
    (("a", "b", "c"), None, "too many values to unpack (expected 2)"),
    (42, None, "cannot unpack non-iterable int object"),
    # Unpacking takes three items at most: what the reply would do after
    # them is never reached.
    ("generator", None, "too many values to unpack (expected 2)"),
])
def test_failed_generation_keeps_frames_and_uses_defaults(video, monkeypatch, tmp_path, capsys,
                                                          templates, reply, error, message):
    if reply == "generator":
        def endless():
            yield from ("a", "b", "c")
            raise RuntimeError("read past the third value")
        reply = endless()
    gen = Generation(monkeypatch, tmp_path, reply=reply, error=error)
    assert content.get_video_content(video, " ", None) == (" ", None)
    assert lines(capsys) == [
        "[AUTO] 视频无配置文件，正在自动生成...",
        f"[AUTO] 自动生成失败: {message}，使用模板填充",
    ]
    assert "cleanup" not in gen.names()
    assert not pathlib.Path(video).with_suffix(".json").exists()


def test_interrupt_inside_generation_passes_through(video, monkeypatch, tmp_path):
    Generation(monkeypatch, tmp_path, error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        content.get_video_content(video, "", "")


def test_names_are_read_at_call_time(video, monkeypatch, capsys):
    monkeypatch.setattr(content, "load_content_templates", lambda: [{"title": "换过的", "desc": "d"}])
    assert content.get_video_content(video, "", "", auto_generate=False) == ("换过的", "d")
    monkeypatch.setattr(content, "TITLE_LIMITS", {"x": 2})
    assert content.truncate_title("abcdef", "x") == "ab"


# --- video lists, title cuts, paths ----------------------------------------

def test_get_video_files_listing_rules(tmp_path, monkeypatch):
    folder = tmp_path / "vids"
    folder.mkdir()
    for name in ("b.MP4", "a.mov", ".x.mp4", ".mp4", "notes.txt", "clip10.mp4", "clip2.mp4", "end."):
        (folder / name).write_bytes(b"")
    (folder / "c.mp4").mkdir()
    (folder / "dangling.mp4").symlink_to(tmp_path / "nowhere")
    monkeypatch.setattr(content, "VIDEO_EXTENSIONS", [".mp4", ".mov"])
    got = content.get_video_files(str(folder) + "/")
    names = [os.path.relpath(p, folder) for p in got]
    assert names == [".x.mp4", "a.mov", "b.MP4", "c.mp4", "clip10.mp4", "clip2.mp4", "dangling.mp4"]
    assert all(p.startswith(str(folder) + "/") and "//" not in p for p in got)


def test_get_video_files_single_file_and_missing(tmp_path):
    text = tmp_path / "readme.txt"
    text.write_text("x")
    assert content.get_video_files(str(text)) == [str(text)]
    assert content.get_video_files(str(tmp_path / "missing")) == []
    assert content.get_video_files("") == [] and content.get_video_files(None) == []


def test_relative_paths_live_in_the_data_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "videos").mkdir()
    (tmp_path / "videos" / "a.mp4").write_bytes(b"")
    assert content.get_video_files("videos/a.mp4") == []
    inside = conf.BASE_DIR / "videos"
    inside.mkdir(parents=True, exist_ok=True)
    (inside / "a.mp4").write_bytes(b"")
    assert content.get_video_files("videos/a.mp4") == [str(inside / "a.mp4")]


@pytest.mark.parametrize("given,expected", [
    ("", ""),
    (None, ""),
    ("/tmp//x///y/", "/tmp/x/y"),
    ("~/v.mp4", "{base}/~/v.mp4"),
    ("a/../b", "{base}/a/../b"),
])
def test_resolve_path(given, expected):
    assert content.resolve_path(given) == expected.format(base=conf.BASE_DIR)


def test_resolve_path_rejects_non_paths():
    with pytest.raises(TypeError):
        content.resolve_path(42)


@pytest.mark.parametrize("title,platform,expected", [
    ("x" * 60, "no-such-platform", "x" * 50),
    ("x" * 50, "no-such-platform", "x" * 50),
    ("汉" * 51, "no-such-platform", "汉" * 50),
])
def test_truncate_title_counts_code_points(title, platform, expected):
    assert content.truncate_title(title, platform) == expected


def test_truncate_title_uses_platform_limits():
    from publish.constants import TITLE_LIMITS

    platform, limit = next(iter(TITLE_LIMITS.items()))
    assert content.truncate_title("y" * (limit + 5), platform) == "y" * limit
    with pytest.raises(TypeError):
        content.truncate_title(None, platform)


def test_framelens_is_loaded_only_by_the_chain(tmp_path):
    from support import run_python

    result = run_python("""
        import sys, publish.content
        assert 'utils.framelens' not in sys.modules
        publish.content.get_video_content('x.mp4', 't', '')
        assert 'utils.framelens' in sys.modules
    """, tmp_path)
    assert result.returncode == 0, result.stderr


def test_arguments_are_checked():
    with pytest.raises(TypeError):
        content.get_video_content("v.mp4", "t")
    with pytest.raises(TypeError):
        content.truncate_title("t", platform="p", extra=1)


# --- one generation end to end ----------------------------------------------

# A name that is not UTF-8 (here a Latin-1 "é") is read as any other; the
# model and the JSON file see U+FFFD in place of its odd byte.
@pytest.mark.parametrize("name, shown", [
    (b"sunset.avi", "sunset.avi"),
    (b"sunset\xe9.avi", "sunset\ufffd.avi"),
])
def test_generation_end_to_end_then_reads_the_json_file(tmp_path, monkeypatch, capsys, name, shown):
    """Real frames from a real video, the real vision client against a local
    model server, the JSON file beside the video, then a second run reading it."""
    from framelens_support import FakeVision, make_mjpg

    server = FakeVision()
    try:
        monkeypatch.setenv("ZHIPUAI_BASE_URL", server.base_url)
        monkeypatch.setenv("NO_PROXY", "127.0.0.1")
        monkeypatch.setenv("no_proxy", "127.0.0.1")
        monkeypatch.setattr(conf, "ZHIPU_API_KEY", "test-key.secret")
        monkeypatch.setattr(conf, "ZHIPU_VISION_MODEL", "glm-4v-test")
        server.answer(FakeVision.reply('```json\n{"title": "海边日落", "desc": "金色的海面 #旅行"}\n```'))

        folder = os.fsencode(tmp_path)
        os.rename(make_mjpg(tmp_path / "made.avi", 30), os.path.join(folder, name))
        video = os.fsdecode(os.path.join(folder, name))
        result = content.get_video_content(video, "", "")
        assert result == ("海边日落", "金色的海面 #旅行")
        assert lines(capsys) == ["[AUTO] 视频无配置文件，正在自动生成...", "[AUTO] 配置已生成: 海边日落"]

        (request,) = server.requests
        parts = request["body"]["messages"][0]["content"]
        images = [part for part in parts if part.get("type") == "image_url"]
        assert len(images) == 3
        assert "视频文件名：" + shown + "\n" in parts[0]["text"]
        json_file = os.path.join(folder, name[:-len(b".avi")] + b".json")
        with open(json_file, encoding="utf-8") as fh:
            saved = json.load(fh)
        assert (saved["title"], saved["desc"], saved["video_file"]) == ("海边日落", "金色的海面 #旅行", shown)
        # The frame folder is gone after a successful generation.
        assert not any((conf.BASE_DIR / "temp_frames").glob("*/frame_*.jpg"))

        # Second run: the JSON file answers, the model is not asked again.
        # Its name is printed; the stream writes an odd byte as its escape
        # (the strict one of the capture would refuse it).
        sys.stdout.reconfigure(errors="backslashreplace")
        assert content.get_video_content(video, "", "") == ("海边日落", "金色的海面 #旅行")
        printed = os.fsdecode(os.path.basename(json_file)).encode("utf-8", "backslashreplace").decode()
        assert lines(capsys) == ["[AUTO] 使用视频配置文件: " + printed]
        assert len(server.requests) == 1
    finally:
        server.close()
