"""The login run awaited on the event loop, with cancellation."""
import asyncio
import subprocess
import threading
import time
import types

import pytest

from termpair_support import (  # noqa: F401  (fixtures)
    Login, fake_biliup, no_stray_children, own_children, reaped)
from uploader.bilibili_uploader import termpair
from uploader.bilibili_uploader.termpair import run_biliup_termpair_async


class Ticker:
    """A coroutine ticking every 10 ms; remembers its longest gap."""

    def __init__(self):
        self.ticks = 0
        self.longest = 0.0

    async def run(self):
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.01)
            now = time.monotonic()
            self.longest = max(self.longest, now - last)
            last = now
            self.ticks += 1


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


def test_result_and_loop_keeps_running(fake_biliup, tmp_path, events):
    login = Login(tmp_path, entries="短信登录|网页登录|扫码登录", cursor=0, after="sleep:0.5")

    async def main():
        ticker = Ticker()
        tick_task = asyncio.create_task(ticker.run())
        start = time.monotonic()
        result = await run_biliup_termpair_async(login.args, str(login.cwd), 20)
        elapsed = time.monotonic() - start
        tick_task.cancel()
        return result, ticker, elapsed

    result, ticker, elapsed = asyncio.run(main())
    assert isinstance(result, subprocess.CompletedProcess) and result.returncode == 0
    assert login.record()["chosen"] == "扫码登录"
    assert [e.is_set() for e in events] == [False]
    # The menu alone holds the run for 1.4 s; the ticker never stalled.
    assert elapsed > 1.4
    assert ticker.ticks > elapsed / 0.05
    assert ticker.longest < 0.5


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
def test_cancellation_stops_the_child_first(fake_biliup, tmp_path, cancels):
    login = Login(tmp_path, after="hang")

    async def main():
        ticker = Ticker()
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
        return state, ticker

    (args, dead, image_left, children), ticker = asyncio.run(main())
    assert args == ("cancel 0",)
    assert dead and not image_left and children == []
    assert ticker.longest < 0.5
