"""The decoding server's own edges: forks of the caller, a server that dies
or stops with calls in flight, an interrupt while it starts, an interpreter
that cannot be started again, and a caller that changed directory or
ignores SIGCHLD.  Each decoding still gives its text, or None with one
warning naming the cause."""
import contextlib
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

from support import PKG_DIR, child_env
from scanpass_support import (
    child_pids,
    decoding_children,
    finder_tiles,
    is_decoding_server,
    make_symbol,
    matrix_rows,
    process_state,
    wait_for,
    write_matrix_png,
)

from utils.scanpass import decode_qrcode_from_path

TESTS = pathlib.Path(__file__).parent


def _qr_on_canvas(path, width, height, scale):
    """The QR code of "abc" at `scale` pixels a module amid a white
    `width` x `height` canvas: the larger the canvas, the longer a decoding."""
    rows = np.array(matrix_rows(make_symbol("abc").matrix), np.uint8)
    code = np.kron(1 - rows, np.ones((scale, scale), np.uint8)) * 255
    image = np.full((height, width), 255, np.uint8)
    y, x = (height - code.shape[0]) // 2, (width - code.shape[1]) // 2
    image[y:y + code.shape[0], x:x + code.shape[1]] = code
    assert cv2.imwrite(str(path), image)
    return path


def _servers(pid):
    return [p for p in child_pids(pid) if is_decoding_server(p)]


def _run(code, home, *args, timeout=300, **kwargs):
    """Runs `code` in a fresh interpreter that finds the test helpers."""
    return subprocess.run([sys.executable, "-c", code, str(TESTS), *map(str, args)], env=child_env(home),
                          capture_output=True, text=True, timeout=timeout, **kwargs)


# ------------------------------------------------------------------- forks

# Threads decode in a loop while the main thread forks: every forked process
# decodes once with a server of its own (the parent's lock, socket and
# server are not its own), and none hangs (an alarm ends one that does).
_FORKS = """
import json, multiprocessing, os, pathlib, signal, sys, threading
sys.path.insert(0, sys.argv[1])
from scanpass_support import child_pids, is_decoding_server
from utils.scanpass import decode_qrcode_from_path
image, how, rounds = pathlib.Path(sys.argv[2]), sys.argv[3], int(sys.argv[4])
stop = threading.Event()
def loop():
    while not stop.is_set():
        assert decode_qrcode_from_path(image) == "abc"
threads = [threading.Thread(target=loop) for _ in range(3)]
for t in threads:
    t.start()

def decode_once(_=None):
    signal.alarm(60)
    text = decode_qrcode_from_path(image)
    own = [p for p in child_pids(os.getpid()) if is_decoding_server(p)]
    return text == "abc" and len(own) == 1

outcomes = []
if how == "fork":
    for batch in range(rounds // 6):
        pids = []
        for _ in range(6):
            pid = os.fork()
            if pid == 0:
                os._exit(0 if decode_once() else 1)
            pids.append(pid)
        outcomes += [os.waitpid(pid, 0)[1] for pid in pids]
else:
    context = multiprocessing.get_context("fork")
    for _ in range(rounds):
        with context.Pool(2) as pool:
            result = pool.map_async(decode_once, range(2))
            result.wait(90)
            outcomes += [0 if ok else 1 for ok in result.get(0)] if result.ready() else ["hung"]
        pool.join()
stop.set()
for t in threads:
    t.join()
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("how, rounds", [("fork", 48), ("pool", 8)])
def test_a_forked_process_decodes_with_a_server_of_its_own(tmp_path, fresh_home, how, rounds):
    image = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    result = _run(_FORKS, fresh_home, image, how, rounds, timeout=600)
    assert result.returncode == 0, result.stderr
    outcomes = json.loads(result.stdout)
    assert outcomes == [0] * len(outcomes) and len(outcomes) >= rounds, outcomes


# The main thread forks children that live on (each holding whatever it
# inherited) while another thread makes the first call: the call does not
# wait for them.
_FORK_WHILE_STARTING = """
import os, pathlib, signal, sys, threading, time
from utils.scanpass import decode_qrcode_from_path
image = pathlib.Path(sys.argv[2])
done = threading.Event()
def first():
    assert decode_qrcode_from_path(image) == "abc"
    done.set()
children = []
caller = threading.Thread(target=first)
caller.start()
while not done.is_set() and len(children) < 300:
    pid = os.fork()
    if pid == 0:
        time.sleep(60)
        os._exit(0)
    children.append(pid)
    time.sleep(0.001)
returned = done.wait(30)
for pid in children:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
print("returned" if returned else "stalled")
"""


def test_a_fork_while_the_server_starts_does_not_stall_the_call(tmp_path, fresh_home):
    image = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    outcomes = [_run(_FORK_WHILE_STARTING, fresh_home, image) for _ in range(6)]
    assert [r.stdout.strip() for r in outcomes] == ["returned"] * 6, [r.stderr[-2000:] for r in outcomes]


# A caller forks a child that lives on, then is killed: its server ends
# although the child holds copies of the caller's descriptors.
_FORK_THEN_WAIT = """
import os, pathlib, sys, time
from utils.scanpass import decode_qrcode_from_path
assert decode_qrcode_from_path(pathlib.Path(sys.argv[2])) == "abc"
if os.fork() == 0:
    time.sleep(120)
    os._exit(0)
print(os.getpid(), flush=True)
sys.stdin.read()
"""


def test_a_forked_child_does_not_keep_its_parents_server(tmp_path, fresh_home):
    image = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    caller = subprocess.Popen([sys.executable, "-c", _FORK_THEN_WAIT, str(TESTS), str(image)],
                              env=child_env(fresh_home), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              start_new_session=True)
    try:
        caller.stdout.readline()
        server = wait_for(lambda: _servers(caller.pid))[0]
        forked = [p for p in child_pids(caller.pid) if p != server]
        caller.kill()
        caller.wait(30)
        wait_for(lambda: not os.path.exists(f"/proc/{server}"), 10)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(caller.pid, signal.SIGKILL)
    assert forked


# ------------------------------------------------- a server gone in flight

def _kill_servers():
    for pid in _servers(os.getpid()):
        os.kill(pid, signal.SIGKILL)


def test_every_call_in_flight_gets_its_text_when_the_server_is_killed(tmp_path, warnings):
    # Eight calls at once, the server killed as their children decode: each
    # call's clean-up meets the others' replacement servers.
    image = _qr_on_canvas(tmp_path / "large.png", 4000, 2500, 12)
    assert decode_qrcode_from_path(image) == "abc"
    for _ in range(6):
        results = []
        threads = [threading.Thread(target=lambda: results.append(decode_qrcode_from_path(image)))
                   for _ in range(8)]
        for t in threads:
            t.start()
        wait_for(lambda: len(decoding_children(os.getpid())) == 8)
        time.sleep(0.2)
        _kill_servers()
        for t in threads:
            t.join(120)
        assert results == ["abc"] * 8, warnings
    assert warnings == []


def test_a_text_that_arrived_is_the_result_though_the_server_died(tmp_path, warnings):
    image = _qr_on_canvas(tmp_path / "large.png", 4000, 2500, 12)
    assert decode_qrcode_from_path(image) == "abc"
    server = _servers(os.getpid())[0]
    result = []
    caller = threading.Thread(target=lambda: result.append(decode_qrcode_from_path(image)))
    caller.start()
    child = wait_for(lambda: child_pids(server))[0]
    os.kill(server, signal.SIGSTOP)
    try:
        # The child reports its text, then ends; the stopped server cannot
        # say how it ended before it is killed.
        wait_for(lambda: process_state(child) in ("Z", None))
        time.sleep(0.5)
    finally:
        with contextlib.suppress(ProcessLookupError):  # replaced by then, maybe
            os.kill(server, signal.SIGKILL)
    caller.join(60)
    assert result == ["abc"], warnings
    assert warnings == []


def test_a_stopped_server_is_replaced(tmp_path, warnings):
    image = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    assert decode_qrcode_from_path(image) == "abc"
    stopped = _servers(os.getpid())
    for pid in stopped:
        os.kill(pid, signal.SIGSTOP)
    try:
        start = time.monotonic()
        assert [decode_qrcode_from_path(image) for _ in range(3)] == ["abc"] * 3
        seconds = time.monotonic() - start
    finally:
        for pid in stopped:
            if os.path.exists(f"/proc/{pid}"):
                os.kill(pid, signal.SIGCONT)
    # A call waits for a report that a stopped server never sends: the
    # wall-clock bound of the decoding and the wait for the kill after it
    # (14.5 s).  A replaced one costs about a server start.
    assert seconds < 7
    assert warnings == []


# --------------------------------------------- an interrupt while it starts

# The caller makes its first call and says when; a SIGINT comes a few
# milliseconds later.  It reports the outcome and, a moment later, its
# children that nobody reaped.
_INTERRUPTED_START = """
import json, os, pathlib, sys, time
sys.path.insert(0, sys.argv[1])
from scanpass_support import child_pids, process_state
from utils.scanpass import decode_qrcode_from_path
image = pathlib.Path(sys.argv[2])
print("go", flush=True)
try:
    decode_qrcode_from_path(image)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
time.sleep(1)
print(json.dumps({"outcome": outcome, "zombies": [p for p in child_pids(os.getpid()) if process_state(p) == "Z"]}))
"""


@pytest.mark.parametrize("to", ["group", "caller"])
def test_an_interrupt_while_the_server_starts_leaves_no_trace(tmp_path, fresh_home, to):
    image = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    rng = random.Random(f"interrupt {to}")
    faults, interrupted = [], 0
    for _ in range(24):
        caller = subprocess.Popen([sys.executable, "-c", _INTERRUPTED_START, str(TESTS), str(image)],
                                  env=child_env(fresh_home), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, start_new_session=True)
        try:
            assert caller.stdout.readline() == "go\n"
            time.sleep(rng.uniform(0, 0.012))
            if to == "group":
                os.killpg(caller.pid, signal.SIGINT)
            else:
                caller.send_signal(signal.SIGINT)
            out, err = caller.communicate(timeout=60)
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(caller.pid, signal.SIGKILL)
        report = json.loads(out)
        interrupted += report["outcome"] == "interrupted"
        if err or report["zombies"] or caller.returncode:
            faults.append((report, err[-1500:]))
    assert faults == []
    assert interrupted >= 12


# ------------------------------------------------ a caller of its own kind

# The caller's interpreter cannot be started again: each call gives None
# and one warning naming the cause.
_NO_INTERPRETER = """
import pathlib, sys
sys.executable = sys.argv[2]
from utils.scanpass import decode_qrcode_from_path
for name in sys.argv[3:]:
    print(decode_qrcode_from_path(pathlib.Path(name)), flush=True)
"""


@pytest.mark.parametrize("executable, cause", [
    ("/nonexistent/python3", "No such file or directory"),
    ("/bin/false", "退出码 1"),
])
def test_an_interpreter_that_cannot_start_gives_none_and_a_warning(tmp_path, fresh_home, executable, cause):
    image = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    text = tmp_path / "notes.txt"
    text.write_text("not an image\n")
    result = _run(_NO_INTERPRETER, fresh_home, executable, image, text, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["None", "None"], result.stderr
    warnings = [line for line in result.stderr.splitlines() if "WARNING" in line]
    assert len(warnings) == 2, result.stderr
    for path, line in zip((image, text), warnings):
        assert str(path) in line and cause in line, result.stderr


# The package is found through a relative entry, ahead of any installed
# copy: the server loads that same module.
_RELATIVE_PATH = """
import os, pathlib, sys
sys.path.insert(0, sys.argv[1])
import utils.scanpass
from utils.scanpass import decode_qrcode_from_path
module = os.path.realpath(utils.scanpass.__file__)
os.chdir("/")
print(decode_qrcode_from_path(pathlib.Path(sys.argv[2])))
servers = open(f"/proc/self/task/{os.getpid()}/children").read().split()
print(all(module in open(f"/proc/{pid}/maps").read() for pid in servers) and len(servers) == 1)
"""


def test_a_package_on_a_relative_path_is_found_after_a_change_of_directory(tmp_path, fresh_home):
    image = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    env = child_env(fresh_home)
    env.pop("PYTHONPATH")
    result = subprocess.run([sys.executable, "-c", _RELATIVE_PATH, PKG_DIR.name, str(image)],
                            cwd=PKG_DIR.parent, env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["abc", "True"], result.stderr


# A caller that ignores SIGCHLD: the warning still names what ended the
# decoding.
_SIGCHLD_IGNORED = """
import pathlib, signal, sys, threading
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
from utils.scanpass import decode_qrcode_from_path
threading.Thread(target=lambda: print(decode_qrcode_from_path(pathlib.Path(sys.argv[2])), flush=True)).start()
"""


def test_a_caller_ignoring_sigchld_is_told_the_right_cause(tmp_path, fresh_home):
    path = finder_tiles(tmp_path / "slow.png", 500)
    caller = subprocess.Popen([sys.executable, "-c", _SIGCHLD_IGNORED, str(TESTS), str(path)],
                              env=child_env(fresh_home), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    child = wait_for(lambda: decoding_children(caller.pid))[0]
    os.kill(child, signal.SIGSEGV)
    out, err = caller.communicate(timeout=60)
    assert out.split() == ["None"], err
    warnings = [line for line in err.splitlines() if "WARNING" in line]
    assert len(warnings) == 1 and "SIGSEGV" in warnings[0], err
