"""uploader.chassis end to end on real Chromium: the cookie check, the
standalone QR login, and the upload session with its headless probe, visible
scan and relaunch, driven through patchright against the local platform
site of tests/browser_support.py.  Headed windows run under Xvfb.

Every browser costs a launch and the base's fixed waits (3000 ms on the
upload page, the QR poll's 3000 ms): independent checks run concurrently,
each against a site of its own where they would disturb one another."""
import asyncio
import json

import pytest

from browser_support import (  # noqa: F401  (fixtures are used by name)
    LOGIN_PATH,
    PLATFORM_NAME,
    UPLOAD_PATH,
    UPLOAD_ROOT_SELECTOR,
    PlatformSite,
    chassis_chromium,
    no_chromium_left,
    ravik_home,
    requires_chromium,
    uploader_class,
    xvfb,
    xvfb_display,
)
from support import run_python

pytestmark = [requires_chromium, pytest.mark.timeout(180)]


@pytest.fixture(scope="module")
def site():
    with PlatformSite() as site:
        yield site


@pytest.fixture
def sites():
    """Sites of their own for one test, started on demand."""
    started = []

    def start(**switches):
        site = PlatformSite().start()
        for name, value in switches.items():
            setattr(site, name, value)
        started.append(site)
        return site

    try:
        yield start
    finally:
        for site in started:
            site.stop()


@pytest.fixture(autouse=True)
def plain_site(site):
    """The module's site with its default behaviour for each test."""
    site.undecided = False
    site.expiry_style = "redirect"
    site.auto_scan_after_polls = None
    site.auto_scan_headless = None
    yield site


def make_uploader(chassis, site, account_file, headless=True):
    up = uploader_class(chassis.BaseBrowserUploader, site)()
    up.account_file = str(account_file)
    up.headless = headless
    return up


def visible(proc):
    return not any(arg.startswith("--headless") for arg in proc.cmdline.split())


def session_token(path):
    with open(path, encoding="utf-8") as fh:
        state = json.load(fh)
    return next(c["value"] for c in state["cookies"] if c["name"] == "sessionid"), state


# ---------------------------------------------------------------- 1. cookie check

def test_cookie_auth_verdicts(chassis_chromium, site, sites, tmp_path, monkeypatch,
                              no_chromium_left):
    cls = uploader_class(chassis_chromium.BaseBrowserUploader, site)
    modal = sites(expiry_style="modal")
    landing = sites(undecided=True)
    files = {
        "valid": site.storage_state(tmp_path / "valid.json", "valid"),
        "expired": site.storage_state(tmp_path / "expired.json", "revoked"),
        "modal": modal.storage_state(tmp_path / "modal.json", "revoked"),
        "landing": landing.storage_state(tmp_path / "landing.json", "valid"),
    }
    classes = {"valid": cls, "expired": cls,
               "modal": uploader_class(chassis_chromium.BaseBrowserUploader, modal),
               "landing": uploader_class(chassis_chromium.BaseBrowserUploader, landing)}
    before = {k: open(v, "rb").read() for k, v in files.items()}

    async def check(kind):
        try:
            return await classes[kind].cookie_auth(files[kind])
        except chassis_chromium.LoginCheckError as exc:
            return exc.args

    async def main():
        verdicts = await asyncio.gather(*(check(kind) for kind in files))
        return dict(zip(files, verdicts))

    assert asyncio.run(main()) == {"valid": True, "expired": False, "modal": False,
                                   "landing": ("page",)}
    assert {k: open(v, "rb").read() for k, v in files.items()} == before
    assert modal.hits[UPLOAD_PATH] == 1 and modal.hits[LOGIN_PATH] == 0
    assert landing.hits["/creator/home"] == 1

    def no_driver():
        raise AssertionError("a driver was started for a missing login file")

    monkeypatch.setattr(chassis_chromium, "async_playwright", no_driver)
    assert asyncio.run(cls.cookie_auth(str(tmp_path / "missing.json"))) is False


def test_the_browser_comes_from_config_json(site, ravik_home, tmp_path):
    """A fresh interpreter whose conf reads chrome_path from ~/.ravik/config.json."""
    state = site.storage_state(tmp_path / "acct.json", "valid")
    checked = site.storage_state(tmp_path / "checked.json", "valid")  # not the one saved at exit
    attrs = {k: (list(v) if isinstance(v, tuple) else v)
             for k, v in site.uploader_attributes().items()}
    code = f"""
        import asyncio, json
        from uploader import chassis

        attrs = json.loads({json.dumps(attrs)!r})
        attrs["LOGIN_SELECTORS"] = tuple(attrs["LOGIN_SELECTORS"])
        Site = type("Site", (chassis.BaseBrowserUploader,), attrs)

        async def enter():
            up = Site()
            up.account_file = {state!r}
            up.headless = True
            async with up._browser_session() as page:
                return page.url

        async def main():
            return await asyncio.gather(enter(), Site.cookie_auth({checked!r}))

        url, valid = asyncio.run(main())
        print(json.dumps({{"path": chassis.LOCAL_CHROME_PATH, "url": url, "valid": valid}}))
    """
    result = run_python(code, ravik_home, timeout=120)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"path": "/usr/bin/chromium", "url": site.upload_url,
                                         "valid": True}


# ---------------------------------------------------------------- 2. standalone QR login

def test_setup_renews_the_login_by_qr(chassis_chromium, sites, tmp_path, xvfb_display,
                                      no_chromium_left):
    hidden_site, visible_site = sites(), sites()
    seen = {}

    from scanpass_support import read_qr_data_url

    def scan(site, payload):
        content = read_qr_data_url(payload["qrcode"])
        assert content in site.qr_contents
        site.scan_content(content)

    def plain_callback(payload):
        seen["plain"] = payload
        scan(hidden_site, payload)

    async def coroutine_callback(payload):
        await asyncio.sleep(0)
        seen["coroutine"] = payload
        seen["visible windows"] = [p for p in no_chromium_left.browsers() if visible(p)]
        scan(visible_site, payload)

    paths = {"plain": str(tmp_path / "cookies" / "plain.json"),  # folders made by the login
             "coroutine": str(tmp_path / "cookies" / "visible.json")}

    async def main():
        hidden_cls = uploader_class(chassis_chromium.BaseBrowserUploader, hidden_site)
        visible_cls = uploader_class(chassis_chromium.BaseBrowserUploader, visible_site)
        return await asyncio.gather(
            hidden_cls.setup(paths["plain"], handle=True, return_detail=True,
                             qrcode_callback=plain_callback, headless=True),
            visible_cls.setup(paths["coroutine"], True, True, coroutine_callback))

    plain, coroutine = asyncio.run(main())
    for kind, result, site in (("plain", plain, hidden_site), ("coroutine", coroutine, visible_site)):
        assert result == {"success": True, "status": "success",
                          "message": PLATFORM_NAME + "扫码登录成功", "account_file": paths[kind],
                          "qrcode": None, "current_url": site.upload_url}
        assert seen[kind]["account_file"] == paths[kind]
        assert seen[kind]["qrcode"].startswith("data:image/png;base64,")
        token, state = session_token(paths[kind])
        assert site.is_valid_session(token) and site.scans == 1
        assert any(o["localStorage"] for o in state["origins"])
        # re-checked: a headless browser presented the new login to the upload page
        assert any(r.path == UPLOAD_PATH and r.session == token and r.headless
                   for r in site.requests)
    assert len(seen["visible windows"]) == 1
    assert not any(r.headless for r in visible_site.requests if r.path == LOGIN_PATH)


# ---------------------------------------------------------------- 3. session, valid login

def test_session_with_a_valid_login(chassis_chromium, site, tmp_path, no_chromium_left):
    path = site.storage_state(tmp_path / "acct.json", "valid")
    up = make_uploader(chassis_chromium, site, path)
    hits = dict(site.hits)

    async def main():
        async with up._browser_session() as page:
            assert page.url == site.upload_url
            assert await page.locator(UPLOAD_ROOT_SELECTOR).count() == 1
            await page.evaluate("localStorage.setItem('flows_marker', 'kept')")
            return len(no_chromium_left.browsers())

    assert asyncio.run(main()) == 1
    assert site.hits[LOGIN_PATH] == hits.get(LOGIN_PATH, 0)
    _, state = session_token(path)
    stored = {item["name"]: item["value"] for o in state["origins"] for item in o["localStorage"]}
    assert stored["flows_marker"] == "kept"  # saved on exit


# ---------------------------------------------------------------- 4. session, expired login

def test_session_renews_an_expired_login_in_a_visible_window(chassis_chromium, sites, tmp_path,
                                                             xvfb_display, no_chromium_left):
    site = sites()
    path = site.storage_state(tmp_path / "acct.json", "revoked")
    up = make_uploader(chassis_chromium, site, path)
    notes = {}

    async def user():
        """Waits for the code in the visible window and scans it."""
        ticket = await site.async_wait_until(lambda s: s.shown_ticket(headless=False), timeout=60)
        notes["browsers"] = [visible(p) for p in no_chromium_left.browsers()]
        site.scan(ticket)

    async def main():
        scanner = asyncio.ensure_future(user())
        async with up._browser_session() as page:
            notes["url"] = page.url
            notes["upload root"] = await page.locator(UPLOAD_ROOT_SELECTOR).count()
            for _ in range(100):  # the torn-down browsers' processes end
                if len(no_chromium_left.browsers()) == 1:
                    break
                await asyncio.sleep(0.05)
            notes["browsers in the block"] = [visible(p) for p in no_chromium_left.browsers()]
        await scanner

    asyncio.run(main())
    assert sorted(notes["browsers"]) == [False, True]      # the hidden one and the visible one
    assert notes["url"] == site.upload_url and notes["upload root"] == 1
    assert notes["browsers in the block"] == [False]        # only the relaunched hidden one
    token, _ = session_token(path)
    assert site.is_valid_session(token) and site.scans == 1
    uploads = [r for r in site.requests if r.path == UPLOAD_PATH]
    assert uploads[0].headless and not uploads[0].valid     # the probe found the login expired
    assert uploads[-1].headless and uploads[-1].session == token  # the relaunch used the scan's login
    assert any(not r.headless for r in site.requests if r.path == LOGIN_PATH)


# ---------------------------------------------------------------- 5. undecided page

def test_undecided_page_raises_without_a_qr_step(chassis_chromium, site, tmp_path,
                                                 no_chromium_left):
    path = site.storage_state(tmp_path / "acct.json", "valid")
    before = open(path, "rb").read()
    site.undecided = True
    logins = site.hits[LOGIN_PATH]
    up = make_uploader(chassis_chromium, site, path)

    async def main():
        async with up._browser_session():
            raise AssertionError("the block must not run")

    with pytest.raises(chassis_chromium.LoginCheckError) as info:
        asyncio.run(main())
    assert info.value.args == ("page",)
    assert site.hits[LOGIN_PATH] == logins
    assert open(path, "rb").read() == before


# ---------------------------------------------------------------- 6. cancellation

async def cancel_when(task, condition, timeout=60):
    for _ in range(int(timeout / 0.02)):
        if task.done():
            task.result()
            raise AssertionError("the session ended before the cancellation")
        if condition():
            task.cancel()
            return
        await asyncio.sleep(0.02)
    raise AssertionError("the moment to cancel never came")


@pytest.mark.parametrize("moment", ["probe", "block"])
def test_cancelled_session_leaves_no_browser(chassis_chromium, site, tmp_path, moment,
                                            no_chromium_left):
    path = site.storage_state(tmp_path / "acct.json", "valid")
    up = make_uploader(chassis_chromium, site, path)
    uploads = site.hits[UPLOAD_PATH]
    notes = {}

    async def caller():
        try:
            async with up._browser_session() as page:
                notes["page"] = page
                await asyncio.Event().wait()
        except asyncio.CancelledError:
            # the moment the cancellation reaches the caller
            notes["alive"] = [p.cmdline for p in no_chromium_left.browsers()]
            if "page" in notes:
                notes["connected"] = notes["page"].context.browser.is_connected()
            raise

    async def main():
        task = asyncio.ensure_future(caller())
        if moment == "probe":  # during the probe's settle wait on the upload page
            await cancel_when(task, lambda: site.hits[UPLOAD_PATH] > uploads)
        else:
            await cancel_when(task, lambda: "page" in notes)
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert notes["alive"] == []
    assert notes.get("connected", False) is False
    assert ("page" in notes) is (moment == "block")


def test_cancelled_during_the_scan_leaves_no_browser(chassis_chromium, sites, tmp_path,
                                                     xvfb_display, no_chromium_left):
    site = sites()
    path = site.storage_state(tmp_path / "acct.json", "revoked")
    before = open(path, "rb").read()
    up = make_uploader(chassis_chromium, site, path)
    notes = {}

    async def caller():
        try:
            async with up._browser_session():
                raise AssertionError("the block must not run")
        except asyncio.CancelledError:
            notes["alive"] = [p.cmdline for p in no_chromium_left.browsers()]
            raise

    async def main():
        task = asyncio.ensure_future(caller())

        def scanning():
            if site.shown_ticket(headless=False):
                notes["before"] = sorted(visible(p) for p in no_chromium_left.browsers())
                return True
            return False

        await cancel_when(task, scanning)
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert notes["before"] == [False, True]
    assert notes["alive"] == []
    assert open(path, "rb").read() == before and site.scans == 0
