"""uploader.chassis: browser launch with its one retry, the login context,
and the three-valued judgement of a page, against scripted automation
objects (tests/flows_support.py)."""
import asyncio
import types

import pytest

from flows_support import (LANDING_URL, LOGIN_URL, UPLOAD_URL, LaunchError, World,
                           uploader_class)
from uploader import chassis

Base = chassis.BaseBrowserUploader


@pytest.fixture
def world(monkeypatch):
    world = World().install(monkeypatch, chassis)
    yield world
    world.assert_references_intact()


# ---------------------------------------------------------------- launch options

@pytest.mark.parametrize("chrome_path, headless, expected", [
    ("", True, {"headless": True, "channel": "chrome"}),
    ("", False, {"headless": False, "channel": "chrome"}),
    ("/usr/bin/chromium", True, {"headless": True, "executable_path": "/usr/bin/chromium"}),
    ("/opt/chrome", None, {"headless": None, "executable_path": "/opt/chrome"}),
])
def test_launch_options(monkeypatch, chrome_path, headless, expected):
    monkeypatch.setattr(chassis, "LOCAL_CHROME_PATH", chrome_path)
    options = chassis._build_launch_kwargs(headless)
    assert options == expected and list(options) == list(expected)
    assert chassis._build_launch_kwargs(headless) is not options


# ---------------------------------------------------------------- launch retry

def launch(world, cls=Base, headless=True):
    async def main():
        driver = await world.async_playwright().__aenter__()
        return await cls._launch_browser(driver, headless)
    return asyncio.run(main())


def test_first_launch_succeeds(world, monkeypatch):
    monkeypatch.setattr(chassis, "LOCAL_CHROME_PATH", "/usr/bin/chromium")
    browser = launch(world, headless=False)
    assert browser is world.browsers[0]
    assert world.steps("launch", "sleep") == [
        ("launch", 1, {"headless": False, "executable_path": "/usr/bin/chromium"})]


def test_one_failure_retries_after_two_seconds(world, capsys):
    world.launch_failures = 1
    start = world.clock.now
    browser = launch(world)
    assert browser is world.browsers[0]
    assert [e[0] for e in world.steps("launch", "sleep")] == ["launch", "sleep", "launch"]
    assert world.steps("sleep") == [("sleep", 2)] and world.clock.now - start >= 2
    assert capsys.readouterr() == ("", "")  # nothing is logged


def test_second_failure_reaches_the_caller_with_the_first_as_context(world):
    world.launch_failures = 2
    with pytest.raises(LaunchError) as info:
        launch(world)
    assert len(world.steps("launch")) == 2
    assert isinstance(info.value.__context__, LaunchError)
    assert info.value.__context__ is not info.value


def test_options_are_built_afresh_for_the_retry(world, monkeypatch):
    built = []

    def build(headless):
        built.append(headless)
        if len(built) == 1:
            raise ValueError("no options")
        return {"headless": headless, "channel": "chrome"}

    monkeypatch.setattr(chassis, "_build_launch_kwargs", build)
    launch(world)
    assert built == [True, True] and len(world.steps("launch")) == 1


def test_cancellation_during_the_first_launch_is_not_retried(world):
    world.trap("launch")

    async def main():
        driver = await world.async_playwright().__aenter__()
        task = asyncio.ensure_future(Base._launch_browser(driver, True))
        await world.trapped.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert world.steps("launch", "sleep") == [("launch", 1, {"headless": True, "channel": "chrome"})]


def test_a_subclass_launcher_serves_every_flow(world, tmp_path):
    launched = []

    class Platform(uploader_class(chassis, world)):
        @classmethod
        async def _launch_browser(cls, playwright, headless):
            launched.append(headless)
            return await playwright.chromium.launch(headless=headless, args=["--x"])

    state = world.login_file(tmp_path / "acct.json")
    assert asyncio.run(Platform.cookie_auth(state)) is True
    assert launched == [True]
    assert world.steps("launch")[0][2] == {"headless": True, "args": ["--x"]}


# ---------------------------------------------------------------- login context

class Browser:
    def __init__(self):
        self.calls = []

    async def new_context(self, **kwargs):
        self.calls.append(kwargs)
        return ("context", len(self.calls))


class NoFileSystem:
    """An `os` whose path tests fail the test."""

    path = types.SimpleNamespace(exists=lambda p: pytest.fail(f"file system consulted for {p!r}"))


@pytest.mark.parametrize("account_file", [None, ""])
def test_no_account_file_gives_a_fresh_context(monkeypatch, account_file):
    monkeypatch.setattr(chassis, "os", NoFileSystem)
    browser = Browser()
    assert asyncio.run(Base._init_context(browser, account_file)) == ("context", 1)
    assert browser.calls == [{}]


def test_missing_and_existing_account_files(tmp_path):
    browser = Browser()
    missing = tmp_path / "missing.json"
    existing = tmp_path / "acct.json"
    existing.write_text("{}")
    asyncio.run(Base._init_context(browser, str(missing)))
    asyncio.run(Base._init_context(browser, existing))
    assert browser.calls == [{}, {"storage_state": existing}]
    assert browser.calls[1]["storage_state"] is existing  # passed on unchanged


def test_the_context_is_what_set_init_script_returns(monkeypatch):
    seen = []

    async def set_init_script(context):
        seen.append(context)
        return "prepared"

    monkeypatch.setattr(chassis, "set_init_script", set_init_script)
    assert asyncio.run(Base._init_context(Browser(), None)) == "prepared"
    assert seen == [("context", 1)]


def test_context_errors_propagate_without_retry(monkeypatch):
    class Failing:
        calls = 0

        async def new_context(self, **kwargs):
            Failing.calls += 1
            raise RuntimeError("no context")

    with pytest.raises(RuntimeError, match="no context"):
        asyncio.run(Base._init_context(Failing(), None))
    assert Failing.calls == 1


# ---------------------------------------------------------------- login evidence

class Page:
    def __init__(self, url, selectors=()):
        self.url = url
        self.selectors = dict(selectors)  # selector -> list of visibilities
        self.log = []

    def locator(self, selector):
        page = self

        class First:
            async def count(self):
                page.log.append(("count", selector))
                return len(page.selectors.get(selector, []))

            async def is_visible(self):
                page.log.append(("is_visible", selector))
                return page.selectors[selector][0]

        return types.SimpleNamespace(first=First())


class Site(Base):
    UPLOAD_URL = "https://Creator.example.com/creator/upload/"
    LOGIN_MARKERS = ["Passport", "/login"]
    LOGIN_SELECTORS = ("div.login-modal", "#login-panel")


def judge(cls, page, name):
    return asyncio.run(getattr(cls, name)(page))


@pytest.mark.parametrize("url, completed, required", [
    ("https://creator.example.com/creator/upload", True, False),
    ("https://PASSPORT.example.com/x", False, True),          # marker in the host, any case
    ("https://creator.example.com/user/LOGIN?x=1", False, True),
    ("https://creator.example.com/upload?next=/login", False, False),  # query only
    ("https://creator.example.com/upload#/login", False, False),       # fragment only
    ("", True, False),
    (None, True, False),
])
def test_markers(url, completed, required):
    page = Page(url)
    assert judge(Site, page, "is_login_completed") is completed
    assert judge(Site, page, "is_login_required") is required


def test_empty_markers_and_an_empty_marker():
    page = Page("https://creator.example.com/creator/upload")

    class NoMarkers(Base):
        pass

    class EmptyMarker(Base):
        LOGIN_MARKERS = [""]

    assert judge(NoMarkers, page, "is_login_completed") is True
    assert judge(NoMarkers, page, "is_login_required") is False
    assert judge(EmptyMarker, page, "is_login_completed") is False
    assert judge(EmptyMarker, Page(""), "is_login_required") is True


def test_selectors_in_order_first_match_only():
    page = Page("https://creator.example.com/creator/upload",
                {"div.login-modal": [False, True], "#login-panel": [True]})
    assert judge(Site, page, "is_login_required") is True
    assert page.log == [("count", "div.login-modal"), ("is_visible", "div.login-modal"),
                        ("count", "#login-panel"), ("is_visible", "#login-panel")]

    hidden = Page("https://creator.example.com/creator/upload", {"div.login-modal": [False]})
    assert judge(Site, hidden, "is_login_required") is False
    assert ("is_visible", "#login-panel") not in hidden.log  # no match: not asked


@pytest.mark.parametrize("url, selectors, verdict", [
    ("https://Creator.example.com/creator/upload", {}, True),
    ("https://Creator.example.com/creator/upload///?tab=1", {}, True),
    ("https://creator.example.com/creator/upload", {}, "page"),   # host case differs
    ("https://Creator.example.com/creator/upload#x", {}, "page"),  # fragment differs
    ("https://Creator.example.com/creator/upload?next=/login", {}, "page"),  # not completed
    ("https://creator.example.com/home", {}, "page"),
    ("https://passport.example.com/login", {}, False),
    ("https://Creator.example.com/creator/upload", {"#login-panel": [True]}, False),
    ("", {}, "page"),
])
def test_check_upload_page(url, selectors, verdict):
    page = Page(url, selectors)
    if verdict == "page":
        with pytest.raises(chassis.LoginCheckError) as info:
            judge(Site, page, "check_upload_page")
        assert info.value.args == ("page",)
    else:
        assert judge(Site, page, "check_upload_page") is verdict


def test_extract_qrcode_src_of_the_base_is_none():
    page = Page(LOGIN_URL)
    assert judge(Base, page, "extract_qrcode_src") is None and page.log == []


def test_check_upload_page_asks_completion_only_for_the_upload_address():
    asked = []

    class Platform(Site):
        @classmethod
        async def is_login_completed(cls, page):
            asked.append(page.url)
            return True

    with pytest.raises(chassis.LoginCheckError):
        judge(Platform, Page("https://creator.example.com/home"), "check_upload_page")
    assert asked == []
    assert judge(Platform, Page(Site.UPLOAD_URL), "check_upload_page") is True
    assert asked == [Site.UPLOAD_URL]


def test_probe_navigates_settles_and_uses_the_hook(world):
    class Platform(uploader_class(chassis, world)):
        @classmethod
        async def check_upload_page(cls, page):
            return "verdict of the platform"

    async def main():
        driver = await world.async_playwright().__aenter__()
        browser = await driver.chromium.launch()
        context = await browser.new_context()
        page = await context.new_page()
        return await Platform._probe_upload_page(page), page

    verdict, page = asyncio.run(main())
    assert verdict == "verdict of the platform"
    assert world.steps("goto", "wait") == [
        ("goto", page.n, UPLOAD_URL, {"timeout": 60000, "wait_until": "domcontentloaded"}),
        ("wait", page.n, 3000)]


def test_probe_verdicts_on_the_scripted_platform(world, tmp_path):
    cls = uploader_class(chassis, world)

    async def probe(state):
        driver = await world.async_playwright().__aenter__()
        browser = await driver.chromium.launch()
        context = await browser.new_context(**({"storage_state": state} if state else {}))
        return await cls._probe_upload_page(await context.new_page())

    assert asyncio.run(probe(world.login_file(tmp_path / "a.json"))) is True
    assert asyncio.run(probe(None)) is False
    world.undecided = True
    with pytest.raises(chassis.LoginCheckError):
        asyncio.run(probe(world.login_file(tmp_path / "b.json")))
    assert world.pages[-1].url == LANDING_URL
