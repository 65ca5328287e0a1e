"""Once a JSON run's work is done, its report is its outcome: an interrupt
(Ctrl-C, or SIGTERM) that arrives while the report is made or written, or
after the run returned, neither cuts the line nor changes the exit status.
An interrupt during the work still gives RUN-002 and 130 (test_sigterm)."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support import child_env, one_json_line, ravik_command

HANG_GUARD = 120  # seconds; only ever reached when a run hangs
SIGNALS = [signal.SIGTERM, signal.SIGINT]
SIGNAL_IDS = ["SIGTERM", "SIGINT"]


@pytest.fixture
def large_plan(tmp_path):
    """Videos whose JSON files carry long titles: the dry-run plan is a line
    several times larger than a pipe's buffer."""
    videos = tmp_path / "videos"
    videos.mkdir()
    for i in range(6):
        (videos / f"clip{i}.mp4").write_bytes(b"")
        (videos / f"clip{i}.json").write_text(
            json.dumps({"title": f"标题{i}" + "x" * 40000, "desc": "描述"}), encoding="utf-8")
    return videos


def writing_to_stdout(pid):
    """True while `pid` is inside a write(2) to descriptor 1."""
    try:
        fields = pathlib.Path(f"/proc/{pid}/syscall").read_text().split()
    except OSError:
        return False
    return len(fields) > 1 and fields[0] == "1" and int(fields[1], 16) == 1


@pytest.mark.parametrize("signum", SIGNALS, ids=SIGNAL_IDS)
def test_signal_while_the_line_waits_on_a_slow_reader(fresh_home, large_plan, signum):
    proc = subprocess.Popen(
        ravik_command() + ["--json", "--dry-run", "--no-auto-generate", str(large_plan)],
        env=child_env(fresh_home), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    # Nobody reads standard output yet: the line fills the pipe and the
    # writer waits.
    deadline = time.monotonic() + HANG_GUARD
    while not writing_to_stdout(proc.pid):
        assert proc.poll() is None, proc.stderr.read().decode(errors="replace")
        assert time.monotonic() < deadline, "the line was never written"
        time.sleep(0.005)
    proc.send_signal(signum)
    time.sleep(0.2)  # the signal has landed before the reader starts
    try:
        out, err = proc.communicate(timeout=HANG_GUARD)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise

    assert out.endswith(b"\n"), (len(out), err[-2000:])
    doc = one_json_line(out.decode("utf-8"))
    assert len(doc["planned"]) == 6 and doc["errors"] == []
    assert proc.returncode == doc["exit_code"] == 0, err[-2000:]


# The real command, with a signal sent to itself at one moment after its
# work: `when` names a function the command calls then, wrapped here.
AFTER_THE_WORK = """
    import json, os, signal, sys

    import frontdoor
    import publish.output

    signum, when = int(sys.argv.pop(1)), sys.argv.pop(1)

    def signalled(real):
        def call(*args, **kwargs):
            if when == "after-return":
                result = real(*args, **kwargs)
                os.kill(os.getpid(), signum)
                return result
            os.kill(os.getpid(), signum)
            return real(*args, **kwargs)
        return call

    if when == "while-the-report-is-made":
        json.dumps = signalled(json.dumps)
    elif when == "after-return":
        publish.output.run_with_json = signalled(publish.output.run_with_json)
    else:  # once the SIGTERM handler of the run is put back
        real_signal = signal.signal

        def put_back(sig, handler):
            previous = real_signal(sig, handler)
            if sig == signal.SIGTERM and handler == signal.SIG_DFL:
                os.kill(os.getpid(), signum)
            return previous

        signal.signal = put_back

    code = frontdoor.main()
    signal.signal = real_signal if when == "handler-put-back" else signal.signal
    # What the run held is gone with it; Ctrl-C works again.
    assert signal.pthread_sigmask(signal.SIG_BLOCK, []) == set()
    assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
    try:
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):
            pass
    except KeyboardInterrupt:
        print("ctrl-c works", file=sys.stderr)
    sys.exit(code)
"""


@pytest.mark.parametrize("signum", SIGNALS, ids=SIGNAL_IDS)
@pytest.mark.parametrize("when", ["while-the-report-is-made", "after-return", "handler-put-back"])
@pytest.mark.parametrize("target, expected", [("videos", 0), ("missing", 1)],
                         ids=["dry-run", "no-video"])
def test_signal_after_the_work_keeps_the_report(fresh_home, tmp_path, signum, when,
                                                target, expected):
    videos = tmp_path / "videos"
    videos.mkdir()
    (videos / "clip.mp4").write_bytes(b"")
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(AFTER_THE_WORK), str(int(signum)), when,
         "--json", "--dry-run", "--no-auto-generate", "--title", "t", str(tmp_path / target)],
        env=child_env(fresh_home), capture_output=True, text=True, timeout=HANG_GUARD)

    doc = one_json_line(proc.stdout)
    assert proc.returncode == doc["exit_code"] == expected, proc.stderr
    assert doc["errors"] == []
    assert "ctrl-c works" in proc.stderr


# run_with_json on its own: what arrives while the report is made is held
# and reaches the caller once the line is out.
ALONE = """
    import json, os, signal, sys

    from publish.output import run_with_json

    signum = int(sys.argv[1])
    if sys.argv[2] == "default":
        signal.signal(signum, signal.SIG_DFL)
    real = json.dumps

    def dumps(*args, **kwargs):
        os.kill(os.getpid(), signum)
        return real(*args, **kwargs)

    json.dumps = dumps
    try:
        code = run_with_json(lambda: 0)
        for _ in range(1000):
            pass
        print("not interrupted", code, file=sys.stderr)
    except KeyboardInterrupt:
        print("interrupted after the report", file=sys.stderr)
"""


@pytest.mark.parametrize("signum, disposition, status, said", [
    (signal.SIGINT, "python", 0, "interrupted after the report"),
    (signal.SIGTERM, "default", -signal.SIGTERM, ""),
], ids=["ctrl-c", "sigterm-default"])
def test_run_with_json_alone_delivers_what_it_held(fresh_home, signum, disposition, status, said):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(ALONE), str(int(signum)),
                           disposition], env=child_env(fresh_home), capture_output=True,
                          text=True, timeout=HANG_GUARD)

    assert one_json_line(proc.stdout)["exit_code"] == 0
    assert proc.returncode == status, proc.stderr
    assert said in proc.stderr and "not interrupted" not in proc.stderr


def test_report_is_final_is_used_once():
    from publish.output import _report_is_final

    final = _report_is_final()
    with final:
        pass
    with pytest.raises(RuntimeError):
        final.__enter__()


def test_a_signal_not_yet_acted_on_when_the_work_ends_belongs_to_the_work(fresh_home):
    # The command is a C function: nothing acts on the signal it sends before
    # it returns, so the run finds it pending.
    code = """
        import ctypes, functools, os, signal
        from publish.output import run_with_json

        libc = ctypes.CDLL(None, use_errno=True)
        print("code", run_with_json(functools.partial(libc.kill, os.getpid(), signal.SIGINT)),
              file=__import__("sys").stderr)
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          env=child_env(fresh_home), capture_output=True, text=True,
                          timeout=HANG_GUARD)

    doc = one_json_line(proc.stdout)
    assert doc["exit_code"] == 130 and [e["error_code"] for e in doc["errors"]] == ["RUN-002"]
    assert proc.returncode == 0 and "code 130" in proc.stderr, proc.stderr


# ------------------------------------------- the command, up to its very end

# Loaded into the command's interpreter through PYTHONPATH: sends signals to
# the process at fixed moments of its end.  "exit" is an atexit hook, run
# after main has returned (and after logging's own hook); "teardown" is a
# finalizer run while the interpreter takes its modules apart, after it has
# put the signal actions of Python-level handlers back to the defaults.
# "work" interrupts the command itself, before it starts its work.
SIGNALS_AT = """
import atexit, os, signal

def _signals(moment):
    names = os.environ.get("SIGNALS_AT_" + moment.upper(), "")
    return [getattr(signal, name) for name in names.split(",") if name]

def _send(signums, kill=os.kill, pid=os.getpid()):
    for signum in signums:
        kill(pid, signum)

class _AtTeardown:
    def __del__(self, send=_send, signums=_signals("teardown")):
        send(signums)

if _signals("exit"):
    atexit.register(_send, _signals("exit"))
_at_teardown = _AtTeardown()

if _signals("work"):
    import publish.orchestrator as _orchestrator

    def _interrupted_command(argv, real=_orchestrator._command):
        _send(_signals("work"))
        return real(argv)

    _orchestrator._command = _interrupted_command
"""


@pytest.fixture
def signals_at(tmp_path):
    """Environment maker for a command that receives signals at given moments."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(textwrap.dedent(SIGNALS_AT))

    def env(home, **moments):
        env = child_env(home, {f"SIGNALS_AT_{m.upper()}": ",".join(s.name for s in sigs)
                               for m, sigs in moments.items()})
        env["PYTHONPATH"] = os.pathsep.join([str(site), env["PYTHONPATH"]])
        return env

    return env


@pytest.fixture
def one_video(tmp_path):
    videos = tmp_path / "videos"
    videos.mkdir()
    (videos / "clip.mp4").write_bytes(b"")
    return videos


def json_dry_run(videos):
    return ravik_command() + ["--json", "--dry-run", "--no-auto-generate", "--title", "t",
                              str(videos)]


def assert_status_is_the_lines(proc, out, err, code):
    doc = one_json_line(out)
    assert (proc.returncode, doc["exit_code"]) == (code, code), err[-3000:]
    assert "Traceback" not in err and "Exception ignored" not in err, err[-3000:]


@pytest.mark.parametrize("moments, code", [
    ({"exit": [signal.SIGTERM]}, 0),
    ({"exit": [signal.SIGINT]}, 0),
    ({"teardown": [signal.SIGTERM]}, 0),
    ({"teardown": [signal.SIGINT]}, 0),
    ({"exit": [signal.SIGINT, signal.SIGTERM], "teardown": [signal.SIGINT, signal.SIGTERM]}, 0),
    # Two Ctrl-Cs: the first one interrupts the work, the second one comes
    # once the line is out.
    ({"work": [signal.SIGINT], "teardown": [signal.SIGINT]}, 130),
    ({"work": [signal.SIGINT], "exit": [signal.SIGINT]}, 130),
], ids=["term-at-exit", "int-at-exit", "term-at-teardown", "int-at-teardown", "all-of-them",
        "second-ctrl-c-at-teardown", "second-ctrl-c-at-exit"])
def test_signal_after_main_returned_leaves_the_status_to_the_line(fresh_home, one_video,
                                                                  signals_at, moments, code):
    proc = subprocess.Popen(json_dry_run(one_video), env=signals_at(fresh_home, **moments),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=HANG_GUARD)
    assert_status_is_the_lines(proc, out, err, code)


def test_a_link_to_the_command_by_another_name_is_the_command(fresh_home, one_video, signals_at,
                                                              tmp_path):
    command = ravik_command()
    link = tmp_path / "rv"
    link.symlink_to(command[-1])
    proc = subprocess.Popen(json_dry_run(one_video)[:len(command) - 1] + [str(link)]
                            + json_dry_run(one_video)[len(command):],
                            env=signals_at(fresh_home, exit=[signal.SIGTERM]),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=HANG_GUARD)
    assert_status_is_the_lines(proc, out, err, 0)


ROUNDS = 20


@pytest.mark.parametrize("signums", [[signal.SIGTERM], [signal.SIGINT],
                                     [signal.SIGINT, signal.SIGINT]],
                         ids=["SIGTERM", "SIGINT", "two-SIGINTs"])
def test_signal_the_moment_the_line_is_read(fresh_home, one_video, signums):
    # The signal lands somewhere between the line and the end of the
    # process, wherever this round's timing puts it.
    for _ in range(ROUNDS):
        proc = subprocess.Popen(json_dry_run(one_video), env=child_env(fresh_home),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        for signum in signums:
            proc.send_signal(signum)
        try:
            rest, err = proc.communicate(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        assert_status_is_the_lines(proc, line + rest, err, 0)


# ---------------------------------- a program of its own that calls main

# A program that holds frontdoor's main as its own `main` and calls it as the
# command's script does, then goes on.  "go-on": once main has returned, the
# program sends itself the signal (argv[1]), which acts as it would have
# before main: Ctrl-C raises KeyboardInterrupt, SIGTERM ends the process;
# "again": it calls main a second time, with the signal sent at the start of
# that run's work.
OWN_PROGRAM = """
import os, signal, sys

import publish.orchestrator as orchestrator
from frontdoor import main

signum, then = int(sys.argv.pop(1)), sys.argv.pop(1)
code = main()
print("first run", code, file=sys.stderr, flush=True)
if then == "again":
    def interrupted(argv, real=orchestrator._command):
        os.kill(os.getpid(), signum)
        return real(argv)

    orchestrator._command = interrupted
    print("second run", main(), file=sys.stderr)
    sys.exit(0)
try:
    os.kill(os.getpid(), signum)
    for _ in range(1000):
        pass
except KeyboardInterrupt:
    print("Ctrl-C acts", file=sys.stderr)
"""


@pytest.mark.parametrize("signum", SIGNALS, ids=SIGNAL_IDS)
@pytest.mark.parametrize("name, then", [("prog.py", "go-on"), ("prog.py", "again"),
                                        ("ravik", "again")],
                         ids=["goes-on", "calls-again", "named-as-the-command-calls-again"])
def test_a_program_that_goes_on_after_main_gets_its_signals_back(fresh_home, one_video, tmp_path,
                                                                  signum, name, then):
    program = tmp_path / name
    program.write_text(textwrap.dedent(OWN_PROGRAM))
    proc = subprocess.run([sys.executable, str(program), str(int(signum)), then, "--json",
                           "--dry-run", "--no-auto-generate", "--title", "t", str(one_video)],
                          env=child_env(fresh_home), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=HANG_GUARD)

    assert "first run 0" in proc.stderr, proc.stderr
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    if then == "go-on":
        assert [doc["exit_code"] for doc in lines] == [0]
        if signum == signal.SIGINT:
            assert (proc.returncode, proc.stderr.splitlines()[-1]) == (0, "Ctrl-C acts"), \
                proc.stderr
        else:
            assert proc.returncode == -signal.SIGTERM, proc.stderr
    else:
        assert proc.returncode == 0, proc.stderr
        # The second run is interrupted as the first one could have been.
        assert [doc["exit_code"] for doc in lines] == [0, 130]
        assert [e["error_code"] for e in lines[1]["errors"]] == ["RUN-002"]
        assert "second run 130" in proc.stderr
