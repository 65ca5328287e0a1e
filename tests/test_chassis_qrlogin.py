"""uploader.chassis: the cookie check and the standalone QR login (setup,
cookie_gen, _save_state_and_validate, the QR callback and the QR toolkit),
against the scripted platform of tests/flows_support.py: every wait moves a
fake clock, so the 100 polls of 3000 ms cost no time."""
import os
import stat
import asyncio
import json
import os

import pytest

from flows_support import LOGIN_URL, PLATFORM_NAME, UPLOAD_URL, LaunchError, World, uploader_class
from support import run_python
from uploader import chassis


@pytest.fixture
def world(monkeypatch):
    world = World().install(monkeypatch, chassis)
    yield world
    world.assert_references_intact()


@pytest.fixture
def cls(world):
    return uploader_class(chassis, world)


def run(coro):
    return asyncio.run(coro)


# ---------------------------------------------------------------- cookie check

def test_missing_login_file_starts_nothing(world, cls, tmp_path):
    assert run(cls.cookie_auth(str(tmp_path / "missing.json"))) is False
    assert world.log == []


def test_valid_and_expired_logins(world, cls, tmp_path):
    valid = world.login_file(tmp_path / "valid.json")
    expired = world.login_file(tmp_path / "expired.json", valid=False)
    before = (tmp_path / "valid.json").read_bytes()
    assert run(cls.cookie_auth(valid)) is True
    assert run(cls.cookie_auth(expired)) is False
    assert (tmp_path / "valid.json").read_bytes() == before  # only read
    launch, = world.steps("launch")[:1]
    assert launch[2]["headless"] is True
    first = world.log[:world.log.index(("driver.stop", 1)) + 1]
    kinds = [e[0] for e in first]
    assert kinds == ["driver.new", "driver.start", "launch", "new_context", "new_page", "goto",
                     "wait", "count", "close.browser", "driver.stop"]
    assert ("wait", 4, 3000) in first and first[3][3] == valid


def test_undecided_page_raises_after_closing(world, cls, tmp_path):
    world.undecided = True
    with pytest.raises(chassis.LoginCheckError) as info:
        run(cls.cookie_auth(world.login_file(tmp_path / "a.json")))
    assert info.value.args == ("page",)
    assert [e[0] for e in world.closes()] == ["close.browser", "driver.stop"]


def test_launched_headless_even_for_a_visible_uploader(world, tmp_path):
    cls = uploader_class(chassis, world, headless=False)
    run(cls.cookie_auth(world.login_file(tmp_path / "a.json")))
    assert world.steps("launch")[0][2]["headless"] is True


def test_launch_failure_closes_nothing_but_stops_the_driver(world, cls, tmp_path):
    world.launch_failures = 2
    with pytest.raises(LaunchError):
        run(cls.cookie_auth(world.login_file(tmp_path / "a.json")))
    assert world.closes() == [("driver.stop", 1)]


def test_a_failing_close_replaces_the_verdict(world, cls, tmp_path, monkeypatch):
    import flows_support

    async def close(self):
        raise RuntimeError("close failed")

    monkeypatch.setattr(flows_support.FakeBrowser, "close", close)
    with pytest.raises(RuntimeError, match="close failed"):
        run(cls.cookie_auth(world.login_file(tmp_path / "a.json")))
    assert world.drivers[0].stopped


def test_overriding_check_upload_page_leaves_the_cookie_check_alone(world, tmp_path):
    class Platform(uploader_class(chassis, world)):
        @classmethod
        async def check_upload_page(cls, page):
            return False

    assert run(Platform.cookie_auth(world.login_file(tmp_path / "a.json"))) is True


def test_cookie_auth_is_login_checked_then_bound_to_the_class():
    binding = vars(chassis.BaseBrowserUploader)["cookie_auth"]
    assert isinstance(binding, classmethod)
    # the stand-in login_check keeps the wrapped function (functools.wraps)
    assert binding.__func__.__wrapped__.__qualname__ == "BaseBrowserUploader.cookie_auth"
    assert asyncio.iscoroutinefunction(binding.__func__.__wrapped__)


# ---------------------------------------------------------------- setup

@pytest.mark.parametrize("return_detail", [False, True])
def test_setup_missing_file_without_handle(world, cls, tmp_path, return_detail):
    path = str(tmp_path / "missing.json")
    result = run(cls.setup(path, return_detail=return_detail))
    assert world.log == []
    if return_detail:
        assert result == {"success": False, "status": "cookie_invalid",
                          "message": "cookie文件不存在或已失效", "account_file": path,
                          "qrcode": None, "current_url": ""}
    else:
        assert result is False


def test_setup_valid_login(world, cls, tmp_path):
    path = world.login_file(tmp_path / "acct.json")
    assert run(cls.setup(path)) is True
    assert run(cls.setup(path, False, True)) == {
        "success": True, "status": "cookie_valid", "message": "cookie有效", "account_file": path,
        "qrcode": None, "current_url": ""}


def test_setup_hands_over_to_cookie_gen(world, tmp_path):
    calls = []

    class Platform(uploader_class(chassis, world)):
        @classmethod
        async def cookie_gen(cls, *args, **kwargs):
            calls.append((args, kwargs))
            return cls.result

    path = world.login_file(tmp_path / "acct.json", valid=False)
    callback = object()
    Platform.result = {"success": "yes", "status": "x"}
    assert run(Platform.setup(path, True, False, callback, "hl")) == "yes"
    assert calls == [((path,), {"qrcode_callback": callback, "headless": "hl"})]
    assert run(Platform.setup(path, handle=True, return_detail=True)) is Platform.result
    Platform.result = True
    assert run(Platform.setup(path, handle=True)) is True
    Platform.result = {"status": "x"}
    with pytest.raises(KeyError):
        run(Platform.setup(path, handle=True))


def test_setup_lets_a_check_error_through(world, cls, tmp_path):
    world.undecided = True
    with pytest.raises(chassis.LoginCheckError):
        run(cls.setup(world.login_file(tmp_path / "acct.json"), handle=True))
    assert [e[2] for e in world.steps("goto")] == [UPLOAD_URL]


# ---------------------------------------------------------------- cookie_gen

def qr_class(world, source="data:image/png;base64,AAAA"):
    class Platform(uploader_class(chassis, world)):
        @classmethod
        async def extract_qrcode_src(cls, page):
            return source
    return Platform


def test_login_after_a_scan(world, tmp_path):
    world.scan_after_waits = 3  # the settle wait and two poll waits
    received = []
    path = str(tmp_path / "new" / "acct.json")  # folder created by cookie_gen
    result = run(qr_class(world).cookie_gen(path, received.append))
    assert result == {"success": True, "status": "success", "message": PLATFORM_NAME + "扫码登录成功",
                      "account_file": path, "qrcode": None, "current_url": UPLOAD_URL}
    assert received == [{"qrcode": "data:image/png;base64,AAAA", "account_file": path}]
    token = json.loads(open(path).read())["token"]
    assert token in world.valid_tokens
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    qr_page = world.pages[0].n
    # login page and its settle wait, two check / wait cycles, the third
    # check finds the login: the save waits 2000 ms
    assert world.waits(qr_page) == [3000, 3000, 3000, 2000]
    assert world.steps("launch")[0][2]["headless"] is False
    assert world.steps("new_context")[0][3] is None  # a fresh context
    # the re-check runs while the QR browser is open; closes come after it
    closes = world.closes()
    assert closes[-3:] == [("close.context", world.contexts[0].n),
                           ("close.browser", world.browsers[0].n), ("driver.stop", 1)]


def test_coroutine_callback_runs_before_the_first_check(world, tmp_path):
    world.scan_after_waits = 1
    events = []

    async def callback(payload):
        await asyncio.sleep(0)
        events.append(("callback", len(world.steps("count"))))
        world.log.append(("callback done",))

    path = str(tmp_path / "acct.json")
    result = run(qr_class(world).cookie_gen(path, callback, True))
    assert result["status"] == "success" and events == [("callback", 0)]
    assert world.steps("launch")[0][2]["headless"] is True
    index = world.log.index(("callback done",))
    assert world.log[index - 1][0] == "wait"  # right after the login page's settle wait


def test_no_qr_source_still_polls_and_times_out(world, tmp_path):
    path = str(tmp_path / "acct.json")
    start = world.clock.now
    result = run(uploader_class(chassis, world).cookie_gen(path, lambda p: pytest.fail("called")))
    page = world.pages[0]
    assert result == {"success": False, "status": "timeout", "message": PLATFORM_NAME + "扫码登录超时",
                      "account_file": path, "qrcode": None, "current_url": page.url}
    assert world.waits(page.n) == [3000] + [3000] * 100
    assert world.clock.now - start == pytest.approx(303.0)
    assert not os.path.exists(path)
    assert [e[0] for e in world.closes()] == ["close.context", "close.browser", "driver.stop"]


async def _raise_later():
    raise ValueError("callback failed")


@pytest.mark.parametrize("callback", [lambda payload: 1 / 0, lambda payload: _raise_later()])
def test_failing_callback_gives_a_failed_result(world, tmp_path, callback):
    path = str(tmp_path / "acct.json")
    result = run(qr_class(world).cookie_gen(path, callback))
    assert result["success"] is False and result["status"] == "failed"
    assert result["current_url"].startswith(LOGIN_URL)
    assert result["message"] in ("division by zero", "callback failed")
    assert [e[0] for e in world.closes()] == ["close.context", "close.browser", "driver.stop"]
    assert world.steps("count") == []  # no poll after the failure


def test_page_error_before_any_page_has_no_url(world, tmp_path, monkeypatch):
    import flows_support

    async def new_page(self):
        raise RuntimeError("")

    monkeypatch.setattr(flows_support.FakeContext, "new_page", new_page)
    result = run(qr_class(world).cookie_gen(str(tmp_path / "acct.json")))
    assert (result["status"], result["message"], result["current_url"]) == ("failed", "", "")


def test_logged_in_shortcut_skips_the_login_page(world, tmp_path, monkeypatch):
    import flows_support

    world.blank_url = UPLOAD_URL  # a new page that already shows the upload page
    original = flows_support.FakeBrowser.new_context

    async def new_context(self, **kwargs):
        context = await original(self, **kwargs)
        context.token = world.issue_login()
        return context

    monkeypatch.setattr(flows_support.FakeBrowser, "new_context", new_context)
    result = run(qr_class(world).cookie_gen(str(tmp_path / "acct.json"),
                                            lambda p: pytest.fail("callback")))
    assert result["status"] == "success"
    assert world.steps("goto") == [("goto", world.pages[1].n, UPLOAD_URL,
                                    {"timeout": 60000, "wait_until": "domcontentloaded"})]


def test_about_blank_is_no_shortcut(world, tmp_path):
    asked = []

    class Platform(qr_class(world)):
        @classmethod
        async def is_login_completed(cls, page):
            asked.append(page.url)
            return True

    world.blank_url = " about:blank "
    run(Platform.cookie_gen(str(tmp_path / "acct.json")))
    assert asked and asked[0].startswith(LOGIN_URL)
    assert world.steps("goto")[0][2] == LOGIN_URL


def test_failed_recheck_keeps_the_new_file(world, tmp_path):
    world.scan_after_waits = 1

    class Platform(qr_class(world)):
        @classmethod
        async def cookie_auth(cls, account_file):
            return False

    path = str(tmp_path / "acct.json")
    result = run(Platform.cookie_gen(path))
    assert (result["success"], result["status"]) == (False, "cookie_invalid")
    assert result["message"] == PLATFORM_NAME + "扫码完成但 cookie 校验失败"
    assert os.path.exists(path)


def test_setup_without_detail_reports_success_of_a_timeout(world, tmp_path):
    assert run(qr_class(world).setup(str(tmp_path / "a.json"), handle=True)) is False


def test_launch_failure_propagates_after_the_driver_exit(world, tmp_path):
    world.launch_failures = 2
    with pytest.raises(LaunchError):
        run(qr_class(world).cookie_gen(str(tmp_path / "sub" / "a.json")))
    assert world.closes() == [("driver.stop", 1)]
    assert (tmp_path / "sub").is_dir()  # created before any browser


def test_cancellation_closes_and_propagates(world, tmp_path):
    from flows_support import run_until_trapped

    world.trap("wait", lambda page, ms: page.url.startswith(LOGIN_URL) and world.waits().count(3000) > 3)
    path = str(tmp_path / "acct.json")
    run(run_until_trapped(world, lambda: qr_class(world).cookie_gen(path)))
    assert [e[0] for e in world.closes()] == ["close.context", "close.browser", "driver.stop"]
    assert not os.path.exists(path)


def test_empty_platform_name_leaves_the_bare_text(world, tmp_path):
    cls = uploader_class(chassis, world, PLATFORM_NAME="")
    result = run(cls.cookie_gen(str(tmp_path / "a.json")))
    assert result["message"] == "扫码登录超时"


# ---------------------------------------------------------------- the callback

def test_emit_qrcode_callback_kinds():
    calls = []

    class Falsy:
        def __bool__(self):
            return False

        def __call__(self, payload):
            calls.append("falsy")

    async def coroutine_cb(payload):
        calls.append(("coroutine", payload))
        return "dropped"

    payload = {"qrcode": "q", "account_file": "a"}
    assert run(chassis._emit_qrcode_callback(None, payload)) is None
    assert run(chassis._emit_qrcode_callback(Falsy(), payload)) is None
    assert run(chassis._emit_qrcode_callback(lambda p: calls.append(("plain", p)), payload)) is None
    assert run(chassis._emit_qrcode_callback(coroutine_cb, payload)) is None
    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()
        loop.call_soon(future.set_result, 5)
        loop.run_until_complete(chassis._emit_qrcode_callback(lambda p: future, payload))
    finally:
        loop.close()
    assert calls == [("plain", payload), ("coroutine", payload)]


# ---------------------------------------------------------------- QR toolkit

def test_qrcode_utils_load_scanpass_only_when_called(fresh_home):
    result = run_python("""
        import json, sys
        from uploader import chassis
        before = "utils.scanpass" in sys.modules or "cv2" in sys.modules
        first = chassis._get_qrcode_utils()
        second = chassis._get_qrcode_utils()
        import utils.scanpass as scanpass
        print(json.dumps({
            "before": before,
            "names": list(first),
            "same": all(first[k] is second[k] is getattr(scanpass, k) for k in first),
            "distinct": first is not second,
        }))
    """, fresh_home)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "before": False,
        "names": ["build_scanpass_path", "decode_qrcode_from_path", "print_terminal_qrcode",
                  "remove_qrcode_file", "save_data_url_image"],
        "same": True, "distinct": True}
