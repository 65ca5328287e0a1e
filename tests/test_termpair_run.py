"""The biliup login run in a real pseudo-terminal, against a fake biliup.

The menu waits of the run are real (about 1.1 s plus 0.15 s per press), so
the table of menu layouts runs its cases side by side, each in a thread of
its own; the run releases the interpreter lock while it waits.

Timing checks hold on a busy machine: a key or an ending is never earlier
than the run's own pauses allow, and never later than that plus LOAD_ROOM.
"""
import io
import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from support import context_chain

from termpair_support import (  # noqa: F401  (fixtures)
    DOWN, END_DELAY, ENTER, HINT_PREFIX, HINT_SUFFIX, LOAD_ROOM, MENU_PAUSE,
    PRESS_PAUSE, QR_LABEL, Login, bili_log, fake_biliup, menu_keys_duration, no_stray_children,
    open_fds, own_children, reaped)
from uploader.bilibili_uploader import termpair
from uploader.bilibili_uploader.termpair import run_biliup_termpair

# name: (fake options, down presses expected)
LAYOUTS = {
    "known layout, cursor on SMS": (dict(), 1),
    "cursor already on QR": (dict(cursor=2), 0),
    "two presses": (dict(entries="短信登录|网页登录|扫码登录", cursor=0), 2),
    "wrap-around": (dict(entries="扫码登录|短信登录|网页登录", cursor=2), 1),
    "title and entries in separate reads": (dict(entries="短信登录|网页登录|扫码登录", cursor=0,
                                                 split=True), 2),
    "several drawings before the keys": (dict(entries="扫码登录|短信登录|网页登录", cursor=1,
                                              redraws=3), 2),
    "unreadable cursor falls back on one press": (dict(mark=">"), 1),
    "terminal noise before the menu": (dict(preamble="\\x1b[?25l\\x1b[2J\\x1b[Hbiliup 0.2\r\n",
                                            garbage=True), 1),
}


@pytest.fixture(scope="module")
def layout_runs(fake_biliup, tmp_path_factory):
    """Every layout run at once; name -> (Login, result or exception, seconds)."""
    def one(name):
        options, _ = LAYOUTS[name]
        login = Login(tmp_path_factory.mktemp("layout"), **options)
        start = time.monotonic()
        try:
            result = run_biliup_termpair(login.args, str(login.cwd), 20)
        except Exception as exc:  # reported by the test of the case
            result = exc
        return login, result, time.monotonic() - start

    with ThreadPoolExecutor(len(LAYOUTS)) as pool:
        futures = {name: pool.submit(one, name) for name in LAYOUTS}
        return {name: f.result() for name, f in futures.items()}


@pytest.mark.parametrize("name", list(LAYOUTS))
def test_menu_layouts_choose_qr_login(layout_runs, name):
    login, result, _ = layout_runs[name]
    assert isinstance(result, subprocess.CompletedProcess), result
    presses = LAYOUTS[name][1]
    assert login.key_string() == DOWN * presses + ENTER
    assert login.record()["chosen"] == QR_LABEL
    assert result.returncode == 0
    assert result.args[0] == os.environ["PATH"].split(os.pathsep)[0] + "/biliup"
    assert result.args[1:] == login.args
    assert result.stderr is None
    assert "请使用哔哩哔哩客户端扫描二维码" in result.stdout
    assert not login.qrcode.exists()
    assert reaped(login.record()["pid"])


def test_bad_utf8_becomes_replacement_characters(layout_runs):
    _, result, _ = layout_runs["terminal noise before the menu"]
    assert result.stdout.startswith("\ufffd")
    assert "\ufffd\ufffd broken \ufffd( bytes" in result.stdout


# name of a layout run: the earliest arrival of each key after the fake drew
# its menu (the run cannot see the menu before it is drawn, and each pause
# lasts at least its length).
KEY_TIMES = {
    "two presses": [
        (DOWN, MENU_PAUSE),
        (DOWN, MENU_PAUSE + PRESS_PAUSE),
        (ENTER, menu_keys_duration(2)),
    ],
    "cursor already on QR": [(ENTER, menu_keys_duration(0))],
    "known layout, cursor on SMS": [(DOWN, MENU_PAUSE), (ENTER, menu_keys_duration(1))],
    # The title comes 0.3 s before the entries (whose drawing is the fake's
    # menu time): the keys wait for the complete menu.
    "title and entries in separate reads": [
        (DOWN, MENU_PAUSE),
        (DOWN, MENU_PAUSE + PRESS_PAUSE),
        (ENTER, menu_keys_duration(2)),
    ],
}


@pytest.mark.parametrize("name", list(KEY_TIMES))
def test_key_timing(layout_runs, name):
    login, _, _ = layout_runs[name]
    menu_at = login.record()["menu_at"]
    presses = login.presses()
    assert [key for key, _ in presses] == [key for key, _ in KEY_TIMES[name]]
    for (key, at), (_, earliest) in zip(presses, KEY_TIMES[name]):
        assert earliest <= at - menu_at < earliest + LOAD_ROOM, key


def test_output_mirrored_to_stderr_only(fake_biliup, tmp_path, capfdbinary):
    login = Login(tmp_path, entries="短信登录|扫码登录", cursor=0)
    result = run_biliup_termpair(login.args, str(login.cwd), 20)
    out, err = capfdbinary.readouterr()
    assert out == b""
    raw = result.stdout.encode("utf-8")
    assert "\x1b[2K\x1b[36m❯ 短信登录\x1b[0m".encode() in raw
    # Byte for byte: the whole output, in order (the logger's hint line may
    # sit between two chunks).
    pos = 0
    for chunk in raw.split(b"\r\n"):
        found = err.find(chunk, pos)
        assert found >= 0, chunk
        pos = found + len(chunk)


def test_hint_logged_once_and_image_removed(fake_biliup, tmp_path, bili_log):
    login = Login(tmp_path, after="sleep:1.6")
    result = run_biliup_termpair(login.args, str(login.cwd), 20)
    hints = [m for level, m in bili_log if m.startswith(HINT_PREFIX)]
    assert hints == [HINT_PREFIX + os.path.join(str(login.cwd), "qrcode.png") + HINT_SUFFIX]
    assert [level for level, m in bili_log if m in hints] == ["INFO"]
    assert result.stdout.endswith("登录成功\r\n")
    assert not login.qrcode.exists()


def test_child_exit_status_and_output_without_menu(fake_biliup, tmp_path):
    login = Login(tmp_path, no_menu=True, preamble="hello from biliup", exit_code=7)
    result = run_biliup_termpair(login.args, str(login.cwd), 20)
    assert result.returncode == 7
    assert result.stdout == "hello from biliup"
    assert login.keys() == []


def test_second_menu_gets_no_keys(fake_biliup, tmp_path):
    login = Login(tmp_path, after="menu-again")
    result = run_biliup_termpair(login.args, str(login.cwd), 20)
    # The second menu (cursor away from the QR entry) came after the QR code.
    assert result.stdout.endswith("\x1b[36m❯ 浏览器登录\x1b[0m\r\n  网页Cookie登录\r\n".replace(
        "\r\n  ", "\r\n\x1b[2K  "))
    assert login.key_string() == DOWN + ENTER


def test_stop_event_during_scan(fake_biliup, tmp_path):
    login = Login(tmp_path, after="hang")
    stop = threading.Event()
    box = {}
    worker = threading.Thread(target=lambda: box.update(
        r=run_biliup_termpair(login.args, str(login.cwd), 60, stop)))
    worker.start()
    login.wait_for_event("qrcode")
    assert login.qrcode.exists()
    stop.set()
    # Far less than the run's time limit of 60 s: the stop ended the run.
    worker.join(END_DELAY + LOAD_ROOM)
    assert not worker.is_alive()
    result = box["r"]
    assert result.returncode == -9
    assert "请使用哔哩哔哩客户端扫描二维码" in result.stdout
    assert not login.qrcode.exists()
    assert reaped(login.record()["pid"])


def test_stop_event_set_before_the_first_turn(fake_biliup, tmp_path):
    login = Login(tmp_path, after="hang")
    stop = threading.Event()
    stop.set()
    start = time.monotonic()
    result = run_biliup_termpair(login.args, str(login.cwd), 60, stop_event=stop)
    assert result.returncode == -9
    assert time.monotonic() - start < END_DELAY + LOAD_ROOM
    assert not login.log.exists() or login.keys() == []
    assert own_children() == []


def test_timeout_raises_with_output(fake_biliup, tmp_path):
    login = Login(tmp_path, after="hang")
    start = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired) as info:
        run_biliup_termpair(login.args, str(login.cwd), 2.5)
    elapsed = time.monotonic() - start
    assert 2.5 <= elapsed < 2.5 + END_DELAY + LOAD_ROOM
    exc = info.value
    assert exc.timeout == 2.5
    assert exc.cmd[1:] == login.args
    assert isinstance(exc.output, str) and "▀▀▀▀▀▀▀ ▀ ▀ ▀▀▀▀▀▀▀\r\n" in exc.output
    assert not login.qrcode.exists()
    assert reaped(login.record()["pid"])


@pytest.mark.parametrize("stream", ["text-only", "closed", "none"])
def test_unusable_stderr_does_not_stop_the_run(fake_biliup, tmp_path, monkeypatch, stream):
    replacement = {"text-only": io.StringIO(), "none": None}.get(stream)
    if stream == "closed":
        replacement = io.TextIOWrapper(io.BytesIO())
        replacement.close()
    monkeypatch.setattr(sys, "stderr", replacement)
    login = Login(tmp_path, no_menu=True, preamble="still captured")
    result = run_biliup_termpair(login.args, str(login.cwd), 20)
    assert result.stdout == "still captured"


def test_other_mirror_errors_propagate_and_end_the_child(fake_biliup, tmp_path, monkeypatch):
    class Broken:
        def write(self, data):
            raise RuntimeError("broken mirror")

        def flush(self):
            pass

    fake_err = io.StringIO()
    fake_err.buffer = Broken()
    monkeypatch.setattr(sys, "stderr", fake_err)
    login = Login(tmp_path, after="hang")
    with pytest.raises(RuntimeError, match="broken mirror"):
        run_biliup_termpair(login.args, str(login.cwd), 20)
    assert reaped(login.record()["pid"])


def test_missing_binary_opens_nothing(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    before = open_fds()
    with pytest.raises(FileNotFoundError, match="biliup"):
        run_biliup_termpair(["login"], str(tmp_path), 5)
    assert open_fds() == before


def test_child_that_cannot_start_closes_the_terminal(fake_biliup, tmp_path):
    before = open_fds()
    with pytest.raises(FileNotFoundError):
        run_biliup_termpair(["login"], str(tmp_path / "missing"), 5)
    assert open_fds() == before


def test_fake_refuses_to_run_without_a_terminal(fake_biliup, tmp_path):
    login = Login(tmp_path)
    proc = subprocess.run([str(fake_biliup), *login.args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=30)
    assert proc.returncode == 3 and "terminal" in proc.stderr


def test_pty_loaded_only_by_the_run(tmp_path):
    from support import run_python

    proc = run_python("""
        import sys
        from uploader.bilibili_uploader import termpair
        print('pty' in sys.modules)
    """, tmp_path)
    assert proc.stdout.strip() == "False", proc.stderr


def test_names_from_other_modules_read_at_call_time(fake_biliup, tmp_path, monkeypatch):
    calls = []

    def other_binary():
        calls.append(1)
        return fake_biliup

    monkeypatch.setattr(termpair, "require_biliup_binary", other_binary)
    monkeypatch.setenv("PATH", str(tmp_path))
    login = Login(tmp_path, no_menu=True, preamble="x")
    result = run_biliup_termpair(login.args, str(login.cwd), 20)
    assert calls == [1] and result.args[0] == str(fake_biliup)


# --- Every way out is bounded, and the child never outlives the call. ---


def test_child_closing_its_terminal_is_bounded_by_the_deadline(fake_biliup, tmp_path):
    login = Login(tmp_path, no_menu=True, after="close")
    start = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired):
        run_biliup_termpair(login.args, str(login.cwd), 2)
    assert 2 <= time.monotonic() - start < 2 + END_DELAY + LOAD_ROOM
    assert login.event_time("closed") is not None
    assert reaped(login.record()["pid"])


def test_child_closing_its_terminal_obeys_the_stop_event(fake_biliup, tmp_path):
    login = Login(tmp_path, no_menu=True, after="close")
    stop = threading.Event()
    box = {}
    worker = threading.Thread(target=lambda: box.update(
        r=run_biliup_termpair(login.args, str(login.cwd), 60, stop)))
    worker.start()
    login.wait_for_event("closed")
    time.sleep(0.3)
    stop.set()
    worker.join(END_DELAY + LOAD_ROOM)  # far less than the time limit of 60 s
    assert not worker.is_alive()
    assert box["r"].returncode == -9
    assert reaped(login.record()["pid"])


def test_flooding_child_ends_at_its_deadline(fake_biliup, tmp_path):
    login = Login(tmp_path, no_menu=True, after="flood")
    start = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired) as info:
        run_biliup_termpair(login.args, str(login.cwd), 1.5)
    assert 1.5 <= time.monotonic() - start < 1.5 + END_DELAY + LOAD_ROOM
    assert info.value.output.count("x" * 79) > 10
    assert reaped(login.record()["pid"])


def test_drain_ends_although_a_descendant_keeps_writing(fake_biliup, tmp_path):
    # The child exits, but a process it left behind holds the terminal and
    # never pauses: the drain must still end.
    login = Login(tmp_path, no_menu=True, after="flood-child", exit_code=4)
    try:
        start = time.monotonic()
        result = run_biliup_termpair(login.args, str(login.cwd), 30)
        # The child exits at once; what follows is one capped drain, far
        # from the time limit of 30 s.
        assert time.monotonic() - start < END_DELAY + LOAD_ROOM
        assert result.returncode == 4
        assert reaped(login.record()["pid"])
    finally:
        login.kill_children()


def test_error_inside_the_loop_kills_and_reaps_the_child(fake_biliup, tmp_path, monkeypatch):
    class FailingLogger:
        def info(self, message):
            raise RuntimeError("log sink failed")

    monkeypatch.setattr(termpair, "bilibili_logger", FailingLogger())
    login = Login(tmp_path, after="hang")
    before = open_fds()
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="log sink failed"):
        run_biliup_termpair(login.args, str(login.cwd), 60)
    # The hint fails on the first turn that sees the image, far from the
    # time limit of 60 s.
    assert time.monotonic() - start < menu_keys_duration(1) + END_DELAY + LOAD_ROOM
    assert reaped(login.record()["pid"])
    assert not login.qrcode.exists()
    assert open_fds() == before


class RemoveRefused(Exception):
    pass


# The release block is the `finally` of the run: only an operating-system
# error of the removal is ignored; any other one leaves, with the run's own
# error (if any) as its context.
@pytest.mark.parametrize("log_fails, remove_fails, chain", [
    (True, False, ["RuntimeError"]),
    (False, True, ["RemoveRefused"]),
    (True, True, ["RemoveRefused", "RuntimeError"]),
])
def test_release_errors_follow_try_finally(fake_biliup, tmp_path, monkeypatch,
                                           log_fails, remove_fails, chain):
    handled = []
    real_remove = os.remove

    class Logger:
        def info(self, message):
            if log_fails:
                raise RuntimeError("log sink failed")

    def remove(path):
        handled.append(sys.exc_info()[1])
        real_remove(path)
        if remove_fails:
            raise RemoveRefused(path)

    monkeypatch.setattr(termpair, "bilibili_logger", Logger())
    monkeypatch.setattr(termpair.os, "remove", remove)
    login = Login(tmp_path, after="hang" if log_fails else "sleep:0.2")
    with pytest.raises(Exception) as info:
        run_biliup_termpair(login.args, str(login.cwd), 60)
    monkeypatch.undo()
    assert context_chain(info.value) == chain
    assert [type(e).__name__ if e else None for e in handled] == \
        ["RuntimeError" if log_fails else None]
    assert reaped(login.record()["pid"])
    assert not login.qrcode.exists()


@pytest.fixture
def interrupt_handler():
    """SIGINT raising KeyboardInterrupt, whatever this process inherited (a
    shell starts background jobs with SIGINT ignored, and the interpreter
    then leaves it ignored)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_interrupt_during_the_run_kills_and_reaps_the_child(fake_biliup, tmp_path,
                                                            interrupt_handler):
    # Ctrl-C while the run blocks the main thread: the child must not outlive it.
    login = Login(tmp_path, after="hang")

    def interrupt_after_qrcode():
        login.wait_for_event("qrcode")
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=interrupt_after_qrcode)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            run_biliup_termpair(login.args, str(login.cwd), 30)
    finally:
        sender.join()
    assert reaped(login.record()["pid"])
    assert not login.qrcode.exists()
    assert own_children() == []
