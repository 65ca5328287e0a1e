"""A login file that is a mount point is still saved.

Containers commonly give the tool its login as one file mounted onto its
path.  Nothing can be renamed over a mount point, so there the save stores
the new login into the mounted file itself: the file mounted from outside
holds the new state afterwards, owner-only, and the staging place beside it
is left empty.

Each case runs the package in a private mount namespace (`unshare -m`), in
which a file of the test is bind-mounted onto the login file's path; real
parts throughout: the browser library drives Chromium against the local
platform site, and the login is checked by the real cookie check.
"""
import json
import os
import shutil
import stat
import subprocess
import sys

import pytest

from browser_support import (  # noqa: F401  (fixtures are used by name)
    CHROMIUM, QRCODE_SELECTOR, chromium_watch, platform_site, requires_chromium,
    uploader_attributes)
from login_support import staging_entries
from sub1_support import DAC_CAPS
from support import child_env

pytestmark = [requires_chromium, pytest.mark.timeout(300)]

NOBODY = 65534


def mount_refusal(tmp_path):
    """Why a file cannot be bind-mounted in a private mount namespace here,
    or None when it can."""
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return "unshare or mount is not installed"
    probe = tmp_path / "mount-probe"
    probe.mkdir()
    (probe / "a").write_text("a")
    (probe / "b").write_text("b")
    proc = subprocess.run(["unshare", "-m", "--propagation", "private", "--",
                           "sh", "-c", 'mount --bind "$1" "$2" && cat "$2"', "sh",
                           str(probe / "a"), str(probe / "b")],
                          capture_output=True, text=True, timeout=60)
    shutil.rmtree(probe)
    if proc.returncode != 0 or proc.stdout != "a":
        return f"cannot bind-mount a file in a private mount namespace: {proc.stderr.strip()}"
    return None


@pytest.fixture
def mountable(tmp_path):
    reason = mount_refusal(tmp_path)
    if reason:
        pytest.skip(reason)


# The package in the namespace: a browser uploader of the local site, with
# the login at args["login"], either renewed by QR code (`cookie_gen`, the
# site counts the code as scanned once the page polls it) or used in an upload
# session that adds a cookie, which its exit save must store.
MOUNTED_LOGIN = r"""
import asyncio, json, os
from uploader import chassis

args = json.loads(os.environ["LOGIN_ARGS"])
chassis.LOCAL_CHROME_PATH = args["chromium"]


async def extract(cls, page):
    locator = page.locator(args["qrcode_selector"]).first
    return await locator.get_attribute("src") if await locator.count() else None


Site = type("Site", (chassis.BaseBrowserUploader,),
            dict(args["attributes"], extract_qrcode_src=classmethod(extract)))


async def main():
    if args["road"] == "QR login":
        result = await Site.cookie_gen(args["login"], headless=True)
        return {"success": result["success"], "status": result["status"],
                "message": result["message"]}
    up = Site()
    up.account_file = args["login"]
    up.headless = True
    async with up._browser_session() as page:
        await page.context.add_cookies([{"name": "marker", "value": "from-the-session",
                                         "url": args["url"]}])
    return {"session": "ended"}

print(json.dumps(asyncio.run(main())))
"""


def run_mounted(site, home, mounted, login, road, drop=()):
    """MOUNTED_LOGIN with `mounted` bind-mounted onto `login`; its result.
    The package runs without the capabilities named in `drop`."""
    args = {"chromium": CHROMIUM, "qrcode_selector": QRCODE_SELECTOR, "road": road,
            "attributes": uploader_attributes(site), "login": str(login), "url": site.base_url}
    command = [sys.executable, "-c", MOUNTED_LOGIN]
    if drop:
        caps = ",".join("-" + cap for cap in drop)
        command = ["setpriv", f"--inh-caps={caps}", f"--bounding-set={caps}", "--"] + command
    proc = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
         'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", str(mounted), str(login)]
        + command,
        env=child_env(home, {"LOGIN_ARGS": json.dumps(args)}),
        capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def cookies_of(path):
    with open(path, encoding="utf-8") as fh:
        return {c["name"]: c["value"] for c in json.load(fh)["cookies"]}


@pytest.mark.parametrize("road", ["QR login", "session exit save"])
def test_a_login_file_mounted_onto_its_path_is_saved_into(
        platform_site, mountable, fresh_home, chromium_watch, tmp_path, road):
    folder = tmp_path / "cookies"
    folder.mkdir()
    login = folder / "acct.json"
    login.write_text("the file under the mount point\n")
    mounted = tmp_path / "outside" / "acct.json"  # what the container was given
    old_token = None
    if road == "QR login":
        platform_site.storage_state(mounted, "revoked")  # an expired login: renew it
        platform_site.auto_scan_after_polls = 3
    else:
        platform_site.storage_state(mounted, "valid")
        old_token = cookies_of(mounted)["sessionid"]
    os.chmod(mounted, 0o644)  # as a plain copy onto the host leaves it
    inode = os.stat(mounted).st_ino

    result = run_mounted(platform_site, fresh_home, mounted, login, road)

    saved = cookies_of(mounted)
    if road == "QR login":
        assert result == {"success": True, "status": "success", "message": "测试平台扫码登录成功"}
        assert platform_site.is_valid_session(saved["sessionid"])
    else:
        assert result == {"session": "ended"}
        assert saved == {"sessionid": old_token, "marker": "from-the-session"}
    info = os.stat(mounted)
    assert info.st_ino == inode and stat.S_IMODE(info.st_mode) == 0o600
    # nothing left beside the login file; the file under the mount untouched
    assert sorted(os.listdir(folder)) == ["acct.json"] and staging_entries(folder) == []
    assert login.read_text() == "the file under the mount point\n"
    chromium_watch.assert_clean()


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="needs root and setpriv to give a file to another user")
def test_a_mounted_login_file_that_cannot_be_made_private_is_not_written(
        platform_site, mountable, fresh_home, chromium_watch, tmp_path):
    """The mounted file is another user's and everyone may read and write it;
    the saver may not change its mode.  The QR login fails with the system's
    error and writes nothing into that file."""
    folder = tmp_path / "cookies"
    folder.mkdir()
    login = folder / "acct.json"
    login.write_text("")
    mounted = tmp_path / "outside" / "acct.json"
    platform_site.storage_state(mounted, "revoked")
    old = mounted.read_bytes()
    os.chown(mounted, NOBODY, NOBODY)
    os.chmod(mounted, 0o666)
    platform_site.auto_scan_after_polls = 3

    result = run_mounted(platform_site, fresh_home, mounted, login, "QR login",
                         drop=DAC_CAPS + ("fowner",))

    assert result == {"success": False, "status": "failed",
                      "message": f"[Errno 1] Operation not permitted: {str(login)!r}"}
    assert mounted.read_bytes() == old and stat.S_IMODE(os.stat(mounted).st_mode) == 0o666
    assert sorted(os.listdir(folder)) == ["acct.json"]
    chromium_watch.assert_clean()
