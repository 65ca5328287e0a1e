"""uploader.chassis: the QR login inside the upload session (its 300-second
deadline, the 100 polls, the interaction hook, the error mapping, the login
file write) and the separate visible window, against the scripted platform
of tests/flows_support.py with a fake monotonic clock."""
import stat
import asyncio
import contextlib
import json
import os

import pytest

from flows_support import (LOGIN_URL, PLATFORM_NAME, UPLOAD_URL, LaunchError, World,
                           run_until_trapped, uploader, uploader_class)
from uploader import chassis

TIMEOUT_TEXT = PLATFORM_NAME + "扫码登录超时或中断"
NAV = {"timeout": 60000, "wait_until": "domcontentloaded"}


@pytest.fixture
def world(monkeypatch):
    world = World().install(monkeypatch, chassis)
    world.warnings = []
    monkeypatch.setattr(chassis, "warn_qr_login_pending", world.warnings.append)
    yield world
    world.assert_references_intact()


class Classified(Exception):
    """What the test classifier turns an unexpected error into."""


@pytest.fixture
def classified(monkeypatch):
    seen = []

    def classify(exc):
        seen.append(exc)
        return Classified(f"classified {type(exc).__name__}")

    monkeypatch.setattr(chassis, "classify_login_exception", classify)
    return seen


def hooked_class(world, refresh=None, absorb=False, **attrs):
    """An uploader whose interaction hook logs its scope and hands over `refresh`."""

    class Platform(uploader_class(chassis, world, **attrs)):
        @contextlib.asynccontextmanager
        async def _session_login_interaction(self, page):
            world.log.append(("hook.enter", page.n))
            try:
                yield refresh
            except BaseException as exc:
                world.log.append(("hook.exit", type(exc).__name__))
                if absorb and not isinstance(exc, asyncio.CancelledError):
                    return
                raise
            world.log.append(("hook.exit", None))

    return Platform


async def open_page(world, state=None):
    driver = await world.async_playwright().__aenter__()
    browser = await driver.chromium.launch()
    context = await browser.new_context(**({"storage_state": state} if state else {}))
    return await context.new_page()


def login_on_page(world, cls, account_file, state=None):
    async def main():
        page = await open_page(world, state)
        del world.log[:]
        await uploader(cls, account_file)._qr_login_on_page(page)
        return page
    return asyncio.run(main())


# ---------------------------------------------------------------- the road

def test_scan_during_the_first_wait(world, tmp_path):
    world.scan_after_waits = 1
    path = tmp_path / "cookies" / "acct.json"  # missing folder: created
    page = login_on_page(world, hooked_class(world), str(path))
    n = page.n
    assert world.warnings == [PLATFORM_NAME]
    assert [e for e in world.log if e[0] not in ("count",)] == [
        ("goto", n, LOGIN_URL, NAV),
        ("hook.enter", n),
        ("wait", n, 3000),
        ("hook.exit", None),
        ("goto", n, UPLOAD_URL, NAV),
        ("wait", n, 3000),
        ("save", page.context.n, str(path)),
    ]
    assert json.loads(path.read_text())["token"] in world.valid_tokens
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert page.url == UPLOAD_URL


def test_already_logged_in_after_the_navigation(world, tmp_path):
    state = world.login_file(tmp_path / "old.json")
    path = tmp_path / "acct.json"
    login_on_page(world, hooked_class(world), str(path), state)
    assert world.warnings == [PLATFORM_NAME]
    assert not world.steps("hook.enter") and world.waits() == [3000]
    assert world.steps("save") and path.exists()


@pytest.mark.parametrize("refresh", [False, True])
def test_no_scan_ends_after_100_polls(world, tmp_path, refresh):
    refreshed = []

    async def do_refresh():
        refreshed.append(world.clock.now)

    cls = hooked_class(world, refresh=do_refresh if refresh else None)
    with pytest.raises(chassis.LoginTimeoutError) as info:
        login_on_page(world, cls, str(tmp_path / "acct.json"))
    assert info.value.args == (TIMEOUT_TEXT,)
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert world.waits() == [3000] * 100
    assert len(refreshed) == (100 if refresh else 0)
    assert world.log[-1] == ("hook.exit", "LoginTimeoutError")
    assert not world.steps("save") and not (tmp_path / "acct.json").exists()


def test_the_deadline_cuts_the_poll_short(world, tmp_path):
    # every completion test costs 1.25 s: the first (right after the login
    # page opens) leaves 298.75 s, each poll then takes 4.25 s, so the 71st
    # wait is shortened to the 1.25 s left, and the 72nd poll starts at the
    # deadline and raises without waiting
    class Slow(hooked_class(world)):
        @classmethod
        async def is_login_completed(cls, page):
            world.clock.advance(1.25)
            return False

    with pytest.raises(chassis.LoginTimeoutError, match=TIMEOUT_TEXT):
        login_on_page(world, Slow, str(tmp_path / "acct.json"))
    waits = world.waits()
    assert waits == [3000] * 70 + [1250.0]
    assert isinstance(waits[-1], float)


def test_the_deadline_counts_from_before_the_login_page(world, tmp_path, monkeypatch):
    import flows_support

    original = flows_support.FakePage.goto

    async def slow_goto(self, url, **kwargs):
        world.clock.advance(299.0)
        await original(self, url, **kwargs)

    monkeypatch.setattr(flows_support.FakePage, "goto", slow_goto)
    with pytest.raises(chassis.LoginTimeoutError, match=TIMEOUT_TEXT):
        login_on_page(world, hooked_class(world), str(tmp_path / "acct.json"))
    assert world.waits() == [1000.0]


# ---------------------------------------------------------------- failures in the scan

@pytest.mark.parametrize("text", [
    "Target page, context or browser has been closed",
    "Protocol error: BROWSER HAS BEEN CLOSED.",
    "browser closed unexpectedly",
    "Page crashed",
    "Page crashed while loading \udcff\udcfe",
])
def test_a_closed_window_ends_as_a_timeout(world, tmp_path, classified, monkeypatch, text):
    import flows_support

    async def wait(self, ms):
        raise RuntimeError(text)

    monkeypatch.setattr(flows_support.FakePage, "wait_for_timeout", wait)
    with pytest.raises(chassis.LoginTimeoutError) as info:
        login_on_page(world, hooked_class(world), str(tmp_path / "acct.json"))
    assert info.value.args == (TIMEOUT_TEXT,) and info.value.__suppress_context__
    assert classified == []
    assert world.log[-1] == ("hook.exit", "RuntimeError")


def test_an_error_text_that_is_not_valid_unicode_is_still_classified(world, tmp_path,
                                                                      classified):
    # A message carrying undecodable bytes (surrogate escapes) is tested for
    # the closed-window phrases like any other text.
    world.goto_error = ConnectionError("net::ERR_FAILED \udcff")
    with pytest.raises(Classified):
        login_on_page(world, hooked_class(world), str(tmp_path / "acct.json"))
    assert classified == [world.goto_error]


def test_other_errors_are_classified(world, tmp_path, classified):
    world.goto_error = ConnectionError("net::ERR_CONNECTION_REFUSED")
    with pytest.raises(Classified) as info:
        login_on_page(world, hooked_class(world), str(tmp_path / "acct.json"))
    assert classified == [world.goto_error]
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert not world.steps("hook.enter")


def test_a_hook_time_out_gets_the_uniform_message(world, tmp_path):
    class Platform(uploader_class(chassis, world)):
        @contextlib.asynccontextmanager
        async def _session_login_interaction(self, page):
            raise chassis.LoginTimeoutError("hook's own words")
            yield

    with pytest.raises(chassis.LoginTimeoutError) as info:
        login_on_page(world, Platform, str(tmp_path / "acct.json"))
    assert info.value.args == (TIMEOUT_TEXT,)
    assert world.waits() == []


def test_a_refresh_that_cannot_be_awaited_is_classified(world, tmp_path, classified):
    cls = hooked_class(world, refresh=lambda: None)
    with pytest.raises(Classified):
        login_on_page(world, cls, str(tmp_path / "acct.json"))
    assert isinstance(classified[0], TypeError)
    assert world.waits() == [3000]


def test_a_hook_that_absorbs_the_error_lets_the_login_go_on(world, tmp_path):
    # the poll fails (no scan within 100 polls), the hook absorbs it, and the
    # login goes on to the upload page as after a completed poll
    state = tmp_path / "acct.json"
    cls = hooked_class(world, absorb=True)

    class Platform(cls):
        @classmethod
        async def check_upload_page(cls, page):
            return True

    login_on_page(world, Platform, str(state))
    assert ("hook.exit", "LoginTimeoutError") in world.log
    assert world.steps("goto")[-1][2] == UPLOAD_URL and state.exists()


@pytest.mark.parametrize("verdict", [False, "raise"])
def test_upload_page_after_the_scan_still_logged_out(world, tmp_path, verdict):
    world.scan_after_waits = 1

    class Platform(hooked_class(world)):
        @classmethod
        async def check_upload_page(cls, page):
            if verdict == "raise":
                raise chassis.LoginCheckError("page")
            return False

    path = tmp_path / "acct.json"
    if verdict == "raise":
        with pytest.raises(chassis.LoginCheckError) as info:
            login_on_page(world, Platform, str(path))
        assert info.value.args == ("page",)
    else:
        with pytest.raises(chassis.LoginTimeoutError) as info:
            login_on_page(world, Platform, str(path))
        assert info.value.args == (PLATFORM_NAME + "扫码后仍需登录",)
    assert not path.exists() and not world.steps("save")


def test_cancellation_in_the_poll_passes_unchanged(world, tmp_path, classified):
    path = tmp_path / "acct.json"
    path.write_text("old")
    cls = hooked_class(world)
    world.trap("wait")

    async def main():
        page = await open_page(world)
        return await run_until_trapped(world, lambda: uploader(cls, str(path))._qr_login_on_page(page))

    asyncio.run(main())
    assert world.log[-1] == ("hook.exit", "CancelledError")
    assert classified == [] and path.read_text() == "old"


# ---------------------------------------------------------------- visible session

def test_ensure_session_login(world, tmp_path):
    cls = hooked_class(world)
    valid = world.login_file(tmp_path / "valid.json")

    async def ensure(state, path):
        page = await open_page(world, state)
        await uploader(cls, path)._ensure_session_login(page)
        return page

    page = asyncio.run(ensure(valid, valid))
    assert world.warnings == [] and not world.steps("save") and page.url == UPLOAD_URL

    world.scan_after_waits = 2  # the probe's settle wait on the login page is no scan
    path = tmp_path / "acct.json"
    page = asyncio.run(ensure(None, str(path)))
    assert world.warnings == [PLATFORM_NAME] and path.exists() and page.url == UPLOAD_URL

    world.undecided = True
    with pytest.raises(chassis.LoginCheckError):
        asyncio.run(ensure(valid, str(tmp_path / "x.json")))
    assert world.warnings == [PLATFORM_NAME]


# ---------------------------------------------------------------- separate window

def headed(world, cls, path):
    return asyncio.run(uploader(cls, str(path))._headed_qr_login())


def test_headed_login_in_its_own_visible_window(world, tmp_path):
    world.scan_after_waits = 2
    path = tmp_path / "acct.json"
    assert headed(world, hooked_class(world), path) is None
    assert world.steps("launch") == [("launch", 1, {"headless": False, "channel": "chrome"})]
    assert world.steps("new_context")[0][3] is None
    browser, context = world.browsers[0], world.contexts[0]
    tail = world.log[world.log.index(("save", context.n, str(path))):]
    assert tail == [("save", context.n, str(path)), ("close.context", context.n),
                    ("close.browser", browser.n), ("driver.stop", 1)]
    assert json.loads(path.read_text())["token"] in world.valid_tokens


def test_headed_login_failure_tears_down_then_propagates(world, tmp_path):
    with pytest.raises(chassis.LoginTimeoutError):
        headed(world, hooked_class(world), tmp_path / "acct.json")
    assert [e[0] for e in world.closes()] == ["close.context", "close.browser", "driver.stop"]


def test_headed_launch_failure_stops_only_the_driver(world, tmp_path):
    world.launch_failures = 2
    with pytest.raises(LaunchError):
        headed(world, hooked_class(world), tmp_path / "acct.json")
    assert world.closes() == [("driver.stop", 1)]


def test_headed_driver_start_failure_stops_nothing(world, tmp_path, monkeypatch):
    import flows_support

    async def aenter(self):
        raise RuntimeError("driver failed")

    monkeypatch.setattr(flows_support.FakeDriver, "__aenter__", aenter)
    with pytest.raises(RuntimeError, match="driver failed"):
        headed(world, hooked_class(world), tmp_path / "acct.json")
    assert world.closes() == []


def test_headed_cancellation_tears_down_first(world, tmp_path):
    world.trap("wait", lambda page, ms: page.url.startswith(LOGIN_URL))
    cls = hooked_class(world)
    asyncio.run(run_until_trapped(world, lambda: uploader(cls, str(tmp_path / "a.json"))
                                  ._headed_qr_login()))
    assert [e[0] for e in world.closes()] == ["close.context", "close.browser", "driver.stop"]
    assert not os.path.exists(tmp_path / "a.json")
