"""Helpers for the biliup pseudo-terminal tests: the fake `biliup` on PATH,
its records, and checks on the child process."""
import json
import os
import pathlib
import signal
import sys
import time

import pytest

FAKE_SOURCE = pathlib.Path(__file__).with_name("termpair_fake_biliup.py")
QR_LABEL = "扫码登录"
HINT_PREFIX = "二维码图片已保存: "
HINT_SUFFIX = ",终端二维码无法扫描时可打开该图片"

DOWN = "\x1b[B"
ENTER = "\r"

# The run's fixed values (seconds), as termpair uses them.
TURN_WAIT = 0.5       # longest wait for output in one turn
DRAIN_LIMIT = 1.0     # most time one drain may take
REAP_POLL_MAX = 0.05  # longest sleep between polls for a child that closed its terminal
MENU_PAUSE = 0.8      # menu seen -> first key
PRESS_PAUSE = 0.15    # after each down-arrow press
CONFIRM_PAUSE = 0.3   # before the confirming key

# Timing checks take their lower bounds from the values above (a pause never
# ends early).  Upper bounds add this much room, so that a machine busy with
# other work never fails a check; they still lie far below the time limit a
# test gives its run, so a run that waits for its deadline is caught.
LOAD_ROOM = 5.0

# Longest time from a passed deadline or a set stop event to the end of the
# run: the turn under way, one capped drain, one poll of the child.
END_DELAY = TURN_WAIT + DRAIN_LIMIT + REAP_POLL_MAX


def menu_keys_duration(presses):
    """Time the menu handling takes from the menu's detection to the
    confirming key, for `presses` down-arrow presses."""
    return MENU_PAUSE + presses * PRESS_PAUSE + CONFIRM_PAUSE


def install_fake_biliup(directory):
    """Writes an executable `biliup` (the fake program) into `directory`."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    target = directory / "biliup"
    target.write_text(f"#!{sys.executable}\n" + FAKE_SOURCE.read_text(encoding="utf-8"),
                      encoding="utf-8")
    target.chmod(0o755)
    return target


@pytest.fixture(scope="session")
def fake_biliup(tmp_path_factory):
    """The fake `biliup`, first on PATH for the whole session."""
    binary = install_fake_biliup(tmp_path_factory.mktemp("fake-bin"))
    old = os.environ.get("PATH", "")
    os.environ["PATH"] = str(binary.parent) + os.pathsep + old
    yield binary
    os.environ["PATH"] = old


@pytest.fixture
def bili_log():
    """Messages of the Bilibili logger, through a loguru sink of the test."""
    from loguru import logger
    import utils.log  # noqa: F401  (sets up the sinks first)

    records = []
    sink = logger.add(lambda m: records.append((m.record["level"].name, m.record["message"])),
                      filter=lambda r: r["extra"].get("business_name") == "bilibili",
                      level="DEBUG")
    yield records
    logger.remove(sink)


class Login:
    """One login run's working directory, record file and arguments."""

    def __init__(self, workdir, **options):
        self.cwd = pathlib.Path(workdir)
        self.cwd.mkdir(parents=True, exist_ok=True)
        self.log = self.cwd / "fake-record.json"
        self.args = ["login", "--log", str(self.log)]
        for key, value in options.items():
            flag = "--" + key.replace("_", "-")
            if value is True:
                self.args.append(flag)
            elif value is not False and value is not None:
                self.args += [flag, str(value)]

    @property
    def qrcode(self):
        return self.cwd / "qrcode.png"

    def record(self):
        return json.loads(self.log.read_text(encoding="utf-8"))

    def keys(self):
        """The reads of the fake's terminal: (bytes as text, arrival time)."""
        return [(k, t) for k, t in self.record()["keys"]]

    def presses(self):
        """The keys one by one, each with the arrival time of the read that
        brought it (a busy reader may get two keys in one read)."""
        found = []
        for chunk, at in self.keys():
            while chunk:
                key = DOWN if chunk.startswith(DOWN) else chunk[0]
                found.append((key, at))
                chunk = chunk[len(key):]
        return found

    def key_string(self):
        return "".join(k for k, _ in self.keys())

    def event_time(self, name):
        for event, at in self.record()["events"]:
            if event == name:
                return at
        return None

    def wait_for_event(self, name, limit=15.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            try:
                if self.event_time(name) is not None:
                    return
            except (FileNotFoundError, json.JSONDecodeError):
                pass
            time.sleep(0.02)
        raise AssertionError(f"the fake biliup never reached {name!r}")

    def kill_children(self):
        """Kills processes the fake forked (they are outside the run's care)."""
        try:
            children = self.record()["children"]
        except (FileNotFoundError, json.JSONDecodeError):
            return
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def reaped(pid):
    """True when `pid` no longer exists at all (not even as a zombie)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def own_children():
    """Process ids whose parent is this process (zombies included)."""
    me = str(os.getpid())
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold blanks and parentheses.
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[1] == me:
            found.append(int(entry))
    return found


@pytest.fixture(autouse=True)
def no_stray_children():
    """Kills and reaps any child a failing test left running."""
    yield
    for pid in own_children():
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
