"""A daemon thread inside the package while the program ends.

When the main thread of a program returns, the interpreter finalizes while
its daemon threads still run, and ends each one that takes the GIL back
afterwards.  A daemon thread that is inside the package then (a login save
on its event loop, a function that waits without the GIL) must not take
the process down: the program ends with its own status and the login file
is whole.

Each case runs several fresh programs (a few at a time); the moment a
program ends relative to its daemon thread is left to chance, so every
round is a new draw.
"""
import concurrent.futures
import json
import subprocess
import sys

import pytest

from browser_support import (  # noqa: F401  (fixtures are used by name)
    CHROMIUM, platform_site, requires_chromium)
from login_support import SAVER_PRELUDE, staging_entries
from support import child_env

pytestmark = pytest.mark.timeout(600)

# Programs whose main thread ends as soon as their daemon threads have got
# going; they print "ended" on the way out.
DAEMON_SAVE = SAVER_PRELUDE + r"""
import threading

saved = threading.Event()

async def save_for_ever():
    async with async_playwright() as driver:
        browser = await driver.chromium.launch(executable_path=args["chromium"], headless=True)
        context = await browser.new_context(storage_state=args["seed"])
        page = await context.new_page()
        await page.goto(args["url"])
        page.wait_for_timeout = no_wait  # the settle wait before the save
        for n in range(1_000_000):
            await Saver._save_state_and_validate(context, args["login"], page)
            if n == 2:
                saved.set()

threading.Thread(target=asyncio.run, args=(save_for_ever(),), daemon=True).start()
saved.wait(120)
print("ended", flush=True)
"""

DAEMON_DRAIN = r"""
import os, threading
from uploader.bilibili_uploader import termpair

fd = os.open(os.devnull, os.O_RDONLY)  # readable at once, and empty
running = threading.Event()

def drain_for_ever():
    captured = bytearray()
    while True:
        termpair._drain(fd, captured)  # waits and reads without the GIL
        running.set()

for _ in range(4):
    threading.Thread(target=drain_for_ever, daemon=True).start()
running.wait(60)
print("ended", flush=True)
"""


def run_rounds(rounds, at_once, start):
    """`rounds` programs, `at_once` of them at a time; `start(n)` runs round
    n and gives its CompletedProcess."""
    with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
        return list(pool.map(start, range(rounds)))


def assert_ended_normally(procs):
    failed = [(p.returncode, p.stderr[-400:]) for p in procs
              if p.returncode != 0 or p.stdout.split() != ["ended"]]
    assert not failed, f"{len(failed)} of {len(procs)} programs failed: {failed}"


@requires_chromium
def test_a_login_save_on_a_daemon_thread_lets_the_program_end(
        platform_site, tmp_path, fresh_home):
    seed = platform_site.storage_state(tmp_path / "seed.json", "valid")
    with open(seed, encoding="utf-8") as fh:
        seed_cookies = {c["name"]: c["value"] for c in json.load(fh)["cookies"]}

    def start(n):
        folder = tmp_path / f"round{n}"
        folder.mkdir()
        args = {"chromium": CHROMIUM, "seed": seed, "url": platform_site.base_url,
                "login": str(folder / "acct.json")}
        return subprocess.run([sys.executable, "-c", DAEMON_SAVE],
                              env=child_env(fresh_home, {"SAVER_ARGS": json.dumps(args)}),
                              capture_output=True, text=True, timeout=300)

    procs = run_rounds(8, 4, start)
    assert_ended_normally(procs)
    for n in range(8):
        folder = tmp_path / f"round{n}"
        with open(folder / "acct.json", encoding="utf-8") as fh:
            state = json.load(fh)  # whole: a torn file fails here
        saved = {c["name"]: c["value"] for c in state["cookies"]}
        assert saved.items() >= seed_cookies.items()
        # a save the interpreter stopped leaves at most its private folder
        assert set(folder.iterdir()) - {folder / "acct.json"} <= {
            folder / name for name in staging_entries(folder)}


def test_a_daemon_thread_waiting_without_the_gil_lets_the_program_end(fresh_home):
    def start(n):
        return subprocess.run([sys.executable, "-c", DAEMON_DRAIN], env=child_env(fresh_home),
                              capture_output=True, text=True, timeout=120)

    assert_ended_normally(run_rounds(12, 4, start))


# A coroutine's clean-up that lets go of the GIL on a daemon thread while the
# program ends: a __del__ that sleeps, or the "never awaited" warning written
# to a file.  Each program runs one form in three daemon threads, for ever,
# with the C++ coroutines of the test module or their Python counterparts.
COROUTINE_CLEANUP = r"""
import os, sys, threading, time, types, warnings
import _corotest

if sys.argv[1] == "py":
    class m:
        async def ret(x):
            return x

        async def hold(holder, fut, log):
            await fut
else:
    m = _corotest

class Sleeper:
    def __del__(self):
        time.sleep(0.0005)

class Unbuffered:  # writes straight to the descriptor, without the GIL
    def __init__(self):
        self.fd = os.open(os.devnull, os.O_WRONLY)
    def write(self, text):
        return os.write(self.fd, text.encode())
    def flush(self):
        pass

@types.coroutine
def forever():
    while True:
        yield

def closed_before_its_first_step():
    m.ret(Sleeper()).close()

def thrown_into_before_its_first_step():
    c = m.ret(Sleeper())
    try:
        c.throw(KeyError)
    except KeyError:
        pass

def dropped_while_suspended():
    c = m.hold(Sleeper(), forever(), [])
    c.send(None)
    del c

def dropped_holding_one_never_awaited():
    c = m.hold(m.ret(1), forever(), [])
    c.send(None)
    del c

sys.stderr = Unbuffered()
warnings.simplefilter("always")
step = globals()[sys.argv[2]]
running = threading.Event()

def for_ever():
    while True:
        step()
        running.set()

for _ in range(3):
    threading.Thread(target=for_ever, daemon=True).start()
running.wait(60)
time.sleep(0.01)
print("ended", flush=True)
"""


@pytest.mark.parametrize("form", ["closed_before_its_first_step",
                                  "thrown_into_before_its_first_step",
                                  "dropped_while_suspended",
                                  "dropped_holding_one_never_awaited"])
@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_a_coroutine_cleaning_up_on_a_daemon_thread_lets_the_program_end(
        impl, form, fresh_home):
    def start(n):
        return subprocess.run([sys.executable, "-c", COROUTINE_CLEANUP, impl, form],
                              env=child_env(fresh_home), capture_output=True, text=True,
                              timeout=120)

    procs = run_rounds(10, 4, start)
    assert_ended_normally(procs)
    assert [p.stderr for p in procs] == [""] * len(procs)
