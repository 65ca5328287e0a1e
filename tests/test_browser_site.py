"""The local platform site and the browser fixtures, proven with patchright and
Debian's Chromium directly (no module of the package drives the browser here)."""
import asyncio
import http.client
import json
import os
import pathlib
import subprocess
import time
import urllib.parse

import pytest

from browser_support import (  # noqa: F401  (fixtures are used by name)
    CHROMIUM,
    LOGIN_MARKERS,
    LOGIN_PATH,
    LOGIN_SELECTORS,
    PUBLISH_MARKERS,
    PUBLISH_SELECTOR,
    QRCODE_SELECTOR,
    SESSION_COOKIE,
    STORAGE_KEY,
    TAG_VARIABLE,
    UPLOAD_PATH,
    ChromiumWatch,
    PlatformSite,
    XvfbServer,
    chassis_chromium,
    chromium_processes,
    chromium_watch,
    extract_qrcode_src,
    platform_site,
    ravik_home,
    requires_chromium,
    uploader_class,
    write_ravik_config,
    xvfb,
    xvfb_display,
)
from support import PKG_DIR, run_python
import site_round

pytestmark = pytest.mark.timeout(120)


# ---------------------------------------------------------------- plain HTTP

def request(site, path, *, method="GET", session=None):
    """One request without following redirects: (status, headers, body)."""
    conn = http.client.HTTPConnection(site.host, site.port, timeout=10)
    try:
        headers = {"Cookie": f"{SESSION_COOKIE}={session}"} if session else {}
        conn.request(method, path, headers=headers)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read().decode("utf-8")
    finally:
        conn.close()


def poll(site, ticket):
    status, headers, body = request(site, f"/passport/qrcode/poll?ticket={ticket}")
    return status, headers, json.loads(body)


def test_upload_page_needs_a_session(platform_site):
    site = platform_site
    status, headers, _ = request(site, UPLOAD_PATH)
    assert status == 302 and urllib.parse.urlsplit(headers["Location"]).path == LOGIN_PATH

    token = site.issue_session()
    status, _, body = request(site, UPLOAD_PATH, session=token)
    assert status == 200 and "发布视频" in body and 'id="publish-btn"' in body
    # the hidden login modal every page carries
    assert 'class="login-modal" style="display:none"' in body

    status, _, _ = request(site, UPLOAD_PATH, session="forged")
    assert status == 302
    assert site.presented_sessions() == [None, token, "forged"]
    assert [r.valid for r in site.requests] == [False, True, False]
    assert site.hits[UPLOAD_PATH] == 3

    status, _, body = request(site, UPLOAD_PATH + "//?tab=video", session=token)
    assert status == 200 and 'id="publish-btn"' in body

    assert site.expire_all_logins() == 1
    assert request(site, UPLOAD_PATH, session=token)[0] == 302


def test_modal_expiry_and_undecided_landing(platform_site):
    site = platform_site
    site.expiry_style = "modal"
    status, _, body = request(site, UPLOAD_PATH)
    assert status == 200 and '<div class="login-modal"><div' in body and "publish-btn" not in body

    site.undecided = True
    for session in (None, site.issue_session()):
        status, headers, _ = request(site, UPLOAD_PATH, session=session)
        assert status == 302 and headers["Location"] == "/creator/home"
    status, _, body = request(site, "/creator/home")
    assert status == 200 and "<body>" in body and "login-" not in body.split("<body>")[1] and "扫码" not in body


def test_login_page_code_scan_and_cookie(platform_site):
    from scanpass_support import read_qr_data_url

    site = platform_site
    assert site.current_ticket is None and site.current_qr_content is None
    with pytest.raises(KeyError):
        site.scan()
    status, _, body = request(site, LOGIN_PATH)
    assert status == 200 and "扫码登录" in body
    src = body.split('class="qrcode-img" alt="登录二维码" src="', 1)[1].split('"', 1)[0]
    assert src == site.current_qr_data_url
    assert read_qr_data_url(src) == site.current_qr_content
    ticket = site.current_ticket

    assert poll(site, ticket)[2] == {"status": "waiting"}
    # a phone opens the decoded content
    scan_path = urllib.parse.urlsplit(site.current_qr_content)
    assert request(site, f"{scan_path.path}?{scan_path.query}")[0] == 200
    assert site.scans == 1
    _, headers, data = poll(site, ticket)
    assert data["status"] == "confirmed" and data["redirect"] == UPLOAD_PATH
    token = headers["Set-Cookie"].split(";")[0].split("=", 1)[1]
    assert site.is_valid_session(token)
    # the used code is gone: its page is handed the new one
    _, _, data = poll(site, ticket)
    assert data["status"] == "expired" and data["ticket"] == site.current_ticket != ticket
    with pytest.raises(ValueError):
        site.scan(ticket)
    # every view of the login page has a code of its own
    request(site, LOGIN_PATH)
    assert len(site.tickets()) == 3 and len(set(site.qr_contents)) == 3
    # logged in, the login page sends the browser on
    status, headers, _ = request(site, LOGIN_PATH, session=token)
    assert status == 302 and headers["Location"] == UPLOAD_PATH


def test_rotation_ttl_auto_scan_and_controls(platform_site):
    site = platform_site
    with pytest.raises(LookupError):
        site.rotate_qr()
    request(site, LOGIN_PATH)
    first = site.current_ticket
    second = site.rotate_qr()
    assert second != first and site.qr_contents[-1] == site.current_qr_content
    _, _, data = poll(site, first)
    assert data == {"status": "expired", "ticket": second, "qrcode": site.current_qr_data_url}
    with pytest.raises(ValueError):
        site.scan(first)

    site.auto_scan_after_polls = 2
    assert poll(site, second)[2]["status"] == "waiting"
    assert poll(site, second)[2]["status"] == "confirmed" and site.scans == 1

    site.qr_ttl = 0.0  # codes time out at once: every poll is handed a new one
    request(site, LOGIN_PATH)
    before = site.current_ticket
    _, _, data = poll(site, before)
    assert data["status"] == "expired" and data["ticket"] == site.current_ticket != before
    with pytest.raises(ValueError):
        site.scan()

    site.qr_ttl = None
    site.auto_scan_after_polls = None
    status, _, body = request(site, "/__control/rotate", method="POST")
    assert status == 200 and json.loads(body)["ticket"] == site.current_ticket
    assert json.loads(request(site, "/__control/scan", method="POST")[2])["ticket"] == site.current_ticket
    request(site, "/__control/undecided?value=1", method="POST")
    assert site.undecided is True
    assert json.loads(request(site, "/__control/expire", method="POST")[2]) == {"expired": 1}
    state = json.loads(request(site, "/__control/state")[2])
    assert state["scans"] == 2 and state["undecided"] is True

    site.serve_html("/custom", "<p>自定义</p>", status=200)
    site.serve_redirect(UPLOAD_PATH, "/custom")
    assert request(site, UPLOAD_PATH)[1]["Location"] == "/custom"
    assert request(site, "/custom")[2] == "<p>自定义</p>"


@pytest.mark.parametrize("kind,cookies,known", [
    ("valid", 1, True), ("revoked", 1, False), ("lapsed", 1, True), ("empty", 0, False)])
def test_storage_state_files(platform_site, tmp_path, kind, cookies, known):
    path = platform_site.storage_state(tmp_path / "cookies" / f"{kind}.json", kind)
    state = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    assert len(state["cookies"]) == cookies
    for cookie in state["cookies"]:
        assert cookie["name"] == SESSION_COOKIE and cookie["domain"] == "127.0.0.1"
        assert platform_site.is_valid_session(cookie["value"]) is known
        assert (cookie["expires"] < time.time()) is (kind == "lapsed")


def test_wait_until_times_out_and_wakes(platform_site):
    site = platform_site
    with pytest.raises(TimeoutError):
        site.wait_until(lambda s: s.hits["/never"], timeout=0.2)
    request(site, "/x")
    assert site.wait_until(lambda s: s.hits["/x"], timeout=1) == 1
    request(site, LOGIN_PATH)

    async def main():
        with pytest.raises(TimeoutError):
            await site.async_wait_until(lambda s: s.scans, timeout=0.1)
        asyncio.get_running_loop().call_later(0.05, site.scan)
        return await site.async_wait_until(lambda s: s.scans, timeout=2)

    assert asyncio.run(main()) == 1


# ---------------------------------------------------------------- the real browser

def run(coro, timeout=90):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def launch(p, headless=True):
    return await p.chromium.launch(executable_path=CHROMIUM, headless=headless)


async def login_evidence(page):
    """What a page shows, by the site's markers and selectors."""
    url = page.url
    location = urllib.parse.urlsplit(url)
    selectors = []
    for selector in LOGIN_SELECTORS:
        first = page.locator(selector).first
        if await first.count() and await first.is_visible():
            selectors.append(selector)
    return {
        "path": location.path,
        "marker": any(m in (location.netloc + location.path).lower() for m in LOGIN_MARKERS),
        "selectors": selectors,
        "publish": await page.locator(PUBLISH_SELECTOR).first.is_visible()
        if await page.locator(PUBLISH_SELECTOR).count() else False,
    }


async def open_upload(site, state_file, headless=True):
    from patchright.async_api import async_playwright

    async with async_playwright() as p:
        browser = await launch(p, headless)
        try:
            context = await browser.new_context(storage_state=state_file)
            page = await context.new_page()
            await page.goto(site.upload_url, timeout=60000, wait_until="domcontentloaded")
            return await login_evidence(page), await page.title()
        finally:
            await browser.close()


@requires_chromium
def test_valid_state_reaches_the_upload_page(platform_site, tmp_path, chromium_watch):
    site = platform_site
    state = site.storage_state(tmp_path / "acct.json", "valid")
    evidence, title = run(open_upload(site, state))
    assert evidence == {"path": UPLOAD_PATH, "marker": False, "selectors": [], "publish": True}
    assert PUBLISH_MARKERS[0] in title
    token = json.loads(pathlib.Path(state).read_text())["cookies"][0]["value"]
    assert site.presented_sessions() == [token]
    chromium_watch.assert_clean()


@requires_chromium
@pytest.mark.parametrize("kind,style,expected", [
    ("revoked", "redirect", {"path": LOGIN_PATH, "marker": True, "selectors": ["#login-panel"]}),
    ("lapsed", "redirect", {"path": LOGIN_PATH, "marker": True, "selectors": ["#login-panel"]}),
    ("empty", "modal", {"path": UPLOAD_PATH, "marker": False, "selectors": ["div.login-modal"]}),
    ("valid", "undecided", {"path": "/creator/home", "marker": False, "selectors": []}),
])
def test_expired_and_undecided_landings(platform_site, tmp_path, kind, style, expected):
    site = platform_site
    if style == "undecided":
        site.undecided = True
    else:
        site.expiry_style = style
    state = site.storage_state(tmp_path / "acct.json", kind)
    evidence, _ = run(open_upload(site, state))
    assert evidence == {**expected, "publish": False}
    # a lapsed cookie is dropped by the browser, a revoked one is presented and refused
    presented = site.presented_sessions()
    assert len(presented) == 1 and (presented[0] is None) is (kind in ("lapsed", "empty"))
    assert [r.valid for r in site.requests if r.path == UPLOAD_PATH] == [kind == "valid"]


async def qr_login(site, state_out, *, headless=True, rotate=False):
    """Open the login page, read and decode its code, scan it, follow the page
    to the upload page and save the storage state."""
    from patchright.async_api import async_playwright
    from scanpass_support import read_qr_data_url

    notes = {}
    async with async_playwright() as p:
        browser = await launch(p, headless)
        try:
            context = await browser.new_context()
            page = await context.new_page()
            assert page.url in ("about:blank", "")
            await page.goto(site.login_url, timeout=60000, wait_until="domcontentloaded")
            notes["shown"] = site.current_qr_content
            notes["headless_ua"] = "HeadlessChrome" in await page.evaluate("navigator.userAgent")
            notes["browsers"] = [proc.cmdline for proc in chromium_processes()
                                 if proc.cmdline.split()[0].endswith("/chromium")
                                 and "--type=" not in proc.cmdline]
            notes["login_evidence"] = await login_evidence(page)
            src = await uploader_class(object, site).extract_qrcode_src(page)
            notes["decoded"] = read_qr_data_url(src)
            await site.async_wait_until(PlatformSite.login_page_polled, timeout=10)
            if rotate:
                old_content = notes["decoded"]
                site.rotate_qr()
                await page.wait_for_function(
                    f"document.querySelector({json.dumps(QRCODE_SELECTOR)}).src !== {json.dumps(src)}",
                    timeout=10000)
                src = await extract_qrcode_src(page)
                notes["rotated"] = read_qr_data_url(src)
                with pytest.raises(ValueError):
                    site.scan_content(old_content)
            site.scan_content(read_qr_data_url(src))
            await page.wait_for_url(site.upload_url, timeout=10000)
            await page.wait_for_load_state("domcontentloaded")
            notes["after"] = await login_evidence(page)
            await context.storage_state(path=state_out)
        finally:
            await browser.close()
    return notes


@requires_chromium
@pytest.mark.parametrize("rotate", [False, True])
def test_qr_login_saves_a_session(platform_site, tmp_path, chromium_watch, rotate):
    site = platform_site
    out = tmp_path / "new" / "acct.json"
    out.parent.mkdir()
    notes = run(qr_login(site, str(out), rotate=rotate))
    assert notes["decoded"] == notes["shown"] == site.qr_contents[0]
    if rotate:
        assert notes["rotated"] == site.qr_contents[-1] != notes["shown"]
    assert site.tickets(headless=True) == site.tickets() and len(site.tickets()) == 1 + rotate
    assert notes["login_evidence"]["marker"] and notes["login_evidence"]["selectors"] == ["#login-panel"]
    assert notes["after"] == {"path": UPLOAD_PATH, "marker": False, "selectors": [], "publish": True}

    state = json.loads(out.read_text())
    (cookie,) = [c for c in state["cookies"] if c["name"] == SESSION_COOKIE]
    assert site.is_valid_session(cookie["value"]) and cookie["httpOnly"]
    (origin,) = state["origins"]
    assert origin["origin"] == site.base_url
    assert {"name": STORAGE_KEY, "value": site.sessions[cookie["value"]]} in origin["localStorage"]
    assert site.scans == 1
    # the saved file logs a new browser in
    evidence, _ = run(open_upload(site, str(out)))
    assert evidence["path"] == UPLOAD_PATH and evidence["publish"]
    chromium_watch.assert_clean()


@requires_chromium
def test_auto_scan_completes_without_a_hand(platform_site, tmp_path):
    from patchright.async_api import async_playwright

    site = platform_site
    site.auto_scan_after_polls = 3

    async def main():
        async with async_playwright() as p:
            browser = await launch(p)
            try:
                page = await browser.new_page()
                start = time.monotonic()
                await page.goto(site.login_url, wait_until="domcontentloaded")
                await page.wait_for_url(site.upload_url, timeout=10000)
                return time.monotonic() - start
            finally:
                await browser.close()

    elapsed = run(main())
    assert site.scans == 1 and site.polls[site.qr_contents[0].rsplit("=", 1)[1]] == 3
    assert elapsed < 5


@requires_chromium
def test_headed_browser_under_xvfb(platform_site, tmp_path, xvfb_display, chromium_watch):
    site = platform_site
    out = tmp_path / "acct.json"
    notes = run(qr_login(site, str(out), headless=False))
    assert notes["headless_ua"] is False
    assert notes["after"]["path"] == UPLOAD_PATH
    (browser,) = notes["browsers"]  # the browser process (its children carry --type=)
    assert "--headless" not in browser.split(), browser
    chromium_watch.assert_clean()


@requires_chromium
def test_auto_scan_picks_the_visible_page(platform_site, tmp_path, xvfb_display, chromium_watch):
    """A hidden browser parked on the login page (its probe found the login
    expired) and a visible one opened for the scan: each page has its own
    code, and only the visible one is scanned."""
    from patchright.async_api import async_playwright

    site = platform_site
    site.auto_scan_after_polls = 2
    site.auto_scan_headless = False
    state = site.storage_state(tmp_path / "acct.json", "revoked")
    fresh = str(tmp_path / "fresh.json")

    async def main():
        async with async_playwright() as hidden_driver:
            hidden = await launch(hidden_driver, headless=True)
            try:
                context = await hidden.new_context(storage_state=state)
                page = await context.new_page()
                await page.goto(site.upload_url, wait_until="domcontentloaded")
                parked = urllib.parse.urlsplit(page.url).path
                await site.async_wait_until(lambda s: s.shown_ticket(headless=True))
                async with async_playwright() as visible_driver:
                    visible = await launch(visible_driver, headless=False)
                    try:
                        vcontext = await visible.new_context()
                        vpage = await vcontext.new_page()
                        await vpage.goto(site.login_url, wait_until="domcontentloaded")
                        await vpage.wait_for_url(site.upload_url, timeout=10000)
                        await vcontext.storage_state(path=fresh)
                    finally:
                        await visible.close()
                await page.wait_for_timeout(600)  # the hidden page polls on, unscanned
                return parked, urllib.parse.urlsplit(page.url).path
            finally:
                await hidden.close()

    assert run(main()) == (LOGIN_PATH, LOGIN_PATH)
    (hidden_ticket,) = site.tickets(headless=True)
    (visible_ticket,) = site.tickets(headless=False)
    assert site.ticket_info(visible_ticket)["used"]
    assert not site.ticket_info(hidden_ticket)["scanned"] and site.polls[hidden_ticket] > 2
    assert site.scans == 1
    # relaunched with the file the scan wrote, the hidden browser is logged in
    evidence, _ = run(open_upload(site, fresh))
    assert evidence["path"] == UPLOAD_PATH and evidence["publish"]
    chromium_watch.assert_clean()


def test_xvfb_servers_pick_free_displays(xvfb, monkeypatch):
    with XvfbServer() as second:
        assert second.display != xvfb.display
        number = second.display[1:]
        assert pathlib.Path(f"/tmp/.X11-unix/X{number}").exists()
        proc = second.proc
    assert proc.poll() is not None and second.proc is None

    monkeypatch.setenv("PATH", "")
    assert not XvfbServer.available()
    with pytest.raises(FileNotFoundError):
        XvfbServer().start()


@requires_chromium
def test_headed_launch_without_display_fails(monkeypatch):
    from patchright.async_api import async_playwright

    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)

    async def main():
        async with async_playwright() as p:
            browser = await launch(p, headless=False)
            await browser.close()

    with pytest.raises(Exception) as info:
        run(main())
    # the launch error carries the closed-target phrase, and Chromium's own reason
    text = str(info.value).lower()
    assert "target page, context or browser has been closed" in text
    assert "missing x server or $display" in text


# ---------------------------------------------------------------- processes

@requires_chromium
def test_process_listing_sees_the_browser_while_it_runs(platform_site):
    from patchright.async_api import async_playwright

    watch = ChromiumWatch()

    async def main():
        async with async_playwright() as p:
            browser = await launch(p)
            page = await browser.new_page()
            await page.goto(platform_site.landing_url)
            during = watch.new()
            await browser.close()
            return during

    during = run(main())
    assert during and any("--remote-debugging-pipe" in p.cmdline for p in during)
    assert all(p.state != "Z" for p in during)
    assert watch.leftover(timeout=10) == []


@requires_chromium
def test_process_listing_finds_orphans_by_tag(tmp_path):
    """A browser whose parent is gone is no descendant any more; the tag still finds it."""
    watch = ChromiumWatch()
    assert os.environ[TAG_VARIABLE]
    pidfile = tmp_path / "pid"
    subprocess.run(
        ["sh", "-c", f'"$0" --headless --no-sandbox --user-data-dir="$1" about:blank '
                     f'>/dev/null 2>&1 & echo $! > "$2"',
         "/usr/lib/chromium/chromium", str(tmp_path / "profile"), str(pidfile)],
        check=True, timeout=10)
    pid = int(pidfile.read_text())
    try:
        deadline = time.monotonic() + 10
        while pid not in {p.pid for p in chromium_processes()} and time.monotonic() < deadline:
            time.sleep(0.05)
        orphan = [p for p in chromium_processes() if p.pid == pid]
        assert orphan and orphan[0].ppid != os.getpid()
        assert pid in {p.pid for p in watch.new()}
    finally:
        watch.kill_leftovers()
    assert watch.leftover(timeout=10) == []


@requires_chromium
@pytest.mark.parametrize("how", ["browser killed", "page closed"])
def test_lost_window_fails_with_the_closed_phrase(platform_site, tmp_path, chromium_watch, how):
    """What a QR login sees when the visible window goes away during the scan."""
    from patchright.async_api import async_playwright

    async def main():
        async with async_playwright() as p:
            browser = await launch(p)
            context = await browser.new_context()
            page = await context.new_page()
            await page.goto(platform_site.login_url, wait_until="domcontentloaded")
            loop = asyncio.get_running_loop()
            if how == "browser killed":
                loop.call_later(0.2, chromium_watch.kill_browsers)
            else:
                loop.call_later(0.2, lambda: asyncio.ensure_future(page.close()))
            errors = []
            for step in (lambda: page.wait_for_timeout(3000),
                         lambda: page.goto(platform_site.upload_url),
                         lambda: context.storage_state(path=str(tmp_path / "s.json"))):
                try:
                    await step()
                    errors.append(None)
                except Exception as exc:  # the library's own error type
                    errors.append(str(exc).lower())
            await browser.close()  # closing what is gone is no error
            return errors

    errors = run(main())
    phrase = "target page, context or browser has been closed"
    if how == "browser killed":
        assert all(e and phrase in e for e in errors), errors
    else:  # the context outlives its page
        assert all(e and phrase in e for e in errors[:2]) and errors[2] is None, errors
    chromium_watch.assert_clean()


@requires_chromium
def test_frozen_browser_holds_its_close_until_thawed(platform_site, chromium_watch):
    from patchright.async_api import async_playwright

    async def main():
        async with async_playwright() as p:
            browser = await launch(p)
            page = await browser.new_page()
            await page.goto(platform_site.login_url, wait_until="domcontentloaded")
            assert chromium_watch.freeze()
            close = asyncio.ensure_future(browser.close())
            done, _ = await asyncio.wait({close}, timeout=1.0)
            assert not done  # a hung browser: the close does not end by itself
            chromium_watch.thaw()
            await asyncio.wait_for(close, 20)

    run(main())
    chromium_watch.assert_clean()


def test_uploader_class_aims_at_the_site(platform_site):
    cls = uploader_class(object, platform_site, PLATFORM_NAME="站点", extra=1)
    assert cls.UPLOAD_URL == platform_site.upload_url and cls.LOGIN_URL == platform_site.login_url
    assert cls.LOGIN_MARKERS == LOGIN_MARKERS and cls.LOGIN_MARKERS is not LOGIN_MARKERS
    assert cls.LOGIN_SELECTORS == LOGIN_SELECTORS and cls.PLATFORM_NAME == "站点" and cls.extra == 1
    assert asyncio.iscoroutinefunction(cls.extract_qrcode_src)


def test_chassis_chromium_rebinds_the_launch_path(platform_site, request):
    chassis = pytest.importorskip("uploader.chassis")
    request.getfixturevalue("chassis_chromium")
    assert chassis.LOCAL_CHROME_PATH == CHROMIUM
    site_cls = uploader_class(chassis.BaseBrowserUploader, platform_site)
    assert issubclass(site_cls, chassis.BaseBrowserUploader)
    if hasattr(chassis, "_build_launch_kwargs"):
        assert chassis._build_launch_kwargs(True) == {"headless": True, "executable_path": CHROMIUM}


@requires_chromium
@pytest.mark.parametrize("kind,setting,verdict", [
    ("valid", None, None),
    ("revoked", ("expiry_style", "redirect"), "expired"),
    ("empty", ("expiry_style", "modal"), "expired"),
    ("valid", ("undecided", True), "undecided"),
])
def test_baseline_round_is_importable_and_checks_the_page(platform_site, tmp_path, kind, setting,
                                                          verdict):
    """The plain round that the benchmarks take as their baseline reaches the
    logged-in upload page, times its phases, and fails on any other page."""
    state = platform_site.storage_state(tmp_path / "acct.json", kind)
    if setting:
        setattr(platform_site, *setting)
    if verdict:
        with pytest.raises(AssertionError, match=rf"\({verdict}\)"):
            run(site_round.plain_round(platform_site.upload_url, state))
        return
    saved = tmp_path / "saved.json"
    sample = run(site_round.plain_round(platform_site.upload_url, state, settle_ms=50,
                                        save_to=str(saved), close_context=True))
    assert set(sample) == set(site_round.PHASES) | set(site_round.TOTALS) | {"total"}
    assert sample["total"] == pytest.approx(sum(sample[p] for p in site_round.PHASES))
    assert sample["settle"] >= 0.05 and min(sample[p] for p in site_round.PHASES) > 0
    assert site_round.median_phases([sample, sample])["total"] == sample["total"]
    token = json.loads(pathlib.Path(state).read_text())["cookies"][0]["value"]
    assert platform_site.presented_sessions() == [token]
    cookies = {c["name"]: c["value"] for c in json.loads(saved.read_text())["cookies"]}
    assert cookies[SESSION_COOKIE] == token and saved.stat().st_mode & 0o777 == 0o600


# ---------------------------------------------------------------- configuration

def test_config_file_written_for_a_home(tmp_path):
    path = write_ravik_config(tmp_path / "h", debug=True)
    assert json.loads(path.read_text()) == {
        "chrome_path": CHROMIUM, "chrome_headless": True, "debug": True}


@requires_chromium
def test_fresh_interpreter_takes_the_browser_from_config(platform_site, ravik_home, tmp_path):
    state = platform_site.storage_state(tmp_path / "acct.json", "valid")
    proc = run_python(
        f"""
        import asyncio, json
        import conf
        from patchright.async_api import async_playwright

        async def main():
            async with async_playwright() as p:
                browser = await p.chromium.launch(
                    executable_path=conf.LOCAL_CHROME_PATH, headless=conf.LOCAL_CHROME_HEADLESS)
                try:
                    context = await browser.new_context(storage_state={state!r})
                    page = await context.new_page()
                    await page.goto({platform_site.upload_url!r}, wait_until="domcontentloaded")
                    return page.url
                finally:
                    await browser.close()

        url = asyncio.run(main())
        print(json.dumps({{"path": conf.LOCAL_CHROME_PATH, "headless": conf.LOCAL_CHROME_HEADLESS,
                           "url": url}}))
        """,
        ravik_home, timeout=90)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    assert result == {"path": CHROMIUM, "headless": True, "url": platform_site.upload_url}
    assert platform_site.requests[-1].valid


@pytest.mark.parametrize("order,expected", [
    ("write, then import conf", {"in_time": True, "path": CHROMIUM, "headless": True}),
    ("import conf, then write", {"in_time": False, "path": "", "headless": False}),
])
def test_session_config_counts_only_before_conf_loads(fresh_home, order, expected):
    """conf keeps what it read at its first import: the session config.json is
    seen only when it is written before that import."""
    write_first = order.startswith("write")
    proc = run_python(
        f"""
        import json, shutil, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import support, browser_support
        if not {write_first!r}:
            import conf
        in_time = browser_support.write_session_config()
        import conf
        shutil.rmtree(support.SESSION_HOME)
        print(json.dumps({{"in_time": in_time, "path": conf.LOCAL_CHROME_PATH,
                           "headless": conf.LOCAL_CHROME_HEADLESS}}))
        """,
        fresh_home, env={"RAVIK_PKG_DIR": str(PKG_DIR)}, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == expected
