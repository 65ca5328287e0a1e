"""The descriptor-level output discipline of a JSON run, in fresh interpreters.

Each test runs a small driver whose standard output and error are pipes of
their own, so what lands where can be read exactly.  The driver reports its
descriptor table (as seen in /proc/self/fd) on standard error after a
marker.
"""
import json

import pytest

from support import run_python

MARK = "@@STATE@@"

DRIVER = r'''
import io, json, os, subprocess, sys
from publish import output
from publish.output import run_with_json, record_result

MODE = {mode!r}
MARK = {mark!r}

def fds():
    table = {{}}
    for name in os.listdir("/proc/self/fd"):
        try:
            table[name] = os.readlink("/proc/self/fd/" + name)
        except OSError:      # the listing's own descriptor, closed by now
            pass
    return table

state = {{}}

def fail_on_call(name, which):
    real = getattr(os, name)
    calls = []
    def wrapper(*args):
        calls.append(args)
        if len(calls) == which:
            raise OSError(9, "refused by the test")
        return real(*args)
    setattr(os, name, wrapper)

print("before")            # still buffered: stdout is a pipe
if MODE == "memory":
    sys.stdout = io.StringIO()
if MODE == "dup-fails":
    fail_on_call("dup", 1)
if MODE == "dup2-fails-at-setup":
    fail_on_call("dup2", 1)
if MODE == "dup2-fails-at-restore":
    fail_on_call("dup2", 2)
if MODE == "stderr-flush-fails":
    class Err:
        def __init__(self, real):
            self.real = real
        def write(self, text):
            return self.real.write(text)
        def fileno(self):
            return self.real.fileno()
        def flush(self):
            self.real.flush()
            raise OSError(5, "flush refused by the test")
    sys.stderr = Err(sys.stderr)

state["before"] = fds()

class Stop(BaseException):
    pass

def command():
    print("py-print")
    state["inside"] = fds()
    state["fd1_inheritable"] = os.get_inheritable(1)
    state["new_inheritable"] = {{
        fd: os.get_inheritable(int(fd)) for fd in state["inside"] if fd not in state["before"]}}
    if MODE == "memory":
        os.write(1, b"raw-untouched\n")
    if MODE not in ("dup-fails", "dup2-fails-at-setup", "memory"):
        os.write(1, b"raw-write\n")
        subprocess.run([sys.executable, "-c", "print('child-out')"], check=True)
        subprocess.run(["sh", "-c", "echo shell-out"], check=True)
        sys.__stdout__.write("entry-buffered\n")
    record_result({{}}, "douyin", {{"success": True}})
    if MODE == "interrupt":
        raise KeyboardInterrupt
    if MODE == "base-exception":
        raise Stop
    if MODE == "exit-text":
        raise SystemExit("usage text")
    return 0

try:
    state["code"] = run_with_json(command)
except BaseException as exc:
    state["raised"] = type(exc).__name__
state["after"] = fds()
state["report_after"] = output._report.get() is None
if MODE == "memory":
    state["memory"] = sys.stdout.getvalue()
    sys.stdout = sys.__stdout__
print("after")
sys.stdout.flush()
sys.__stderr__.write(MARK + json.dumps(state) + "\n")
'''


def run_driver(mode, home):
    proc = run_python(DRIVER.format(mode=mode, mark=MARK), home)
    head, _, tail = proc.stderr.rpartition(MARK)
    assert tail, proc.stderr
    return proc, head, json.loads(tail)


def json_line(text):
    doc = json.loads(text)
    assert text == json.dumps(doc, ensure_ascii=False)
    return doc


@pytest.mark.parametrize("mode, code, raised", [
    ("ok", 0, None),
    ("interrupt", 130, None),
    ("exit-text", 2, None),
    ("base-exception", None, "Stop"),
])
def test_everything_but_the_line_goes_to_stderr(fresh_home, mode, code, raised):
    proc, err, state = run_driver(mode, fresh_home)
    assert proc.returncode == 0, proc.stderr
    before, inside, after = state["before"], state["inside"], state["after"]

    # While the command runs, descriptor 1 is a copy of descriptor 2 and one
    # close-on-exec duplicate keeps the real standard output.
    assert inside["1"] == inside["2"] != before["1"]
    assert state["fd1_inheritable"] is True
    new = {fd: inside[fd] for fd in inside if fd not in before}
    assert list(new.values()) == [before["1"]]
    assert list(state["new_inheritable"].values()) == [False]

    # Afterwards the table is exactly as before: nothing leaked.
    assert after == before
    assert state["report_after"] is True
    assert state.get("raised") == raised
    assert state.get("code") == code

    for text in ("py-print", "raw-write", "child-out", "shell-out", "entry-buffered"):
        assert text + "\n" in err
    if raised:
        assert proc.stdout == "before\nafter\n"
    else:
        first, line, last = proc.stdout.split("\n", 2)
        assert first == "before" and last == "after\n"
        doc = json_line(line)
        assert doc["exit_code"] == code
        assert [r["platform"] for r in doc["results"]] == ["douyin"]
        assert "usage text" not in proc.stdout + err


@pytest.mark.parametrize("mode", ["dup-fails", "dup2-fails-at-setup"])
def test_setup_failure_keeps_the_interpreter_level_only(fresh_home, mode):
    proc, err, state = run_driver(mode, fresh_home)
    assert proc.returncode == 0, proc.stderr
    # The duplicate taken before a failed switch is closed again.
    assert state["inside"] == state["before"] == state["after"]
    assert state["code"] == 0
    assert "py-print\n" in err
    first, line, last = proc.stdout.split("\n", 2)
    assert (first, last) == ("before", "after\n")
    assert json_line(line)["exit_code"] == 0


def test_failed_restore_raises_and_leaks_nothing(fresh_home):
    proc, err, state = run_driver("dup2-fails-at-restore", fresh_home)
    assert state["raised"] == "OSError"
    assert state["report_after"] is True
    # Descriptor 1 could not be put back, but the duplicate was closed.
    assert set(state["after"]) == set(state["before"])
    assert state["after"]["1"] == state["after"]["2"]
    assert proc.stdout == "before\n"
    assert "{" not in err.split("entry-buffered", 1)[1]


def test_failed_flush_still_restores_the_descriptor(fresh_home):
    proc, err, state = run_driver("stderr-flush-fails", fresh_home)
    assert state["raised"] == "OSError"
    assert state["after"] == state["before"]
    assert "raw-write\n" in err and "entry-buffered\n" in err
    # No line: the flush error ended the run after the restore.
    assert proc.stdout == "before\nafter\n"


def test_memory_stdout_touches_no_descriptor(fresh_home):
    proc, err, state = run_driver("memory", fresh_home)
    assert proc.returncode == 0, proc.stderr
    assert state["inside"] == state["before"] == state["after"]
    assert "py-print\n" in err
    assert json_line(state["memory"].rstrip("\n"))["exit_code"] == 0
    assert state["memory"].endswith("}\n") and state["memory"].count("\n") == 1
    # The raw write went to the real standard output, ahead of the text
    # still buffered there: nothing was flushed or switched.
    assert proc.stdout == "raw-untouched\nbefore\nafter\n"
