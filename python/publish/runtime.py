"""Run-time checks of the environment."""
import asyncio
import importlib.util
import os
import pathlib
import shutil


def patchright_available() -> bool:
    return importlib.util.find_spec("patchright") is not None


def playwright_browser_cache_dirs() -> list:
    home = pathlib.Path.home()
    return [home / ".cache" / "ms-playwright"]


def patchright_chromium_installed() -> bool:
    """A browser the uploaders can launch: config.json's chrome_path, or a system Chromium."""
    from conf import LOCAL_CHROME_PATH

    if LOCAL_CHROME_PATH and os.path.exists(LOCAL_CHROME_PATH):
        return True
    return any(shutil.which(name) for name in ("chromium", "chromium-browser", "google-chrome"))


def install_patchright_chromium() -> bool:
    """Browsers are installed by the system's package manager, never downloaded here."""
    print("请通过系统包管理器安装 Chromium（例如 apt-get install chromium），"
          "并在 ~/.ravik/config.json 中设置 chrome_path")
    return False


def sync_python_dependencies() -> bool:
    """Dependencies come with the package installation; nothing to do at run time."""
    return True


def runtime_preflight() -> dict:
    return {
        "patchright": patchright_available(),
        "chromium": patchright_chromium_installed(),
    }


def run_async_for_test(coro):
    return asyncio.run(coro)
