"""The ravik command end to end, as a subprocess."""
import os
import shutil
import subprocess

import pytest

from support import child_env, one_json_line, ravik_command


def ravik(home, *args):
    return subprocess.run(ravik_command() + list(args), env=child_env(home), capture_output=True,
                          text=True, timeout=120)


@pytest.fixture
def home(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return home


def test_dry_run_prints_one_json_line_with_the_plan(home, tmp_path):
    video = tmp_path / "clip.mp4"
    video.write_bytes(b"x")
    result = ravik(home, "--json", "--dry-run", str(video), "--title", "T", "--platforms", "bilibili,douyin")
    assert result.returncode == 0, result.stderr
    doc = one_json_line(result.stdout)
    assert doc["mode"] == "dry_run" and doc["exit_code"] == 0 and doc["errors"] == []
    assert doc["planned"] == [{
        "material": str(video), "content_type": "video", "title": "T",
        "platforms": ["bilibili", "douyin"], "publish_time": None, "convert_to_video": False,
    }]
    assert "[AUTO] 使用命令行指定的标题: T" in result.stderr


def test_folder_of_two_videos_and_a_text_file(home, tmp_path):
    folder = tmp_path / "folder"
    folder.mkdir()
    for name in ("b.mp4", "a.mp4", "notes.txt"):
        (folder / name).write_bytes(b"x")
    result = ravik(home, "--json", "--dry-run", "--no-auto-generate", str(folder), "--desc", "D")
    assert result.returncode == 0, result.stderr
    doc = one_json_line(result.stdout)
    assert [p["material"] for p in doc["planned"]] == [str(folder / "a.mp4"), str(folder / "b.mp4")]


def test_unknown_option_is_cfg_001(home):
    result = ravik(home, "--json", "--bogus")
    assert result.returncode == 2
    doc = one_json_line(result.stdout)
    assert doc["exit_code"] == 2
    assert [e["error_code"] for e in doc["errors"]] == ["CFG-001"]
    assert "usage:" in result.stderr


def test_missing_video_exits_1(home, tmp_path):
    result = ravik(home, "--json", "--dry-run", str(tmp_path / "nope.mp4"))
    assert result.returncode == 1
    assert one_json_line(result.stdout)["exit_code"] == 1


def test_without_dry_run_nothing_is_reported_as_published(home, tmp_path):
    video = tmp_path / "clip.mp4"
    video.write_bytes(b"x")
    result = ravik(home, str(video), "--title", "T")
    assert result.returncode not in (0, None)
    assert result.stdout.count("\n") >= 1 and "未发布" in result.stderr
