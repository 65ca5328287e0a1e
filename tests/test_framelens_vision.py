"""Title and description from the vision model (utils.framelens), with the real
zhipuai client talking to a fake chat-completions service on 127.0.0.1."""
import base64
import json
import logging
import os
import sys

import pytest

import conf
from utils import framelens
from utils.framelens import analyze_frames_with_glm4v, encode_image_to_base64

from framelens_support import FakeVision

KEY = "0123456789abcdef.SeCrEtPaRt42"
MODEL = "glm-4v-test"

PROMPT = """你是一位高级的电视营销运营专家，请看图写文案，用于社交媒体发布。

视频文件名：{video_name}

【输出格式】
返回JSON：{{"title": "标题", "desc": "描述"}}

【标题要求】
- 15字以内，突出画面亮点
- 可以是感叹句、陈述句、问句，风格多变，形象生动

【描述要求】
- 30-60字，口语化表达
- 描述画面内容或产品特点
- 句式要多样，不要每条都一样的开头
- 示例只是给几个符合的样例，不要照搬，要有创作力

【绝对禁止】
❌ 时间词：最近、今天、刚、终于
❌ 购买词：入手、买了、购入、下单
❌ 营销词：强烈推荐、赶紧收藏、值得一看
❌ 官方腔：本视频展示了、这款产品
❌ 固定开头：这台电视、这个电视、这电视

【多样化开头示例】
- "画质真的绝了..."
- "大屏看球赛太爽了"
- "语音控制挺方便的"
- "色彩很鲜艳，看着舒服"
- "游戏模式延迟很低"
- "边框很窄，颜值在线"

每次换一种表达方式，不要照搬示例！不要重复！"""


@pytest.fixture
def vision(monkeypatch):
    server = FakeVision()
    monkeypatch.setenv("ZHIPUAI_BASE_URL", server.base_url)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    monkeypatch.setattr(conf, "ZHIPU_API_KEY", KEY)
    monkeypatch.setattr(conf, "ZHIPU_VISION_MODEL", MODEL)
    yield server
    server.close()


@pytest.fixture
def frames(tmp_path):
    paths = []
    for i in range(5):
        p = tmp_path / f"frame_{i}.jpg"
        p.write_bytes(bytes([0xFF, 0xD8, i]) * (i + 1) + bytes(range(256)))
        paths.append(str(p))
    return paths


DATA_URL = "data:image/png;base64,"


def sent_images(request, prefix_required=False):
    """The image bytes of a request body, in order.  The module hands the
    client data URLs; this client strips their prefix before sending."""
    parts = request["body"]["messages"][0]["content"][1:]
    out = []
    for part in parts:
        assert list(part) == ["type", "image_url"] and part["type"] == "image_url"
        assert list(part["image_url"]) == ["url"]
        url = part["image_url"]["url"]
        if prefix_required or url.startswith("data:"):
            assert url.startswith(DATA_URL)
            url = url[len(DATA_URL):]
        out.append(base64.b64decode(url, validate=True))
    return out


@pytest.fixture
def handed(monkeypatch):
    """What the module hands to the client's create(), before the client
    touches it: a list of (keyword names in order, deep copy of the values)."""
    import copy

    import zhipuai

    seen = []

    class Recording(zhipuai.ZhipuAI):
        def __init__(self, **kw):
            seen.append(("init", list(kw)))
            super().__init__(**kw)
            real = self.chat.completions.create

            def create(**params):
                seen.append(("create", list(params), copy.deepcopy(params)))
                return real(**params)

            self.chat.completions.create = create

    monkeypatch.setattr(zhipuai, "ZhipuAI", Recording)
    return seen


def test_request_on_the_wire(vision, frames, handed):
    vision.answer(FakeVision.reply('{"title": "画质真的绝了", "desc": "大屏看球赛太爽了"}'))
    assert analyze_frames_with_glm4v(frames[:3], "clip.mp4") == ("画质真的绝了", "大屏看球赛太爽了")
    # One new client per call, built from the key alone; one create() call
    # with the parameters in this order, the frames as data URLs.
    assert [h[:2] for h in handed] == [("init", ["api_key"]),
                                       ("create", ["model", "messages", "temperature", "max_tokens"])]
    params = handed[1][2]
    assert sent_images({"body": params}, prefix_required=True) == [open(p, "rb").read() for p in frames[:3]]
    assert params["temperature"] == 0.7 and params["max_tokens"] == 400 and params["model"] == MODEL
    (req,) = vision.requests
    assert req["path"] == FakeVision.PREFIX + "/chat/completions"
    # The client sends the key itself as the bearer token.
    assert req["headers"]["Authorization"] == "Bearer " + KEY
    body = req["body"]
    assert body["model"] == MODEL
    assert body["temperature"] == 0.7 and body["max_tokens"] == 400
    (message,) = body["messages"]
    assert list(message) == ["role", "content"] and message["role"] == "user"
    text = message["content"][0]
    assert list(text) == ["type", "text"] and text["type"] == "text"
    assert text["text"] == PROMPT.format(video_name="clip.mp4")
    assert sent_images(req) == [open(p, "rb").read() for p in frames[:3]]


def test_prompt_shape_and_literal_video_name(vision):
    name = 'a{"title"}\\{0}.mp4'
    vision.answer(FakeVision.reply('{"title": "t", "desc": "d"}'))
    analyze_frames_with_glm4v([], name)
    prompt = vision.requests[0]["body"]["messages"][0]["content"][0]["text"]
    assert prompt == PROMPT.replace("{{", "{").replace("}}", "}").replace("{video_name}", name)
    assert len(prompt) == 40 + len(name) + 396
    assert len(prompt.split("\n")) == 33 and not prompt.endswith("\n")
    # A name that is not a string is used in its text form.
    analyze_frames_with_glm4v([], 42)
    assert "视频文件名：42\n\n" in vision.requests[1]["body"]["messages"][0]["content"][0]["text"]


def test_at_most_three_frames_and_missing_ones_skipped(vision, frames, tmp_path):
    vision.answer(FakeVision.reply('{"title": "t", "desc": "d"}'))
    os.remove(frames[1])
    # The fourth and fifth are folders: opening them would fail the call.
    for p in frames[3:]:
        os.remove(p)
        os.mkdir(p)
    analyze_frames_with_glm4v(frames, "v.mp4")
    assert sent_images(vision.requests[0]) == [open(frames[0], "rb").read(), open(frames[2], "rb").read()]


def test_no_usable_frame_sends_the_text_alone(vision, tmp_path):
    vision.answer(FakeVision.reply('{"title": "t", "desc": "d"}'))
    analyze_frames_with_glm4v([str(tmp_path / "nope.jpg")], "v.mp4")
    analyze_frames_with_glm4v([], "v.mp4")
    for req in vision.requests:
        assert len(req["body"]["messages"][0]["content"]) == 1


def test_frame_entries_must_be_strings(vision, frames):
    import pathlib

    with pytest.raises(TypeError):
        analyze_frames_with_glm4v([frames[0], pathlib.Path(frames[1])], "v.mp4")
    assert vision.requests == []


@pytest.mark.parametrize("reply,expected", [
    ('```json\n{"title": "标题一", "desc": "描述一"}\n```', ("标题一", "描述一")),
    ('看看这个：\n```\n{"title": "t", "desc": "d"}```\n好了', ("t", "d")),
    ('好的，文案如下 {"title": "平的", "desc": "对象"} 希望喜欢', ("平的", "对象")),
    ('```JSON\n{"title": "大写", "desc": "围栏"}\n```', ("大写", "围栏")),
    ('```json\n{}\n```\n{"title": "第二段", "desc": "找到"}', ("第二段", "找到")),
    ('   \n {"title": "整段", "desc": "文本", "extra": [1]}  \n\t', ("整段", "文本")),
    ('{"title": 7, "desc": ["a"]}', (7, ["a"])),
    ('[{"title": "数组里", "desc": "平对象"}]', ("数组里", "平对象")),
    ('{"desc": "d", "title": {"k": 1}}', ({"k": 1}, "d")),
    ('{"title": "这是一个远远超过十五个字的标题，长度不会被检查", "desc": "d"}',
     ("这是一个远远超过十五个字的标题，长度不会被检查", "d")),
])
def test_reply_cascade_success(vision, reply, expected):
    vision.answer(FakeVision.reply(reply))
    result = analyze_frames_with_glm4v([], "v.mp4")
    assert result == expected and type(result) is tuple


def test_nan_title_counts_as_true(vision):
    import math

    vision.answer(FakeVision.reply('{"title": NaN, "desc": true}'))
    title, desc = analyze_frames_with_glm4v([], "v.mp4")
    assert math.isnan(title) and desc is True


PARSE = "调用智谱 AI API 失败: 无法解析 API 返回的 JSON: "
MISSING = "调用智谱 AI API 失败: API 返回结果缺少 title 或 desc 字段"


@pytest.mark.parametrize("reply,message", [
    ('说明 {"desc": "d", "title": "t"} 结束', PARSE + '说明 {"desc": "d", "title": "t"} 结束'),
    ("  {}  \n", PARSE + "{}"),
    ("\n没有任何 JSON\n", PARSE + "没有任何 JSON"),
    ('```json\n{"name": "x"}\n```\n{"title": "t", "desc": "d"}', MISSING),
    ('{"title": "", "desc": "d"}', MISSING),
    ('{"title": 0, "desc": "d"}', MISSING),
    ('{"title": "t"}', MISSING),
    ('{"title": "t", "desc": null}', MISSING),
    ('{"title": "t", "desc": []}', MISSING),
    ('["t", "d"]', "调用智谱 AI API 失败: 'list' object has no attribute 'get'"),
    ("3.5", "调用智谱 AI API 失败: 'float' object has no attribute 'get'"),
    ('"just text"', "调用智谱 AI API 失败: 'str' object has no attribute 'get'"),
])
def test_reply_cascade_failures(vision, reply, message):
    vision.answer(FakeVision.reply(reply))
    with pytest.raises(RuntimeError) as info:
        analyze_frames_with_glm4v([], "v.mp4")
    assert str(info.value) == message and type(info.value) is RuntimeError
    # A fresh error: the replaced one is its context, not its cause.
    assert info.value.__cause__ is None and not info.value.__suppress_context__
    assert isinstance(info.value.__context__, (RuntimeError, ValueError, AttributeError))
    if message == MISSING:
        assert type(info.value.__context__) is ValueError


@pytest.mark.parametrize("reply,start", [
    ((401, {"error": {"code": "1000", "message": "身份验证失败"}}, "application/json"),
     "调用智谱 AI API 失败: Error code: 401, with error text "),
    ((500, {"error": {"message": "boom"}}, "application/json"),
     "调用智谱 AI API 失败: Error code: 500, with error text "),
    ((429, {"error": {"message": "quota"}}, "application/json"),
     "调用智谱 AI API 失败: Error code: 429, with error text "),
    ((200, b"this is not json", "application/json"), "解析 API 返回结果失败: "),
    ((200, {"choices": [], "usage": {"prompt_tokens": 1, "completion_tokens": 0, "total_tokens": 1}},
      "application/json"), "调用智谱 AI API 失败: list index out of range"),
    (FakeVision.reply(None), "调用智谱 AI API 失败: 'NoneType' object has no attribute 'strip'"),
])
def test_service_failures(vision, reply, start):
    vision.answer(reply)
    with pytest.raises(RuntimeError) as info:
        analyze_frames_with_glm4v([], "v.mp4")
    assert str(info.value).startswith(start)
    assert info.value.__cause__ is None and info.value.__context__ is not None


@pytest.fixture
def no_retries(monkeypatch):
    """The real client, without its retries with back-off on connection errors."""
    import zhipuai

    real = zhipuai.ZhipuAI
    monkeypatch.setattr(zhipuai, "ZhipuAI", lambda **kw: real(max_retries=0, **kw))


def test_unreachable_service(vision, monkeypatch, no_retries):
    port = vision.server.server_port
    vision.close()
    monkeypatch.setenv("ZHIPUAI_BASE_URL", f"http://127.0.0.1:{port}/api")
    with pytest.raises(RuntimeError) as info:
        analyze_frames_with_glm4v([], "v.mp4")
    assert str(info.value).startswith("调用智谱 AI API 失败: ")


@pytest.mark.parametrize("key", ["", None, 0, False])
def test_key_is_checked_before_any_frame_is_read(vision, tmp_path, monkeypatch, key):
    monkeypatch.setattr(conf, "ZHIPU_API_KEY", key)
    folder = tmp_path / "frame_0.jpg"
    folder.mkdir()  # reading it would raise IsADirectoryError
    with pytest.raises(RuntimeError) as info:
        analyze_frames_with_glm4v([str(folder)], "v.mp4")
    assert str(info.value) == "未配置 ZHIPU_API_KEY，请在 conf 中设置智谱 AI API Key"
    assert vision.requests == []


def test_frame_list_is_only_looked_at_after_the_settings(vision, monkeypatch):
    monkeypatch.setattr(conf, "ZHIPU_API_KEY", "")
    with pytest.raises(RuntimeError) as info:
        analyze_frames_with_glm4v(None, "v.mp4")
    assert str(info.value) == "未配置 ZHIPU_API_KEY，请在 conf 中设置智谱 AI API Key"
    monkeypatch.setattr(conf, "ZHIPU_API_KEY", KEY)
    with pytest.raises(TypeError) as info:
        analyze_frames_with_glm4v(None, "v.mp4")
    assert "incompatible function arguments" not in str(info.value)
    assert vision.requests == []


def test_frames_are_read_before_the_client_is_imported(vision, frames, tmp_path, monkeypatch):
    read = []
    real = framelens.encode_image_to_base64
    monkeypatch.setattr(framelens, "encode_image_to_base64", lambda p: read.append(p) or real(p))
    monkeypatch.setitem(sys.modules, "zhipuai", None)
    with pytest.raises(RuntimeError) as info:
        analyze_frames_with_glm4v(frames, "v.mp4")
    assert str(info.value) == "未安装 zhipuai 库，请运行: pip install zhipuai"
    assert isinstance(info.value.__context__, ImportError) and info.value.__cause__ is None
    assert read == frames[:3]

    folder = tmp_path / "dir.jpg"
    folder.mkdir()
    with pytest.raises(IsADirectoryError):
        analyze_frames_with_glm4v([str(folder)], "v.mp4")


@pytest.mark.parametrize("how", ["module", "name"])
def test_missing_settings(vision, monkeypatch, how):
    if how == "module":
        monkeypatch.setitem(sys.modules, "conf", None)
    else:
        monkeypatch.delattr(conf, "ZHIPU_VISION_MODEL")
    with pytest.raises(RuntimeError) as info:
        analyze_frames_with_glm4v([], "v.mp4")
    assert str(info.value) == "未找到配置文件 conf，请确保配置文件存在"
    assert isinstance(info.value.__context__, ImportError)
    assert vision.requests == []


def test_settings_are_read_at_each_call(vision):
    vision.answer(FakeVision.reply('{"title": "t", "desc": "d"}'))
    analyze_frames_with_glm4v([], "v.mp4")
    conf.ZHIPU_VISION_MODEL = "glm-4v-other"
    conf.ZHIPU_API_KEY = "other.key"
    analyze_frames_with_glm4v([], "v.mp4")
    assert [r["body"]["model"] for r in vision.requests] == [MODEL, "glm-4v-other"]
    assert vision.requests[1]["headers"]["Authorization"] == "Bearer other.key"


def test_interrupts_are_not_wrapped(vision, monkeypatch):
    import zhipuai

    class Interrupting:
        def __init__(self, **kw):
            self.chat = self

        @property
        def completions(self):
            raise KeyboardInterrupt

    monkeypatch.setattr(zhipuai, "ZhipuAI", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        analyze_frames_with_glm4v([], "v.mp4")


@pytest.mark.parametrize("key", [KEY, KEY + "\n", "密钥." + KEY])
def test_the_key_is_never_shown(vision, capfd, caplog, key, monkeypatch, no_retries):
    monkeypatch.setattr(conf, "ZHIPU_API_KEY", key)
    caplog.set_level(logging.DEBUG)
    shown = []
    vision.answer(FakeVision.reply('{"title": "t", "desc": "d"}'))
    try:
        analyze_frames_with_glm4v([], "v.mp4")
    except RuntimeError as err:
        shown.append(str(err))
    vision.answer((401, {"error": {"message": "bad key"}}, "application/json"))
    with pytest.raises(RuntimeError) as info:
        analyze_frames_with_glm4v([], "v.mp4")
    shown.append(str(info.value))
    out, err = capfd.readouterr()
    secret = key.strip().split(".")[-1]
    for text in shown + [out, err]:
        assert secret not in text
    # The module logs nothing at all.  (The client library's own debug
    # records are its business: for a key it cannot send as a header it
    # logs the failing header there.)
    assert [r for r in caplog.records if not r.name.startswith(("zhipuai", "httpx", "httpcore"))] == []


def test_encode_image_to_base64(tmp_path):
    for size in (0, 1, 2, 3, 1000):
        p = tmp_path / f"b{size}"
        data = os.urandom(size)
        p.write_bytes(data)
        encoded = encode_image_to_base64(str(p))
        assert encoded == base64.b64encode(data).decode() and "\n" not in encoded
    with pytest.raises(FileNotFoundError):
        encode_image_to_base64(str(tmp_path / "missing"))


def test_configured_from_config_json(fresh_home, tmp_path):
    from support import run_python

    server = FakeVision()
    try:
        server.answer(FakeVision.reply('```json\n{"title": "来自配置", "desc": "描述"}\n```'))
        ravik = fresh_home / ".ravik"
        ravik.mkdir()
        (ravik / "config.json").write_text(json.dumps({"zhipu_api_key": "cfg.key", "zhipu_vision_model": "glm-4v-cfg"}))
        frame = tmp_path / "f.jpg"
        frame.write_bytes(b"jpeg bytes")
        result = run_python(f"""
            from utils.framelens import analyze_frames_with_glm4v
            print(analyze_frames_with_glm4v([{str(frame)!r}], "视频.mp4"))
        """, fresh_home, env={"ZHIPUAI_BASE_URL": server.base_url, "NO_PROXY": "127.0.0.1",
                             "no_proxy": "127.0.0.1"})
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "('来自配置', '描述')"
        (req,) = server.requests
        assert req["body"]["model"] == "glm-4v-cfg"
        assert req["headers"]["Authorization"] == "Bearer cfg.key"
        assert sent_images(req) == [b"jpeg bytes"]
        assert "cfg.key" not in result.stdout + result.stderr
    finally:
        server.close()
