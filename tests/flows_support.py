"""Scripted automation objects for the login flows of the uploader base.

A `World` stands for one platform and the automation library at once: the
driver handles that `async_playwright` gives, browsers, contexts and pages
whose navigation follows the platform's rules, a server-side set of valid
logins, and a fake monotonic clock that every page wait advances.  Tests
patch `uploader.chassis` with it (`world.install(monkeypatch)`), so the real
flows of the base run against it with no browser and no real waiting.

The platform's rules (what a real site does, see browser_support.py):
  * the upload page shows for a context holding a valid login, otherwise it
    redirects to the login page (or to a landing page when `undecided`);
  * the login page redirects to the upload page for a logged-in context;
  * on the login page, the code is "scanned" after `scan_after_waits` waits
    on that page (None: never); the page then moves to the upload page and
    its context holds a new valid login;
  * `storage_state(path=...)` writes the context's login as JSON (logged by
    the login file it is for, see login_support.login_file_of), and
    `new_context(storage_state=path)` reads it back.

Every step is logged in `world.log` as a tuple; `world.trap(step, when)`
makes the first matching step wait until cancelled, so a test can cancel
its task exactly there (`await world.trapped.wait()`).

`world.assert_references_intact()` (run by the test modules' `world`
fixtures after every test) checks that each driver, browser, context and
page the world handed out is referenced exactly as often as the collector
can see: a count below that means some code released a reference twice,
and the object would be freed while still listed here.
"""
import asyncio
import gc
import itertools
import json
import sys
import types

from login_support import login_file_of

UPLOAD_URL = "https://creator.example.com/creator/upload"
LOGIN_URL = "https://passport.example.com/login"
LANDING_URL = "https://creator.example.com/home"
PLATFORM_NAME = "示例平台"


class FakeClock:
    """A monotonic clock that only moves when told to."""

    def __init__(self, start=1000.0):
        self.now = start

    def monotonic(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


class AsyncioProxy:
    """The asyncio module with `sleep` replaced: sleeps are logged and move
    the fake clock, without waiting (they still yield to the loop once)."""

    def __init__(self, world):
        self._world = world

    def __getattr__(self, name):
        return getattr(asyncio, name)

    async def sleep(self, delay, result=None):
        self._world.log.append(("sleep", delay))
        self._world.clock.advance(delay)
        await asyncio.sleep(0)
        return result


class LaunchError(Exception):
    """A browser that failed to start."""


class FakeLocator:
    def __init__(self, page, selector):
        self.page = page
        self.selector = selector

    @property
    def first(self):
        return self

    async def count(self):
        self.page.world.log.append(("count", self.selector))
        return self.page.world.selectors.get(self.selector, (0, False))[0]

    async def is_visible(self):
        self.page.world.log.append(("is_visible", self.selector))
        return self.page.world.selectors.get(self.selector, (0, False))[1]


class FakePage:
    def __init__(self, context, n):
        self.context = context
        self.world = context.world
        self.n = n
        self.url = self.world.blank_url
        self.login_waits = 0

    async def goto(self, url, **kwargs):
        world = self.world
        world.log.append(("goto", self.n, url, kwargs))
        await world.step("goto", self, url)
        if world.goto_error is not None:
            raise world.goto_error
        if url == world.upload_url:
            if world.undecided:
                self.url = LANDING_URL
            elif self.context.logged_in:
                self.url = world.upload_url
            else:
                self.url = world.login_url + "?redirect_url=%2Fcreator%2Fupload"
        elif url == world.login_url and self.context.logged_in:
            self.url = world.upload_url
        else:
            self.url = url
        self.login_waits = 0

    async def wait_for_timeout(self, ms):
        world = self.world
        world.log.append(("wait", self.n, ms))
        world.clock.advance(ms / 1000)
        await world.step("wait", self, ms)
        await asyncio.sleep(0)
        if self.url.startswith(world.login_url) and world.scan_after_waits is not None:
            self.login_waits += 1
            if self.login_waits >= world.scan_after_waits:
                self.context.token = world.issue_login()
                self.url = world.upload_url

    def locator(self, selector):
        return FakeLocator(self, selector)


class FakeContext:
    def __init__(self, browser, n, storage_state):
        self.browser = browser
        self.world = browser.world
        self.n = n
        self.token = None
        self.closed = False
        if storage_state is not None:
            with open(storage_state, encoding="utf-8") as fh:
                self.token = json.load(fh).get("token")

    @property
    def logged_in(self):
        return self.token is not None and self.token in self.world.valid_tokens

    async def new_page(self):
        page = FakePage(self, next(self.world.counter))
        self.world.pages.append(page)
        self.world.log.append(("new_page", self.n, page.n))
        return page

    async def storage_state(self, *, path):
        # logged by the login file it is for (the library is given a new file
        # beside it, which the base renames over it)
        self.world.log.append(("save", self.n, login_file_of(path)))
        await self.world.step("save", self, path)
        if self.closed:
            raise RuntimeError("Target page, context or browser has been closed")
        with open(path, "w", encoding="utf-8") as fh:
            json.dump({"token": self.token, "context": self.n}, fh)

    async def close(self):
        self.world.log.append(("close.context", self.n))
        self.closed = True


class FakeBrowser:
    def __init__(self, driver, n, options):
        self.driver = driver
        self.world = driver.world
        self.n = n
        self.options = options
        self.closed = False

    async def new_context(self, **kwargs):
        storage_state = kwargs.pop("storage_state", None)
        assert not kwargs, kwargs
        context = FakeContext(self, next(self.world.counter), storage_state)
        self.world.contexts.append(context)
        self.world.log.append(("new_context", self.n, context.n, storage_state))
        return context

    async def close(self):
        self.world.log.append(("close.browser", self.n))
        await self.world.step("close.browser", self)
        self.closed = True


class FakeChromium:
    def __init__(self, driver):
        self.driver = driver

    async def launch(self, **options):
        world = self.driver.world
        world.log.append(("launch", self.driver.n, options))
        await world.step("launch", self.driver, options)
        if world.launch_failures:
            world.launch_failures -= 1
            raise LaunchError("browser failed to start")
        browser = FakeBrowser(self.driver, next(world.counter), options)
        world.browsers.append(browser)
        return browser


class FakeDriver:
    """What `async_playwright()` returns: entered, it starts the driver."""

    def __init__(self, world):
        self.world = world
        self.n = next(world.counter)
        self.started = False
        self.stopped = False
        self.chromium = FakeChromium(self)

    async def __aenter__(self):
        self.world.log.append(("driver.start", self.n))
        self.started = True
        return self  # the driver object: its `chromium` launches browsers

    async def __aexit__(self, *exc_info):
        self.world.log.append(("driver.stop", self.n))
        self.stopped = True
        return None


class World:
    def __init__(self, *, upload_url=UPLOAD_URL, login_url=LOGIN_URL):
        self.upload_url = upload_url
        self.login_url = login_url
        self.blank_url = "about:blank"
        self.log = []
        self.clock = FakeClock()
        self.counter = itertools.count(1)
        self.valid_tokens = set()
        self.tokens = itertools.count(1)
        self.scan_after_waits = None
        self.undecided = False
        self.launch_failures = 0
        self.goto_error = None
        self.selectors = {}
        self.drivers, self.browsers, self.contexts, self.pages = [], [], [], []
        self._traps = []
        self.trapped = asyncio.Event()

    # -- the library
    def async_playwright(self):
        driver = FakeDriver(self)
        self.drivers.append(driver)
        self.log.append(("driver.new", driver.n))
        return driver

    def install(self, monkeypatch, chassis):
        monkeypatch.setattr(chassis, "async_playwright", self.async_playwright)
        monkeypatch.setattr(chassis, "time", types.SimpleNamespace(monotonic=self.clock.monotonic))
        monkeypatch.setattr(chassis, "asyncio", AsyncioProxy(self))
        return self

    # -- the platform
    def issue_login(self):
        token = f"token-{next(self.tokens)}"
        self.valid_tokens.add(token)
        return token

    def login_file(self, path, valid=True):
        """A login file holding a valid login (or one the platform no longer knows)."""
        token = self.issue_login() if valid else "token-revoked"
        with open(path, "w", encoding="utf-8") as fh:
            json.dump({"token": token, "context": None}, fh)
        return str(path)

    # -- traps
    def trap(self, step, when=lambda *args: True, hold=None):
        """The first `step` for which `when(*args)` holds sets `trapped`, then
        waits until `hold` (an asyncio.Event) is set, or until cancelled."""
        self._traps.append((step, when, hold))

    async def step(self, name, *args):
        for i, (step, when, hold) in enumerate(self._traps):
            if step == name and when(*args):
                del self._traps[i]
                self.trapped.set()
                await (hold or asyncio.Event()).wait()
                return

    # -- reference counts
    def assert_references_intact(self):
        """Every object of drivers, browsers, contexts and pages is held once
        per referrer the collector finds (after a collection, with no flow
        running): nothing was released more often than it was taken."""
        gc.collect()
        wrong = []
        for kind in ("drivers", "browsers", "contexts", "pages"):
            items = getattr(self, kind)
            for i in range(len(items)):
                # Indexed each time, so no local of this frame adds a reference;
                # getrefcount's own argument is the one subtracted.
                held = sys.getrefcount(items[i]) - 1
                seen = len(gc.get_referrers(items[i]))
                if held != seen:
                    wrong.append((kind, i, held, seen))
        assert not wrong, f"(kind, index, references held, referrers seen): {wrong}"

    # -- views of the log
    def steps(self, *names):
        return [entry for entry in self.log if entry[0] in names]

    def closes(self):
        return [entry for entry in self.log
                if entry[0] in ("close.context", "close.browser", "driver.stop")]

    def waits(self, page=None):
        return [entry[2] for entry in self.log
                if entry[0] == "wait" and (page is None or entry[1] == page)]


def uploader_class(chassis, world, **attrs):
    """A BaseBrowserUploader subclass aimed at `world`'s platform."""
    namespace = {
        "PLATFORM_NAME": PLATFORM_NAME,
        "UPLOAD_URL": world.upload_url,
        "LOGIN_URL": world.login_url,
        "LOGIN_MARKERS": ["passport", "/login"],
        "LOGIN_SELECTORS": ("div.login-modal",),
    }
    namespace.update(attrs)
    return type("ExampleUploader", (chassis.BaseBrowserUploader,), namespace)


def uploader(cls, account_file, headless=True):
    """An instance with its login file and, unless None, its headless flag."""
    instance = cls()
    instance.account_file = account_file
    if headless is not None:
        instance.headless = headless
    return instance


async def run_until_trapped(world, coro_factory, release=None):
    """Start `coro_factory()` as a task, wait for the trap, cancel the task
    (then set `release`, if given); returns the CancelledError that reached
    the caller (raises what the task raised instead)."""
    task = asyncio.ensure_future(coro_factory())
    trapped = asyncio.ensure_future(world.trapped.wait())
    done, _ = await asyncio.wait({task, trapped}, return_when=asyncio.FIRST_COMPLETED)
    if task in done:
        trapped.cancel()
        task.result()
        raise AssertionError("the task ended before reaching the trap")
    task.cancel()
    if release is not None:
        await asyncio.sleep(0)
        release.set()
    try:
        await task
    except asyncio.CancelledError as exc:
        return exc
    raise AssertionError("the cancellation did not reach the caller")
