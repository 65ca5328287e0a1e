"""The command's standard streams as the programs that start it leave them:
an output whose descriptor is non-blocking (a parent that made its own
output non-blocking shares the flag with us), and a standard error that
refuses writes.  The JSON line reaches a live reader whole, and standard
error's failures change neither the line nor the status.  What a program
set up itself is left as it is, and what it still buffers goes out first."""
import contextlib
import fcntl
import json
import os
import pty
import select
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import tty

import pytest

from procs import stat_fields
from support import child_env, one_json_line, ravik_command, run_python

HANG_GUARD = 120  # seconds; only ever reached when a run hangs
EXIT_OUTPUT_FAILED = 74
BUFFERING = {"buffered": None, "unbuffered": {"PYTHONUNBUFFERED": "1"}}


@pytest.fixture(scope="module")
def many_videos(tmp_path_factory):
    """A folder of videos whose names are long: the dry-run plan, as the JSON
    line and as the plain listing alike, is larger than a pipe holds."""
    folder = tmp_path_factory.mktemp("many")
    for i in range(400):
        (folder / (f"{i:03d}_" + "v" * 200 + ".mp4")).write_bytes(b"")
    return folder


@pytest.fixture
def clip(tmp_path):
    video = tmp_path / "clip.mp4"
    video.write_bytes(b"x")
    return video


def non_blocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


def dry_run(folder, json_run=True):
    return ["--json"] * json_run + ["--dry-run", "--no-auto-generate", "--title", "T", str(folder)]


def blocking_output(home, args):
    """What the same run writes to an ordinary (blocking) pipe."""
    proc = subprocess.run(ravik_command() + args, env=child_env(home), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=HANG_GUARD)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def cpu_ticks(pid):
    fields = stat_fields(pid)
    return int(fields[11]) + int(fields[12])


def start_into_non_blocking_pipe(home, args, env=None, stderr=subprocess.PIPE):
    """Starts the command with standard output a pipe whose write end is
    non-blocking: (process, read end, a copy of the write end to look at
    the pipe's room with, which wait_until_stalled closes)."""
    read_end, write_end = os.pipe()
    non_blocking(write_end)
    probe = os.dup(write_end)
    try:
        proc = subprocess.Popen(ravik_command() + args, env=child_env(home, env),
                                stdin=subprocess.DEVNULL, stdout=write_end, stderr=stderr)
    except BaseException:
        os.close(probe)
        os.close(read_end)
        raise
    finally:
        os.close(write_end)
    return proc, read_end, probe


def bytes_written(pid):
    """What `pid` has written so far (wchar of /proc/<pid>/io), or None."""
    try:
        with open(f"/proc/{pid}/io") as fh:
            return next(int(line.split()[1]) for line in fh if line.startswith("wchar:"))
    except OSError:
        return None


def wait_until_stalled(proc, probe=None):
    """Returns once the run has filled its output (or has ended): from then
    on its next write finds no room.  `probe`, a copy of the descriptor the
    run writes to (a pipe or a socket), is looked at for room and closed.
    Without one (a terminal, which shows room to a new look while a writer
    that found none waits to be woken), the run is taken to have stalled
    once it has slept with nothing written for 0.2 s."""
    try:
        deadline = time.monotonic() + HANG_GUARD
        look = select.poll()
        if probe is not None:
            look.register(probe, select.POLLOUT)
        written = None
        while proc.poll() is None:
            if probe is not None and not look.poll(0):
                return
            if probe is None:
                fields, now = stat_fields(proc.pid), bytes_written(proc.pid)
                if fields and fields[0] == "S" and now is not None and now == written:
                    return
                written = now if fields and fields[0] == "S" else None
            assert time.monotonic() < deadline, "the run never filled its output"
            time.sleep(0.2 if probe is None else 0.01)
    finally:
        if probe is not None:
            os.close(probe)


def read_all(fd):
    data = bytearray()
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # a pty whose other side has closed
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


@contextlib.contextmanager
def writing_into_a_pipe(command, env, *, non_blocking_end=False, probe=False):
    """Starts `command` with standard output a new pipe (its write end
    non-blocking when asked) and standard error a pipe of bytes: yields
    (process, read end, a copy of the write end when `probe`, for
    wait_until_stalled).  On the way out the read end is closed, and a
    process still running killed."""
    read_end, write_end = os.pipe()
    if non_blocking_end:
        non_blocking(write_end)
    look = os.dup(write_end) if probe else None
    try:
        proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=write_end,
                                stderr=subprocess.PIPE)
    except BaseException:
        for fd in (read_end, look):
            if fd is not None:
                os.close(fd)
        raise
    finally:
        os.close(write_end)
    try:
        yield proc, read_end, look
    finally:
        os.close(read_end)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()


def run_into_non_blocking_pipe(home, args, reader, env=None, stderr=subprocess.PIPE):
    """Runs the command with standard output a pipe whose write end is
    non-blocking; `reader` "at-once" reads from the start, "late" once the
    run has filled the pipe.  (exit status, bytes read, standard error)."""
    proc, read_end, probe = start_into_non_blocking_pipe(home, args, env, stderr)
    err = []
    drain = threading.Thread(target=lambda: err.append(proc.stderr.read() if proc.stderr else b""))
    drain.start()
    try:
        if reader == "late":
            wait_until_stalled(proc, probe)
        else:
            os.close(probe)
        out = read_all(read_end)
        status = proc.wait(timeout=HANG_GUARD)
    finally:
        os.close(read_end)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        drain.join()
    return status, out, err[0].decode(errors="replace")


# ------------------------------------------------- a non-blocking standard output

@pytest.mark.parametrize("reader", ["at-once", "late"])
@pytest.mark.parametrize("buffering", BUFFERING)
@pytest.mark.parametrize("json_run", [True, False], ids=["json", "plain"])
def test_a_live_reader_of_a_non_blocking_pipe_gets_the_whole_output(fresh_home, many_videos,
                                                                     reader, buffering, json_run):
    args = dry_run(many_videos, json_run)
    whole = blocking_output(fresh_home, args)
    assert len(whole) > 65536  # more than the pipe holds
    status, out, err = run_into_non_blocking_pipe(fresh_home, args, reader, BUFFERING[buffering])
    assert (status, len(out)) == (0, len(whole)), err
    assert out == whole
    if json_run:
        doc = one_json_line(out.decode())
        assert doc["exit_code"] == 0 and len(doc["planned"]) == 400
    assert "Traceback" not in err


def open_socket_pair():
    ours, theirs = socket.socketpair()
    # Small buffers: the line is many times what they hold.
    ours.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    return ours.detach(), theirs.detach()


def open_raw_pty():
    controller, terminal = pty.openpty()
    tty.setraw(terminal)  # bytes as written, no newline translation
    return controller, terminal


@pytest.mark.parametrize("make", [open_socket_pair, open_raw_pty], ids=["socket", "terminal"])
def test_other_non_blocking_outputs_take_the_whole_line(fresh_home, many_videos, make):
    args = dry_run(many_videos)
    whole = blocking_output(fresh_home, args)
    read_end, write_end = make()
    non_blocking(write_end)
    probe = os.dup(write_end) if make is open_socket_pair else None
    try:
        proc = subprocess.Popen(ravik_command() + args, env=child_env(fresh_home),
                                stdin=subprocess.DEVNULL, stdout=write_end,
                                stderr=subprocess.DEVNULL)
    finally:
        os.close(write_end)
    try:
        wait_until_stalled(proc, probe)  # the reader comes late
        out = read_all(read_end)
        assert proc.wait(timeout=HANG_GUARD) == 0
    finally:
        os.close(read_end)
    assert out == whole


def test_both_streams_on_one_non_blocking_pipe(fresh_home, many_videos):
    # `ravik ... 2>&1` from a program whose output is non-blocking: the
    # human-readable lines wait as the line does, and the line comes last.
    status, out, err = run_into_non_blocking_pipe(fresh_home, dry_run(many_videos), "late",
                                                  stderr=subprocess.STDOUT)
    assert status == 0, out[-2000:]
    lines = out.decode().splitlines()
    assert json.loads(lines[-1])["exit_code"] == 0
    assert sum(line.startswith("[AUTO] ") for line in lines) == 400


def test_a_reader_that_never_reads_is_waited_for_until_it_goes(fresh_home, tmp_path, many_videos):
    err_path = tmp_path / "stderr"
    with open(err_path, "wb") as err_file:
        proc, read_end, probe = start_into_non_blocking_pipe(fresh_home, dry_run(many_videos),
                                                             stderr=err_file)
    try:
        wait_until_stalled(proc, probe)
        # The wait sleeps: no processor time goes by while it lasts...
        before = cpu_ticks(proc.pid)
        time.sleep(1.5)
        assert proc.poll() is None
        assert cpu_ticks(proc.pid) - before < 50  # a spinning wait takes ~150 ticks
        # ... and an interrupt once the work is done does not end it.
        proc.send_signal(signal.SIGINT)
        proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        assert proc.poll() is None
    finally:
        os.close(read_end)  # the reader goes
    assert proc.wait(timeout=HANG_GUARD) == EXIT_OUTPUT_FAILED
    err = err_path.read_text()
    assert err.splitlines()[-1] == "无法将 JSON 报告写入标准输出: [Errno 32] Broken pipe", err
    assert "Traceback" not in err


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_while_the_line_waits_for_room(fresh_home, many_videos, signum):
    proc, read_end, probe = start_into_non_blocking_pipe(fresh_home, dry_run(many_videos),
                                                         stderr=subprocess.DEVNULL)
    try:
        wait_until_stalled(proc, probe)
        proc.send_signal(signum)
        time.sleep(0.2)
        out = read_all(read_end)
    finally:
        os.close(read_end)
    assert proc.wait(timeout=HANG_GUARD) == 0
    assert len(one_json_line(out.decode())["planned"]) == 400


# ------------------------------------------------- a standard error that refuses

def refusing_stderr(kind, tmp_path):
    """(command prefix, descriptor) that make the run's standard error one
    that refuses every write."""
    if kind == "closed":
        return ["sh", "-c", 'exec "$@" 2>&-', "sh"], None
    if kind == "full":
        return [], os.open("/dev/full", os.O_WRONLY)
    if kind == "read-only":
        path = tmp_path / "read-only"
        path.write_bytes(b"")
        return [], os.open(path, os.O_RDONLY)
    read, write = os.pipe()  # a log collector that has gone
    os.close(read)
    return [], write


# what is run -> (its arguments, its exit status, whether it is a JSON run)
CASES = {
    "json-dry-run": (["--json", "--dry-run"], 0),
    "json-no-video": (["--json", "--dry-run"], 1),
    "plain-publish": (["--platforms", "douyin"], 3),
    "plain-no-video": ([], 1),
}


@pytest.mark.parametrize("kind", ["full", "read-only", "closed", "closed-pipe"])
@pytest.mark.parametrize("buffering", BUFFERING)
@pytest.mark.parametrize("case", CASES)
def test_a_refusing_stderr_changes_neither_line_nor_status(fresh_home, tmp_path, clip, kind,
                                                           buffering, case):
    args, status = CASES[case]
    target = clip if "no-video" not in case else tmp_path / "missing.mp4"
    prefix, stderr = refusing_stderr(kind, tmp_path)
    try:
        proc = subprocess.run(prefix + ravik_command() + args + ["--title", "T", str(target)],
                              env=child_env(fresh_home, BUFFERING[buffering]),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=stderr, text=True, timeout=HANG_GUARD)
    finally:
        if stderr is not None:
            os.close(stderr)
    assert proc.returncode == status, proc.stdout
    if case.startswith("json"):
        doc = one_json_line(proc.stdout)
        assert doc["exit_code"] == status and doc["errors"] == []
        assert doc["mode"] == "dry_run" if status == 0 else "publish"
        assert [p["material"] for p in doc["planned"]] == ([str(clip)] if status == 0 else [])
    elif status == 3:
        assert proc.stdout == f"[AUTO] 使用命令行指定的标题: T\n视频: {clip}\n  [抖音] 标题: T\n"
    else:
        assert proc.stdout == ""


@pytest.mark.parametrize("stdout_kind", ["full", "closed-pipe"])
@pytest.mark.parametrize("stderr_kind", ["closed", "full", "closed-pipe"])
@pytest.mark.parametrize("buffering", BUFFERING)
@pytest.mark.parametrize("json_run", [True, False], ids=["json", "plain"])
def test_both_refusing_is_74(fresh_home, tmp_path, clip, stdout_kind, stderr_kind, buffering,
                             json_run):
    # As `ravik --json --dry-run clip.mp4 >/dev/full 2>&-`.
    if stdout_kind == "full":
        stdout = os.open("/dev/full", os.O_WRONLY)
    else:
        read, stdout = os.pipe()
        os.close(read)
    prefix, stderr = refusing_stderr(stderr_kind, tmp_path)
    try:
        proc = subprocess.run(prefix + ravik_command() + dry_run(clip, json_run),
                              env=child_env(fresh_home, BUFFERING[buffering]),
                              stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                              timeout=HANG_GUARD)
    finally:
        os.close(stdout)
        if stderr is not None:
            os.close(stderr)
    assert proc.returncode == EXIT_OUTPUT_FAILED


# ------------------------------------------------- run_with_json in a program

def test_with_stderr_closed_a_child_still_stays_off_the_line(fresh_home, tmp_path):
    # Standard error closed when the program started: a child the command
    # starts writes to its standard output (which a JSON run sends where
    # standard error goes) and to its standard error, while a file the
    # command opened is open.  Neither reaches the line's output or the file.
    kept = tmp_path / "kept.txt"
    program = f"""
        import subprocess, sys
        from publish.output import run_with_json

        def command():
            with open({str(kept)!r}, "w") as kept:
                kept.write("kept\\n")
                kept.flush()
                subprocess.run(["sh", "-c", "echo child-out; echo child-err >&2"], check=True)
                print("printed")
            return 0

        sys.exit(run_with_json(command))
    """
    proc = subprocess.run(["sh", "-c", 'exec "$@" 2>&-', "sh",
                           sys.executable, "-c", textwrap.dedent(program)],
                          env=child_env(fresh_home), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, text=True, timeout=HANG_GUARD)
    assert proc.returncode == 0
    assert one_json_line(proc.stdout)["exit_code"] == 0
    assert kept.read_text() == "kept\n"


def test_steady_streams_in_a_program(fresh_home):
    proc = run_python("""
        import io, sys
        from publish.output import _steady_streams

        out, err = sys.stdout, sys.stderr
        with _steady_streams():
            steady = sys.stdout, sys.stderr
            assert steady[0] is not out and steady[1] is not err
            assert (sys.stdout.fileno(), sys.stderr.fileno()) == (1, 2)
            assert (sys.stdout.name, sys.stderr.name) == ("<stdout>", "<stderr>")
            with _steady_streams():  # nested: the outer streams stay
                assert (sys.stdout, sys.stderr) == steady
            # What the run changes of a stream holds after it.
            sys.stdout.reconfigure(errors="surrogateescape")
            print("inside")
        assert sys.stdout is out and sys.stderr is err
        assert out.errors == "surrogateescape"

        # A stream of the program's own is left as it is.
        mine = io.StringIO()
        sys.stdout = mine
        with _steady_streams():
            assert sys.stdout is mine
            print("mine")
        assert mine.getvalue() == "mine\\n"
        sys.stdout = out
        print("after")
    """, fresh_home)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "inside\nafter\n"


# ------------------------------------------------- streams a program set up itself

@pytest.mark.parametrize("json_run", [True, False], ids=["json", "plain"])
@pytest.mark.parametrize("which", ["stdout", "stderr"])
def test_a_programs_own_file_stays_as_it_is(fresh_home, tmp_path, clip, which, json_run):
    # A program's own text file with a newline setting of its own, as its
    # standard output or error: the run writes through that very file.
    path = tmp_path / "own.txt"
    args = ["--json"] * json_run + ["--platforms", "douyin", "--title", "T", str(clip)]
    proc = run_python(f"""
        import sys
        import publish.content
        from publish.orchestrator import main

        own = open({str(path)!r}, "w", newline="\\r\\n")
        sys.{which} = own
        seen = []
        real = publish.content.get_video_content

        def looking(*args, **kwargs):
            stream = sys.{which}
            seen.append((getattr(stream, "stream", stream) is own, stream.name))
            return real(*args, **kwargs)

        publish.content.get_video_content = looking
        print("before", file=own)
        code = main({args!r})
        print("after", file=own)
        assert sys.{which} is own
        own.close()
        with open({str(tmp_path / "result")!r}, "w") as result:
            result.write(f"{{code}} {{seen}}")
    """, fresh_home)
    assert proc.returncode == 0, proc.stderr
    status, seen = (tmp_path / "result").read_text().split(" ", 1)
    assert status == "3"
    if which == "stderr" or not json_run:  # a JSON run's stdout is its stderr meanwhile
        assert seen.strip() == f"[(True, {str(path)!r})]"
    data = path.read_bytes()
    assert data.count(b"\n") == data.count(b"\r\n") > 2
    lines = data.decode().split("\r\n")
    assert lines[0] == "before" and lines[-2:] == ["after", ""]
    if which == "stderr":
        assert any(line.startswith("本发行版不包含平台上传器") for line in lines)
    elif json_run:
        assert lines[1:-2] and json.loads(lines[1])["exit_code"] == 3
    else:
        assert f"视频: {clip}" in lines


# ------------------------------------------------- output a program holds at the call

# how the run is called -> (the call, whether it writes the JSON line)
CALLS = {
    "main-json": ("main({args!r})", True),
    "main-plain": ("main({args!r})", False),
    "run_with_json": ("run_with_json(lambda: 0)", True),
}


@pytest.mark.parametrize("call", CALLS)
def test_output_a_program_still_buffers_goes_first(fresh_home, clip, call):
    # The program's standard output is a non-blocking pipe, full, whose
    # reader is behind; a line it printed is still in its buffer when it
    # calls the run.
    template, json_run = CALLS[call]
    args = dry_run(clip, json_run)
    program = f"""
        import os, sys
        from publish.orchestrator import main
        from publish.output import run_with_json

        filled = 0
        try:
            while True:
                filled += os.write(1, b"f" * 4096)
        except BlockingIOError:
            pass
        print("pending")
        sys.stderr.write(f"{{filled}}\\n")
        sys.stderr.flush()
        sys.exit({template.format(args=args)})
    """
    with writing_into_a_pipe([sys.executable, "-c", textwrap.dedent(program)],
                             child_env(fresh_home), non_blocking_end=True) as (proc, read_end, _):
        filled = int(proc.stderr.readline())  # from here on, main is called...
        wait_until_stalled(proc)  # ... and waits for room, or has ended
        out = read_all(read_end)
        status = proc.wait(timeout=HANG_GUARD)
        err = proc.stderr.read().decode(errors="replace")
    assert status == 0, err
    assert "Traceback" not in err
    assert out[:filled] == b"f" * filled
    rest = out[filled:].decode()
    assert rest.startswith("pending\n")
    rest = rest[len("pending\n"):]
    if call == "run_with_json":
        assert one_json_line(rest)["exit_code"] == 0
    elif json_run:
        assert one_json_line(rest)["planned"][0]["material"] == str(clip)
    else:
        assert rest == f"[AUTO] 使用命令行指定的标题: T\n视频: {clip}\n  [哔哩哔哩] 标题: T\n"
