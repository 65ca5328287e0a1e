"""uploader.chassis: the upload browser session, its headless probe, visible
scan and relaunch road, its exit-save policy and its teardown under
cancellation, against the scripted platform of tests/flows_support.py."""
import os
import stat
import asyncio
import json

import pytest

from flows_support import (LOGIN_URL, PLATFORM_NAME, UPLOAD_URL, LaunchError, World,
                           run_until_trapped, uploader, uploader_class)
from uploader import chassis


@pytest.fixture
def world(monkeypatch):
    world = World().install(monkeypatch, chassis)
    monkeypatch.setattr(chassis, "warn_qr_login_pending", lambda name: None)
    monkeypatch.setattr(chassis, "_BROWSER_CLOSE_TIMEOUT", 0.05)
    yield world
    world.assert_references_intact()


class Classified(Exception):
    pass


@pytest.fixture
def classified(monkeypatch):
    seen = []

    def classify(exc):
        seen.append(exc)
        return Classified(str(exc))

    monkeypatch.setattr(chassis, "classify_login_exception", classify)
    return seen


class BlockError(Exception):
    pass


def session(up, block=None, **kwargs):
    """Enter the session, run `block(page)` (a coroutine function) inside."""
    async def main():
        async with up._browser_session(**kwargs) as page:
            up.world.log.append(("block", page.n, page.url))
            if block is not None:
                await block(page)
            return page
    return asyncio.run(main())


@pytest.fixture
def make(world, tmp_path):
    def make(valid=True, headless=True, cls=None, **attrs):
        cls = cls or uploader_class(chassis, world, **attrs)
        path = tmp_path / "acct.json"
        if valid is not None:
            world.login_file(path, valid=valid)
        up = uploader(cls, str(path), headless)
        up.world = world
        return up
    return make


def saved(world):
    return [e for e in world.log if e[0] == "save"]


def file_context(up):
    return json.load(open(up.account_file))["context"]


# ---------------------------------------------------------------- headless road

def test_valid_login_one_start_one_probe(world, make):
    up = make()
    page = session(up)
    assert page is world.pages[0] and len(world.drivers) == 1
    assert ("block", page.n, UPLOAD_URL) in world.log
    assert world.steps("launch")[0][2]["headless"] is True
    assert world.steps("new_context")[0][3] == up.account_file
    # exit: the save, then context, browser, driver
    exit_steps = world.log[world.log.index(("block", page.n, UPLOAD_URL)) + 1:]
    assert exit_steps == [("save", page.context.n, up.account_file),
                          ("close.context", page.context.n),
                          ("close.browser", world.browsers[0].n), ("driver.stop", 1)]
    # the saved login (live session cookies) is readable by its owner only
    assert stat.S_IMODE(os.stat(up.account_file).st_mode) == 0o600


def test_expired_login_scans_in_a_visible_window_then_relaunches(world, make):
    world.scan_after_waits = 2
    up = make(valid=False)
    page = session(up)
    hidden1, visible, hidden2 = world.browsers
    assert [b.options["headless"] for b in world.browsers] == [True, False, True]
    assert len(world.drivers) == 3 and page is world.pages[-1]
    assert page.context.browser is hidden2 and page.url == UPLOAD_URL
    order = [e for e in world.log if e[0] in ("launch", "save", "close.context", "close.browser",
                                              "driver.stop", "block")]
    first_ctx, visible_ctx, second_ctx = world.contexts
    assert order == [
        ("launch", 1, {"headless": True, "channel": "chrome"}),
        ("launch", 5, {"headless": False, "channel": "chrome"}),
        ("save", visible_ctx.n, up.account_file),          # the scan writes the file
        ("close.context", visible_ctx.n), ("close.browser", visible.n), ("driver.stop", 5),
        ("close.context", first_ctx.n), ("close.browser", hidden1.n), ("driver.stop", 1),
        ("launch", world.drivers[2].n, {"headless": True, "channel": "chrome"}),
        ("block", page.n, UPLOAD_URL),
        ("save", second_ctx.n, up.account_file),
        ("close.context", second_ctx.n), ("close.browser", hidden2.n),
        ("driver.stop", world.drivers[2].n),
    ]
    # the relaunch loaded the file the scan had just written
    assert world.steps("new_context")[2][3] == up.account_file
    assert second_ctx.token == visible_ctx.token


def test_still_logged_out_after_the_relaunch(world, make):
    world.scan_after_waits = 2

    class Platform(uploader_class(chassis, world)):
        async def _headed_qr_login(self):
            await super()._headed_qr_login()
            world.valid_tokens.clear()  # the fresh login decayed at once

    up = make(valid=False, cls=Platform)
    with pytest.raises(chassis.LoginTimeoutError) as info:
        session(up)
    assert info.value.args == (PLATFORM_NAME + "扫码后仍需登录",)
    assert [e[1] for e in saved(world)] == [world.contexts[1].n]  # the scan's own write only
    assert world.closes()[-3:] == [("close.context", world.contexts[2].n),
                                   ("close.browser", world.browsers[2].n),
                                   ("driver.stop", world.drivers[2].n)]


def test_undecided_probe_no_scan_no_save(world, make):
    world.undecided = True
    up = make()
    before = open(up.account_file).read()
    with pytest.raises(chassis.LoginCheckError) as info:
        session(up)
    assert info.value.args == ("page",) and info.value.__cause__ is None
    assert len(world.drivers) == 1 and all(e[2] != LOGIN_URL for e in world.steps("goto"))
    assert saved(world) == [] and open(up.account_file).read() == before
    assert [e[0] for e in world.closes()] == ["close.context", "close.browser", "driver.stop"]


def test_the_same_check_error_object_reaches_the_caller(world, make):
    error = chassis.LoginCheckError("page")

    class Platform(uploader_class(chassis, world)):
        @classmethod
        async def _probe_upload_page(cls, page):
            raise error

    with pytest.raises(chassis.LoginCheckError) as info:
        session(make(cls=Platform))
    assert info.value is error


def test_launch_failure_is_classified_without_a_cause(world, make, classified):
    world.launch_failures = 2
    with pytest.raises(Classified) as info:
        session(make())
    assert isinstance(classified[0], LaunchError)
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert world.closes() == [("driver.stop", 1)]


@pytest.mark.parametrize("failing, closes", [
    ("driver.start", []),
    ("new_context", ["close.browser", "driver.stop"]),
    ("new_page", ["close.context", "close.browser", "driver.stop"]),
])
def test_start_up_failures_tear_down_what_was_acquired(world, make, classified, monkeypatch,
                                                       failing, closes):
    import flows_support

    async def fail(self, *args, **kwargs):
        raise OSError(failing)

    target = {"driver.start": (flows_support.FakeDriver, "__aenter__"),
              "new_context": (flows_support.FakeBrowser, "new_context"),
              "new_page": (flows_support.FakeContext, "new_page")}[failing]
    monkeypatch.setattr(*target, fail)
    with pytest.raises(Classified, match=failing):
        session(make())
    assert [e[0] for e in world.closes()] == closes


# ---------------------------------------------------------------- exit-save policy

@pytest.mark.parametrize("save_state, success_only, block_fails, expected", [
    (True, False, False, True),
    (True, False, True, True),
    (True, True, False, True),
    (True, True, True, False),
    (False, False, False, False),
    (False, True, True, False),
    (0, None, False, False),   # values used for their truth
    ("yes", "", True, True),
])
def test_exit_save_policy(world, make, save_state, success_only, block_fails, expected):
    up = make()
    error = BlockError("upload failed")

    async def block(page):
        if block_fails:
            raise error

    if block_fails:
        with pytest.raises(BlockError) as info:
            session(up, block, save_state=save_state, save_on_success_only=success_only)
        assert info.value is error  # not classified
    else:
        session(up, block, save_state=save_state, save_on_success_only=success_only)
    assert bool(saved(world)) is expected
    assert [e[0] for e in world.closes()] == ["close.context", "close.browser", "driver.stop"]


def test_save_state_off_still_keeps_the_scan_write(world, make):
    world.scan_after_waits = 2
    up = make(valid=False)
    session(up, save_state=False)
    assert [e[1] for e in saved(world)] == [world.contexts[1].n]
    assert file_context(up) == world.contexts[1].n


def watch_saves(world):
    """What stands at the login path each time the library is about to write
    it: (an entry exists, the mode of the file it leads to or None)."""
    seen = []

    def when(context, path):
        try:
            mode = stat.S_IMODE(os.stat(path).st_mode)
        except FileNotFoundError:
            mode = None
        seen.append((os.path.lexists(path), mode))
        return False  # observe only

    world.trap("save", when)
    return seen


@pytest.mark.parametrize("arrange, at_write", [
    # the library always writes a new owner-only file, which then replaces
    # the login file (the link's target, for a link)
    ("absent", (True, 0o600)),
    ("wide", (True, 0o600)),         # an older file others could read
    ("link", (True, 0o600)),
    ("dangling", (True, 0o600)),
])
def test_the_login_file_is_owner_only_before_it_is_written(world, make, tmp_path, arrange,
                                                          at_write):
    up = make()
    path = up.account_file
    target = tmp_path / "elsewhere.json"

    async def block(page):
        os.unlink(path)
        if arrange == "wide":
            world.login_file(path)
            os.chmod(path, 0o644)
        elif arrange in ("link", "dangling"):
            if arrange == "link":
                target.write_text("{}")
                target.chmod(0o644)
            os.symlink(target, path)

    seen = watch_saves(world)
    session(up, block)
    assert seen == [at_write]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert file_context(up) == world.contexts[0].n
    assert os.path.islink(path) is (arrange in ("link", "dangling"))


@pytest.mark.parametrize("existed", [False, True])
def test_a_failed_save_leaves_no_empty_login_file(world, make, existed):
    up = make()

    async def block(page):
        if not existed:
            os.unlink(up.account_file)
        await page.context.close()  # the save fails

    before = None if not existed else open(up.account_file).read()
    seen = watch_saves(world)
    session(up, block)
    assert seen == [(True, 0o600)]
    if existed:
        assert open(up.account_file).read() == before
    else:
        assert not os.path.lexists(up.account_file)


def test_a_missing_folder_at_exit_fails_silently(world, make, tmp_path):
    up = make()

    async def block(page):
        up.account_file = str(tmp_path / "gone" / "acct.json")  # read again at exit

    session(up, block)
    # the save fails before the library is asked: there is no folder to write into
    assert not saved(world) and not (tmp_path / "gone").exists()
    assert [e[0] for e in world.closes()] == ["close.context", "close.browser", "driver.stop"]


def test_the_block_closing_the_context_itself(world, make):
    up = make()

    async def block(page):
        await page.context.close()
        await page.context.browser.close()

    session(up, block)
    assert saved(world)  # attempted, failed silently
    assert [e[0] for e in world.closes()] == ["close.context", "close.browser", "close.context",
                                              "close.browser", "driver.stop"]


# ---------------------------------------------------------------- visible road, mode

def test_headed_road_logs_in_on_its_own_page(world, make):
    calls = []

    class Platform(uploader_class(chassis, world)):
        async def _ensure_session_login(self, page):
            calls.append(page)
            return "ignored"

        @classmethod
        async def _probe_upload_page(cls, page):
            raise AssertionError("the session probes nothing itself on the headed road")

        async def _headed_qr_login(self):
            raise AssertionError("no separate window on the headed road")

    up = make(cls=Platform, headless=False)
    page = session(up)
    assert calls == [page] and len(world.drivers) == 1
    assert world.steps("launch")[0][2]["headless"] is False


def test_headed_road_runs_the_qr_login_on_the_same_page(world, make):
    world.scan_after_waits = 2
    up = make(valid=False, headless=False)
    page = session(up)
    assert len(world.browsers) == 1 and len(world.drivers) == 1
    assert page.url == UPLOAD_URL
    assert [e[1] for e in saved(world)] == [page.context.n, page.context.n]  # login, exit


class NoHeadless(uploader_class(chassis, World())):
    @property
    def headless(self):
        raise AttributeError("headless")


def test_explicit_mode_does_not_read_the_attribute(world, make):
    session(make(cls=NoHeadless, headless=None), headless=True)
    assert world.steps("launch")[0][2]["headless"] is True


def test_missing_headless_attribute_fails_before_anything_starts(world, make):
    with pytest.raises(AttributeError):
        session(make(cls=NoHeadless, headless=None))
    assert world.log == []
    assert world.drivers == []


def test_mode_value_goes_to_the_launch_unchanged(world, make):
    session(make(headless="new"))
    assert world.steps("launch")[0][2]["headless"] == "new"


# ---------------------------------------------------------------- cancellation

def cancel_session(world, up, step, when=lambda *a: True, block=None, release=None, **kwargs):
    world.trap(step, when, release)

    async def run():
        async with up._browser_session(**kwargs) as page:
            if block is not None:
                await block(page)

    return asyncio.run(run_until_trapped(world, run, release))


def test_cancelled_during_the_probe(world, make, classified):
    up = make()
    cancel_session(world, up, "wait")
    assert classified == [] and saved(world) == []
    assert [e[0] for e in world.closes()] == ["close.context", "close.browser", "driver.stop"]


def test_cancelled_during_a_start_up_step(world, make, classified):
    up = make()
    cancel_session(world, up, "launch")
    assert classified == [] and world.closes() == [("driver.stop", 1)]


def test_cancelled_during_the_scan(world, make):
    up = make(valid=False)
    before = open(up.account_file).read()
    cancel_session(world, up, "wait", lambda page, ms: page.context.browser.options["headless"] is False)
    hidden, visible = world.browsers
    assert world.closes() == [
        ("close.context", world.contexts[1].n), ("close.browser", visible.n), ("driver.stop", 5),
        ("close.context", world.contexts[0].n), ("close.browser", hidden.n), ("driver.stop", 1)]
    assert saved(world) == [] and open(up.account_file).read() == before


def test_cancelled_during_the_relaunch_teardown(world, make):
    world.scan_after_waits = 2
    up = make(valid=False)
    cancel_session(world, up, "close.browser", lambda browser: browser.n == 2)
    # the relaunch teardown ends first (its hung close abandoned at the
    # bound), then the exit step closes the same set again, without a save
    assert world.closes() == [
        ("close.context", world.contexts[1].n), ("close.browser", world.browsers[1].n),
        ("driver.stop", 5),
        ("close.context", world.contexts[0].n), ("close.browser", 2), ("driver.stop", 1),
        ("close.context", world.contexts[0].n), ("close.browser", 2), ("driver.stop", 1)]
    assert len(world.browsers) == 2  # no relaunch
    assert [e[1] for e in saved(world)] == [world.contexts[1].n]


@pytest.mark.parametrize("success_only, expected_save", [(False, True), (True, False)])
def test_cancelled_during_the_block(world, make, success_only, expected_save):
    up = make()
    world.trap("block")

    async def run():
        async with up._browser_session(save_on_success_only=success_only):
            await world.step("block")

    asyncio.run(run_until_trapped(world, run))
    assert bool(saved(world)) is expected_save
    assert [e[0] for e in world.closes()] == ["close.context", "close.browser", "driver.stop"]


@pytest.mark.parametrize("block_fails", [False, True])
def test_cancelled_during_the_exit_step(world, make, block_fails):
    up = make()
    release = asyncio.Event()

    async def block(page):
        if block_fails:
            raise BlockError("upload failed")

    error = cancel_session(world, up, "save", block=block, release=release)
    # the save and the teardown completed, then the cancellation came out
    assert isinstance(error, asyncio.CancelledError)
    assert file_context(up) == world.contexts[0].n
    assert [e[0] for e in world.closes()] == ["close.context", "close.browser", "driver.stop"]


# ---------------------------------------------------------------- shapes

CLASS_COROUTINES = ["_launch_browser", "_init_context", "is_login_completed", "extract_qrcode_src",
                    "is_login_required", "setup", "_save_state_and_validate", "cookie_gen",
                    "check_upload_page", "_probe_upload_page"]


def test_operation_kinds():
    base = chassis.BaseBrowserUploader
    ns = vars(base)
    for name in CLASS_COROUTINES:
        assert isinstance(ns[name], classmethod), name
        assert asyncio.iscoroutinefunction(ns[name].__func__), name
        assert ns[name].__func__.__qualname__ == f"BaseBrowserUploader.{name}"
    assert isinstance(ns["cookie_auth"], classmethod)
    for name in ("_qr_login_on_page", "_headed_qr_login", "_ensure_session_login"):
        assert asyncio.iscoroutinefunction(ns[name]), name
    assert ns["_ensure_session_login"].__wrapped__.__qualname__ == \
        "BaseBrowserUploader._ensure_session_login"
    for name in ("_browser_session", "_session_login_interaction"):
        assert not asyncio.iscoroutinefunction(ns[name]), name
        assert ns[name].__qualname__ == f"BaseBrowserUploader.{name}"
    assert asyncio.iscoroutinefunction(chassis._emit_qrcode_callback)
    assert not asyncio.iscoroutinefunction(chassis._get_qrcode_utils)
    assert not asyncio.iscoroutinefunction(chassis._build_launch_kwargs)


def test_base_interaction_hook_hands_over_nothing_and_lets_errors_pass():
    up = chassis.BaseBrowserUploader()

    async def main():
        async with up._session_login_interaction(object()) as refresh:
            assert refresh is None
        with pytest.raises(BlockError):
            async with up._session_login_interaction(object()):
                raise BlockError()

    asyncio.run(main())
