"""The login run awaited on the event loop, with cancellation."""
import asyncio
import subprocess
import threading
import time
import types

import pytest

from termpair_support import (  # noqa: F401  (fixtures)
    LOAD_ROOM, MENU_PAUSE, Login, fake_biliup, menu_keys_duration, no_stray_children,
    own_children, reaped)
from uploader.bilibili_uploader import termpair
from uploader.bilibili_uploader.termpair import run_biliup_termpair_async


class Ticker:
    """A coroutine on the loop ticking every 10 ms; keeps the time of each tick
    (the monotonic clock, comparable with the fake's records)."""

    def __init__(self):
        self.times = []

    @property
    def ticks(self):
        return len(self.times)

    async def run(self):
        while True:
            await asyncio.sleep(0.01)
            self.times.append(time.monotonic())

    def between(self, start, end):
        return sum(1 for t in self.times if start < t < end)


@pytest.fixture
def runs(monkeypatch):
    """The calls of the blocking run that the wrapper makes, with the thread
    each ran on.  `after` (set by a test) is called on that thread once the
    run has returned, before the wrapper can see the outcome."""
    class Runs:
        calls = []
        after = None

    real = termpair.run_biliup_termpair

    def run(*args):
        Runs.calls.append(threading.get_ident())
        try:
            return real(*args)
        finally:
            if Runs.after is not None:
                Runs.after()

    monkeypatch.setattr(termpair, "run_biliup_termpair", run)
    return Runs


async def wait_for_event(login, name, limit=15.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            if login.event_time(name) is not None:
                return
        except (FileNotFoundError, ValueError):
            pass
        await asyncio.sleep(0.02)
    raise AssertionError(f"the fake biliup never reached {name!r}")


@pytest.fixture
def events(monkeypatch):
    """The stop events the wrapper makes."""
    made = []

    def make_event():
        event = threading.Event()
        made.append(event)
        return event

    monkeypatch.setattr(termpair, "threading", types.SimpleNamespace(Event=make_event))
    return made


def test_is_a_coroutine_function():
    assert asyncio.iscoroutinefunction(run_biliup_termpair_async)


def test_result_and_loop_keeps_running(fake_biliup, tmp_path, events, runs):
    login = Login(tmp_path, entries="短信登录|网页登录|扫码登录", cursor=0, after="sleep:0.5")

    async def main():
        ticker = Ticker()
        tick_task = asyncio.create_task(ticker.run())
        start = time.monotonic()
        result = await run_biliup_termpair_async(login.args, str(login.cwd), 20)
        elapsed = time.monotonic() - start
        tick_task.cancel()
        return result, ticker, elapsed, threading.get_ident()

    result, ticker, elapsed, loop_thread = asyncio.run(main())
    assert isinstance(result, subprocess.CompletedProcess) and result.returncode == 0
    assert login.record()["chosen"] == "扫码登录"
    assert [e.is_set() for e in events] == [False]
    assert elapsed >= menu_keys_duration(2)  # the menu alone holds the run that long
    # The blocking run happened once, on a thread other than the loop's ...
    assert len(runs.calls) == 1 and runs.calls[0] != loop_thread
    # ... and the loop went on while the run slept before its first key (a
    # pause of at least 0.8 s, in which a loop held up would not tick once).
    menu_at, first_key = login.record()["menu_at"], login.keys()[0][1]
    assert first_key - menu_at >= MENU_PAUSE
    assert ticker.between(menu_at, first_key) >= 3


def test_timeout_given_and_none_go_to_the_resolver(fake_biliup, tmp_path, monkeypatch):
    seen = []

    def resolve(arguments, timeout):
        seen.append((list(arguments), timeout))
        return 20

    monkeypatch.setattr(termpair, "_resolve_command_timeout", resolve)
    login = Login(tmp_path, no_menu=True, preamble="ok")
    result = asyncio.run(run_biliup_termpair_async(login.args, str(login.cwd)))
    assert seen == [(login.args, None)]
    assert result.stdout == "ok"


def test_resolver_error_starts_nothing(tmp_path, monkeypatch):
    def resolve(arguments, timeout):
        raise ValueError("bad limit")

    def never(*args):
        raise AssertionError("the run must not start")

    monkeypatch.setattr(termpair, "_resolve_command_timeout", resolve)
    monkeypatch.setattr(termpair, "run_biliup_termpair", never)
    with pytest.raises(ValueError, match="bad limit"):
        asyncio.run(run_biliup_termpair_async(["login"], str(tmp_path), 5))


def test_timeout_reaches_the_caller(fake_biliup, tmp_path, events):
    login = Login(tmp_path, no_menu=True, after="hang")
    with pytest.raises(subprocess.TimeoutExpired) as info:
        asyncio.run(run_biliup_termpair_async(login.args, str(login.cwd), 1.2))
    assert info.value.timeout == 1.2
    assert [e.is_set() for e in events] == [True]
    assert reaped(login.record()["pid"])


def test_run_error_propagates_unchanged(fake_biliup, tmp_path):
    with pytest.raises(FileNotFoundError):
        asyncio.run(run_biliup_termpair_async(["login"], str(tmp_path / "missing"), 5))


@pytest.mark.parametrize("cancels", [1, 2, 5])
def test_cancellation_stops_the_child_first(fake_biliup, tmp_path, runs, cancels):
    login = Login(tmp_path, after="hang")
    ticker = Ticker()
    seen = {}

    def loop_goes_on():
        # On the worker, after the stopped run: the wrapper awaits the worker
        # without holding up the loop, so the ticker moves on meanwhile.
        start = ticker.ticks
        end = time.monotonic() + LOAD_ROOM
        while ticker.ticks < start + 3 and time.monotonic() < end:
            time.sleep(0.005)
        seen["ticks"] = ticker.ticks - start

    runs.after = loop_goes_on

    async def main():
        tick_task = asyncio.create_task(ticker.run())
        task = asyncio.create_task(run_biliup_termpair_async(login.args, str(login.cwd), 60))
        await wait_for_event(login, "qrcode")
        assert login.qrcode.exists()
        pid = login.record()["pid"]
        for i in range(cancels):
            task.cancel(f"cancel {i}")
            await asyncio.sleep(0.05)
        try:
            await task
        except asyncio.CancelledError as exc:
            # At the moment the caller sees the cancellation, the child is
            # gone and the image removed.
            state = (exc.args, reaped(pid), login.qrcode.exists(), own_children())
        else:
            raise AssertionError("no cancellation")
        tick_task.cancel()
        return state

    args, dead, image_left, children = asyncio.run(main())
    assert args == ("cancel 0",)
    assert dead and not image_left and children == []
    assert seen["ticks"] >= 3
