"""Run-time support of the Bilibili uploader: the ``biliup`` executable and
the time limit of one ``biliup`` command."""
import shutil

# Time limits, in seconds, when the caller gives none: a login waits for a
# person to scan a QR code; an upload moves a whole video.
LOGIN_TIMEOUT = 300.0
DEFAULT_TIMEOUT = 3600.0

BILIUP_MISSING_HINT = "未找到 biliup 命令：请先安装 biliup，并确认它所在的目录已加入 PATH"


def require_biliup_binary():
    """The ``biliup`` executable found on the search path."""
    found = shutil.which("biliup")
    if not found:
        raise FileNotFoundError(BILIUP_MISSING_HINT)
    return found


def _resolve_command_timeout(arguments, timeout):
    """Seconds a ``biliup`` command may run: the caller's limit, else a
    default by command (login or anything else)."""
    if timeout is not None:
        value = float(timeout)
        if not value > 0:
            raise ValueError(f"biliup 命令的超时时间必须为正数: {timeout!r}")
        return value
    if isinstance(arguments, (list, tuple)) and "login" in arguments:
        return LOGIN_TIMEOUT
    return DEFAULT_TIMEOUT
