"""Login-check services of the publish flow, used by the uploader base.

`login_check` wraps the coroutine functions that judge a stored login;
`LoginCheckError` marks a page that proves neither an expired nor a valid
login, `LoginTimeoutError` a QR login that did not finish;
`classify_login_exception` turns an unexpected error of a login step into the
error the caller raises, and `warn_qr_login_pending` tells the user that a QR
login is about to start.
"""
import functools
import sys

__all__ = [
    "LoginCheckError",
    "LoginTimeoutError",
    "classify_login_exception",
    "login_check",
    "warn_qr_login_pending",
]


class LoginCheckError(Exception):
    """The login state could not be judged (for example an undecided page)."""


class LoginTimeoutError(Exception):
    """A QR login timed out, was interrupted, or left the account logged out."""


def login_check(func):
    """Wrap a login-check coroutine function.

    The wrapper is a plain coroutine function: it takes the same arguments
    (class or instance first), returns an awaitable, and stored in a class it
    binds to an instance like any function.
    """

    @functools.wraps(func)
    async def wrapper(*args, **kwargs):
        return await func(*args, **kwargs)

    return wrapper


def classify_login_exception(exc):
    """Return the exception to raise in place of an unexpected login error."""
    if isinstance(exc, (LoginCheckError, LoginTimeoutError)):
        return exc
    detail = str(exc)
    name = type(exc).__name__
    return LoginCheckError(f"{name}: {detail}" if detail else name)


def warn_qr_login_pending(platform_name):
    """Tell the user that a QR login is about to start for `platform_name`."""
    print(f"⚠️ {platform_name}登录已失效，即将打开扫码登录", file=sys.stderr, flush=True)
