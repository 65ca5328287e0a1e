"""The plain round of site_round.py makes the library calls the uploader base
makes, in the same order, so that a comparison of the two times the same work.

Both sides run against a recording stand-in for the automation driver (no
browser): the base through `uploader.chassis.async_playwright`, the plain round
through its `driver_factory`."""
import asyncio
import json

import pytest

from browser_support import (  # noqa: F401  (fixtures are used by name)
    CHROMIUM, LOGIN_SELECTORS, chassis_chromium, uploader_class)
from login_support import login_file_of
from site_round import EXPIRED, LOGGED_IN, UNDECIDED, plain_round

UPLOAD_URL = "http://127.0.0.1:9/creator/upload"
LOGIN_URL = "http://127.0.0.1:9/passport/login"

MODAL, PANEL = LOGIN_SELECTORS

# What the page shows after the navigation: its address, and the login-form
# elements present on it with their visibility.
PAGES = {
    "upload page, hidden modal": (UPLOAD_URL, {MODAL: False}, LOGGED_IN),
    "upload page, trailing slash and query": (UPLOAD_URL + "/?from=home", {MODAL: False}, LOGGED_IN),
    "upload page, visible modal": (UPLOAD_URL, {MODAL: True}, EXPIRED),
    "upload page, visible login panel": (UPLOAD_URL, {MODAL: False, PANEL: True}, EXPIRED),
    "login page": (LOGIN_URL + "?next=upload", {PANEL: True}, EXPIRED),
    "landing page": ("http://127.0.0.1:9/creator/home", {}, UNDECIDED),
    "upload address with a login marker in the query": (UPLOAD_URL + "?via=passport", {}, UNDECIDED),
}


class Recorder:
    """A stand-in for the driver and everything it hands out; every awaited
    library call lands in `calls` as (name, args, sorted keyword items)."""

    def __init__(self, url, elements):
        self.url = url
        self.elements = elements
        self.calls = []

    def note(self, name, *args, **kwargs):
        self.calls.append((name, args, tuple(sorted(kwargs.items()))))

    def driver(self):
        rec = self

        class Locator:
            def __init__(self, selector):
                self.selector = selector

            @property
            def first(self):
                return self

            async def count(self):
                rec.note("count", self.selector)
                return int(self.selector in rec.elements)

            async def is_visible(self):
                rec.note("is_visible", self.selector)
                return rec.elements.get(self.selector, False)

        class Page:
            url = ""

            async def goto(self, url, **kwargs):
                rec.note("goto", url, **kwargs)
                self.url = rec.url

            async def wait_for_timeout(self, ms):
                rec.note("wait_for_timeout", ms)

            def locator(self, selector):
                return Locator(selector)

        class Context:
            async def new_page(self):
                rec.note("new_page")
                return Page()

            async def storage_state(self, **kwargs):
                # by the login file it is for: the base hands the library a new
                # file beside it, renamed over it afterwards
                rec.note("storage_state", **dict(kwargs, path=login_file_of(kwargs["path"])))
                with open(kwargs["path"], "w") as fh:
                    json.dump({"cookies": [], "origins": []}, fh)

            async def close(self):
                rec.note("context.close")

        class Browser:
            async def new_context(self, **kwargs):
                rec.note("new_context", **kwargs)
                return Context()

            async def close(self):
                rec.note("browser.close")

        class Chromium:
            async def launch(self, **kwargs):
                rec.note("launch", **kwargs)
                return Browser()

        class Playwright:
            chromium = Chromium()

        class Driver:
            async def __aenter__(self):
                rec.note("driver.enter")
                return Playwright()

            async def __aexit__(self, *exc_info):
                # the base hands its failure on here; the plain round fails by assertion later
                rec.note("driver.exit")

        return Driver()


class _Site:
    upload_url = UPLOAD_URL
    login_url = LOGIN_URL


@pytest.fixture
def base(chassis_chromium):
    return uploader_class(chassis_chromium.BaseBrowserUploader, _Site)


def plain_calls(url, elements, state, **options):
    rec = Recorder(url, elements)
    try:
        asyncio.run(plain_round(UPLOAD_URL, state, settle_ms=3000, driver_factory=rec.driver,
                                **options))
        outcome = LOGGED_IN
    except AssertionError as exc:
        outcome = EXPIRED if f"({EXPIRED})" in str(exc) else UNDECIDED
    return rec.calls, outcome


def base_calls(chassis, monkeypatch, url, elements, run):
    rec = Recorder(url, elements)
    monkeypatch.setattr(chassis, "async_playwright", rec.driver)
    try:
        outcome = LOGGED_IN if asyncio.run(run()) else EXPIRED
    except chassis.LoginCheckError:
        outcome = UNDECIDED
    return rec.calls, outcome


@pytest.mark.parametrize("page", list(PAGES))
def test_plain_round_makes_the_calls_of_the_cookie_check(base, chassis_chromium, monkeypatch,
                                                         tmp_path, page):
    url, elements, verdict = PAGES[page]
    state = tmp_path / "acct.json"
    state.write_text('{"cookies": [], "origins": []}')
    theirs, their_verdict = base_calls(chassis_chromium, monkeypatch, url, elements,
                                       lambda: base.cookie_auth(str(state)))
    ours, our_verdict = plain_calls(url, elements, str(state))
    assert (our_verdict, their_verdict) == (verdict, verdict)
    assert ours == theirs
    # the recorder sees the queries themselves, not only the bookends
    assert ("launch", (), (("executable_path", CHROMIUM), ("headless", True))) in ours
    assert ("wait_for_timeout", (3000,), ()) in ours
    assert any(name == "count" for name, _, _ in ours) is (page != "login page")


@pytest.mark.parametrize("save", [False, True], ids=["without exit save", "with exit save"])
def test_plain_round_makes_the_calls_of_a_session(base, chassis_chromium, monkeypatch, tmp_path,
                                                  save):
    url, elements, _ = PAGES["upload page, hidden modal"]
    state = tmp_path / "acct.json"
    state.write_text('{"cookies": [], "origins": []}')

    async def session():
        up = base()
        up.account_file = str(state)
        up.headless = True
        manager = up._browser_session(save_state=save)
        await manager.__aenter__()
        await manager.__aexit__(None, None, None)
        return True

    theirs, _ = base_calls(chassis_chromium, monkeypatch, url, elements, session)
    ours, verdict = plain_calls(url, elements, str(state), close_context=True,
                                save_to=str(state) if save else None)
    assert verdict == LOGGED_IN
    assert ours == theirs
    tail = ["context.close", "browser.close", "driver.exit"]
    assert [name for name, _, _ in ours][-4:] == (["storage_state"] if save else ["count"]) + tail
    if save:
        assert state.stat().st_mode & 0o777 == 0o600
