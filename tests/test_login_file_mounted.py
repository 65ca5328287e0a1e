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

Where containers put such a file: into a read-only root, or into a folder
the tool may not write; from a file system that may be full; and the same
file into two containers that save at once.  The login is saved in place
there too; a full disk fails the save with the old login kept whole, and two
saves take turns.
"""
import contextlib
import errno
import fcntl
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

from browser_support import (  # noqa: F401  (fixtures are used by name)
    CHROMIUM, QRCODE_SELECTOR, chromium_watch, platform_site, requires_chromium,
    uploader_attributes)
from login_support import SESSION_SAVER, staging_entries, writers_of
from procs import live_descendants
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


# The start of the package's runs in the namespace: a browser uploader of
# the local site (Site), with the login at args["login"].
MOUNTED_PRELUDE = r"""
import asyncio, json, os
from uploader import chassis

args = json.loads(os.environ["LOGIN_ARGS"])
chassis.LOCAL_CHROME_PATH = args["chromium"]


async def extract(cls, page):
    locator = page.locator(args["qrcode_selector"]).first
    return await locator.get_attribute("src") if await locator.count() else None


Site = type("Site", (chassis.BaseBrowserUploader,),
            dict(args["attributes"], extract_qrcode_src=classmethod(extract)))


# args["pad"] bytes of cookies, in cookies of at most 3000 bytes
def padding():
    pad = args.get("pad", 0)
    return [{"name": f"pad{n}", "value": "x" * min(3000, pad - start), "url": args["url"]}
            for n, start in enumerate(range(0, pad, 3000))]


# the QR login's save (and re-check) of a session of args["seed"]
async def save(driver):
    browser = await driver.chromium.launch(executable_path=args["chromium"], headless=True)
    try:
        context = await browser.new_context(storage_state=args["seed"])
        await context.add_cookies(padding())
        page = await context.new_page()
        try:
            result = await Site._save_state_and_validate(context, args["login"], page)
        except OSError as exc:
            return {"raised": type(exc).__name__, "errno": exc.errno, "message": str(exc)}
        return {"success": result["success"], "status": result["status"]}
    finally:
        await browser.close()
"""

# The package in the namespace: the login either renewed by QR code
# (`cookie_gen`, the site counts the code as scanned once the page polls it)
# or used in an upload session that adds a cookie, which its exit save must
# store.
MOUNTED_LOGIN = MOUNTED_PRELUDE + r"""
async def main():
    if args["road"] == "QR login":
        result = await Site.cookie_gen(args["login"], headless=True)
        return {"success": result["success"], "status": result["status"],
                "message": result["message"]}
    if args["road"] == "save":
        from patchright.async_api import async_playwright
        async with async_playwright() as driver:
            return await save(driver)
    up = Site()
    up.account_file = args["login"]
    up.headless = True
    async with up._browser_session() as page:
        await page.context.add_cookies([{"name": "marker", "value": "from-the-session",
                                         "url": args["url"]}] + padding())
    return {"session": "ended"}

print(json.dumps(asyncio.run(main())))
"""


# What the namespace is given before the package runs: by default the file
# $MOUNTED bind-mounted onto the login file $LOGIN.
BIND = 'mount --bind "$MOUNTED" "$LOGIN"'


def in_namespace(prepare, command, after=""):
    """The argument list that runs `command` in a private mount namespace
    made ready by the shell text `prepare`; the shell text `after` runs there
    once it has ended, before the namespace (and whatever was mounted only in
    it) goes.  Shell variables come from the environment."""
    script = f'set -e\n{prepare}\nset +e\n"$@"\nstatus=$?\n{after}\nexit $status'
    return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c", script, "sh",
            *command]


def run_mounted(site, home, mounted, login, road, drop=(), prepare=BIND, after="", shell=None,
                **more):
    """MOUNTED_LOGIN in a namespace made ready by `prepare` (by default
    `mounted` bind-mounted onto `login`); its result.  The package runs
    without the capabilities named in `drop`; `more` goes to its arguments,
    `shell` to the shell's variables."""
    args = {"chromium": CHROMIUM, "qrcode_selector": QRCODE_SELECTOR, "road": road,
            "attributes": uploader_attributes(site), "login": str(login), "url": site.base_url,
            **more}
    command = [sys.executable, "-c", MOUNTED_LOGIN]
    if drop:
        caps = ",".join("-" + cap for cap in drop)
        command = ["setpriv", f"--inh-caps={caps}", f"--bounding-set={caps}", "--"] + command
    variables = {"LOGIN": str(login), **({"MOUNTED": str(mounted)} if mounted else {}),
                 **(shell or {})}
    proc = subprocess.run(in_namespace(prepare, command, after),
                          env=child_env(home, {"LOGIN_ARGS": json.dumps(args), **variables}),
                          capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def mounted_pair(tmp_path, site, kind):
    """(folder, login file, file mounted onto it): an empty login file in
    its folder, and outside a login of the site of `kind` to mount there."""
    folder = tmp_path / "cookies"
    folder.mkdir()
    login = folder / "acct.json"
    login.write_text("")
    mounted = tmp_path / "outside" / "acct.json"
    site.storage_state(mounted, kind)
    return folder, login, mounted


def cookies_of(path):
    with open(path, encoding="utf-8") as fh:
        return {c["name"]: c["value"] for c in json.load(fh)["cookies"]}


# The login file's folder read-only, as in a container whose root is, with
# the writable file mounted onto the login file's path.
READ_ONLY_FOLDER = """
mount --bind "$FOLDER" "$FOLDER"
mount -o remount,bind,ro "$FOLDER"
""" + BIND


@pytest.mark.parametrize("road", ["QR login", "session exit save"])
@pytest.mark.parametrize("folder_kind", ["writable", "read-only", "another user's"])
def test_a_login_file_mounted_onto_its_path_is_saved_into(
        platform_site, mountable, fresh_home, chromium_watch, tmp_path, road, folder_kind):
    """Whatever its folder: one the saver may write (the staging place is
    made there and the rename refused), a read-only one (EROFS) or another
    user's (EACCES), where no staging place can be made beside the file."""
    if folder_kind == "another user's" and (os.geteuid() != 0 or shutil.which("setpriv") is None):
        pytest.skip("needs root and setpriv to keep the saver out of another user's folder")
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

    if folder_kind == "writable":
        result = run_mounted(platform_site, fresh_home, mounted, login, road)
    elif folder_kind == "read-only":
        result = run_mounted(platform_site, fresh_home, mounted, login, road,
                             prepare=READ_ONLY_FOLDER, shell={"FOLDER": str(folder)})
    else:
        os.chown(folder, NOBODY, NOBODY)
        folder.chmod(0o755)
        result = run_mounted(platform_site, fresh_home, mounted, login, road, drop=DAC_CAPS)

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
    folder, login, mounted = mounted_pair(tmp_path, platform_site, "revoked")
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


# ------------------------------------------------------------ a full disk

# The mounted login on a tiny file system of its own ($DISK, in the
# namespace only) that is full: it holds the old login ($OLD) and a filler
# that took every page left.  Once the package has ended, the login's bytes
# and mode are copied out to $KEPT.  The file system is a tmpfs, or $IMAGE
# (ext2, which cannot reserve room for a write ahead of it) when given.
FULL_DISK = """
if test -n "$IMAGE"; then
    mount -o loop "$IMAGE" "$DISK"
    chmod 0700 "$DISK"
else
    mount -t tmpfs -o size=64k,mode=0700 tmpfs "$DISK"
fi
cat "$OLD" > "$DISK/acct.json"
# fillers until one gets no byte at all (the last blocks of ext2 may take
# a small file, not the next indirect block of a large one)
for n in 1 2 3; do head -c 1048576 /dev/zero > "$DISK/filler$n" 2>/dev/null || true; done
test ! -s "$DISK/filler3"
mount --bind "$DISK/acct.json" "$LOGIN"
"""
KEEP = 'cat "$DISK/acct.json" > "$KEPT"; stat -c %a "$DISK/acct.json" > "$KEPT.mode"'


def padded_state(site, path, pad):
    """A valid login of the site with `pad` more bytes in cookies; its bytes."""
    site.storage_state(path, "valid")
    state = json.loads(path.read_text())
    state["cookies"] += [dict(state["cookies"][0], name=f"old{n}", value="y" * 3000)
                         for n in range(pad // 3000)]
    path.write_text(json.dumps(state))
    return path.read_bytes()


def ext2_image(tmp_path):
    """A file that holds a fresh ext2 file system of 1 MiB, nothing of it
    kept for the superuser; the test is skipped where none can be made or
    mounted."""
    if shutil.which("mkfs.ext2") is None:
        pytest.skip("mkfs.ext2 is not installed")
    image = tmp_path / "ext2.img"
    with open(image, "wb") as fh:
        fh.truncate(1 << 20)
    subprocess.run(["mkfs.ext2", "-q", "-F", "-m", "0", str(image)], check=True, timeout=60)
    probe = tmp_path / "ext2-probe"
    probe.mkdir()
    proc = subprocess.run(["unshare", "-m", "--propagation", "private", "--", "mount", "-o",
                           "loop", str(image), str(probe)],
                          capture_output=True, text=True, timeout=60)
    probe.rmdir()
    if proc.returncode != 0:
        pytest.skip(f"cannot mount an ext2 image: {proc.stderr.strip()}")
    return image


@pytest.mark.parametrize("file_system", ["tmpfs", "ext2"])
@pytest.mark.parametrize("road, old_pad, new_pad", [
    ("save", 0, 6000),
    ("session exit save", 0, 6000),
    ("save", 9000, 18000),
    ("save", 9000, 0),
], ids=["a longer login, QR login's save", "a longer login, session exit save",
        "a longer login over a long one", "a shorter login"])
def test_a_mounted_login_on_a_full_disk_is_kept_whole_or_saved(
        platform_site, mountable, fresh_home, chromium_watch, tmp_path, road, old_pad, new_pad,
        file_system):
    """A longer login needs a page the disk no longer has: the save fails
    with the system's error before its first byte and the old login stays
    whole (it was cut to one page of torn JSON).  On a file system that
    cannot reserve the room (ext2) the new tail goes first, and the file is
    cut back to the old login when it finds no room (the new login was
    written over the old one's pages and refused past them: a mix of the
    two).  A shorter one needs no new page and is saved."""
    image = ext2_image(tmp_path) if file_system == "ext2" else ""
    folder = tmp_path / "cookies"
    folder.mkdir()
    login = folder / "acct.json"
    login.write_text("")
    disk = tmp_path / "disk"
    disk.mkdir()
    old = padded_state(platform_site, tmp_path / "old.json", old_pad)
    seed = platform_site.storage_state(tmp_path / "seed.json", "valid")
    kept = tmp_path / "kept.json"

    result = run_mounted(platform_site, fresh_home, None, login, road, prepare=FULL_DISK,
                         after=KEEP, seed=seed, pad=new_pad,
                         shell={"DISK": str(disk), "OLD": str(tmp_path / "old.json"),
                                "KEPT": str(kept), "IMAGE": str(image)})

    if new_pad:
        if road == "save":
            assert result == {"raised": "OSError", "errno": errno.ENOSPC,
                              "message": f"[Errno 28] No space left on device: {str(login)!r}"}
        else:
            assert result == {"session": "ended"}  # the exit save fails silently
        assert kept.read_bytes() == old
    else:
        assert result == {"success": True, "status": "success"}
        saved = cookies_of(kept)
        assert platform_site.is_valid_session(saved["sessionid"])
        assert not any(name.startswith("old") for name in saved)
    assert (tmp_path / "kept.json.mode").read_text().strip() == "600"
    assert sorted(os.listdir(folder)) == ["acct.json"] and login.read_text() == ""
    chromium_watch.assert_clean()


# ------------------------------------------------------ two saves at once

@pytest.mark.timeout(900)
def test_two_saves_of_one_mounted_login_at_once_take_turns(
        platform_site, mountable, fresh_home, chromium_watch, tmp_path):
    """Two containers given the same login file save it at the same moment,
    round after round, one a long login (4 MB in the site's local storage)
    and one a short one.  Each round leaves one of the two whole.  Unlocked,
    a round whose short save lands inside the long one's write leaves the
    short login followed by the long one's tail, or the long one cut short:
    a few rounds in a hundred here."""
    folder, login, mounted = mounted_pair(tmp_path, platform_site, "valid")
    sessions = []
    rounds, torn = 200, []

    def save(proc):
        proc.stdin.write("save\n")
        proc.stdin.flush()

    def answer(proc):
        return proc.stdout.readline().strip()

    try:
        for n, (pad, local) in enumerate([(0, 4_000_000), (4000, 0)]):
            seed = platform_site.storage_state(tmp_path / f"seed{n}.json", "valid")
            args = {"chromium": CHROMIUM, "seed": seed, "login": str(login), "pad": pad,
                    "local": local, "url": platform_site.base_url}
            env = child_env(fresh_home, {"SAVER_ARGS": json.dumps(args),
                                         "MOUNTED": str(mounted), "LOGIN": str(login)})
            sessions.append(subprocess.Popen(
                in_namespace(BIND, [sys.executable, "-c", SESSION_SAVER]), env=env,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        states = [json.loads(proc.stdout.readline()) for proc in sessions]
        # How much longer the long save takes to reach its write: the short
        # one starts that much later, give or take a sweep of 20 ms either
        # way, so that rounds meet the long write wherever it lies.
        took = []
        for proc in sessions:
            spans = []
            for _ in range(3):
                start = time.monotonic()
                save(proc)
                assert answer(proc) == "saved"
                spans.append(time.monotonic() - start)
            took.append(sorted(spans)[1])
        lead = took[0] - took[1]
        for round_no in range(rounds):
            delay = lead + 0.04 * (round_no / max(rounds - 1, 1) - 0.5)
            first, second = sessions if delay >= 0 else sessions[::-1]
            save(first)
            time.sleep(abs(delay))
            save(second)
            assert [answer(proc) for proc in sessions] == ["saved", "saved"]
            try:
                state = json.loads(mounted.read_bytes())
            except ValueError:
                state = None
            if state not in states:
                torn.append(round_no)
    finally:
        for proc in sessions:
            proc.stdin.close()
        for proc in sessions:
            assert proc.wait(60) == 0
    assert torn == [], f"torn in {len(torn)} of {rounds} rounds: {torn} (lead {lead:.3f} s)"
    assert sorted(os.listdir(folder)) == ["acct.json"]
    assert stat.S_IMODE(os.stat(mounted).st_mode) == 0o600
    chromium_watch.assert_clean()


def test_a_save_into_a_mounted_login_waits_for_the_save_that_holds_it(
        platform_site, mountable, fresh_home, chromium_watch, tmp_path):
    """Another save holds the login file (here the test, by the lock every
    save takes): the QR login's save opens the file and waits for it before
    writing anything, and stores its login once the file is free."""
    folder, login, mounted = mounted_pair(tmp_path, platform_site, "valid")
    mounted.chmod(0o600)
    old = mounted.read_bytes()
    seed = platform_site.storage_state(tmp_path / "seed.json", "valid")
    outcome = []
    saver = threading.Thread(target=lambda: outcome.append(run_mounted(
        platform_site, fresh_home, mounted, login, "save", seed=seed)))
    with open(mounted, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        saver.start()
        while saver.is_alive() and not writers_of(mounted, live_descendants(os.getpid())):
            time.sleep(0.01)
        waited = saver.is_alive()
        time.sleep(0.5)  # the save goes on waiting meanwhile
        assert mounted.read_bytes() == old
    saver.join(240)
    assert waited, f"the save ended without waiting for the lock: {outcome}"
    assert outcome == [{"success": True, "status": "success"}]
    assert cookies_of(mounted)["sessionid"] != json.loads(old)["cookies"][0]["value"]
    chromium_watch.assert_clean()


# ------------------------------------------- waiting for another's lock

# A process that holds the lock of the file argv[1] that every save takes,
# until its standard input closes: a saver stopped mid-save in another
# container, say.
HOLDER = r"""
import fcntl, sys
with open(sys.argv[1], "rb") as fh:
    fcntl.flock(fh, fcntl.LOCK_EX)
    print("held", flush=True)
    sys.stdin.read()
"""


@contextlib.contextmanager
def lock_held(path):
    """Another process holds the lock of `path` until the block ends."""
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        yield holder
    finally:
        holder.stdin.close()
        holder.wait(60)


# A save of the package in the namespace while the login file is locked by
# another process: args["road"] is the QR login's save or the upload
# session's exit save, args["how"] what happens while it waits (a signal
# from the test, the caller's asyncio.wait_for, another task of the loop
# that must go on running, or nothing).  SIGTERM interrupts as in the
# command.  It prints its outcome (the QR login's save gives its result or
# its OSError as `save` does), whether it still has the login file open
# then, and when the save ended (time.monotonic).
LOCKED_SAVE = MOUNTED_PRELUDE + r"""
import time
from patchright.async_api import async_playwright
from publish.orchestrator import interrupt_on_sigterm

if args["bound"] is not None:
    chassis._LOGIN_LOCK_TIMEOUT = args["bound"]
LOGIN = os.stat(args["login"])
ended = {}


def login_open():
    # the save's own descriptor of the login file, opened for writing
    for fd in os.listdir("/proc/self/fd"):
        try:
            info = os.stat(f"/proc/self/fd/{fd}")
            with open(f"/proc/self/fdinfo/{fd}") as fh:
                flags = next(int(line.split()[1], 8) for line in fh if line.startswith("flags:"))
        except (OSError, StopIteration):
            continue
        if (info.st_dev, info.st_ino) == (LOGIN.st_dev, LOGIN.st_ino) and flags & os.O_ACCMODE:
            return True
    return False


async def until_waiting(task):
    while not task.done() and not login_open():
        await asyncio.sleep(0.01)


async def qr_save():
    async with async_playwright() as driver:
        return await save(driver)


async def exit_save():
    up = Site()
    up.account_file = args["login"]
    up.headless = True
    async with up._browser_session() as page:
        await page.context.add_cookies([{"name": "marker", "value": "from-the-session",
                                         "url": args["url"]}])


async def main():
    save = asyncio.ensure_future(exit_save() if args["road"] == "session exit save"
                                 else qr_save())
    save.add_done_callback(lambda _: ended.setdefault("at", time.monotonic()))
    if args["how"] == "wait_for":
        await until_waiting(save)
        try:
            return await asyncio.wait_for(save, 1)
        except TimeoutError:
            return {"ended": "time-out", "cancelled": save.cancelled()}
    if args["how"] == "other task":
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.01)

        ticker = asyncio.ensure_future(tick())
        await until_waiting(save)
        start = ticks
        while ticks < start + 20 and not save.done():
            await asyncio.sleep(0.01)
        outcome = {"ticked": ticks >= start + 20, "save waiting": login_open() and not save.done()}
        save.cancel()
        ticker.cancel()
        await asyncio.gather(save, ticker, return_exceptions=True)
        return outcome
    return await save or {"ended": "session"}


try:
    with interrupt_on_sigterm():
        result = asyncio.run(main())
except KeyboardInterrupt:
    result = {"ended": "KeyboardInterrupt"}
result.update({"login open": login_open(), "save ended at": ended.get("at")})
print(json.dumps(result), flush=True)
"""

HANG_GUARD = 60  # seconds; only ever reached when a save hangs


def still_locked_error(login, bound):
    return {"raised": "TimeoutError", "errno": errno.ETIMEDOUT,
            "message": f"[Errno 110] Locked by another process for {bound} s "
                       f"(the file keeps its old content): {str(login)!r}"}


# (road, what happens while the save waits, the bound of the wait, outcome)
WAITS = {
    "Ctrl-C": ("save", signal.SIGINT, 600, {"ended": "KeyboardInterrupt"}),
    "SIGTERM": ("save", signal.SIGTERM, 600, {"ended": "KeyboardInterrupt"}),
    "wait_for time-out": ("save", "wait_for", 600, {"ended": "time-out", "cancelled": True}),
    "another task runs": ("save", "other task", 600, {"ticked": True, "save waiting": True}),
    "never let go": ("save", None, None, None),
    # the exit save runs in a clean-up that holds cancellation back: the
    # wait gives up at the interrupt, well before its bound, the teardown
    # runs, and the interrupt goes on
    "Ctrl-C in the session's exit save": ("session exit save", signal.SIGINT, 30,
                                          {"ended": "KeyboardInterrupt"}),
}


@pytest.mark.parametrize("case", list(WAITS))
def test_a_save_waiting_for_another_process_lock_can_be_interrupted_and_is_bounded(
        platform_site, mountable, fresh_home, chromium_watch, tmp_path, case):
    """Another process holds the mounted login file's lock and never lets
    go.  While the save waits for it, its event loop runs: a Ctrl-C or
    SIGTERM interrupts the save, the caller's time-out cancels it, another
    task goes on; left alone, the save gives up after _LOGIN_LOCK_TIMEOUT
    seconds (5 by default) with an error that says so.  The login file keeps
    its old content and the save lets go of it on every way out.  (The lock
    was waited for on the event loop's thread: until the holder let go,
    signals, time-outs and every other task waited too.)"""
    road, how, bound, expected = WAITS[case]
    folder, login, mounted = mounted_pair(tmp_path, platform_site, "valid")
    mounted.chmod(0o600)
    old = mounted.read_bytes()
    seed = platform_site.storage_state(tmp_path / "seed.json", "valid")
    args = {"chromium": CHROMIUM, "qrcode_selector": QRCODE_SELECTOR, "road": road,
            "how": how if isinstance(how, str) else None, "bound": bound, "seed": seed,
            "attributes": uploader_attributes(platform_site), "login": str(login),
            "url": platform_site.base_url}
    env = child_env(fresh_home, {"LOGIN_ARGS": json.dumps(args), "MOUNTED": str(mounted),
                                 "LOGIN": str(login)})
    with lock_held(mounted) as holder:
        started = time.monotonic()
        proc = subprocess.Popen(in_namespace(BIND, [sys.executable, "-c", LOCKED_SAVE]),
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        try:
            deadline = time.monotonic() + HANG_GUARD
            while not (saver := writers_of(mounted, live_descendants(proc.pid))):
                assert proc.poll() is None, f"ended before it waited: {proc.communicate()}"
                assert time.monotonic() < deadline, "the save never opened the login file"
                time.sleep(0.01)
            seen = time.monotonic()
            if isinstance(how, signal.Signals):
                os.kill(saver[0], how)
            out, err = proc.communicate(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            out = None
        if out is None:
            for pid in live_descendants(proc.pid):
                os.kill(pid, signal.SIGKILL)
            proc.communicate()
            pytest.fail(f"still waiting {HANG_GUARD} s after the save was seen waiting")
        assert holder.poll() is None and mounted.read_bytes() == old  # held throughout
    assert proc.returncode == 0, err
    result = json.loads(out.strip().splitlines()[-1])
    ended_at = result.pop("save ended at")
    print(f"{case}: the save ended {ended_at - seen:.3f} s after it was seen waiting")
    if isinstance(how, signal.Signals):
        assert ended_at - seen < bound / 2, "the interrupt waited for the bound"
    if expected is None:
        expected = still_locked_error(login, 5)
        assert ended_at - started >= 5  # the bound, counted from the lock's first try
    assert result == dict(expected, **{"login open": False})
    assert sorted(os.listdir(folder)) == ["acct.json"] and login.read_text() == ""
    chromium_watch.assert_clean()
