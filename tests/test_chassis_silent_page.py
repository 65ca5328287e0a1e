"""uploader.chassis on real Chromium against pages that stop answering.

A page whose script never yields keeps its renderer busy for ever: every
call of the browser library that needs the renderer waits, and so does the
cancellation of such a call.  The flows of the uploader base must still end
by themselves (the page watch ends the browser once a page has left a
question unanswered for `_PAGE_SILENCE_TIMEOUT` seconds), end within a few
seconds once cancelled, end with an error when a renderer dies under them,
leave no Chromium or driver process behind and the login file as it was; a
page that is busy but answers now and then is never cut short.

Each row runs in a fresh event loop.  Should a flow hang all the same, the
row kills the browsers it started (which ends every call waiting on them),
so that a failing row fails instead of hanging the suite.
"""
import asyncio
import os
import signal
import time

import pytest

from browser_support import (LOGIN_PATH, UPLOAD_PATH, login_page_html, qr_data_url, requires_chromium,
                             upload_page_html, uploader_class)
from browser_support import chassis_chromium, no_chromium_left, platform_site, xvfb, xvfb_display  # noqa: F401
from driver_start_support import described, drivers_below

pytestmark = [requires_chromium, pytest.mark.timeout(300)]

# A script that keeps the renderer busy for ever, from 200 ms after the page
# has loaded, or at once (the page never even finishes loading).
SPIN_AFTER_LOAD = "<script>setTimeout(function () { while (true) {} }, 200);</script>"
SPIN_AT_ONCE = "<script>while (true) {}</script>"
SPINS = {"after_load": SPIN_AFTER_LOAD, "at_once": SPIN_AT_ONCE}

# Busy in 300 ms stretches for 25 s, back to its event loop in between: slow,
# but answering.
BUSY_IN_STRETCHES = """<script>
(function () {
  var end = Date.now() + 25000;
  function stretch() {
    var t = Date.now();
    while (Date.now() - t < 300) {}
    if (Date.now() < end) setTimeout(stretch, 0);
  }
  setTimeout(stretch, 0);
})();
</script>"""

# How long a row waits for a flow before it counts as hung (seconds).
HUNG = 90.0
# The silence bound of the rows that leave the flow alone: short, so that a
# row ends soon; the rows that cancel set it far beyond the row's own time,
# so that only the cancellation can end their flow.
SHORT_BOUND = 5.0
FAR_BOUND = 600.0


def with_script(html, script):
    # The spin goes first in the body: "at once" stops the parser there.
    return html.replace("<body>\n", "<body>\n" + script + "\n", 1)


def make_uploader(chassis, site, account_file, headless):
    up = uploader_class(chassis.BaseBrowserUploader, site)()
    up.account_file = str(account_file)
    up.headless = headless
    return up


@pytest.fixture
def login(platform_site, tmp_path):
    """A valid login file for the site, and its content as written."""
    path = platform_site.storage_state(tmp_path / "account.json", "valid")
    with open(path, "rb") as fh:
        return path, fh.read()


def bound_silence(monkeypatch, chassis, seconds):
    """The page watch's bound set to `seconds` for one test."""
    monkeypatch.setattr(chassis, "_PAGE_SILENCE_TIMEOUT", seconds, raising=False)


async def session_entry(up, save_state=True, hold=0):
    async with up._browser_session(save_state=save_state) as page:
        if hold:
            await page.wait_for_timeout(hold)
        return "entered"


def drivers_left(timeout=10.0):
    """The driver processes of this process still alive after up to `timeout` s."""
    deadline = time.monotonic() + timeout
    while (left := drivers_below(os.getpid())) and time.monotonic() < deadline:
        time.sleep(0.05)
    return described(left)


async def outcome_of(task, watch, limit=HUNG):
    """('result', value) or ('error', exception) or ('cancelled', None) of
    `task`, and whether it had to be freed (hung: its browsers killed)."""
    done, _ = await asyncio.wait([task], timeout=limit)
    hung = not done
    if hung:
        watch.kill_leftovers()
        await asyncio.wait([task], timeout=30)
    if not task.done():
        return ("still running", None), hung
    if task.cancelled():
        return ("cancelled", None), hung
    if task.exception() is not None:
        return ("error", task.exception()), hung
    return ("result", task.result()), hung


async def run_flow(flow, site, watch, cancel_after=None):
    """Runs `flow()` as a task; with `cancel_after`, cancels it that many
    seconds after the site served the upload page.  Gives the outcome, the
    seconds to the end (from the start, or from the cancellation) and
    whether the row had to free it."""
    task = asyncio.ensure_future(flow())
    start = time.monotonic()
    if cancel_after is not None:
        await site.async_wait_until(lambda s: s.hits[UPLOAD_PATH] >= 1, timeout=60)
        await asyncio.sleep(cancel_after)
        assert not task.done(), task
        task.cancel()
        start = time.monotonic()
    result, hung = await outcome_of(task, watch)
    return result, time.monotonic() - start, hung


def check_clean(login_file, before):
    with open(login_file, "rb") as fh:
        assert fh.read() == before, "the login file was changed"
    left = drivers_left()
    assert not left, f"driver processes left: {left}"


# ------------------------------------------------------------------ a page that never answers

CASES = ["cookie_check", "cookie_check_cancelled", "cookie_check_wait_for",
         "headless_session", "headless_session_cancelled", "visible_session_cancelled"]


@pytest.mark.parametrize("spin", sorted(SPINS))
@pytest.mark.parametrize("case", CASES)
def test_a_page_that_never_answers_ends_the_flow(case, spin, request, chassis_chromium, platform_site,
                                                  monkeypatch, no_chromium_left, login):
    chassis = chassis_chromium
    cancelled = case.endswith("_cancelled")
    left_alone = not cancelled and not case.endswith("_wait_for")
    bound_silence(monkeypatch, chassis, SHORT_BOUND if left_alone else FAR_BOUND)
    if case.startswith("visible"):
        request.getfixturevalue("xvfb_display")
    site = platform_site
    site.serve_html(UPLOAD_PATH, with_script(upload_page_html(), SPINS[spin]))
    login_file, before = login

    if case.startswith("cookie_check"):
        cls = uploader_class(chassis.BaseBrowserUploader, site)
        if case.endswith("wait_for"):
            def flow():
                return asyncio.wait_for(cls.cookie_auth(login_file), 8)
        else:
            def flow():
                return cls.cookie_auth(login_file)
    else:
        up = make_uploader(chassis, site, login_file, headless=case.startswith("headless"))

        def flow():
            return session_entry(up)

    async def main():
        return await run_flow(flow, site, no_chromium_left, cancel_after=5.0 if cancelled else None)

    (kind, value), seconds, hung = asyncio.run(main())
    assert not hung, f"{case}: the flow did not end within {HUNG} s"
    if cancelled:
        assert kind == "cancelled", (kind, value)
        # Without the cancellation the flow would not end for 600 s.
        assert seconds < 60, seconds
    elif case.endswith("wait_for"):
        assert kind == "error" and isinstance(value, asyncio.TimeoutError), (kind, value)
        assert seconds < 60, seconds
    else:
        assert kind == "error" and isinstance(value, chassis.LoginCheckError), (kind, value)
        assert value.args == ("page",)
        # Not before the bound: the page was given its time to answer.
        assert SHORT_BOUND <= seconds < HUNG, seconds
    check_clean(login_file, before)


def test_a_qr_login_page_that_never_answers_is_a_failed_login(chassis_chromium, platform_site, monkeypatch,
                                                              no_chromium_left, login):
    chassis = chassis_chromium
    bound_silence(monkeypatch, chassis, SHORT_BOUND)
    site = platform_site
    page = login_page_html("t0", qr_data_url("t0"), site.poll_interval_ms)
    site.serve_html(LOGIN_PATH, with_script(page, SPIN_AFTER_LOAD))
    login_file, before = login
    cls = uploader_class(chassis.BaseBrowserUploader, site)

    async def main():
        return await run_flow(lambda: cls.cookie_gen(login_file, headless=True), site, no_chromium_left)

    (kind, value), seconds, hung = asyncio.run(main())
    assert not hung
    assert kind == "result", (kind, value)
    assert value["success"] is False and value["status"] == "failed", value
    assert "did not answer" in value["message"], value
    assert SHORT_BOUND <= seconds < HUNG, seconds
    check_clean(login_file, before)


def test_a_block_cancelled_on_a_page_that_stopped_answering_ends_and_saves_nothing(
        chassis_chromium, platform_site, monkeypatch, no_chromium_left, login):
    """The caller's block is cancelled while it waits on the page, which
    stopped answering after the login was confirmed: the exit save cannot
    read the page's storage and gives way, the teardown ends the session."""
    chassis = chassis_chromium
    bound_silence(monkeypatch, chassis, FAR_BOUND)
    site = platform_site
    login_file, before = login
    up = make_uploader(chassis, site, login_file, headless=True)
    blocked = asyncio.Event()

    async def flow():
        async with up._browser_session() as page:
            await page.evaluate("setTimeout(function () { while (true) {} }, 100)", isolated_context=False)
            await asyncio.sleep(0.5)
            blocked.set()
            await page.locator("#publish-btn").count()

    async def main():
        task = asyncio.ensure_future(flow())
        await asyncio.wait_for(blocked.wait(), 60)
        await asyncio.sleep(3)
        assert not task.done()
        task.cancel()
        start = time.monotonic()
        result, hung = await outcome_of(task, no_chromium_left)
        return result, time.monotonic() - start, hung

    (kind, _), seconds, hung = asyncio.run(main())
    assert not hung and kind == "cancelled" and seconds < 60, (kind, seconds)
    check_clean(login_file, before)


# ------------------------------------------------------------------ a page that is slow but answers

@pytest.mark.parametrize("flow", ["cookie_check", "headless_session"])
def test_a_busy_page_that_answers_is_not_cut_short(flow, chassis_chromium, platform_site, monkeypatch,
                                                   no_chromium_left, login):
    chassis = chassis_chromium
    # Busy far longer than the bound, in stretches ten times shorter.
    bound_silence(monkeypatch, chassis, 3.0)
    site = platform_site
    site.serve_html(UPLOAD_PATH, with_script(upload_page_html(), BUSY_IN_STRETCHES))
    login_file, _ = login
    cls = uploader_class(chassis.BaseBrowserUploader, site)
    if flow == "cookie_check":
        def run():
            return cls.cookie_auth(login_file)
        expected = True
    else:
        up = make_uploader(chassis, site, login_file, headless=True)

        def run():
            # The caller's block works on the busy page for a while too.
            return session_entry(up, hold=5000)
        expected = "entered"

    async def main():
        return await run_flow(run, site, no_chromium_left)

    (kind, value), seconds, hung = asyncio.run(main())
    assert not hung
    assert (kind, value) == ("result", expected)
    assert seconds > 3.0  # the flow did run on the busy page past the bound
    assert not drivers_left()


# ------------------------------------------------------------------ a renderer that dies

# Moments after the session's start: before, during and after the page is
# opened and navigated (a renderer dying while a new page is being set up
# left the new page waiting for ever).
KILL_MOMENTS = [0.3, 0.6, 0.75, 0.85, 0.9, 0.95, 1.0, 1.1, 1.3, 1.6, 2.0, 3.0]


@pytest.mark.parametrize("moment", KILL_MOMENTS)
def test_a_renderer_killed_during_the_session_ends_it(moment, chassis_chromium, platform_site, monkeypatch,
                                                      no_chromium_left, login):
    chassis = chassis_chromium
    bound_silence(monkeypatch, chassis, SHORT_BOUND)
    site = platform_site
    login_file, before = login
    up = make_uploader(chassis, site, login_file, headless=True)
    killed = []

    async def kill_renderers():
        await asyncio.sleep(moment)
        for proc in no_chromium_left.new():
            if "--type=renderer" in proc.cmdline:
                os.kill(proc.pid, signal.SIGKILL)
                killed.append(proc.pid)

    async def main():
        killer = asyncio.ensure_future(kill_renderers())
        try:
            return await run_flow(lambda: session_entry(up, save_state=False, hold=1000), site,
                                  no_chromium_left)
        finally:
            killer.cancel()

    (kind, value), seconds, hung = asyncio.run(main())
    assert not hung, f"killed {killed} at {moment} s: the session did not end within {HUNG} s"
    # Entered (the renderer died before the page was opened, or a new one
    # took its place), or ended with an error: a login step's as
    # LoginCheckError, the block's own as the library gave it.
    assert kind == "result" or (kind == "error" and isinstance(value, Exception)), (kind, value)
    check_clean(login_file, before)
