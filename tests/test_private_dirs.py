"""Folders and files holding logins or QR codes are private from the first
instant: the creating call itself asks for owner-only modes (0700 for a
folder, 0600 for a file), so even under umask 000 there is no moment in which
another user could read them or put something of theirs inside.

Checked at the creating call (the "os.mkdir" audit event or a spy on
os.mkdir, which carry the mode; strace where it is installed, for the file
made by native code), and by another user racing the creation.
"""
import asyncio
import base64
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

from browser_support import (  # noqa: F401  (fixtures are used by name)
    chassis_chromium, no_chromium_left, platform_site, requires_chromium, uploader_class,
    xvfb, xvfb_display)
from scanpass_support import png_data_url, read_qr_data_url
from sub1_support import DAC_CAPS, run_json, run_restricted
from support import child_env
from utils.fs import ensure_dir
from utils.scanpass import save_data_url_image

NOBODY = 65534


@pytest.fixture
def mkdir_calls(monkeypatch):
    """Every folder os.mkdir makes in the test, as (path, mode asked for);
    under umask 000, which leaves that mode as it is."""
    calls = []
    real_mkdir = os.mkdir

    def spy(path, mode=0o777, *args, **kwargs):
        real_mkdir(path, mode, *args, **kwargs)
        calls.append((os.fspath(path), mode))

    monkeypatch.setattr(os, "mkdir", spy)
    old_umask = os.umask(0)
    try:
        yield calls
    finally:
        os.umask(old_umask)


def under(calls, root):
    root = os.fspath(root)
    return [(path, mode) for path, mode in calls if path.startswith(root + os.sep)]


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


# ---------------------------------------------------------------- ensure_dir

@pytest.mark.parametrize("kwargs, mode", [({}, 0o777), ({"mode": 0o700}, 0o700)],
                         ids=["default", "private"])
def test_every_level_ensure_dir_makes_gets_the_mode_as_it_is_made(mkdir_calls, tmp_path,
                                                                  kwargs, mode):
    target = tmp_path / "a" / "b" / "c"
    ensure_dir(target, **kwargs)
    made = [tmp_path / "a", tmp_path / "a" / "b", target]
    assert sorted(under(mkdir_calls, tmp_path)) == sorted((str(p), mode) for p in made)
    assert [mode_of(p) for p in made] == [mode] * 3


# ---------------------------------------------------------------- data folder

AUDITED_CONF = """
import json, os, sys
os.umask(0)
made = []

def hook(event, args):
    if event == "os.mkdir":
        made.append([os.fsdecode(args[0]), args[1]])

sys.addaudithook(hook)
import conf
print(json.dumps({"made": made, "base": str(conf.BASE_DIR)}))
"""


@pytest.mark.parametrize("home_exists", [True, False], ids=["home", "home not made yet"])
def test_the_data_folders_are_made_owner_only(tmp_path, home_exists):
    home = tmp_path / "h" / "home"
    if home_exists:
        home.mkdir(parents=True)
    result, _ = run_json(AUDITED_CONF, home)
    base = result["base"]
    assert [base, 0o700] in result["made"] and [base + "/cookies", 0o700] in result["made"]
    assert all(mode == 0o700 for _, mode in result["made"]), result["made"]
    assert mode_of(base) == mode_of(base + "/cookies") == 0o700


@pytest.fixture
def shared_tmp():
    """A folder other users can reach (pytest's own temporary folders are
    private to this user)."""
    folder = tempfile.mkdtemp(prefix="ravik-shared-")
    os.chmod(folder, 0o755)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# The package's import under umask 000, with another user (uid 65534) trying
# to put a link of theirs at ~/.ravik/cookies at the first moment ~/.ravik
# exists: the first audited call after its mkdir.
RACED_CONF = """
import json, os, sys
os.umask(0)
base = os.path.join(os.environ["HOME"], ".ravik")
race = {}

def attack():
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            os.symlink(ATTACKER, os.path.join(base, "cookies"))
            os._exit(0)
        except PermissionError:
            os._exit(13)
        except BaseException:
            os._exit(1)
    race["status"] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

def hook(event, args):
    if race or event not in ("os.mkdir", "os.chmod") or not os.path.isdir(base):
        return
    race["at"] = event
    attack()

sys.addaudithook(hook)
import conf
cookies = os.path.join(str(conf.BASE_DIR), "cookies")
print(json.dumps({"race": race, "link": os.path.islink(cookies), "owner": os.lstat(cookies).st_uid}))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_another_user_racing_the_data_folder_gets_nowhere(shared_tmp):
    home = os.path.join(shared_tmp, "home")
    os.mkdir(home)
    attacker = os.path.join(shared_tmp, "attacker")
    os.mkdir(attacker)
    os.chown(attacker, NOBODY, NOBODY)
    code = RACED_CONF.replace("NOBODY", str(NOBODY)).replace("ATTACKER", repr(attacker))
    result, _ = run_json(code, home)
    assert result["race"].get("at"), result  # the attacker had the chance
    assert result["race"]["status"] == 13  # and was refused
    assert result["link"] is False and result["owner"] == os.geteuid()
    assert os.listdir(attacker) == []


# ------------------------------------------------------- the login's folder

def scanned_by(site):
    def scan(payload):
        site.scan_content(read_qr_data_url(payload["qrcode"]))
    return scan


@requires_chromium
@pytest.mark.timeout(240)
@pytest.mark.parametrize("road", ["QR login", "QR login in the session"])
def test_the_folder_a_login_creates_is_owner_only(chassis_chromium, platform_site, xvfb_display,
                                                  no_chromium_left, mkdir_calls, tmp_path, road):
    folder = tmp_path / "accounts" / "site"
    path = folder / "acct.json"
    cls = uploader_class(chassis_chromium.BaseBrowserUploader, platform_site)

    async def session_login():
        up = cls()
        up.account_file = str(path)
        up.headless = True

        async def scanner():
            ticket = await platform_site.async_wait_until(
                lambda s: s.shown_ticket(headless=False), timeout=90)
            platform_site.scan(ticket)

        user = asyncio.ensure_future(scanner())
        async with up._browser_session():
            pass
        await user

    if road == "QR login":
        login = asyncio.run(cls.setup(str(path), handle=True, return_detail=True,
                                      qrcode_callback=scanned_by(platform_site), headless=True))
        assert login["success"] is True
    else:
        asyncio.run(session_login())
    made = [tmp_path / "accounts", folder]
    assert sorted(under(mkdir_calls, tmp_path)) == [(str(p), 0o700) for p in made]
    assert [mode_of(p) for p in made] == [0o700, 0o700]
    assert os.listdir(folder) == ["acct.json"] and mode_of(path) == 0o600


# ---------------------------------------------------------------- QR images

def test_a_qr_image_and_its_folder_are_owner_only(mkdir_calls, tmp_path):
    image = tmp_path / "cookies" / "site" / "acct_scanpass_20240101_000000.png"
    url = png_data_url("https://passport.example.com/qr?t=1")
    assert save_data_url_image(url, image) == image
    assert image.read_bytes() == base64.b64decode(url.split(",", 1)[1])
    made = [tmp_path / "cookies", tmp_path / "cookies" / "site"]
    assert sorted(under(mkdir_calls, tmp_path)) == [(str(p), 0o700) for p in made]
    assert mode_of(image) == 0o600


def test_an_existing_qr_image_others_could_read_is_replaced_by_a_private_one(tmp_path):
    image = tmp_path / "q.png"
    image.write_bytes(b"an older image, longer than the new one")
    image.chmod(0o644)
    older = tmp_path / "older-view"
    os.link(image, older)  # what a reader may hold of the old file
    save_data_url_image("data:image/png;base64,QUJD", image)
    assert image.read_bytes() == b"ABC" and mode_of(image) == 0o600
    assert older.read_bytes() == b"an older image, longer than the new one"
    assert sorted(os.listdir(tmp_path)) == ["older-view", "q.png"]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a file to another user")
def test_a_qr_image_of_another_user_is_replaced_not_written_into(tmp_path):
    image = tmp_path / "q.png"
    image.write_bytes(b"theirs")
    image.chmod(0o666)
    os.chown(image, NOBODY, NOBODY)
    theirs = tmp_path / "their-view"
    os.link(image, theirs)  # what the other user keeps of the file they made
    code = f"""
    import json, pathlib
    from utils.scanpass import save_data_url_image
    try:
        save_data_url_image("data:image/png;base64,QUJD", pathlib.Path({str(image)!r}))
        print(json.dumps(None))
    except OSError as exc:
        print(json.dumps([type(exc).__name__, str(exc.filename)]))
    """
    proc = run_restricted(code, tmp_path, drop=DAC_CAPS + ("fowner",))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) is None
    assert theirs.read_bytes() == b"theirs"  # no code reached it
    info = os.stat(image)
    assert image.read_bytes() == b"ABC"
    assert info.st_uid == os.geteuid() and stat.S_IMODE(info.st_mode) == 0o600


STRACED = """
import os, pathlib
os.umask(0)
import conf
from utils.scanpass import save_data_url_image
save_data_url_image("data:image/png;base64,QUJD",
                    pathlib.Path(conf.BASE_DIR, "cookies", "site", "acct_scanpass.png"))
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_the_creating_system_calls_ask_for_owner_only_modes(fresh_home, tmp_path):
    trace = tmp_path / "trace"
    proc = subprocess.run(
        ["strace", "-f", "-qq", "-e", "trace=mkdir,mkdirat,open,openat,creat", "-o", str(trace),
         sys.executable, "-c", STRACED],
        env=child_env(fresh_home), capture_output=True, text=True, timeout=120)
    if proc.returncode != 0 and "ptrace" in proc.stderr:
        pytest.skip(f"strace cannot trace here: {proc.stderr.strip()}")
    assert proc.returncode == 0, proc.stderr
    base = str(fresh_home / ".ravik")
    image = base + "/cookies/site/acct_scanpass.png"
    created, opened = {}, []
    for line in trace.read_text().splitlines():
        if base not in line:
            continue
        path = line.split('"')[1]
        if "mkdir" in line or "O_CREAT" in line:
            created[path] = line.rsplit(",", 1)[1].split(")")[0].strip()
        if path == image:
            opened.append(line)
    # the image is made under a fresh name beside its own, then renamed
    staged = [path for path in created if re.fullmatch(
        re.escape(base + "/cookies/site/.acct_scanpass.png.") + "[0-9a-f]{16}.tmp", path)]
    assert len(staged) == 1, created
    assert created == {base: "0700", base + "/cookies": "0700", base + "/cookies/site": "0700",
                       staged[0]: "0600"}, created
    assert opened == []
