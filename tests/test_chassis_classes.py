"""uploader.chassis: load-time bindings, records, error types, builders and
the three uploader base classes as Python classes."""
import asyncio
import datetime as dt
import enum
import inspect
import pathlib
import typing

import pytest

from support import run_python
from uploader import chassis


# ---------------------------------------------------------------- load

def test_load_binds_the_outside_names_themselves():
    import conf
    import contextlib
    import urllib.parse
    import patchright.async_api as pw
    import publish.auth as auth
    import publish.constants as constants
    import utils.fs
    import utils.roster

    expected = {
        "asyncio": asyncio, "inspect": inspect, "os": __import__("os"), "time": __import__("time"),
        "asynccontextmanager": contextlib.asynccontextmanager,
        "datetime": dt.datetime, "timedelta": dt.timedelta, "Enum": enum.Enum,
        "Path": pathlib.Path, "Optional": typing.Optional, "TypedDict": typing.TypedDict,
        "urlsplit": urllib.parse.urlsplit,
        "Page": pw.Page, "Playwright": pw.Playwright, "async_playwright": pw.async_playwright,
        "LoginCheckError": auth.LoginCheckError, "LoginTimeoutError": auth.LoginTimeoutError,
        "classify_login_exception": auth.classify_login_exception,
        "login_check": auth.login_check, "warn_qr_login_pending": auth.warn_qr_login_pending,
        "IMAGE_EXTENSIONS": constants.IMAGE_EXTENSIONS,
        "VIDEO_EXTENSIONS": constants.VIDEO_EXTENSIONS,
        "set_init_script": utils.roster.set_init_script, "ensure_dir": utils.fs.ensure_dir,
    }
    for name, obj in expected.items():
        assert getattr(chassis, name) is obj, name
    assert chassis.LOCAL_CHROME_PATH == conf.LOCAL_CHROME_PATH
    assert type(chassis._BROWSER_CLOSE_TIMEOUT) is float and chassis._BROWSER_CLOSE_TIMEOUT == 15.0


def test_load_leaves_the_qr_module_unloaded(fresh_home):
    proc = run_python(
        """
        import sys
        import uploader.chassis
        print("utils.scanpass" in sys.modules, "cv2" in sys.modules)
        """,
        fresh_home,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["False", "False"]


def test_failing_import_aborts_the_load(fresh_home):
    # A publish.auth without one of the five names: the load fails with the
    # ImportError of that name, unchanged, and leaves no half-loaded module.
    proc = run_python(
        """
        import sys, types, publish.auth as real
        fake = types.ModuleType("publish.auth")
        for name in ("LoginCheckError", "LoginTimeoutError", "login_check",
                     "warn_qr_login_pending"):
            setattr(fake, name, getattr(real, name))
        sys.modules["publish.auth"] = fake
        try:
            import uploader.chassis
        except ImportError as exc:
            print(type(exc).__name__, exc.name, "classify_login_exception" in str(exc))
        print("uploader.chassis" in sys.modules)
        """,
        fresh_home,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ImportError", "publish.auth", "True", "False"]


# ---------------------------------------------------------------- records

def test_publish_strategy_is_a_string_enum():
    ps = chassis.PublishStrategy
    assert ps.__bases__ == (str, enum.Enum)
    assert [(m.name, m.value) for m in ps] == [("IMMEDIATE", "immediate"), ("SCHEDULED", "scheduled")]
    assert ps.SCHEDULED == "scheduled" and ps("immediate") is ps.IMMEDIATE
    assert ps.__module__ == "uploader.chassis"


def test_result_typed_dicts():
    pr, pre = chassis.PlatformResult, chassis.PlatformResultExtras
    assert typing.is_typeddict(pr) and typing.is_typeddict(pre)
    assert pr.__annotations__ == {"success": bool, "message": str}
    assert pr.__total__ is True and pr.__required_keys__ == {"success", "message"}
    assert pre.__total__ is False
    assert pre.__required_keys__ == {"success", "message"}
    assert pre.__optional_keys__ == {"result_url", "result_id", "account_issue", "issue_type",
                                     "safe_to_retry"}
    assert list(pre.__annotations__) == ["success", "message", "result_url", "result_id",
                                         "account_issue", "issue_type", "safe_to_retry"]
    assert pre.__annotations__["account_issue"] is bool
    assert (pr.__module__, pre.__module__) == ("uploader.chassis", "uploader.chassis")
    # At run time they are plain dicts; extra keys pass through.
    made = pre(success=True, message="ok", error_code="X")
    assert type(made) is dict and made == {"success": True, "message": "ok", "error_code": "X"}


@pytest.mark.parametrize("name, base", [("AccountRestrictedError", Exception),
                                        ("LoginExpiredError", RuntimeError)])
def test_error_classes(name, base):
    cls = getattr(chassis, name)
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "uploader.chassis" and cls.__qualname__ == name
    assert cls.__doc__
    err = cls("x")
    assert err.args == ("x",) and str(err) == "x"


def test_build_login_expired_result_default_and_order():
    result = chassis.build_login_expired_result()
    assert list(result.items()) == [
        ("success", False), ("message", "cookie 已失效，请重新扫码登录"),
        ("account_issue", True), ("issue_type", "login_expired"), ("safe_to_retry", True)]


@pytest.mark.parametrize("message", [None, "自定义", 42])
def test_build_login_expired_result_keeps_the_message(message):
    result = chassis.build_login_expired_result(message)
    assert result["message"] is message
    assert chassis.build_login_expired_result(message=message)["message"] is message


def test_build_login_expired_result_returns_new_dicts():
    a, b = chassis.build_login_expired_result(), chassis.build_login_expired_result()
    a["success"] = True
    assert a is not b and b["success"] is False


@pytest.mark.parametrize("emoji, text, expected", [
    ("✅", "完成", "✅ 完成"),
    (3, "x", "3 x"),
    ("⚠️", None, "⚠️ None"),
    (pathlib.Path("a"), 1.5, "a 1.5"),
])
def test_msg(emoji, text, expected):
    assert chassis._msg(emoji, text) == expected
    assert chassis._msg(emoji=emoji, text=text) == expected


def test_msg_needs_both_arguments():
    with pytest.raises(TypeError):
        chassis._msg("x")


def test_build_login_result_defaults_and_order():
    result = chassis._build_login_result(False, "cookie_invalid", "m", pathlib.Path("/a/b.json"))
    assert list(result.items()) == [
        ("success", False), ("status", "cookie_invalid"), ("message", "m"),
        ("account_file", "/a/b.json"), ("qrcode", None), ("current_url", "")]
    assert type(result["account_file"]) is str


def test_build_login_result_all_arguments_by_keyword():
    qr = {"qrcode": "data:", "account_file": "a"}
    result = chassis._build_login_result(success=True, status="success", message="ok",
                                         account_file="a.json", qrcode=qr,
                                         current_url="https://x/")
    assert list(result) == ["success", "status", "message", "account_file", "qrcode",
                            "current_url"]
    assert result["qrcode"] is qr and result["current_url"] == "https://x/"


def test_build_login_result_keeps_a_str_subclass():
    class Name(str):
        pass
    name = Name("a.json")
    assert chassis._build_login_result(True, "s", "m", name)["account_file"] is name


@pytest.mark.parametrize("args", [(True, "s", "m"), (True, "s", "m", "a", None, "", "extra")])
def test_build_login_result_arity(args):
    with pytest.raises(TypeError):
        chassis._build_login_result(*args)


# ---------------------------------------------------------------- classes

def test_platform_base_attributes():
    import publish.constants as constants
    base = chassis.BasePlatformUploader
    assert base.__bases__ == (object,) and base.__doc__ is None
    assert base.__module__ == "uploader.chassis" and base.__qualname__ == "BasePlatformUploader"
    assert base.SUPPORTED_VIDEO_EXTENSIONS is constants.VIDEO_EXTENSIONS
    assert base.SUPPORTED_IMAGE_EXTENSIONS is constants.IMAGE_EXTENSIONS
    assert base.MIN_SCHEDULE_LEAD_TIME == dt.timedelta(hours=2)
    for name in ("validate_video_file", "validate_image_file", "validate_publish_date"):
        assert isinstance(vars(base)[name], classmethod), name
    assert isinstance(vars(base)["validate_base_args"], staticmethod)
    assert base.validate_video_file.__qualname__ == "BasePlatformUploader.validate_video_file"
    assert base.validate_video_file.__module__ == "uploader.chassis"


def test_browser_base_defaults_seen_by_a_bare_subclass():
    class Plain(chassis.BaseBrowserUploader):
        pass
    base = chassis.BaseBrowserUploader
    assert base.__bases__ == (chassis.BasePlatformUploader,)
    assert base.__doc__ and "_browser_session" in base.__doc__
    assert (Plain.PLATFORM_NAME, Plain.UPLOAD_URL, Plain.LOGIN_URL) == ("", "", "")
    assert Plain.LOGIN_MARKERS == [] and Plain.PUBLISH_MARKERS == []
    assert Plain.LOGIN_SELECTORS == ()
    assert Plain.LOGIN_MARKERS is base.LOGIN_MARKERS
    assert base.LOGIN_MARKERS is not base.PUBLISH_MARKERS
    assert base.__annotations__ == {
        "PLATFORM_NAME": str, "UPLOAD_URL": str, "LOGIN_URL": str,
        "LOGIN_MARKERS": list, "PUBLISH_MARKERS": list, "LOGIN_SELECTORS": tuple}
    assert isinstance(Plain(), chassis.BasePlatformUploader)


def test_cli_base():
    cli = chassis.BaseCliUploader
    assert cli.__bases__ == (chassis.BasePlatformUploader,)
    assert cli.__doc__ == "CLI 平台基类(如 bilibili 走 biliup subprocess)。子类实现 cookie_auth/setup/upload。"
    assert "_browser_session" not in dir(cli) and "_teardown_session" not in dir(cli)


def test_no_base_defines_a_constructor():
    for cls in (chassis.BasePlatformUploader, chassis.BaseBrowserUploader, chassis.BaseCliUploader):
        assert "__init__" not in vars(cls)


def test_login_check_wraps_a_native_coroutine_function_and_binds():
    from publish.auth import login_check

    calls = []

    class Probe(chassis.BaseCliUploader):
        # login_check around the native coroutine function, stored unchanged:
        # it binds to the instance like a plain function.
        checked_upload = login_check(chassis.BaseCliUploader.upload)

        async def cookie_auth_impl(cls, account_file):
            calls.append((cls, account_file))
            return True
        cookie_auth = classmethod(login_check(cookie_auth_impl))

    probe = Probe()
    assert asyncio.iscoroutinefunction(Probe.checked_upload)
    with pytest.raises(NotImplementedError):
        asyncio.run(probe.checked_upload())
    assert asyncio.run(Probe.cookie_auth("a.json")) is True
    assert calls == [(Probe, "a.json")]


# ---------------------------------------------------------------- command-line base

@pytest.mark.parametrize("call", [
    lambda cls: cls.cookie_auth("a.json"),
    lambda cls: cls.cookie_auth(account_file="a.json"),
    lambda cls: cls().cookie_auth("a.json"),
    lambda cls: cls.setup("a.json"),
    lambda cls: cls().setup("a.json", True, True, print, True),
    lambda cls: cls.setup(account_file="a.json", handle=True, return_detail=True,
                          qrcode_callback=None, headless=True),
    lambda cls: cls().upload(),
])
def test_cli_operations_fail_when_awaited(call):
    class Platform(chassis.BaseCliUploader):
        pass
    awaitable = call(Platform)          # calling alone raises nothing
    with pytest.raises(NotImplementedError) as info:
        asyncio.run(awaitable)
    assert info.value.args == ()


def test_cli_operations_are_coroutine_functions_with_their_bindings():
    cli = chassis.BaseCliUploader
    assert isinstance(vars(cli)["cookie_auth"], classmethod)
    assert isinstance(vars(cli)["setup"], classmethod)
    assert not isinstance(vars(cli)["upload"], (classmethod, staticmethod))
    for name in ("cookie_auth", "setup", "upload"):
        fn = getattr(cli, name)
        assert asyncio.iscoroutinefunction(fn), name
        assert fn.__qualname__ == f"BaseCliUploader.{name}" and fn.__module__ == "uploader.chassis"
    with pytest.raises(TypeError):
        cli.upload()                    # needs an instance
    coro = cli.cookie_auth("a.json")
    coro.close()                        # never started: nothing raised


def test_cli_subclass_overrides_are_used():
    class Platform(chassis.BaseCliUploader):
        async def upload(self):
            return {"success": True, "message": "ok"}

        @classmethod
        async def cookie_auth(cls, account_file):
            return account_file == "good"

    assert asyncio.run(Platform().upload()) == {"success": True, "message": "ok"}
    assert asyncio.run(Platform.cookie_auth("good")) is True
    with pytest.raises(NotImplementedError):
        asyncio.run(Platform.setup("x"))


def test_signatures_of_coroutine_operations_are_readable():
    """Written-out defaults in a signature text (custom signatures) parse too."""
    import inspect

    from uploader.chassis import BaseBrowserUploader, BaseCliUploader

    for operation in (BaseBrowserUploader.setup, BaseBrowserUploader.cookie_gen, BaseCliUploader.setup):
        params = inspect.signature(operation).parameters
        assert params["qrcode_callback"].default is None
        assert params["account_file"].default is inspect.Parameter.empty
    assert inspect.signature(BaseCliUploader.setup).parameters["handle"].default is False
