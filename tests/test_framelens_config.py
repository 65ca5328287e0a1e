"""The VideoConfig file beside a video (utils.framelens)."""
import datetime
import json
import os
import re
import stat
import types

import pytest

from utils import framelens
from utils.framelens import config_exists, get_config_file_path, load_video_config, save_video_config


@pytest.mark.parametrize("video,expected", [
    ("/videos/clip.mp4", "/videos/clip.json"),
    ("/videos/clip.final.MP4", "/videos/clip.final.json"),
    ("/videos/clip", "/videos/clip.json"),
    ("/v/a.b.mp4", "/v/a.b.json"),
    ("/data.set/clip", "/data.set/clip.json"),
    ("./clip", "./clip.json"),
    ("../clip", "../clip.json"),
    ("clip.", "clip.json"),
    ("/videos/.mp4", "/videos/.json"),
    ("clip.mp4", "clip.json"),
    ("clip", "clip.json"),
    ("", ".json"),
    ("/视频.目录/片段.mp4", "/视频.目录/片段.json"),
])
def test_config_path(video, expected):
    assert get_config_file_path(video) == expected
    assert get_config_file_path(video_file=video) == expected


def test_config_path_takes_strings_only():
    with pytest.raises(TypeError):
        get_config_file_path(b"/v/a.mp4")


def expected_bytes(title, desc, generated_at, video_file):
    return json.dumps({"title": title, "desc": desc, "generated_at": generated_at, "video_file": video_file},
                      ensure_ascii=False, indent=2).encode("utf-8")


@pytest.mark.parametrize("title,desc", [
    ("画质真的绝了", "大屏看球赛太爽了，色彩很鲜艳"),
    ("", ""),
    ("line\nbreak \"quoted\" back\\slash / tab\t", "ctl \x00\x01\x1f\x7f \b\f\r é 😀 \u2028"),
    (12, True),
    (None, [1, {"a": [], "b": {}}, "x"]),
    (float("nan"), {"k": [float("inf"), -float("inf")]}),
])
def test_written_bytes(tmp_path, title, desc):
    video = str(tmp_path / "clip.mp4")
    path = save_video_config(video, title, desc)
    assert path == str(tmp_path / "clip.json")
    data = (tmp_path / "clip.json").read_bytes()
    generated_at = json.loads(data)["generated_at"]
    assert data == expected_bytes(title, desc, generated_at, "clip.mp4")
    assert not data.endswith(b"\n")
    assert sorted(os.listdir(tmp_path)) == ["clip.json"]


def test_generated_at_is_local_time_in_iso_form(tmp_path, monkeypatch):
    before = datetime.datetime.now()
    save_video_config(str(tmp_path / "a.mp4"), "t", "d")
    after = datetime.datetime.now()
    stamp = load_video_config(str(tmp_path / "a.mp4"))["generated_at"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", stamp)
    assert before <= datetime.datetime.fromisoformat(stamp) <= after

    fixed = datetime.datetime(2024, 1, 2, 3, 4, 5)
    fake = types.SimpleNamespace(datetime=types.SimpleNamespace(now=lambda: fixed))
    monkeypatch.setattr(framelens, "datetime", fake)
    save_video_config(str(tmp_path / "a.mp4"), "t", "d")
    assert (tmp_path / "a.json").read_bytes() == expected_bytes("t", "d", "2024-01-02T03:04:05", "a.mp4")


def test_video_file_member_is_the_base_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert save_video_config("clip.mp4", "t", "d") == "clip.json"
    assert load_video_config("clip.mp4")["video_file"] == "clip.mp4"
    os.mkdir("sub.d")
    save_video_config("sub.d/x", "t", "d")
    assert sorted(os.listdir("sub.d")) == ["x.json"]
    assert load_video_config("sub.d/x")["video_file"] == "x"


def test_roundtrip_and_overwrite(tmp_path):
    video = str(tmp_path / "v.mp4")
    save_video_config(video, "第一", "一")
    first = load_video_config(video)
    save_video_config(video, "第二", "二")
    second = load_video_config(video)
    assert list(second) == ["title", "desc", "generated_at", "video_file"]
    assert (second["title"], second["desc"]) == ("第二", "二")
    assert second["generated_at"] >= first["generated_at"]


def test_replaces_the_file_rather_than_rewriting_it(tmp_path):
    """A reader holding the old file keeps seeing a whole old file: the new
    content arrives by rename, so no moment exists with a truncated file."""
    video = str(tmp_path / "v.mp4")
    save_video_config(video, "old", "old")
    with open(tmp_path / "v.json", "rb") as held:
        save_video_config(video, "new title", "new")
        assert json.loads(held.read())["title"] == "old"
    assert load_video_config(video)["title"] == "new title"
    assert sorted(os.listdir(tmp_path)) == ["v.json"]


def test_existing_permissions_are_kept(tmp_path):
    video = str(tmp_path / "v.mp4")
    save_video_config(video, "a", "b")
    os.chmod(tmp_path / "v.json", 0o640)
    save_video_config(video, "c", "d")
    assert stat.S_IMODE(os.stat(tmp_path / "v.json").st_mode) == 0o640


def test_new_file_follows_the_umask(tmp_path):
    old = os.umask(0o022)
    try:
        save_video_config(str(tmp_path / "v.mp4"), "a", "b")
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "v.json").st_mode) == 0o644


def test_dangling_link_is_replaced_not_followed(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    link = tmp_path / "v.json"
    link.symlink_to(elsewhere / "target.json")
    assert not config_exists(str(tmp_path / "v.mp4"))
    assert load_video_config(str(tmp_path / "v.mp4")) is None
    save_video_config(str(tmp_path / "v.mp4"), "t", "d")
    assert not link.is_symlink() and link.is_file()
    assert os.listdir(elsewhere) == []


@pytest.mark.parametrize("title", [object(), "\ud800"])
def test_unwritable_value_leaves_the_old_file(tmp_path, title):
    video = str(tmp_path / "v.mp4")
    save_video_config(video, "keep", "keep")
    before = (tmp_path / "v.json").read_bytes()
    with pytest.raises((TypeError, UnicodeEncodeError)):
        save_video_config(video, title, "d")
    assert (tmp_path / "v.json").read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["v.json"]


def test_missing_folder(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        save_video_config(str(tmp_path / "no" / "v.mp4"), "t", "d")
    assert info.value.filename == str(tmp_path / "no" / "v.json")


def test_folder_at_the_config_path(tmp_path):
    (tmp_path / "v.json").mkdir()
    video = str(tmp_path / "v.mp4")
    assert config_exists(video)
    with pytest.raises(IsADirectoryError):
        load_video_config(video)
    with pytest.raises(OSError) as info:
        save_video_config(video, "t", "d")
    assert info.value.filename == str(tmp_path / "v.json")
    assert sorted(os.listdir(tmp_path)) == ["v.json"] and (tmp_path / "v.json").is_dir()


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only folders")
def test_read_only_folder(tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir(mode=0o500)
    with pytest.raises(PermissionError):
        save_video_config(str(folder / "v.mp4"), "t", "d")


@pytest.mark.parametrize("content,expected", [
    (b"[1, 2]", [1, 2]),
    (b'"text"', "text"),
    (b"null", None),
    (b'  {"title": "x"}\r\n', {"title": "x"}),
])
def test_load_returns_any_json_value(tmp_path, content, expected):
    (tmp_path / "v.json").write_bytes(content)
    assert load_video_config(str(tmp_path / "v.mp4")) == expected
    assert config_exists(str(tmp_path / "v.mp4"))


@pytest.mark.parametrize("content,error", [
    (b"", json.JSONDecodeError),
    (b'\xef\xbb\xbf{"title": "x"}', json.JSONDecodeError),
    (b'{"title": ', json.JSONDecodeError),
    (b'{"title": "\xff"}', UnicodeDecodeError),
])
def test_load_errors(tmp_path, content, error):
    (tmp_path / "v.json").write_bytes(content)
    with pytest.raises(error):
        load_video_config(str(tmp_path / "v.mp4"))


def test_missing_file(tmp_path):
    assert load_video_config(str(tmp_path / "v.mp4")) is None
    assert config_exists(str(tmp_path / "v.mp4")) is False
