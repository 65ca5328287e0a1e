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


# ------------------------------------------------ a standard output that fails

EXIT_OUTPUT_FAILED = 74


def unwritable_stdout(kind, tmp_path):
    """A descriptor to stand as standard output that refuses every write."""
    if kind == "full":
        return os.open("/dev/full", os.O_WRONLY)
    if kind == "read-only":
        path = tmp_path / "read-only"
        path.write_bytes(b"")
        return os.open(path, os.O_RDONLY)
    read, write = os.pipe()  # a pipe whose reader has gone
    os.close(read)
    return write


STDOUTS = ["full", "read-only", "closed-pipe"]


@pytest.mark.parametrize("kind", STDOUTS)
@pytest.mark.parametrize("json_run", [True, False], ids=["json", "plain"])
@pytest.mark.parametrize("target", ["clip.mp4", "missing.mp4"], ids=["dry-run", "no-video"])
def test_unwritable_stdout_exits_74_without_a_traceback(home, tmp_path, kind, json_run, target):
    (tmp_path / "clip.mp4").write_bytes(b"x")
    stdout = unwritable_stdout(kind, tmp_path)
    try:
        result = subprocess.run(
            ravik_command() + ["--json"] * json_run
            + ["--dry-run", "--no-auto-generate", "--title", "T", str(tmp_path / target)],
            env=child_env(home), stdin=subprocess.DEVNULL, stdout=stdout,
            stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        os.close(stdout)
    if json_run or target == "clip.mp4":
        # The outcome (its line, or the plan) was for standard output.
        assert result.returncode == EXIT_OUTPUT_FAILED, result.stderr
        assert "标准输出" in result.stderr.splitlines()[-1]
    else:
        # A plain run that finds no video writes nothing to standard output.
        assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr, \
        result.stderr


def test_plain_run_stops_at_the_write_its_reader_has_gone_from(home, tmp_path):
    # A title longer than the stream's buffer: the refused write is one of
    # the run's own, not the flush at its end.
    video = tmp_path / "clip.mp4"
    video.write_bytes(b"x")
    pipe = unwritable_stdout("closed-pipe", tmp_path)
    try:
        result = subprocess.run(
            ravik_command() + ["--dry-run", "--no-auto-generate", "--title", "T" * 20000,
                               str(video)],
            env=child_env(home), stdin=subprocess.DEVNULL, stdout=pipe,
            stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        os.close(pipe)
    assert result.returncode == EXIT_OUTPUT_FAILED, result.stderr
    assert result.stderr.splitlines() == ["无法写入输出: [Errno 32] Broken pipe"]


@pytest.mark.parametrize("json_run", [True, False], ids=["json", "plain"])
def test_both_outputs_into_a_pipe_whose_reader_has_gone(home, tmp_path, json_run):
    # As `ravik ... 2>&1 | head -0`: not even the message can be written.
    video = tmp_path / "clip.mp4"
    video.write_bytes(b"x")
    pipe = unwritable_stdout("closed-pipe", tmp_path)
    try:
        result = subprocess.run(
            ravik_command() + ["--json"] * json_run + ["--dry-run", "--title", "T", str(video)],
            env=child_env(home), stdin=subprocess.DEVNULL, stdout=pipe, stderr=pipe,
            timeout=120)
    finally:
        os.close(pipe)
    assert result.returncode == EXIT_OUTPUT_FAILED


def test_a_line_read_whole_keeps_its_code_when_the_reader_then_goes(home, tmp_path):
    proc = subprocess.Popen(ravik_command() + ["--json", "--dry-run", str(tmp_path / "nope.mp4")],
                            env=child_env(home), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read()
    assert proc.wait(timeout=120) == one_json_line(line)["exit_code"] == 1, err
