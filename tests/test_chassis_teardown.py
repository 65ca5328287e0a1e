"""uploader.chassis: the bounded browser close, the drained clean-up and the
session teardown, against scripted browser, context and driver objects."""
import asyncio
import os

import pytest

from chassis_support import (Abort, FakeClosable, FakeDriver, NoClose, SyncClose,
                             never_retrieved, run)
from uploader import chassis

BOUND = 0.05
teardown = chassis.BaseBrowserUploader._teardown_session


@pytest.fixture(autouse=True)
def short_bound(monkeypatch):
    monkeypatch.setattr(chassis, "_BROWSER_CLOSE_TIMEOUT", BOUND)


def session_set(context="ok", browser="ok", driver="ok", late_error=False):
    log = []
    return (log, FakeClosable("context", log, context, late_error),
            FakeClosable("browser", log, browser, late_error),
            FakeDriver(log, driver, late_error))


DRIVER_EXIT = ("driver.exit", (None, None, None))


# ---------------------------------------------------------------- shapes

def test_operations_are_coroutine_functions():
    for fn in (chassis._close_browser_bounded, chassis._finish_cleanup, teardown):
        assert asyncio.iscoroutinefunction(fn)
    assert isinstance(vars(chassis.BaseBrowserUploader)["_teardown_session"], staticmethod)
    assert teardown.__qualname__ == "BaseBrowserUploader._teardown_session"


def test_nothing_to_close():
    result, reports = run(lambda: teardown(None, None, None))
    assert result is None and reports == []


def test_called_on_an_instance_with_keywords():
    log, context, browser, driver = session_set()

    class Uploader(chassis.BaseBrowserUploader):
        pass

    run(lambda: Uploader()._teardown_session(driver=driver, browser=browser, context=context))
    assert log == ["context.close", "browser.close", DRIVER_EXIT]


# ---------------------------------------------------------------- teardown

@pytest.mark.parametrize("context, browser, driver", [
    ("ok", "ok", "ok"),
    ("fail", "ok", "ok"),
    ("ok", "fail", "ok"),
    ("ok", "ok", "fail"),
    ("closed", "closed", "closed"),
    ("hang", "ok", "ok"),
    ("ok", "hang", "ok"),
    ("ok", "ok", "hang"),
    ("hang", "hang", "hang"),
])
def test_every_step_runs_in_order_and_nothing_escapes(context, browser, driver):
    log, ctx, br, drv = session_set(context, browser, driver)
    result, reports = run(lambda: teardown(ctx, br, drv))
    assert result is None
    assert log == ["context.close", "browser.close", DRIVER_EXIT]
    assert reports == []
    for step in (ctx.step, br.step, drv.step):
        if step.mode == "hang":
            # abandoned at the bound, not cancelled (the loop cancels it only
            # when it shuts down, after the teardown)
            assert not step.finished


@pytest.mark.parametrize("which", ["context", "browser", "driver"])
def test_absent_objects_are_skipped(which):
    log, ctx, br, drv = session_set()
    objects = {"context": ctx, "browser": br, "driver": drv}
    objects[which] = None
    run(lambda: teardown(**objects))
    expected = [e for e in ["context.close", "browser.close", DRIVER_EXIT]
                if not (e == DRIVER_EXIT and which == "driver") and e != f"{which}.close"]
    assert log == expected


class Falsy(FakeClosable):
    def __bool__(self):
        return False


def test_absence_is_tested_by_identity():
    log = []
    run(lambda: teardown(Falsy("context", log), Falsy("browser", log), None))
    assert log == ["context.close", "browser.close"]


@pytest.mark.parametrize("bad", ["missing-close", "sync-close"])
def test_unusable_browser_close_still_stops_the_driver(bad):
    log, ctx, _, drv = session_set()
    browser = NoClose() if bad == "missing-close" else SyncClose(log)
    result, reports = run(lambda: teardown(ctx, browser, drv))
    assert result is None and reports == []
    assert log[0] == "context.close" and log[-1] == DRIVER_EXIT


def test_unusable_context_and_driver_are_ignored():
    log, _, br, _ = session_set()
    result, _ = run(lambda: teardown(NoClose(), br, NoClose()))
    assert result is None and log == ["browser.close"]


def test_non_ordinary_errors_of_a_step_propagate():
    log, ctx, br, drv = session_set(browser="base")
    with pytest.raises(Abort):
        run(lambda: teardown(ctx, br, drv))
    assert log == ["context.close", "browser.close"]


def test_late_failures_of_abandoned_steps_are_consumed():
    log, ctx, br, drv = session_set("hang", "hang", "hang", late_error=True)

    async def main():
        await teardown(ctx, br, drv)
        for step in (ctx.step, br.step, drv.step):
            assert step.started == 1 and not step.cancelled
            step.release()
        await asyncio.sleep(0.01)   # each abandoned task now fails

    _, reports = run(main)
    assert reports == []
    assert not any(s.finished for s in (ctx.step, br.step, drv.step))


def test_the_report_detector_works():
    # Control: a failed task nobody reads is reported by the loop.
    async def main():
        async def fail():
            raise RuntimeError("boom")
        task = asyncio.ensure_future(fail())
        await asyncio.sleep(0.01)
        del task

    _, reports = run(main)
    assert len(never_retrieved(reports)) == 1


# ---------------------------------------------------------------- bounded close

def test_bounded_close_of_a_hung_browser_abandons_it():
    browser = FakeClosable("browser", [], "hang", late_error=True)

    async def main():
        loop = asyncio.get_running_loop()
        start = loop.time()
        assert await chassis._close_browser_bounded(browser) is None
        elapsed = loop.time() - start
        tasks = [t for t in asyncio.all_tasks() if t.get_coro().__qualname__ == "Step.run"]
        assert len(tasks) == 1 and not tasks[0].done()
        browser.step.release()
        await asyncio.sleep(0.01)
        assert tasks[0].done() and not tasks[0].cancelled()
        return elapsed

    elapsed, reports = run(main)
    assert elapsed >= BOUND and reports == []


@pytest.mark.parametrize("mode", ["ok", "fail", "closed"])
def test_bounded_close_returns_none(mode):
    browser = FakeClosable("browser", [], mode)
    result, reports = run(lambda: chassis._close_browser_bounded(browser))
    assert result is None and reports == []


@pytest.mark.parametrize("browser, error", [(NoClose(), AttributeError),
                                            (SyncClose([]), TypeError)])
def test_bounded_close_without_a_usable_close_raises(browser, error):
    with pytest.raises(error):
        run(lambda: chassis._close_browser_bounded(browser))


def test_bound_is_read_at_each_call(monkeypatch):
    seen = []
    real_wait_for = asyncio.wait_for

    def spy(aw, timeout):
        seen.append(timeout)
        return real_wait_for(aw, timeout)

    async def main():
        monkeypatch.setattr(asyncio, "wait_for", spy)
        try:
            await chassis._close_browser_bounded(FakeClosable("browser", [], "ok"))
            monkeypatch.setattr(chassis, "_BROWSER_CLOSE_TIMEOUT", 0.02)
            await chassis._close_browser_bounded(FakeClosable("browser", [], "hang"))
        finally:
            monkeypatch.setattr(asyncio, "wait_for", real_wait_for)

    run(main)
    assert seen == [BOUND, 0.02]


def test_bounded_close_cancelled_directly_propagates_and_close_goes_on():
    browser = FakeClosable("browser", [], "hang")

    async def main():
        chassis._BROWSER_CLOSE_TIMEOUT = 5.0   # restored by the fixture
        owner = asyncio.ensure_future(chassis._close_browser_bounded(browser))
        await asyncio.sleep(0.01)
        owner.cancel()
        with pytest.raises(asyncio.CancelledError):
            await owner
        await asyncio.sleep(0.01)
        assert browser.step.started == 1 and not browser.step.cancelled
        browser.step.release()
        await asyncio.sleep(0.01)
        assert browser.step.finished

    run(main)


# ---------------------------------------------------------------- drained clean-up

class Cleanup:
    """A clean-up in three timed stages, recording how far it got."""

    def __init__(self, error=None, stage=0.05):
        self.log = []
        self.error = error
        self.stage = stage

    async def __call__(self):
        for name in ("start", "mid", "end"):
            self.log.append(name)
            if name != "end":
                await asyncio.sleep(self.stage)
        if self.error is not None:
            raise self.error
        return "ignored"


def owner_of(cleanup, seen):
    async def owner():
        try:
            return await chassis._finish_cleanup(cleanup())
        except BaseException as exc:
            seen.append((type(exc), list(cleanup.log), exc))
            raise
    return owner


@pytest.mark.parametrize("cancels", [0, 1, 3])
@pytest.mark.parametrize("error", [None, ValueError("own")])
def test_finish_cleanup_table(cancels, error):
    cleanup = Cleanup(error)
    seen = []

    async def main():
        task = asyncio.ensure_future(owner_of(cleanup, seen)())
        await asyncio.sleep(0.01)
        for i in range(cancels):
            task.cancel()
            if i == 0:
                task.cancel()      # two at once count as one
            await asyncio.sleep(0.02)
        try:
            return await task
        except BaseException as exc:
            return exc

    outcome, reports = run(main)
    assert cleanup.log == ["start", "mid", "end"]
    assert reports == []
    if cancels:
        assert isinstance(outcome, asyncio.CancelledError)
        [(kind, log_then, exc)] = seen
        assert kind is asyncio.CancelledError and log_then == ["start", "mid", "end"]
        assert exc.args == ()
        if error is not None:
            assert exc.__context__ is error
    elif error is not None:
        assert outcome is error
    else:
        assert outcome is None


def test_cleanup_cancelled_itself():
    async def cleanup():
        asyncio.current_task().cancel()
        await asyncio.sleep(1)

    with pytest.raises(asyncio.CancelledError):
        run(lambda: chassis._finish_cleanup(cleanup()))


def test_cleanup_may_be_any_awaitable():
    async def main():
        fut = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_later(0.01, fut.set_result, 5)
        return await chassis._finish_cleanup(fut)

    assert run(main)[0] is None


# ---------------------------------------------------------------- cancelled teardown

@pytest.mark.parametrize("cancels", [1, 2])
def test_cancellation_during_teardown_is_held_back(cancels):
    log, ctx, br, drv = session_set(browser="hang")
    seen = []

    async def owner():
        try:
            await teardown(ctx, br, drv)
        except asyncio.CancelledError:
            seen.append(list(log))
            raise

    async def main():
        chassis._BROWSER_CLOSE_TIMEOUT = 0.1
        task = asyncio.ensure_future(owner())
        await asyncio.sleep(0.02)
        for _ in range(cancels):
            task.cancel()
            await asyncio.sleep(0.02)
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled() and not br.step.cancelled

    _, reports = run(main)
    assert seen == [["context.close", "browser.close", DRIVER_EXIT]]
    assert reports == []


def test_hung_driver_cannot_hold_a_cancellation_forever():
    log, ctx, br, drv = session_set(context="hang", driver="hang")

    async def main():
        task = asyncio.ensure_future(teardown(ctx, br, drv))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return ctx.step.cancelled, drv.step.cancelled

    (ctx_cancelled, drv_cancelled), reports = run(main, timeout=5.0)
    assert log == ["context.close", "browser.close", DRIVER_EXIT]
    assert (ctx_cancelled, drv_cancelled) == (False, False)
    assert reports == []


# ---------------------------------------------------------------- real browser

CHROMIUM = "/usr/bin/chromium"


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="chromium is not installed")
def test_real_browser_set_is_released_and_a_second_teardown_is_quiet():
    from patchright.async_api import async_playwright

    async def main():
        chassis._BROWSER_CLOSE_TIMEOUT = 15.0   # restored by the fixture
        driver = async_playwright()
        playwright = await driver.__aenter__()
        browser = await playwright.chromium.launch(executable_path=CHROMIUM, headless=True)
        context = await browser.new_context()
        page = await context.new_page()
        await page.goto("data:text/html,<p>upload</p>")
        assert await teardown(context, browser, driver) is None
        assert not browser.is_connected()
        # Everything is closed already: every step fails and is ignored.
        assert await teardown(context, browser, driver) is None

    _, reports = run(main, timeout=60.0)
    assert reports == []
