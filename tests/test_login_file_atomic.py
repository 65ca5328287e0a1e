"""A login save replaces the login file whole.

Whoever reads the login file at any moment finds the old file or the new one,
never an empty or partial one; a save that is cancelled, interrupted by a
signal or that meets another save of the same account leaves one of the two
and no temporary file (a process killed outright may leave its private
staging folder, never a torn login file).  The new file is always the
saver's own and owner-only: a login file of another user is replaced, not
written into, and where no such file can be made the save fails with the
operating system's error.

Real parts throughout: Chromium driven by the browser library writes the
state of contexts that carry sessions of the local platform site; the save
is the base's `_save_state_and_validate` (its settle wait skipped on the
page, its re-check of the login reduced to reading the file, which is all
these tests are about).
"""
import asyncio
import contextlib
import json
import os
import random
import signal
import stat
import subprocess
import sys
import threading

import pytest

from browser_support import (  # noqa: F401  (fixtures are used by name)
    CHROMIUM, chromium_watch, platform_site, requires_chromium, uploader_class)
from login_support import SAVER_PRELUDE, SESSION_SAVER, staging_entries
from sub1_support import DAC_CAPS, run_restricted
from support import child_env
from uploader import chassis

pytestmark = [requires_chromium, pytest.mark.timeout(240)]

NOBODY = 65534


async def no_wait(ms):
    return None


async def read_back(cls, account_file):
    """The re-check after a save, as far as these tests go: the file parses."""
    with open(account_file, encoding="utf-8") as fh:
        json.load(fh)
    return True


def saver(site):
    return uploader_class(chassis.BaseBrowserUploader, site, cookie_auth=classmethod(read_back))


@contextlib.asynccontextmanager
async def logged_in_contexts(site, tmp_path, count):
    """`count` (context, page, state) of one headless Chromium, each with a
    session of its own; their states differ in length, so that two writes
    of them mixed up would show."""
    from patchright.async_api import async_playwright

    async with async_playwright() as driver:
        browser = await driver.chromium.launch(executable_path=CHROMIUM, headless=True)
        try:
            opened = []
            for n in range(count):
                seed = site.storage_state(tmp_path / "seeds" / f"{n}.json", "valid")
                context = await browser.new_context(storage_state=seed)
                await context.add_cookies([{"name": "pad", "value": "x" * (1 + 300 * n),
                                            "url": site.base_url}])
                page = await context.new_page()
                page.wait_for_timeout = no_wait  # the settle wait before the save
                opened.append((context, page, await context.storage_state()))
            yield opened
        finally:
            await browser.close()


def save_once(cls, site, tmp_path, path):
    """One save of a fresh session's state to `path`; that state."""
    async def main():
        async with logged_in_contexts(site, tmp_path, 1) as [(context, page, state)]:
            await cls._save_state_and_validate(context, str(path), page)
            return state

    return asyncio.run(main())


def login_state(path):
    """The parsed login file, or None when there is none (an empty or cut
    file fails here)."""
    try:
        with open(path, encoding="utf-8") as fh:
            return json.load(fh)
    except FileNotFoundError:
        return None


def assert_only_login_file(folder, name="acct.json"):
    assert sorted(os.listdir(folder)) in ([], [name]), sorted(os.listdir(folder))


async def cancel_at_first_new_entry(save, folder):
    """Runs `save` (a coroutine) and cancels it as soon as anything new shows
    in `folder`; True when it was cancelled before it ended."""
    before = set(os.listdir(folder))
    task = asyncio.ensure_future(save)
    while not task.done() and set(os.listdir(folder)) == before:
        await asyncio.sleep(0)
    cancelled = not task.done()
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    return cancelled


# ------------------------------------------------------------- interruptions

@pytest.mark.parametrize("existed", [False, True], ids=["first login", "renewal"])
def test_a_save_cancelled_as_its_first_file_appears_leaves_the_old_state(
        platform_site, tmp_path, existed):
    folder = tmp_path / "cookies"
    folder.mkdir()
    path = folder / "acct.json"
    cls = saver(platform_site)

    async def main():
        async with logged_in_contexts(platform_site, tmp_path, 2) as [(old, _, old_state),
                                                                      (new, page, _)]:
            if existed:
                await cls._save_state_and_validate(old, str(path), page)
            cancelled = await cancel_at_first_new_entry(
                cls._save_state_and_validate(new, str(path), page), folder)
            return cancelled, old_state

    cancelled, old_state = asyncio.run(main())
    assert cancelled
    assert login_state(path) == (old_state if existed else None)
    assert_only_login_file(folder)


def test_a_library_write_that_outlives_its_cancelled_save_creates_nothing(
        platform_site, tmp_path, monkeypatch):
    """The library writes the file on a worker thread that a cancellation
    does not stop.  Here its open is held until the cancelled save has
    cleaned up: the late open must find nowhere to create the file."""
    from patchright._impl import _helper

    folder = tmp_path / "cookies"
    folder.mkdir()
    path = folder / "acct.json"
    about_to_open, go, done = threading.Event(), threading.Event(), threading.Event()
    late = []
    real_open = open

    def held_open(file, mode="r", *args, **kwargs):
        if "w" not in mode or about_to_open.is_set():
            return real_open(file, mode, *args, **kwargs)
        about_to_open.set()
        go.wait(60)
        try:
            return real_open(file, mode, *args, **kwargs)
        except OSError as exc:
            late.append(type(exc).__name__)
            raise
        finally:
            done.set()

    monkeypatch.setattr(_helper, "open", held_open, raising=False)
    cls = saver(platform_site)

    async def main():
        async with logged_in_contexts(platform_site, tmp_path, 1) as [(context, page, _)]:
            task = asyncio.ensure_future(cls._save_state_and_validate(context, str(path), page))
            while not about_to_open.is_set():
                await asyncio.sleep(0.001)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            go.set()
            assert await asyncio.get_running_loop().run_in_executor(None, done.wait, 60)

    try:
        asyncio.run(main())
    finally:
        go.set()
    assert late == ["FileNotFoundError"]
    assert os.listdir(folder) == []


# The saving child's interruption: args["signal"] sent to itself as soon as
# something new shows in the login file's folder, while the save runs.
INTERRUPTER = r"""
async def interrupt_at_first_new_entry(folder, before, task):
    while not task.done() and set(os.listdir(folder)) == before:
        await asyncio.sleep(0)
    if not task.done():
        print("interrupting", flush=True)
        os.kill(os.getpid(), args["signal"])
"""

SIGNAL_SAVER = SAVER_PRELUDE + INTERRUPTER + r"""
async def main():
    async with async_playwright() as driver:
        browser = await driver.chromium.launch(executable_path=args["chromium"], headless=True)
        try:
            context = await browser.new_context(storage_state=args["seed"])
            page = await context.new_page()
            page.wait_for_timeout = no_wait
            if args["signal"] is None:
                try:
                    await Saver._save_state_and_validate(context, args["login"], page)
                    print(json.dumps({"raised": None}))
                except OSError as exc:
                    print(json.dumps({"raised": type(exc).__name__, "errno": exc.errno,
                                      "filename": exc.filename}))
                return
            folder = os.path.dirname(args["login"])
            before = set(os.listdir(folder))
            save = asyncio.ensure_future(
                Saver._save_state_and_validate(context, args["login"], page))
            watch = asyncio.ensure_future(interrupt_at_first_new_entry(folder, before, save))
            await save
            await watch
        finally:
            await browser.close()

asyncio.run(main())
"""


def saver_env(seed, login, sig=None, **more):
    """A saving child's arguments, as its environment carries them."""
    args = {"chromium": CHROMIUM, "seed": seed, "login": str(login), "signal": sig, **more}
    return {"SAVER_ARGS": json.dumps(args)}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL],
                         ids=lambda s: s.name)
def test_a_save_interrupted_by_a_signal_never_leaves_a_torn_login_file(
        platform_site, tmp_path, fresh_home, chromium_watch, sig):
    folder = tmp_path / "cookies"
    folder.mkdir()
    path = folder / "acct.json"
    seed = platform_site.storage_state(tmp_path / "seed.json", "valid")
    proc = subprocess.run([sys.executable, "-c", SIGNAL_SAVER],
                          env=child_env(fresh_home, saver_env(seed, path, int(sig))),
                          capture_output=True, text=True, timeout=120)
    assert "interrupting" in proc.stdout, proc.stderr
    # an uncaught KeyboardInterrupt ends the interpreter by SIGINT too
    assert proc.returncode == -sig, proc.stderr
    assert login_state(path) is None  # no login saved, and none that blocks the next one
    if sig == signal.SIGINT:
        # KeyboardInterrupt reaches the save as a cancellation: it cleans up
        assert_only_login_file(folder)
    else:
        # a process that dies at once leaves at most its private staging folder
        for name in staging_entries(folder):
            info = os.lstat(folder / name)
            assert stat.S_ISDIR(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o700
        assert set(os.listdir(folder)) <= set(staging_entries(folder))


# A program that drives the loop itself: the KeyboardInterrupt leaves
# run_until_complete with the save suspended, and the program catches it and
# ends, by sys.exit or at the end of its text, without closing the save.
LOOP_SAVER = SAVER_PRELUDE + INTERRUPTER + r"""
async def start():
    driver = await async_playwright().start()
    browser = await driver.chromium.launch(executable_path=args["chromium"], headless=True)
    context = await browser.new_context(storage_state=args["seed"])
    page = await context.new_page()
    page.wait_for_timeout = no_wait
    return context, page

async def interrupted_save(context, page):
    folder = os.path.dirname(args["login"])
    before = set(os.listdir(folder))
    save = asyncio.ensure_future(Saver._save_state_and_validate(context, args["login"], page))
    await interrupt_at_first_new_entry(folder, before, save)
    await save

loop = asyncio.new_event_loop()
try:
    context, page = loop.run_until_complete(start())
    loop.run_until_complete(interrupted_save(context, page))
except KeyboardInterrupt:
    print("caught", flush=True)
if args["exit"] == "sys.exit":
    sys.exit(3)
"""


@pytest.mark.parametrize("ending, status", [("sys.exit", 3), ("end of the program", 0)])
def test_a_save_never_closed_leaves_nothing_once_its_program_has_ended(
        platform_site, tmp_path, fresh_home, chromium_watch, ending, status):
    folder = tmp_path / "cookies"
    folder.mkdir()
    path = folder / "acct.json"
    seed = platform_site.storage_state(tmp_path / "seed.json", "valid")
    env = saver_env(seed, path, int(signal.SIGINT), exit=ending)
    proc = subprocess.run([sys.executable, "-c", LOOP_SAVER], env=child_env(fresh_home, env),
                          capture_output=True, text=True, timeout=120)
    assert proc.stdout.split() == ["interrupting", "caught"], proc.stderr
    assert proc.returncode == status, proc.stderr
    assert os.listdir(folder) == []  # no login saved, and nothing of the save
    chromium_watch.assert_clean()


def test_saves_cancelled_at_random_moments_leave_the_old_or_the_new_file(
        platform_site, tmp_path):
    folder = tmp_path / "cookies"
    folder.mkdir()
    path = folder / "acct.json"
    cls = saver(platform_site)
    rng = random.Random(20240611)

    async def main():
        async with logged_in_contexts(platform_site, tmp_path, 2) as opened:
            states = [state for _, _, state in opened]
            # how long one save takes here and now, to spread the cancellations over it
            loop = asyncio.get_running_loop()
            start = loop.time()
            for context, page, _ in opened:
                await cls._save_state_and_validate(context, str(path), page)
            span = (loop.time() - start) / len(opened)
            outcomes = []
            for round_no in range(40):
                if round_no % 2:
                    path.unlink()  # every other round is a first login
                before = login_state(path)
                context, page, state = opened[round_no % 2]
                task = asyncio.ensure_future(
                    cls._save_state_and_validate(context, str(path), page))
                await asyncio.sleep(rng.uniform(0, 1.5 * span))
                task.cancel()
                try:
                    await task
                    outcomes.append("saved")
                except asyncio.CancelledError:
                    outcomes.append("cancelled")
                after = login_state(path)
                assert after in (before, state), (round_no, after)
                assert_only_login_file(folder)
                if after is None:
                    await cls._save_state_and_validate(context, str(path), page)
            return outcomes, states

    outcomes, _ = asyncio.run(main())
    assert "cancelled" in outcomes


# ------------------------------------------------- readers and other savers

class Reader(threading.Thread):
    """Reads the login file over and over until stopped; keeps every state
    read (None: no file) and every read that did not parse."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.states = []
        self.torn = []
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                with open(self.path, "rb") as fh:
                    raw = fh.read()
            except FileNotFoundError:
                continue
            try:
                state = json.loads(raw)
            except ValueError:
                self.torn.append(raw[:80])
                continue
            if not self.states or self.states[-1] != state:
                self.states.append(state)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.join(30)


def test_a_reader_only_ever_sees_whole_login_files(platform_site, tmp_path):
    folder = tmp_path / "cookies"
    folder.mkdir()
    path = folder / "acct.json"
    cls = saver(platform_site)

    async def main():
        async with logged_in_contexts(platform_site, tmp_path, 2) as opened:
            with Reader(path) as reader:
                for round_no in range(30):
                    if round_no % 10 == 0 and path.exists():
                        path.unlink()  # a first login now and then
                    context, page, _ = opened[round_no % 2]
                    await cls._save_state_and_validate(context, str(path), page)
            return reader, [state for _, _, state in opened]

    reader, states = asyncio.run(main())
    assert reader.torn == []
    assert reader.states and all(state in states for state in reader.states)
    assert_only_login_file(folder)


def test_two_sessions_saving_one_account_at_once_leave_one_whole_state(
        platform_site, tmp_path, fresh_home, chromium_watch):
    """Two runs of the package, each with its browser and its session of one
    account, save at the same moment, round after round: each save succeeds
    and reads back a whole file, and the file holds one of the two states."""
    folder = tmp_path / "cookies"
    folder.mkdir()
    path = folder / "acct.json"
    sessions = []
    try:
        for n in range(2):
            seed = platform_site.storage_state(tmp_path / f"seed{n}.json", "valid")
            args = {"chromium": CHROMIUM, "seed": seed, "login": str(path),
                    "pad": 1 + 300 * n, "url": platform_site.base_url, "read_back": True}
            sessions.append(subprocess.Popen(
                [sys.executable, "-c", SESSION_SAVER],
                env=child_env(fresh_home, {"SAVER_ARGS": json.dumps(args)}),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        states = [json.loads(proc.stdout.readline()) for proc in sessions]
        outcomes = set()
        for _ in range(100):
            for proc in sessions:  # both at once, as close together as two runs get
                proc.stdin.write("save\n")
                proc.stdin.flush()
            outcomes.update(proc.stdout.readline().strip() for proc in sessions)
            assert login_state(path) in states
        assert outcomes == {"saved"}
    finally:
        for proc in sessions:
            proc.stdin.close()
        for proc in sessions:
            assert proc.wait(60) == 0
    assert_only_login_file(folder)


# ------------------------------------------------------------- whose file

@pytest.mark.parametrize("arrange", ["plain", "link", "dangling link"])
def test_the_new_login_file_is_the_savers_own_and_owner_only(platform_site, tmp_path, arrange):
    folder = tmp_path / "cookies"
    folder.mkdir()
    path = folder / "acct.json"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "real.json"
    old = b'{"cookies": [], "origins": []}'
    if arrange == "link":
        target.write_bytes(old)
    if arrange == "plain":
        path.write_bytes(old)
    else:
        path.symlink_to(target)
    cls = saver(platform_site)

    state = save_once(cls, platform_site, tmp_path, path)
    assert login_state(path) == state
    assert path.is_symlink() is (arrange != "plain")  # a link stays a link
    info = os.stat(path)
    assert stat.S_IMODE(info.st_mode) == 0o600 and info.st_uid == os.geteuid()
    assert staging_entries(folder) == [] and staging_entries(elsewhere) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a file to another user")
def test_a_login_file_of_another_user_is_replaced_not_written_into(platform_site, tmp_path):
    folder = tmp_path / "cookies"
    folder.mkdir()
    path = folder / "acct.json"
    path.write_bytes(b'{"cookies": [], "origins": []}')
    os.chown(path, NOBODY, NOBODY)
    path.chmod(0o666)
    theirs = tmp_path / "their-view"
    os.link(path, theirs)  # what the other user keeps of the file they made
    cls = saver(platform_site)

    state = save_once(cls, platform_site, tmp_path, path)
    assert theirs.read_bytes() == b'{"cookies": [], "origins": []}'  # no cookie reached it
    assert login_state(path) == state
    info = os.stat(path)
    assert info.st_uid == os.geteuid() and stat.S_IMODE(info.st_mode) == 0o600


def test_a_login_that_cannot_be_kept_private_is_not_saved(platform_site, tmp_path, fresh_home):
    """The login file and its folder belong to another user; the file is
    writable by everyone, the folder only by its owner.  The saver cannot
    make the file its own or owner-only, nor create one beside it: the save
    fails with the system's error and writes nothing into that file."""
    if os.geteuid() != 0:
        pytest.skip("needs root to give a folder to another user")
    folder = tmp_path / "cookies"
    folder.mkdir()
    path = folder / "acct.json"
    old = b'{"cookies": [], "origins": []}'
    path.write_bytes(old)
    path.chmod(0o666)
    os.chown(path, NOBODY, NOBODY)
    os.chown(folder, NOBODY, NOBODY)
    folder.chmod(0o755)
    seed = platform_site.storage_state(tmp_path / "seed.json", "valid")
    proc = run_restricted(SIGNAL_SAVER, fresh_home, env=saver_env(seed, path),
                          drop=DAC_CAPS + ("fowner",))
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    assert result == {"raised": "PermissionError", "errno": 13, "filename": str(path)}
    assert path.read_bytes() == old
    assert sorted(os.listdir(folder)) == ["acct.json"]
