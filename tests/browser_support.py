"""Real-browser test infrastructure for the uploader base.

What is here
------------
* `PlatformSite`: a small creator platform served on 127.0.0.1 (ephemeral
  port, ThreadingHTTPServer on a daemon thread).  Its pages:

  - ``/creator/upload`` (`UPLOAD_PATH`, also with trailing slashes and any
    query): the upload page ("发布视频").  It needs
    a valid ``sessionid`` cookie; without one it redirects to the login page
    (``expiry_style = "redirect"``, the default) or shows a visible login
    modal at the same address (``expiry_style = "modal"``).  With
    ``undecided = True`` it redirects to the landing page instead, whatever
    the cookie: a page that proves neither a login nor its expiry.
  - ``/passport/login`` (`LOGIN_PATH`): "扫码登录" with a QR image (a PNG data
    URL made with segno, ``micro=False``).  Its script polls
    ``/passport/qrcode/poll`` every ``poll_interval_ms`` (200 ms); once the
    code is scanned the poll answer sets the session cookie, the script
    stores a value in localStorage and moves to the upload page.  A browser
    that already carries a valid cookie is redirected from the login page to
    the upload page (``login_redirects_when_logged_in``).
  - ``/creator/home`` (`LANDING_PATH`): the landing page, no login evidence.
  - ``/passport/qrcode/scan?ticket=...``: what a phone does with the decoded
    QR content (the content is this very URL); `scan_content` does the same
    from Python.

  Controls (Python methods, thread-safe; also as POST ``/__control/<name>``
  for scripts): `scan`, `scan_content`, `rotate_qr`, `expire_all_logins`,
  `issue_session`, the attributes `undecided`, `expiry_style`,
  `auto_scan_after_polls` (a page's code counts as scanned once it has been
  polled that often: the "user" scans what is on screen),
  `auto_scan_headless` (None: any page; False: only pages of a visible
  browser, so that a hidden browser parked on the login page never logs in
  by itself), `qr_ttl` (codes time out and are renewed), and `serve_html` /
  `serve_redirect` to put a page of one's own at any path.
  Every view of the login page gets a code of its own (`current_ticket` is
  the one handed out last; `shown_ticket(headless=...)` the newest one a
  page is showing).
  Observation: `hits` (requests per path), `requests` (`RequestRecord` with
  the ``sessionid`` presented, whether it was valid, and whether the browser
  was headless), `scans`, `polls` (per ticket), `qr_contents` (every code
  handed out), `tickets()`, `ticket_info()`, `sessions`,
  `presented_sessions(path)`, `wait_until` / `async_wait_until`.

* Platform attributes an uploader subclass can point at the site:
  `LOGIN_MARKERS` (pieces of URL), `LOGIN_SELECTORS` (CSS of login-form
  elements), `PUBLISH_MARKERS` (texts of the upload page), `QRCODE_SELECTOR`
  (the QR ``img``), see `uploader_attributes`.

* Storage-state files: `PlatformSite.storage_state(path, kind)` with kind
  "valid", "revoked" (a cookie the server no longer knows: the upload page
  proves the expiry), "lapsed" (a cookie whose expiry date has passed: the
  browser drops it on load) or "empty".

* Configuration: `write_ravik_config(home)` writes ``~/.ravik/config.json``
  with ``{"chrome_path": "/usr/bin/chromium", "chrome_headless": true}``.
  `conf` reads that file once, at its first import in a process.  In the
  pytest process that first import happens at collection, as soon as any
  collected test module imports a module of the package at module level
  (``from uploader import chassis`` in test_chassis_classes.py, ``import
  conf`` in test_content.py, ...), so a test module cannot write it "early
  enough" by itself once the whole suite is collected.  Hence two ways:

  - in-process: the fixture `chassis_chromium` rebinds
    ``uploader.chassis.LOCAL_CHROME_PATH`` (the module reads that global at
    each launch) for the duration of one test;
  - the real configuration path: `ravik_home` (a fresh HOME holding the
    config.json) with ``support.run_python(code, ravik_home)``; the child
    interpreter's conf reads the file at its first import.

  `write_session_config()` writes the file under ``support.SESSION_HOME`` and
  tells whether it was in time (conf not imported yet in this process).

* Xvfb: the session fixture `xvfb` (one server, display chosen by Xvfb
  itself through ``-displayfd``, so parallel runs never collide) and the
  function fixture `xvfb_display`, which sets DISPLAY for one test.  Both
  skip when Xvfb is missing.  `XvfbServer` works from plain scripts too.

* Chromium processes: `chromium_processes()` lists the live Chromium
  processes that descend from this process or carry this process's tag in
  their environment (`TAG_VARIABLE`, inherited through the automation
  driver, so the crash handlers that Chromium re-parents to init, and a
  browser orphaned by a dead driver, are found too; zombies are left out).
  `ChromiumWatch` (fixtures `chromium_watch`, `no_chromium_left`) looks at
  the processes started after it: `new()`, `browsers()`, `leftover(t)`,
  `assert_clean(t)`, and faults of a real browser: `freeze()` / `thaw()`
  (SIGSTOP/SIGCONT: a hung browser whose close, and the driver stop, do not
  end until thawed) and `kill_browsers()` (a crashed or closed window: the
  page's operations fail with "Target page, context or browser has been
  closed").  Both fixtures thaw and kill what is left after the test;
  `no_chromium_left` also fails the test when something was left.

* Uploader classes: `uploader_class(base, site, **attrs)` derives a
  platform class from `base` (say `chassis.BaseBrowserUploader`) with the
  site's attributes and an `extract_qrcode_src` hook.

Usage (a chassis test, in-process)::

    from browser_support import (  # noqa: F401  (fixtures by name)
        chassis_chromium, no_chromium_left, platform_site, uploader_class, xvfb, xvfb_display)

    def test_cookie_auth(chassis_chromium, platform_site, no_chromium_left, tmp_path):
        cls = uploader_class(chassis_chromium.BaseBrowserUploader, platform_site)
        state = platform_site.storage_state(tmp_path / "acct.json", "valid")
        assert asyncio.run(cls.cookie_auth(state)) is True
        platform_site.expire_all_logins()
        assert asyncio.run(cls.cookie_auth(state)) is False

    def test_headed_scan(chassis_chromium, platform_site, xvfb_display, tmp_path):
        platform_site.auto_scan_after_polls = 3   # the "user" scans once the page polls
        ...

Headed browsers need DISPLAY before the automation driver starts (the
driver hands its environment to the browsers); `xvfb_display` sets it.
Chromium writes ~/.config/chromium and ~/.cache under HOME, which the suite
points at a temporary folder.
"""
import asyncio
import base64
import collections
import contextlib
import html
import http.cookies
import http.server
import io
import json
import os
import pathlib
import secrets
import shutil
import signal
import subprocess
import threading
import time
import urllib.parse
import uuid

import pytest
import segno

CHROMIUM = "/usr/bin/chromium"

UPLOAD_PATH = "/creator/upload"
LOGIN_PATH = "/passport/login"
LANDING_PATH = "/creator/home"
POLL_PATH = "/passport/qrcode/poll"
SCAN_PATH = "/passport/qrcode/scan"
CONTROL_PREFIX = "/__control/"

SESSION_COOKIE = "sessionid"
SESSION_MAX_AGE = 30 * 24 * 3600
STORAGE_KEY = "passport_uid"  # the localStorage key the login page sets

# The site as a platform uploader subclass would describe it.
PLATFORM_NAME = "测试平台"
LOGIN_MARKERS = ["passport", "/login"]
PUBLISH_MARKERS = ["发布视频", "上传视频"]
LOGIN_SELECTORS = ("div.login-modal", "#login-panel")
QRCODE_SELECTOR = "#login-panel img.qrcode-img"
PUBLISH_SELECTOR = "#publish-btn"
UPLOAD_ROOT_SELECTOR = "#upload-root"

TAG_VARIABLE = "RAVIK_TEST_BROWSER_TAG"
# Every browser started from this process (through the automation driver)
# inherits this tag, which lets `chromium_processes` find orphans too.
PROCESS_TAG = os.environ.setdefault(TAG_VARIABLE, f"{os.getpid()}-{uuid.uuid4().hex[:12]}")

STORAGE_KINDS = ("valid", "revoked", "lapsed", "empty")


def qr_data_url(content, scale=6, border=4):
    """A PNG data URL of the QR code of `content` (segno, full-size symbol)."""
    buf = io.BytesIO()
    segno.make(content, micro=False).save(buf, kind="png", scale=scale, border=border)
    return "data:image/png;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


# ---------------------------------------------------------------- pages

_STYLE = """
body { font-family: "PingFang SC", "Microsoft YaHei", sans-serif; margin: 0; background: #f5f6f7; }
header { background: #161823; color: #fff; padding: 12px 24px; }
main { max-width: 960px; margin: 24px auto; background: #fff; padding: 24px; border-radius: 8px; }
.qrcode-box { width: 220px; margin: 16px auto; text-align: center; }
.qrcode-img { width: 200px; height: 200px; }
.upload-area { border: 2px dashed #c0c4cc; padding: 48px; text-align: center; color: #606266; }
.login-modal { position: fixed; inset: 0; background: rgba(0,0,0,.5); }
.login-modal .panel { width: 320px; margin: 120px auto; background: #fff; padding: 24px; }
"""


def _page(title, body, script=""):
    return (
        "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        f"<title>{html.escape(title)}</title><style>{_STYLE}</style></head>\n"
        f"<body>\n<header>创作者服务中心</header>\n{body}\n"
        + (f"<script>\n{script}\n</script>\n" if script else "")
        + "</body></html>\n"
    )


def _login_modal(visible):
    style = "" if visible else ' style="display:none"'
    return (
        f'<div class="login-modal"{style}><div class="panel">'
        "<h2>扫码登录</h2><p>登录后即可发布视频</p>"
        '<button class="login-btn">登录</button></div></div>'
    )


def upload_page_html():
    body = (
        '<main id="upload-root" data-page="upload">'
        "<h1>发布视频</h1>"
        '<div class="upload-area"><input type="file" accept="video/*" class="upload-input">'
        "<p>点击上传视频，或将视频文件拖入此区域</p></div>"
        '<label>作品标题 <input name="title" placeholder="填写作品标题"></label>'
        '<button id="publish-btn">发布</button>'
        "</main>"
        + _login_modal(False)  # the platform keeps a hidden login modal on every page
    )
    return _page("发布视频 - 创作者服务中心", body)


def upload_page_logged_out_html():
    """The upload address answered with a visible login modal (no redirect)."""
    body = '<main id="upload-root" data-page="guest"><h1>创作者服务中心</h1></main>' + _login_modal(True)
    return _page("创作者服务中心", body)


def landing_page_html():
    body = (
        '<main id="landing-root"><h1>欢迎来到创作者服务中心</h1>'
        "<p>平台公告：春节期间审核时间可能延长。</p>"
        '<a href="/help">帮助中心</a></main>'
    )
    return _page("创作者服务中心", body)


_LOGIN_SCRIPT = """
(function () {
  var ticket = %(ticket)s;
  var interval = %(interval)d;
  var img = document.querySelector("#login-panel img.qrcode-img");
  var tip = document.getElementById("qrcode-tip");
  function again() { setTimeout(poll, interval); }
  function poll() {
    fetch("%(poll)s?ticket=" + encodeURIComponent(ticket),
          {cache: "no-store", credentials: "same-origin"})
      .then(function (r) { return r.json(); })
      .then(function (data) {
        if (data.status === "confirmed") {
          tip.textContent = "登录成功，正在跳转…";
          try { localStorage.setItem("%(key)s", data.uid); } catch (e) {}
          location.replace(data.redirect);
          return;
        }
        if (data.status === "expired") {
          ticket = data.ticket;
          img.src = data.qrcode;
          tip.textContent = "二维码已过期，已为你刷新";
        }
        again();
      })
      .catch(again);
  }
  again();
})();
"""


def login_page_html(ticket, data_url, interval_ms):
    body = (
        '<main id="login-panel" class="login-panel">'
        "<h1>扫码登录</h1>"
        '<div class="qrcode-box">'
        f'<img class="qrcode-img" alt="登录二维码" src="{data_url}">'
        '<p id="qrcode-tip">请使用手机 App 扫描二维码登录</p></div>'
        '<p class="other-way">密码登录 | 验证码登录</p>'
        "</main>"
    )
    script = _LOGIN_SCRIPT % {"ticket": json.dumps(ticket), "interval": int(interval_ms),
                              "poll": POLL_PATH, "key": STORAGE_KEY}
    return _page("登录 - 创作者服务中心", body, script)


# ---------------------------------------------------------------- the site

# session: the sessionid presented (None: none); valid: the server knew it;
# headless: the browser announced itself as headless Chromium (None: no user agent)
RequestRecord = collections.namedtuple("RequestRecord", "method path query session valid headless")


class PlatformSite:
    """A local creator platform with QR login; see the module description."""

    def __init__(self, *, poll_interval_ms=200, host="127.0.0.1"):
        self.host = host
        self.poll_interval_ms = poll_interval_ms
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._server = None
        self._thread = None
        # behaviour switches (read at each request)
        self.undecided = False
        self.expiry_style = "redirect"
        self.login_redirects_when_logged_in = True
        self.auto_scan_after_polls = None
        self.auto_scan_headless = None
        self.qr_ttl = None
        # state
        self.sessions = {}          # token -> uid
        self._tickets = {}          # ticket -> its state, see _issue_ticket
        self.current_ticket = None  # the code handed out last
        self._overrides = {}        # path -> (status, headers, body)
        self.reset_counters()

    # -- life
    def start(self):
        site = self

        class Handler(_Handler):
            pass

        Handler.site = site
        server = _Server((self.host, 0), Handler)
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, name="platform-site",
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        server, self._server = self._server, None
        if server is None:
            return
        server.shutdown()
        server.server_close()
        self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- addresses
    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def base_url(self):
        return f"http://{self.host}:{self.port}"

    def url(self, path):
        return self.base_url + path

    @property
    def upload_url(self):
        return self.url(UPLOAD_PATH)

    @property
    def login_url(self):
        return self.url(LOGIN_PATH)

    @property
    def landing_url(self):
        return self.url(LANDING_PATH)

    def uploader_attributes(self):
        """Class attributes of a platform uploader aimed at this site."""
        return uploader_attributes(self)

    # -- counters
    def reset_counters(self):
        with self._lock:
            self.hits = collections.Counter()
            self.requests = []
            self.polls = collections.Counter()
            self.scans = 0
            self.qr_contents = []
            self.sessions_issued = 0

    def presented_sessions(self, path=UPLOAD_PATH):
        """The session cookies presented on requests of `path` (None: no cookie)."""
        with self._lock:
            return [r.session for r in self.requests if r.path == path]

    # -- QR tickets
    # Every view of the login page gets a code (ticket) of its own, as on a
    # real platform: a hidden browser parked on the login page and a visible
    # one opened for the scan never share a code.

    def _issue_ticket(self, headless):
        ticket = secrets.token_hex(8)
        content = f"{self.base_url}{SCAN_PATH}?ticket={ticket}"
        self._tickets[ticket] = {
            "created": time.monotonic(), "scanned": False, "used": False, "replaced_by": None,
            "headless": headless, "content": content, "data_url": qr_data_url(content)}
        self.current_ticket = ticket
        self.qr_contents.append(content)
        self._changed.notify_all()
        return ticket

    def _replace(self, ticket):
        new = self._issue_ticket(self._tickets[ticket]["headless"])
        self._tickets[ticket]["replaced_by"] = new
        return new

    def _timed_out(self, info):
        return (self.qr_ttl is not None and not info["scanned"]
                and time.monotonic() - info["created"] >= self.qr_ttl)

    def _live(self, ticket):
        """The code that a page which was shown `ticket` should show now."""
        while self._tickets[ticket]["replaced_by"]:
            ticket = self._tickets[ticket]["replaced_by"]
        if self._tickets[ticket]["used"] or self._timed_out(self._tickets[ticket]):
            ticket = self._replace(ticket)
        return ticket

    def ticket_info(self, ticket):
        """A copy of the state of one code (KeyError for an unknown one)."""
        with self._lock:
            return dict(self._tickets[ticket])

    def tickets(self, headless=None):
        """The codes handed out, oldest first; `headless` filters by the browser
        that asked (True: a headless Chromium, False: a visible one)."""
        with self._lock:
            return [t for t, info in self._tickets.items()
                    if headless is None or info["headless"] is headless]

    def shown_ticket(self, headless=None):
        """The newest code that a login page is showing now (its script has
        polled it and it is neither replaced nor used), or None.

        As a predicate: ``await site.async_wait_until(lambda s: s.shown_ticket(headless=False))``.
        """
        with self._lock:
            for ticket in reversed(self.tickets(headless)):
                info = self._tickets[ticket]
                if self.polls[ticket] and not info["replaced_by"] and not info["used"]:
                    return ticket
            return None

    @property
    def current_qr_content(self):
        """The content of the code handed out last (None before any login page)."""
        with self._lock:
            return self._tickets[self.current_ticket]["content"] if self.current_ticket else None

    @property
    def current_qr_data_url(self):
        with self._lock:
            return self._tickets[self.current_ticket]["data_url"] if self.current_ticket else None

    def rotate_qr(self, ticket=None):
        """Replace a code (the one handed out last by default) by a new one.

        The page showing it picks the new code up at its next poll; the old
        one can no longer be scanned.  Returns the new ticket.
        """
        with self._lock:
            ticket = ticket or self.current_ticket
            if ticket is None:
                raise LookupError("no QR code has been handed out yet")
            while self._tickets[ticket]["replaced_by"]:
                ticket = self._tickets[ticket]["replaced_by"]
            return self._replace(ticket)

    def scan(self, ticket=None):
        """Complete the scan of `ticket` (the code handed out last by default).

        The login page that shows the code notices it at its next poll, gets
        the session cookie and moves to the upload page.  Returns the ticket;
        raises KeyError for an unknown ticket and ValueError for a replaced,
        timed-out or already used one.
        """
        with self._lock:
            ticket = ticket or self.current_ticket
            if ticket is None:
                raise KeyError("no QR code has been handed out yet")
            info = self._tickets[ticket]
            if info["replaced_by"] or info["used"] or self._timed_out(info):
                raise ValueError(f"QR ticket {ticket} is no longer valid")
            info["scanned"] = True
            self.scans += 1
            self._changed.notify_all()
            return ticket

    def scan_content(self, content):
        """Scan the code whose decoded text is `content` (as a phone would)."""
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(content).query)
        return self.scan(query["ticket"][0])

    # -- sessions
    def issue_session(self):
        """A new valid session token, as a finished login gives one."""
        with self._lock:
            token = secrets.token_hex(16)
            self.sessions[token] = f"creator-{10000 + len(self.sessions) + 1}"
            self.sessions_issued += 1
            return token

    def expire_all_logins(self):
        """Forget every session on the server side; returns how many there were."""
        with self._lock:
            count = len(self.sessions)
            self.sessions.clear()
            return count

    def is_valid_session(self, token):
        with self._lock:
            return token is not None and token in self.sessions

    # -- pages of one's own
    def serve_html(self, path, body, status=200):
        """Answer GET `path` (without query) with `body` instead of the built-in page."""
        with self._lock:
            self._overrides[path] = (status, {"Content-Type": "text/html; charset=utf-8"},
                                     body.encode("utf-8"))

    def serve_redirect(self, path, location, status=302):
        with self._lock:
            self._overrides[path] = (status, {"Location": location}, b"")

    def clear_override(self, path):
        with self._lock:
            self._overrides.pop(path, None)

    # -- storage-state files
    def cookie(self, token, expires=None):
        """A cookie of the storage-state format for `token`."""
        return {
            "name": SESSION_COOKIE, "value": token, "domain": self.host, "path": "/",
            "expires": time.time() + SESSION_MAX_AGE if expires is None else expires,
            "httpOnly": True, "secure": False, "sameSite": "Lax",
        }

    def storage_state(self, path, kind="valid"):
        """Write a storage-state JSON file for this site; returns its path as str.

        kind: "valid" (a fresh session the server knows), "revoked" (a
        session the server does not know: the upload page proves the expiry),
        "lapsed" (a known session whose cookie has expired: the browser drops
        it, so the upload page proves the expiry too), "empty" (no cookie).
        """
        if kind not in STORAGE_KINDS:
            raise ValueError(f"unknown storage-state kind {kind!r}")
        cookies = []
        if kind == "valid":
            cookies.append(self.cookie(self.issue_session()))
        elif kind == "revoked":
            cookies.append(self.cookie(secrets.token_hex(16)))
        elif kind == "lapsed":
            cookies.append(self.cookie(self.issue_session(), expires=time.time() - 3600))
        state = {"cookies": cookies, "origins": []}
        if kind != "empty":
            state["origins"].append({"origin": self.base_url, "localStorage": [
                {"name": STORAGE_KEY, "value": "creator-10001"}]})
        path = pathlib.Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(state, ensure_ascii=False, indent=2), encoding="utf-8")
        return str(path)

    # -- waiting
    def wait_until(self, predicate, timeout=10.0):
        """Block until `predicate(site)` is true (re-tested after each request); returns it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                value = predicate(self)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("platform site: condition not reached")
                self._changed.wait(min(left, 0.1))

    async def async_wait_until(self, predicate, timeout=10.0, step=0.02):
        """`wait_until` for coroutines: never blocks the event loop."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                value = predicate(self)
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError("platform site: condition not reached")
            await asyncio.sleep(step)

    @staticmethod
    def login_page_polled(site):
        """Predicate: the code handed out last is on a page whose script has polled it."""
        return site.current_ticket is not None and site.polls[site.current_ticket] > 0

    # -- request handling (called on the server's threads)
    def _record(self, method, path, query, token, headless):
        with self._lock:
            valid = token is not None and token in self.sessions
            self.hits[path] += 1
            self.requests.append(RequestRecord(method, path, query, token, valid, headless))
            self._changed.notify_all()
            return valid

    def _route(self, method, path, query, token, headless=None):
        """(status, headers, body) for one request."""
        valid = self._record(method, path, query, token, headless)
        with self._lock:
            if method == "POST" and path.startswith(CONTROL_PREFIX):
                return self._control(path[len(CONTROL_PREFIX):], query)
            if method == "GET" and path == CONTROL_PREFIX + "state":
                return _json(200, self._state())
            if method != "GET":
                return _text(405, "method not allowed")
            if path in self._overrides:
                return self._overrides[path]
            if path.rstrip("/") == UPLOAD_PATH:  # trailing slashes reach the same page
                if self.undecided:
                    return _redirect(LANDING_PATH)
                if valid:
                    return _html(upload_page_html())
                if self.expiry_style == "modal":
                    return _html(upload_page_logged_out_html())
                return _redirect(LOGIN_PATH + "?redirect_url=" + urllib.parse.quote(UPLOAD_PATH, safe=""))
            if path == LOGIN_PATH:
                if valid and self.login_redirects_when_logged_in:
                    return _redirect(UPLOAD_PATH)
                ticket = self._issue_ticket(headless)
                info = self._tickets[ticket]
                return _html(login_page_html(ticket, info["data_url"], self.poll_interval_ms))
            if path == LANDING_PATH:
                return _html(landing_page_html())
            if path == POLL_PATH:
                return self._poll(query.get("ticket", [""])[0])
            if path == SCAN_PATH:
                try:
                    self.scan(query.get("ticket", [""])[0])
                except (KeyError, ValueError):
                    return _json(410, {"status": "expired"})
                return _json(200, {"status": "scanned"})
            return _text(404, "not found")

    def _poll(self, ticket):
        self.polls[ticket] += 1
        info = self._tickets.get(ticket)
        if info is None:
            return _json(404, {"status": "unknown"})
        live = self._live(ticket)
        if live != ticket:
            return _json(200, {"status": "expired", "ticket": live,
                               "qrcode": self._tickets[live]["data_url"]})
        if (not info["scanned"] and self.auto_scan_after_polls is not None
                and self.polls[ticket] >= self.auto_scan_after_polls
                and self.auto_scan_headless in (None, info["headless"])):
            self.scan(ticket)
        if not info["scanned"]:
            return _json(200, {"status": "waiting"})
        info["used"] = True
        token = self.issue_session()
        cookie = (f"{SESSION_COOKIE}={token}; Path=/; Max-Age={SESSION_MAX_AGE}; "
                  "HttpOnly; SameSite=Lax")
        status, headers, body = _json(200, {"status": "confirmed", "redirect": UPLOAD_PATH,
                                            "uid": self.sessions[token]})
        headers["Set-Cookie"] = cookie
        return status, headers, body

    def _control(self, name, query):
        arg = query.get("value", [None])[0]
        if name == "scan":
            try:
                return _json(200, {"ticket": self.scan(arg)})
            except (KeyError, ValueError) as exc:
                return _json(409, {"error": str(exc)})
        if name == "rotate":
            try:
                return _json(200, {"ticket": self.rotate_qr(arg)})
            except (KeyError, LookupError) as exc:
                return _json(409, {"error": str(exc)})
        if name == "expire":
            return _json(200, {"expired": self.expire_all_logins()})
        if name == "undecided":
            self.undecided = arg not in (None, "", "0", "false")
            return _json(200, {"undecided": self.undecided})
        if name == "reset":
            self.reset_counters()
            return _json(200, {})
        return _json(404, {"error": f"no control {name}"})

    def _state(self):
        return {"hits": dict(self.hits), "scans": self.scans, "sessions": len(self.sessions),
                "current_ticket": self.current_ticket, "undecided": self.undecided,
                "polls": dict(self.polls)}


def _html(text, status=200):
    return status, {"Content-Type": "text/html; charset=utf-8"}, text.encode("utf-8")


def _json(status, data):
    return status, {"Content-Type": "application/json; charset=utf-8", "Cache-Control": "no-store"}, \
        json.dumps(data, ensure_ascii=False).encode("utf-8")


def _text(status, text):
    return status, {"Content-Type": "text/plain; charset=utf-8"}, text.encode("utf-8")


def _redirect(location):
    return 302, {"Location": location}, b""


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False  # keep-alive connections of a live browser must not block stop()
    allow_reuse_address = True


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30
    site = None

    def log_message(self, *args):
        pass

    def _serve(self, method):
        parts = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parts.query)
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        token = None
        raw = self.headers.get("Cookie")
        if raw:
            jar = http.cookies.SimpleCookie()
            try:
                jar.load(raw)
            except http.cookies.CookieError:
                pass
            if SESSION_COOKIE in jar:
                token = jar[SESSION_COOKIE].value
        agent = self.headers.get("User-Agent")
        headless = None if agent is None else "HeadlessChrome" in agent
        try:
            status, headers, body = self.site._route(method, parts.path, query, token, headless)
        except Exception as exc:  # a fault of the site itself shows as a 500 page
            status, headers, body = _text(500, f"{type(exc).__name__}: {exc}")
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if method != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")


def uploader_attributes(site):
    """Class attributes of a platform uploader aimed at `site`."""
    return {
        "PLATFORM_NAME": PLATFORM_NAME,
        "UPLOAD_URL": site.upload_url,
        "LOGIN_URL": site.login_url,
        "LOGIN_MARKERS": list(LOGIN_MARKERS),
        "PUBLISH_MARKERS": list(PUBLISH_MARKERS),
        "LOGIN_SELECTORS": tuple(LOGIN_SELECTORS),
    }


async def extract_qrcode_src(page):
    """The QR image source of the site's login page, as a platform hook would read it."""
    locator = page.locator(QRCODE_SELECTOR).first
    if await locator.count() == 0:
        return None
    return await locator.get_attribute("src")


def uploader_class(base, site, name="SiteUploader", **namespace):
    """A platform uploader class derived from `base` and aimed at `site`.

    It carries `uploader_attributes(site)` and an `extract_qrcode_src` hook
    (a class-method coroutine reading the site's QR image); `namespace`
    adds or replaces attributes.  Instances get `account_file` and
    `headless` set by the test, as a platform's constructor would.
    """
    attrs = dict(uploader_attributes(site))

    async def _extract(cls, page):
        return await extract_qrcode_src(page)

    attrs["extract_qrcode_src"] = classmethod(_extract)
    attrs.update(namespace)
    return type(name, (base,), attrs)


# ---------------------------------------------------------------- configuration

def write_ravik_config(home, *, chrome_path=CHROMIUM, chrome_headless=True, **extra):
    """Write `home`/.ravik/config.json; returns its path."""
    base = pathlib.Path(home) / ".ravik"
    base.mkdir(parents=True, exist_ok=True)
    data = {"chrome_path": chrome_path, "chrome_headless": chrome_headless, **extra}
    target = base / "config.json"
    target.write_text(json.dumps(data, ensure_ascii=False), encoding="utf-8")
    return target


def write_session_config():
    """Write the browser config.json under support.SESSION_HOME.

    Returns True when it was in time, that is when `conf` has not been
    imported in this process yet (it reads the file once, at that import).
    """
    import sys

    from support import SESSION_HOME

    write_ravik_config(SESSION_HOME)
    return "conf" not in sys.modules


# ---------------------------------------------------------------- Xvfb

class XvfbServer:
    """An Xvfb server on a display that Xvfb picks itself (-displayfd)."""

    def __init__(self, size="1280x800x24"):
        self.size = size
        self.proc = None
        self.display = None

    @staticmethod
    def available():
        return shutil.which("Xvfb") is not None

    def start(self, timeout=15.0):
        binary = shutil.which("Xvfb")
        if binary is None:
            raise FileNotFoundError("Xvfb")
        read_end, write_end = os.pipe()
        try:
            self.proc = subprocess.Popen(
                [binary, "-displayfd", str(write_end), "-screen", "0", self.size, "-nolisten", "tcp"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, start_new_session=True)
        finally:
            os.close(write_end)
        data = b""
        deadline = time.monotonic() + timeout
        try:
            while not data.endswith(b"\n"):
                if time.monotonic() > deadline:
                    raise TimeoutError("Xvfb did not report its display")
                chunk = os.read(read_end, 32)
                if not chunk:
                    break
                data += chunk
        finally:
            os.close(read_end)
        if not data.strip():
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            self.stop()
            raise RuntimeError(f"Xvfb failed to start: {err.strip()}")
        self.display = ":" + data.decode().strip()
        return self

    def stop(self):
        proc, self.proc = self.proc, None
        if proc is None:
            return
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
        if proc.stderr:
            proc.stderr.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------- Chromium processes

ChromiumProcess = collections.namedtuple("ChromiumProcess", "pid ppid state cmdline")

_CHROMIUM_NAMES = ("chromium", "chrome", "headless_shell", "chrome_crashpad_handler")


def _proc_stat(pid):
    with open(f"/proc/{pid}/stat", "rb") as fh:
        raw = fh.read().decode(errors="replace")
    # the command name is in parentheses and may itself hold blanks
    rest = raw[raw.rindex(")") + 2:].split()
    return rest[0], int(rest[1])  # state, ppid


def _is_chromium(pid):
    try:
        exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        exe = ""
    try:
        with open(f"/proc/{pid}/comm") as fh:
            comm = fh.read().strip()
    except OSError:
        comm = ""
    return exe in _CHROMIUM_NAMES or comm in _CHROMIUM_NAMES or comm.startswith("chrom")


def _has_tag(pid, tag):
    try:
        with open(f"/proc/{pid}/environ", "rb") as fh:
            return f"{TAG_VARIABLE}={tag}".encode() in fh.read().split(b"\0")
    except OSError:
        return False


def chromium_processes(*, root=None, include_zombies=False):
    """Live Chromium processes started from this process (descendants of `root`,
    default this process, or carrying this process's tag in their environment)."""
    root = os.getpid() if root is None else root
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                table[int(entry)] = _proc_stat(entry)
            except (OSError, ValueError, IndexError):
                pass
    children = collections.defaultdict(list)
    for pid, (_, ppid) in table.items():
        children[ppid].append(pid)
    descendants, todo = set(), [root]
    while todo:
        for child in children.get(todo.pop(), ()):
            if child not in descendants:
                descendants.add(child)
                todo.append(child)
    found = []
    for pid, (state, ppid) in sorted(table.items()):
        if state == "Z" and not include_zombies:
            continue
        if pid == os.getpid() or not _is_chromium(pid):
            continue
        if pid in descendants or _has_tag(pid, PROCESS_TAG):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as fh:
                    cmd = fh.read().replace(b"\0", b" ").decode(errors="replace").strip()
            except OSError:
                cmd = ""
            found.append(ChromiumProcess(pid, ppid, state, cmd))
    return found


class ChromiumWatch:
    """Chromium processes that appeared after the watch began."""

    def __init__(self):
        self.before = {p.pid for p in chromium_processes()}
        self.frozen = []

    def new(self):
        return [p for p in chromium_processes() if p.pid not in self.before]

    def leftover(self, timeout=10.0):
        """The new Chromium processes still alive after waiting up to `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            left = self.new()
            if not left or time.monotonic() >= deadline:
                return left
            time.sleep(0.05)

    def assert_clean(self, timeout=10.0):
        left = self.leftover(timeout)
        assert not left, "Chromium processes left: " + "; ".join(
            f"{p.pid} ({p.state}) {p.cmdline[:120]}" for p in left)

    def browsers(self):
        """The new browser processes proper (not their helpers, which carry --type=)."""
        return [p for p in self.new()
                if p.cmdline.split()[:1] and p.cmdline.split()[0].endswith("/chromium")
                and "--type=" not in p.cmdline]

    def _signal(self, procs, signum):
        sent = []
        for proc in procs:
            with contextlib.suppress(OSError):
                os.kill(proc.pid, signum)
                sent.append(proc.pid)
        return sent

    def freeze(self):
        """Stop (SIGSTOP) every new Chromium process: a hung browser.

        While frozen, closing its context or browser does not finish, and
        neither does stopping the automation driver; `thaw` lets them end.
        """
        self.frozen = sorted(set(self.frozen) | set(self._signal(self.new(), signal.SIGSTOP)))
        return self.frozen

    def thaw(self):
        """Continue (SIGCONT) what `freeze` stopped."""
        for pid in self.frozen:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGCONT)
        self.frozen = []

    def kill_browsers(self):
        """Kill (SIGKILL) the new browser processes: a crashed or closed window.

        Operations on its pages then fail with the library's
        "Target page, context or browser has been closed" error."""
        return self._signal(self.browsers(), signal.SIGKILL)

    def kill_leftovers(self):
        self.thaw()
        return self._signal(self.new(), signal.SIGKILL)


# ---------------------------------------------------------------- fixtures

chromium_missing = not os.path.exists(CHROMIUM)
requires_chromium = pytest.mark.skipif(chromium_missing, reason=f"{CHROMIUM} is not installed")


@pytest.fixture
def platform_site():
    """A running `PlatformSite`, stopped after the test."""
    site = PlatformSite().start()
    try:
        yield site
    finally:
        site.stop()


@pytest.fixture
def ravik_home(tmp_path):
    """A fresh HOME whose ~/.ravik/config.json points at Debian's Chromium, headless."""
    home = tmp_path / "home"
    write_ravik_config(home)
    return home


@pytest.fixture
def chassis_chromium(monkeypatch):
    """`uploader.chassis` with LOCAL_CHROME_PATH rebound to Debian's Chromium for one test."""
    from uploader import chassis

    monkeypatch.setattr(chassis, "LOCAL_CHROME_PATH", CHROMIUM)
    return chassis


@pytest.fixture(scope="session")
def xvfb():
    """One Xvfb server for the session; skips when Xvfb is missing."""
    if not XvfbServer.available():
        pytest.skip("Xvfb is not installed: headed browser tests need a virtual display")
    server = XvfbServer().start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def xvfb_display(xvfb, monkeypatch):
    """DISPLAY set to the session's Xvfb for one test; returns the display name.

    Set it before the automation driver starts: the driver hands its own
    environment to the browsers it launches.
    """
    monkeypatch.setenv("DISPLAY", xvfb.display)
    return xvfb.display


@pytest.fixture
def chromium_watch():
    """A `ChromiumWatch`; after the test it thaws and kills what the test left.

    It asserts nothing by itself: call `assert_clean()` in the test, or use
    `no_chromium_left`."""
    watch = ChromiumWatch()
    try:
        yield watch
    finally:
        watch.kill_leftovers()


@pytest.fixture
def no_chromium_left():
    """A `ChromiumWatch` that fails the test (at teardown) when a Chromium
    process it started is still alive 10 s after the test body."""
    watch = ChromiumWatch()
    try:
        yield watch
        watch.thaw()
        left = watch.leftover(10.0)
        assert not left, "Chromium processes left: " + "; ".join(
            f"{p.pid} ({p.state}) {p.cmdline[:120]}" for p in left)
    finally:
        watch.kill_leftovers()
