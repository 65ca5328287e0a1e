"""The browser flows of the uploader base interrupted or cancelled while
the automation driver starts: Ctrl-C, SIGTERM under interrupt_on_sigterm(),
an asyncio.wait_for time-out, and a task cancelled once or twice.  The
program goes on as the cancellation asks (KeyboardInterrupt, TimeoutError,
a task that ends cancelled) within a generous bound, and no driver or
browser process is left, neither inside the program nor after it.

Each case runs the real library against Debian's Chromium and the local
platform site, in a program of its own (tests/driver_start_support.py) in
a session of its own.  The moments are chosen by watching the program's
processes: the signal or the cancellation comes once the flow's driver
process exists (the driver then still has to answer, which takes some
hundreds of milliseconds, more on a loaded machine), or after it by a
little; the time-outs expire well before a driver could have answered."""
import asyncio
import json
import os
import re
import signal
import subprocess
import sys
import time
import uuid

import pytest

from browser_support import (  # noqa: F401  (fixtures are used by name)
    chassis_chromium,
    no_chromium_left,
    platform_site,
    ravik_home,
    requires_chromium,
    uploader_attributes,
    uploader_class,
    xvfb,
)
import driver_start_support as program_support
from support import child_env

pytestmark = [requires_chromium, pytest.mark.timeout(300)]

TAG_VARIABLE = "RAVIK_TEST_DRIVER_START"
INTERRUPT_BOUND = 30  # seconds from the signal to the KeyboardInterrupt
HANG_GUARD = 60       # seconds a program may take at all; only reached when it hangs
FROZEN_BOUND = 40     # seconds from a driver stopped after its start to the end


class Program:
    """One run of driver_start_support.py, in a session of its own."""

    def __init__(self, spec, home, env):
        self.tag = uuid.uuid4().hex
        self.proc = subprocess.Popen(
            [sys.executable, program_support.__file__, json.dumps(spec)],
            env=child_env(home, {TAG_VARIABLE: self.tag, **env}),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, start_new_session=True)
        self.started = time.monotonic()

    def when_driver(self, number, offset):
        """Returns once the program's `number`-th driver process has been
        running for `offset` seconds."""
        if not program_support.until_driver(self.proc.pid, number, offset,
                                            alive=lambda: self.proc.poll() is None,
                                            timeout=HANG_GUARD):
            self.kill()
            out, err = self.proc.communicate()
            pytest.fail(f"no driver {number} while the program ran (status "
                        f"{self.proc.returncode}):\n{out}\n{err[-3000:]}")

    def report(self):
        """The program's JSON line, once it has ended (fails when it hangs)."""
        try:
            out, err = self.proc.communicate(
                timeout=max(1.0, HANG_GUARD - (time.monotonic() - self.started)))
        except subprocess.TimeoutExpired:
            self.kill()
            out, err = self.proc.communicate()
            pytest.fail(f"the program hung (killed after {HANG_GUARD} s):\n{err[-3000:]}")
        assert self.proc.returncode == 0, err
        self.stdout, self.stderr = out, err
        return json.loads(out.splitlines()[-1])

    def left_behind(self, timeout=10.0):
        """Processes of the program still alive after it ended (waiting up
        to `timeout` seconds for them to end)."""
        deadline = time.monotonic() + timeout
        while True:
            left = program_support.left_behind(TAG_VARIABLE, self.tag, self.proc.pid)
            if not left or time.monotonic() > deadline:
                return program_support.described(left)
            time.sleep(0.05)

    def kill(self):
        for pid in [self.proc.pid] + program_support.left_behind(TAG_VARIABLE, self.tag,
                                                                  self.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


@pytest.fixture
def start_program(platform_site, ravik_home, tmp_path, request):
    """start_program(flow, mode, env=None, **spec): the program running
    `flow` against the site, with the login file that flow needs; `env`
    adds to its environment."""
    started = []

    def start(flow, mode, env=None, **spec):
        attrs = uploader_attributes(platform_site)
        account_file = str(tmp_path / "cookies" / "acct.json")
        if flow in ("cookie_auth", "session"):
            platform_site.storage_state(account_file, "valid")
        if flow == "setup":
            platform_site.auto_scan_after_polls = 1  # the "user" scans what is shown
        env = dict(env or {})
        if flow == "headed_qr_login":
            env["DISPLAY"] = request.getfixturevalue("xvfb").display
        program = Program(dict(spec, flow=flow, mode=mode, attrs=attrs,
                               account_file=account_file), ravik_home, env)
        started.append(program)
        return program

    yield start
    for program in started:
        program.kill()


def row_id(*parts):
    return "-".join(str(p) for p in parts)


# flow, signal, how often (0.1 s apart), which driver start of the flow,
# seconds after its process appeared
SIGNAL_ROWS = [
    ("cookie_auth", signal.SIGINT, 1, 1, 0.0),
    ("cookie_auth", signal.SIGINT, 1, 1, 0.1),
    ("cookie_auth", signal.SIGINT, 1, 1, 0.25),
    ("cookie_auth", signal.SIGTERM, 1, 1, 0.0),
    ("cookie_auth", signal.SIGTERM, 1, 1, 0.15),
    # a second Ctrl-C: asyncio.run then cancels every task at once
    ("cookie_auth", signal.SIGINT, 2, 1, 0.0),
    ("session", signal.SIGINT, 1, 1, 0.0),
    ("session", signal.SIGINT, 1, 1, 0.2),
    ("session", signal.SIGTERM, 1, 1, 0.1),
    ("session", signal.SIGTERM, 2, 1, 0.05),
    ("cookie_gen", signal.SIGINT, 1, 1, 0.1),
    ("headed_qr_login", signal.SIGTERM, 1, 1, 0.1),
    # the cookie check that follows a QR login just saved
    ("setup", signal.SIGINT, 1, 2, 0.1),
]


@pytest.mark.parametrize("flow, signum, times, driver, offset", SIGNAL_ROWS,
                         ids=[row_id(f, s.name, f"{t}x", f"driver{d}", o)
                              for f, s, t, d, o in SIGNAL_ROWS])
def test_an_interrupt_while_the_driver_starts(start_program, flow, signum, times, driver,
                                              offset):
    program = start_program(flow, "run")
    program.when_driver(driver, offset)
    sent = time.monotonic()
    for n in range(times):
        time.sleep(0.1 if n else 0)
        program.proc.send_signal(signum)
    report = program.report()
    assert report["outcome"] == "KeyboardInterrupt"
    assert report["interrupted_at"] - sent < INTERRUPT_BOUND
    assert report["left"] == []
    assert report["reports"] == []
    assert program.left_behind() == []


# flow, the wait_for time-out in seconds
TIMEOUT_ROWS = [
    ("cookie_auth", 0.05),
    ("cookie_auth", 0.15),
    ("cookie_auth", 0.3),
    ("session", 0.05),
    ("session", 0.3),
    ("cookie_gen", 0.15),
    ("headed_qr_login", 0.15),
]


@pytest.mark.parametrize("flow, timeout", TIMEOUT_ROWS,
                         ids=[row_id(f, t) for f, t in TIMEOUT_ROWS])
def test_a_time_out_while_the_driver_starts(start_program, flow, timeout):
    program = start_program(flow, "wait_for", timeout=timeout)
    report = program.report()
    assert report["outcome"] == "TimeoutError"
    # checked while the program and its event loop still run
    assert report["left"] == []
    assert report["reports"] == []
    assert program.left_behind() == []


# flow, cancellations (0.05 s apart), seconds after the driver process appeared
CANCEL_ROWS = [
    ("cookie_auth", 1, 0.05),
    ("cookie_auth", 2, 0.0),
    ("session", 2, 0.1),
]


@pytest.mark.parametrize("flow, cancels, offset", CANCEL_ROWS,
                         ids=[row_id(f, f"{c}x", o) for f, c, o in CANCEL_ROWS])
def test_a_task_cancelled_while_the_driver_starts(start_program, flow, cancels, offset):
    program = start_program(flow, "cancel", driver=1, offset=offset, cancels=cancels)
    report = program.report()
    assert report["outcome"] == "cancelled" and report["cancelled_task"] is True
    assert report["left"] == []
    assert report["reports"] == []
    assert program.left_behind() == []


# A driver that starts and gives up a second later.
FAILING_DRIVER = "#!/bin/sh\nsleep 1\nexit 3\n"


@pytest.mark.parametrize("signum", [None, signal.SIGINT], ids=["alone", "SIGINT"])
def test_a_driver_that_fails_to_start(start_program, tmp_path, signum):
    driver = tmp_path / "node"
    driver.write_text(FAILING_DRIVER)
    driver.chmod(0o755)
    program = start_program("cookie_auth", "run", env={"PLAYWRIGHT_NODEJS_PATH": str(driver)})
    if signum is not None:
        program.when_driver(1, 0.1)
        program.proc.send_signal(signum)
    report = program.report()
    # Alone, the start's own error reaches the caller; interrupted meanwhile,
    # the interrupt does, once the start has failed (there is nothing to stop).
    assert report["outcome"] == ("KeyboardInterrupt" if signum else
                                 "Exception: Connection closed while reading from the driver")
    assert report["left"] == []
    assert program.left_behind() == []



# A terminal's Ctrl-C goes to its whole foreground process group, not to the
# program alone.  "group": the program's process group, as a terminal sends
# it (the driver and the browsers are no longer in it); "driver too": the
# program and, at once, its drivers themselves, as when a driver shared the
# group: the driver then closes its browsers and exits, and its errors race
# the interrupt.
# flow, mode, whom, which driver start of the flow, seconds after its process appeared
CTRL_C_ROWS = [
    ("session", "run", "group", 1, 0.0),
    ("session", "run", "group", 1, 3.0),
    ("session", "json", "group", 1, 3.0),
    ("cookie_auth", "run", "group", 1, 1.5),
    ("cookie_auth", "json", "group", 1, 2.5),
    ("setup", "run", "group", 2, 1.5),
    ("session", "run", "driver too", 1, 1.0),
    ("session", "json", "driver too", 1, 3.0),
    ("cookie_auth", "run", "driver too", 1, 1.5),
    ("cookie_auth", "json", "driver too", 1, 2.5),
    ("cookie_gen", "run", "driver too", 1, 2.5),
    ("setup", "run", "driver too", 2, 1.5),
]


@pytest.mark.parametrize("flow, mode, whom, driver, offset", CTRL_C_ROWS,
                         ids=[row_id(f, m, w.replace(" ", "_"), f"driver{d}", o)
                              for f, m, w, d, o in CTRL_C_ROWS])
def test_ctrl_c_from_a_terminal(start_program, flow, mode, whom, driver, offset):
    program = start_program(flow, mode)
    program.when_driver(driver, offset)
    if whom == "group":
        os.killpg(program.proc.pid, signal.SIGINT)
    else:
        program.proc.send_signal(signal.SIGINT)
        for pid in program_support.drivers_below(program.proc.pid):
            os.kill(pid, signal.SIGINT)
    report = program.report()
    if mode == "json":
        # the run's own line, as the ravik command prints it
        line = json.loads(program.stdout.splitlines()[-2])
        assert (report["code"], line["exit_code"]) == (130, 130), line
        assert [e["error_code"] for e in line["errors"]] == ["RUN-002"]
    else:
        assert report["outcome"] == "KeyboardInterrupt"
    assert report["left"] == []
    assert program.left_behind() == []


# A driver stopped (SIGSTOP) while it starts never answers; Ctrl-C once or
# twice.  flow, how many Ctrl-Cs (0.5 s apart)
FROZEN_ROWS = [("cookie_auth", 1), ("session", 1), ("cookie_auth", 2)]


@pytest.mark.parametrize("flow, times", FROZEN_ROWS,
                         ids=[row_id(f, f"{t}x") for f, t in FROZEN_ROWS])
def test_a_stopped_driver_and_ctrl_c(start_program, flow, times):
    program = start_program(flow, "run")
    program.when_driver(1, 0.0)
    [driver] = program_support.drivers_below(program.proc.pid)
    group = os.getpgid(driver)
    os.kill(driver, signal.SIGSTOP)
    for n in range(times):
        time.sleep(0.5 if n else 0)
        os.killpg(program.proc.pid, signal.SIGINT)
    report = program.report()  # fails when the program is still there after HANG_GUARD s
    assert report["outcome"] == "KeyboardInterrupt"
    assert report["left"] == []
    assert program.left_behind() == []
    assert not program_support.alive(driver)
    assert program_support.process_group(group) == []
    # the loop waited for the killed driver before it closed
    assert "Exception ignored" not in program.stderr, program.stderr[-3000:]


def test_only_the_driver_gets_a_session_of_its_own(chassis_chromium, platform_site,
                                                   no_chromium_left, monkeypatch, tmp_path):
    """The driver, started by the library, leads a session of its own; a
    process that another task starts meanwhile on the same loop stays in
    ours, and the loop is as it was once the flow has ended."""
    cls = uploader_class(chassis_chromium.BaseBrowserUploader, platform_site)
    state = platform_site.storage_state(tmp_path / "acct.json", "valid")
    real = chassis_chromium.async_playwright

    class Handle:
        """The library's driver handle, holding its start until told."""

        def __init__(self):
            self.handle = real()

        async def __aenter__(self):
            entered.set()
            await go_on.wait()
            return await self.handle.__aenter__()

        async def __aexit__(self, *exc_info):
            return await self.handle.__aexit__(*exc_info)

    monkeypatch.setattr(chassis_chromium, "async_playwright", Handle)
    sessions = {}

    async def watch(task):
        while not task.done():
            for pid in program_support.drivers_below(os.getpid()):
                try:
                    sessions.setdefault("driver", (pid, os.getsid(pid)))
                except OSError:
                    pass
            await asyncio.sleep(0.01)

    async def main():
        loop = asyncio.get_running_loop()
        task = asyncio.create_task(cls.cookie_auth(str(state)))
        watching = asyncio.create_task(watch(task))
        await entered.wait()
        other = await asyncio.create_subprocess_exec("sleep", "30")
        sessions["other"] = os.getsid(other.pid)
        other.kill()
        await other.wait()
        go_on.set()
        verdict = await task
        await watching
        return verdict, "subprocess_exec" in vars(loop)

    entered, go_on = asyncio.Event(), asyncio.Event()
    assert asyncio.run(main()) == (True, False)
    assert sessions["other"] == os.getsid(0)
    pid, sid = sessions["driver"]
    assert sid == pid != os.getsid(0)



# Once the driver has answered, while the flow uses it: the driver stopped
# (SIGSTOP: it never answers again) or not, then Ctrl-C to the program's
# group once, twice or three times (0.1 s apart), or not at all.  Under
# asyncio.run a second Ctrl-C cancels every task at once, the library's
# reading task among them; on a loop of the program's own ("own_loop") the
# usual clean-up does, after the first.  No step may then wait for ever on
# a driver that nobody reads or that is stopped, and the driver with its
# browsers is gone once the flow's task has ended.
# flow, mode, seconds after the driver process appeared, stopped, Ctrl-Cs
LATER_ROWS = [
    ("session", "run", 2.0, True, 1),
    ("cookie_auth", "run", 1.0, True, 1),
    ("cookie_auth", "run", 3.0, True, 1),
    ("cookie_auth", "run", 1.5, True, 0),
    ("session", "own_loop", 2.0, True, 1),
    ("cookie_auth", "own_loop", 1.5, True, 1),
    ("session", "own_loop", 3.0, False, 1),
    ("cookie_auth", "own_loop", 2.5, False, 1),
    ("session", "run", 2.0, False, 2),
    ("cookie_auth", "run", 1.0, False, 2),
    ("cookie_auth", "run", 1.5, False, 3),
]


@pytest.mark.parametrize("flow, mode, offset, stopped, times", LATER_ROWS,
                         ids=[row_id(f, m, o, "stopped" if s else "running", f"{t}x")
                              for f, m, o, s, t in LATER_ROWS])
def test_ctrl_c_once_the_driver_runs(start_program, flow, mode, offset, stopped, times):
    program = start_program(flow, mode)
    program.when_driver(1, offset)
    [driver] = program_support.drivers_below(program.proc.pid)
    group = os.getpgid(driver)
    if stopped:
        os.kill(driver, signal.SIGSTOP)
    sent = time.monotonic()
    for n in range(times):
        time.sleep(0.1 if n else 0)
        os.killpg(program.proc.pid, signal.SIGINT)
    report = program.report()
    if times:
        assert report["outcome"] == "KeyboardInterrupt"
        assert report["interrupted_at"] - sent < INTERRUPT_BOUND
    else:
        # nobody interrupts: the flow fails on the killed driver
        assert report["outcome"].endswith("Connection closed while reading from the driver")
        assert time.monotonic() - sent < INTERRUPT_BOUND
    if mode == "own_loop":
        assert report["cleaned_at"] - sent < INTERRUPT_BOUND
    # checked inside the program, once the flow's task has ended
    assert report["left"] == []
    assert report["reports"] == []
    assert not program_support.alive(driver)
    assert program_support.process_group(group) == []
    assert program.left_behind() == []
    stderr = program.stderr
    if mode == "run" and times > 1:
        stderr = _without_listener_interrupts(stderr)
    for noise in ("Task was destroyed", "Exception ignored", "Traceback"):
        assert noise not in stderr, program.stderr[-3000:]


# Under asyncio.run a second Ctrl-C raises KeyboardInterrupt wherever the loop
# happens to be.  When that is inside the library's dispatch of a driver event,
# the library catches it and prints it as a listener error: the loop's doing
# and the library's report, not a traceback of the flow.  Only reports whose
# exception is that KeyboardInterrupt are taken out.
_LISTENER_REPORT = re.compile(
    r"Error occurred in event listener\n"
    r"Traceback \(most recent call last\):\n"
    r"(?:[ \t].*\n)*?"
    r"(?=[ \t]+File \".*/asyncio/runners\.py\", line \d+, in _on_sigint\n)"
    r"[ \t].*\n[ \t].*\n(?:[ \t].*\n)*?"
    r"KeyboardInterrupt\n")


def _without_listener_interrupts(stderr):
    return _LISTENER_REPORT.sub("", stderr)
