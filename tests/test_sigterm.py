"""SIGTERM during a `ravik` run stops it as Ctrl-C does: the steps clean up,
a JSON run prints its one line with RUN-002 and ends with status 130, a
plain run says so in one line and ends with 130 too, and the handler in
place before the run comes back afterwards."""
import asyncio
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import publish.content
from publish import orchestrator
from publish.output import run_with_json

from framelens_support import FakeVision, make_mjpg
from support import child_env, one_json_line, ravik_command

RUN_002 = {"error_code": "RUN-002", "message": "发布已中断，部分平台结果可能尚未确认",
           "action": "检查平台作品状态后再决定是否重试"}
HANG_GUARD = 120  # seconds; only ever reached when a run hangs


# ------------------------------------------------------- the real command

@pytest.fixture
def vision(tmp_path):
    """A local stand-in for the vision model and a home whose config.json
    turns title generation on against it."""
    server = FakeVision()
    home = tmp_path / "home"
    (home / ".ravik").mkdir(parents=True)
    (home / ".ravik" / "config.json").write_text(json.dumps(
        {"zhipu_api_key": "0123456789abcdef.key", "zhipu_vision_model": "glm-4v-test"}))
    server.home = home
    server.env = child_env(home, {"ZHIPUAI_BASE_URL": server.base_url,
                                  "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"})
    yield server
    server.close()


def start(args, env, code=None):
    """The `ravik` command (or `code` run as it, for a step of our own) in a
    child process of its own."""
    command = [sys.executable, "-c", textwrap.dedent(code)] if code else ravik_command()
    return subprocess.Popen(command + list(args), env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def terminate_when(proc, ready, what):
    """SIGTERM to `proc` as soon as `ready()` holds; then its output."""
    deadline = time.monotonic() + HANG_GUARD
    while not ready():
        if proc.poll() is not None:
            out, err = proc.communicate()
            pytest.fail(f"the run ended (status {proc.returncode}) before {what}:\n{out}\n{err}")
        if time.monotonic() > deadline:
            proc.kill()
            pytest.fail(f"no {what} within {HANG_GUARD} s")
        time.sleep(0.001)
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.communicate(timeout=HANG_GUARD)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise


def assert_interrupted_json_run(proc, out, err):
    assert proc.returncode == 130, (proc.returncode, err)
    doc = one_json_line(out)
    assert doc["exit_code"] == 130 and doc["errors"] == [RUN_002]


def assert_interrupted_plain_run(proc, err):
    # One line saying so, no traceback, and 130 for SIGTERM as for Ctrl-C.
    assert proc.returncode == 130, (proc.returncode, err)
    assert err.splitlines()[-1] == "运行已中断"
    assert "Traceback" not in err and "KeyboardInterrupt" not in err


def temp_files(*folders):
    return [os.path.join(folder, name) for folder in folders if os.path.isdir(folder)
            for name in os.listdir(folder) if name.endswith(".tmp")]


@pytest.mark.parametrize("json_run", [True, False], ids=["json", "plain"])
def test_sigterm_while_the_vision_model_is_asked(vision, tmp_path, json_run):
    vision.answer(FakeVision.HOLD)
    videos = tmp_path / "videos"
    videos.mkdir()
    make_mjpg(videos / "clip.avi", 30)
    args = (["--json"] if json_run else []) + ["--dry-run", str(videos / "clip.avi")]
    proc = start(args, vision.env)
    out, err = terminate_when(proc, lambda: vision.requests, "request to the model")

    if json_run:
        assert_interrupted_json_run(proc, out, err)
    else:
        assert_interrupted_plain_run(proc, err)
    assert len(vision.requests) == 1
    assert os.listdir(videos) == ["clip.avi"]
    frames = vision.home / ".ravik" / "temp_frames"
    assert temp_files(*[str(d) for d in frames.iterdir()]) == []


def test_sigterm_while_the_title_is_saved_leaves_no_temporary_file(vision, tmp_path):
    # A long title keeps the atomic writer's temporary file in place long
    # enough to be seen; the model stalls on the second video, so the run is
    # still going whenever the signal lands.
    title = "标题" + "x" * (16 << 20)
    vision.answer(FakeVision.reply(json.dumps({"title": title, "desc": "描述"})), FakeVision.HOLD)
    videos = tmp_path / "videos"
    videos.mkdir()
    for name in ("a.avi", "b.avi"):
        make_mjpg(videos / name, 30)
    proc = start(["--json", "--dry-run", str(videos)], vision.env)
    out, err = terminate_when(proc, lambda: temp_files(str(videos)), "temporary file beside the video")

    assert temp_files(str(videos)) == []
    assert_interrupted_json_run(proc, out, err)
    assert set(os.listdir(videos)) <= {"a.avi", "b.avi", "a.json"}
    if (videos / "a.json").exists():  # written whole, or not at all
        saved = json.loads((videos / "a.json").read_text(encoding="utf-8"))
        assert (saved["title"], saved["desc"]) == (title, "描述")


# The upload step of a publishing run, as the platform uploaders stage their
# file: this distribution's `ravik` publishes nothing, so the step takes the
# place of the title step of a real `ravik` run.
UPLOAD_STEP = """
    import sys

    import frontdoor
    import publish.content
    from uploader.bilibili_uploader.staging import cleanup_upload_video, prepare_upload_video

    def upload_step(video, title, desc, **options):
        staged = prepare_upload_video(video)
        try:
            sys.stdin.read()  # the upload goes on until it is stopped
        finally:
            cleanup_upload_video(staged)
        return title, desc

    publish.content.get_video_content = upload_step
    sys.exit(frontdoor.main())
"""


def test_sigterm_while_the_upload_file_is_copied(fresh_home, other_fs_dir):
    # On another file system the staged file is a copy, not a hard link; a
    # sparse source makes it large without using memory.
    video = other_fs_dir / "clip.mp4"
    with open(video, "wb") as fh:
        fh.truncate(256 << 20)
    root = fresh_home / ".ravik" / "tmp" / "bilibili-upload"

    def partial_copy():
        return any(p.stat().st_size > 0 for p in root.glob("publish-*/clip.mp4"))

    proc = start(["--json", "--dry-run", str(video), "--title", "T"], child_env(fresh_home), UPLOAD_STEP)
    out, err = terminate_when(proc, partial_copy, "copy of the upload file")

    assert list(root.iterdir()) == []
    assert_interrupted_json_run(proc, out, err)


# ------------------------------------------------- in this interpreter

@pytest.fixture
def previous_sigterm():
    """A SIGTERM handler of the test's own, in place before the run (so that a
    run which does not take SIGTERM over cannot end the test process)."""
    calls = []

    def handler(signum, frame):
        calls.append(signum)

    handler.calls = calls
    before = signal.signal(signal.SIGTERM, handler)
    yield handler
    signal.signal(signal.SIGTERM, before)


@pytest.fixture
def sigint():
    """Set SIGINT's handler for one test."""
    before = signal.getsignal(signal.SIGINT)
    yield lambda handler: signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGINT, before)


def json_command(monkeypatch, capsys, tmp_path, step):
    """orchestrator.main for a JSON dry run whose title step is `step`."""
    video = tmp_path / "clip.mp4"
    video.write_bytes(b"x")
    monkeypatch.setattr(publish.content, "get_video_content", step)
    code = orchestrator.main(["--json", "--dry-run", str(video)])
    return code, one_json_line(capsys.readouterr().out)


def own_sigint_handler(signum, frame):
    own_sigint_handler.calls.append(signum)
    raise KeyboardInterrupt


@pytest.mark.parametrize("sigint_handler", [
    signal.default_int_handler,
    signal.SIG_IGN,  # a background job of a script runs with SIGINT ignored
    signal.SIG_DFL,
    own_sigint_handler,
], ids=["python-default", "ignored", "system-default", "own-handler"])
def test_sigterm_in_a_step_takes_the_ctrl_c_path(monkeypatch, capsys, tmp_path, previous_sigterm,
                                                 sigint, sigint_handler):
    own_sigint_handler.calls = []
    sigint(sigint_handler)
    went_on = []

    def step(video, title, desc, **options):
        signal.raise_signal(signal.SIGTERM)
        went_on.append(video)
        return "T", ""

    code, doc = json_command(monkeypatch, capsys, tmp_path, step)
    assert (code, doc["exit_code"], doc["errors"]) == (130, 130, [RUN_002])
    assert went_on == [] and previous_sigterm.calls == []
    assert signal.getsignal(signal.SIGTERM) is previous_sigterm
    assert signal.getsignal(signal.SIGINT) == sigint_handler
    # An own SIGINT handler is what Ctrl-C would run: SIGTERM runs it too.
    assert own_sigint_handler.calls == ([signal.SIGINT] if sigint_handler is own_sigint_handler else [])


def test_sigterm_inside_asyncio_run_cancels_the_main_task(monkeypatch, capsys, tmp_path,
                                                          previous_sigterm, sigint):
    sigint(signal.default_int_handler)
    log = []

    async def upload():
        try:
            signal.raise_signal(signal.SIGTERM)
            await asyncio.sleep(30)  # hang guard: the cancellation ends it at once
            log.append("slept")
        except BaseException as exc:
            log.append(type(exc).__name__)
            raise
        finally:
            await asyncio.sleep(0)  # a clean-up that awaits, as closing a browser does
            log.append("cleaned up")

    def step(video, title, desc, **options):
        asyncio.run(upload())
        return "T", ""

    code, doc = json_command(monkeypatch, capsys, tmp_path, step)
    assert (code, doc["errors"]) == (130, [RUN_002])
    # Cancelled at its await, as asyncio.run does on Ctrl-C, not broken off
    # wherever the signal happened to land.
    assert log == ["CancelledError", "cleaned up"]
    assert previous_sigterm.calls == [] and signal.getsignal(signal.SIGTERM) is previous_sigterm


def _main_in_a_thread(monkeypatch, capsys, tmp_path, step):
    result = []
    worker = threading.Thread(target=lambda: result.append(json_command(monkeypatch, capsys, tmp_path, step)))
    worker.start()
    worker.join(HANG_GUARD)
    return result[0][0]


def _run_with_json(monkeypatch, capsys, tmp_path, step):
    def command():
        step(None, "", "")
        return 0

    return run_with_json(command)


def _sigterm_ignored(monkeypatch, capsys, tmp_path, step):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    return json_command(monkeypatch, capsys, tmp_path, step)[0]


# Where no handler is installed: a thread cannot handle signals, the library
# functions leave that to the command, and an ignored SIGTERM was ignored on
# purpose by whoever started us.
@pytest.mark.parametrize("run, ignored", [
    (_main_in_a_thread, False),
    (_run_with_json, False),
    (_sigterm_ignored, True),
], ids=["other-thread", "run_with_json", "sigterm-ignored"])
def test_signals_left_alone(monkeypatch, capsys, tmp_path, previous_sigterm, run, ignored):
    expected = signal.SIG_IGN if ignored else previous_sigterm
    during = []

    def step(video, title, desc, **options):
        during.append(signal.getsignal(signal.SIGTERM))
        return "T", ""

    assert run(monkeypatch, capsys, tmp_path, step) == 0
    assert during == [expected] and signal.getsignal(signal.SIGTERM) == expected


@pytest.fixture(scope="module")
def long_listing(tmp_path_factory):
    """A folder of 3,000 videos: a plain dry run lists far more than a pipe holds."""
    folder = tmp_path_factory.mktemp("listing")
    for i in range(3000):
        (folder / f"{i:04d}_{'v' * 60}.mp4").write_bytes(b"")
    return folder


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_plain_run_interrupted_while_its_reader_is_slow(fresh_home, long_listing, signum):
    from test_output_streams import read_all, wait_until_stalled, writing_into_a_pipe

    command = ravik_command() + ["--dry-run", "--no-auto-generate", "--title", "T",
                                 str(long_listing)]
    with writing_into_a_pipe(command, child_env(fresh_home), probe=True) as (proc, read_end, probe):
        wait_until_stalled(proc, probe)  # the listing waits for its reader
        assert proc.poll() is None
        proc.send_signal(signum)
        out = read_all(read_end)
        err = proc.stderr.read().decode()
        proc.wait(timeout=HANG_GUARD)
    assert_interrupted_plain_run(proc, err)
    assert 0 < out.count(b"\n") < 2 * 3000  # cut short
