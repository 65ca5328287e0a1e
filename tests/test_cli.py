"""The ravik command end to end, as a subprocess."""
import contextlib
import os
import re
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


@pytest.mark.parametrize("option", ["--js", "--jso", "--dry"])
def test_a_shortened_option_is_a_usage_error(home, tmp_path, option):
    # Taken for --json by the parser, it would give a plain listing with
    # status 0 and no line, which a program reading the line cannot tell
    # from a run.
    video = tmp_path / "clip.mp4"
    video.write_bytes(b"x")
    result = ravik(home, option, "--dry-run", "--title", "T", str(video))
    assert result.returncode == 2, result.stderr
    assert result.stdout == ""
    assert result.stderr.splitlines()[-1] == f"ravik: error: unrecognized arguments: {option}"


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

# The command with its standard output (and its standard error too, when
# $2 is "both") on a small file system of its own that is full, in a private
# mount namespace: $1 is the mount point.
ON_A_FULL_DISK = """
mount -t tmpfs -o size=16k tmpfs "$1" || exit 99
head -c 1048576 /dev/zero > "$1/filler" 2>/dev/null
test "$(df --output=avail "$1" | tail -1)" -eq 0 || exit 99
disk=$1 outputs=$2
shift 2
test "$outputs" = both && exec "$@" > "$disk/out" 2>&1
exec "$@" > "$disk/out"
"""
_full_disk_refusal = []


def full_disk_refusal(tmp_path):
    """Why no full file system can be mounted for a run here, or None."""
    if not _full_disk_refusal:
        reason = None
        if shutil.which("unshare") is None or shutil.which("mount") is None:
            reason = "unshare or mount is not installed"
        else:
            probe = tmp_path / "disk-probe"
            probe.mkdir()
            proc = subprocess.run(["unshare", "-m", "--propagation", "private", "--",
                                   "sh", "-c", ON_A_FULL_DISK, "sh", str(probe), "stdout", "true"],
                                  capture_output=True, text=True, timeout=60)
            if proc.returncode != 0:
                reason = f"cannot mount a full tmpfs in a private mount namespace: {proc.stderr}"
        _full_disk_refusal.append(reason)
    return _full_disk_refusal[0]


@contextlib.contextmanager
def unwritable_stdout(kind, tmp_path, outputs="stdout"):
    """(prefix, descriptor): the command line prefix and the descriptor that
    make a run's standard output (or `outputs` "both": its standard error
    too) one that refuses every write."""
    if kind == "closed":
        yield ["sh", "-c", 'exec "$@" >&-' + " 2>&-" * (outputs == "both"), "sh"], None
        return
    if kind == "full-disk":
        reason = full_disk_refusal(tmp_path)
        if reason:
            pytest.skip(reason)
        disk = tmp_path / "disk"
        disk.mkdir()
        yield ["unshare", "-m", "--propagation", "private", "--",
               "sh", "-c", ON_A_FULL_DISK, "sh", str(disk), outputs], None
        return
    if kind == "full":
        fd = os.open("/dev/full", os.O_WRONLY)
    elif kind == "read-only":
        path = tmp_path / "read-only"
        path.write_bytes(b"")
        fd = os.open(path, os.O_RDONLY)
    else:  # a pipe whose reader has gone
        read, fd = os.pipe()
        os.close(read)
    try:
        yield [], fd
    finally:
        os.close(fd)


def run_to(kind, tmp_path, home, args, env=None, outputs="stdout"):
    with unwritable_stdout(kind, tmp_path, outputs) as (prefix, stdout):
        stderr = stdout if outputs == "both" and stdout is not None else subprocess.PIPE
        return subprocess.run(prefix + ravik_command() + args, env=child_env(home, env),
                              stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                              text=True, timeout=120)


STDOUTS = ["full", "read-only", "closed-pipe", "closed", "full-disk"]
# How the run's writes reach the descriptor: at the end of the run, from the
# stream's buffer, or each at once.
BUFFERING = {"buffered": None, "unbuffered": {"PYTHONUNBUFFERED": "1"}}


@pytest.mark.parametrize("kind", STDOUTS)
@pytest.mark.parametrize("buffering", BUFFERING)
@pytest.mark.parametrize("json_run", [True, False], ids=["json", "plain"])
@pytest.mark.parametrize("target", ["clip.mp4", "missing.mp4"], ids=["dry-run", "no-video"])
def test_unwritable_stdout_exits_74_without_a_traceback(home, tmp_path, kind, buffering,
                                                        json_run, target):
    (tmp_path / "clip.mp4").write_bytes(b"x")
    result = run_to(kind, tmp_path, home,
                    ["--json"] * json_run
                    + ["--dry-run", "--no-auto-generate", "--title", "T", str(tmp_path / target)],
                    BUFFERING[buffering])
    if json_run or target == "clip.mp4":
        # The outcome (its line, or the plan) was for standard output.
        assert result.returncode == EXIT_OUTPUT_FAILED, result.stderr
        # Its reason: "无法将 JSON 报告写入标准输出: [Errno 28] ...", "无法写入标准输出:
        # ...", or for a pipe whose reader has gone, "无法写入输出: [Errno 32] ...".
        assert re.fullmatch(r"无法(将 JSON 报告)?写入(标准)?输出: \[Errno \d+\] .+",
                            result.stderr.splitlines()[-1]), result.stderr
        if not json_run:
            # The reason, and nothing else: the plan was for standard output.
            assert len(result.stderr.splitlines()) == 1, result.stderr
    else:
        # A plain run that finds no video writes nothing to standard output.
        assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr, \
        result.stderr


@pytest.mark.parametrize("kind", STDOUTS)
def test_plain_run_stops_at_the_write_its_output_refuses(home, tmp_path, kind):
    # A title longer than the stream's buffer: the refused write is one of
    # the run's own, not the flush at its end.
    video = tmp_path / "clip.mp4"
    video.write_bytes(b"x")
    result = run_to(kind, tmp_path, home,
                    ["--dry-run", "--no-auto-generate", "--title", "T" * 20000, str(video)])
    assert result.returncode == EXIT_OUTPUT_FAILED, result.stderr
    reason = {"closed-pipe": "无法写入输出: [Errno 32] Broken pipe",
              "closed": "无法写入标准输出: [Errno 9] Bad file descriptor",
              "read-only": "无法写入标准输出: [Errno 9] Bad file descriptor"}.get(
                  kind, "无法写入标准输出: [Errno 28] No space left on device")
    assert result.stderr.splitlines() == [reason]


@pytest.mark.parametrize("kind", STDOUTS)
@pytest.mark.parametrize("json_run", [True, False], ids=["json", "plain"])
def test_both_outputs_refuse(home, tmp_path, kind, json_run):
    # As `ravik ... 2>&1 | head -0`, or both to a full disk: not even the
    # message can be written.
    video = tmp_path / "clip.mp4"
    video.write_bytes(b"x")
    result = run_to(kind, tmp_path, home,
                    ["--json"] * json_run + ["--dry-run", "--title", "T", str(video)],
                    outputs="both")
    assert result.returncode == EXIT_OUTPUT_FAILED, result.stderr


def test_a_line_read_whole_keeps_its_code_when_the_reader_then_goes(home, tmp_path):
    proc = subprocess.Popen(ravik_command() + ["--json", "--dry-run", str(tmp_path / "nope.mp4")],
                            env=child_env(home), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read()
    assert proc.wait(timeout=120) == one_json_line(line)["exit_code"] == 1, err
