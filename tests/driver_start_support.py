"""A program that starts one browser flow of the uploader base and is
cancelled while the automation driver starts; and the process look-ups
that find the driver and what it leaves.

Run as a script (``python driver_start_support.py SPEC``, SPEC a JSON
object), it builds a platform class aimed at the local site, runs the flow
named by ``flow`` (cookie_auth, session, cookie_gen, headed_qr_login,
setup) and is stopped as ``mode`` says:

  run       under ``asyncio.run`` inside publish.orchestrator's
            interrupt_on_sigterm(), where whoever started the program may
            send SIGINT or SIGTERM; an ordinary error of the flow is its
            outcome, as "Type: message";
  wait_for  ``asyncio.wait_for(flow, timeout)``;
  own_loop  as ``run``, on a loop of the program's own:
            ``loop.run_until_complete(flow)`` on ``asyncio.new_event_loop()``,
            then the usual clean-up (every task left cancelled and run
            out, ``shutdown_asyncgens``, ``close``); ``cleaned_at`` is
            time.monotonic() once that clean-up has ended;
  json      as the ``ravik`` command runs its work: ``run_with_json`` of
            publish.output inside ``_report_is_final()`` and
            interrupt_on_sigterm(), the flow under ``asyncio.run`` and
            nothing caught; the run's own JSON line (code and error
            records) comes first on standard output;
  cancel    the flow as a task, cancelled ``cancels`` times (0.05 s apart)
            once its ``driver``-th driver process has been running for
            ``offset`` seconds.

Then, still inside the program (for wait_for and cancel, inside the very
event loop), it waits up to SETTLE seconds for its descendant processes to
end, and prints one JSON line: ``outcome`` (KeyboardInterrupt, TimeoutError,
cancelled, or what the flow returned), ``left`` (the live descendants
after the wait), ``reports`` (what the event loop reported to its exception
handler), ``interrupted_at`` (run and own_loop modes: time.monotonic()
when the KeyboardInterrupt arrived; in run mode, further Ctrl-Cs after
asyncio.run has given it are ignored, so that the line goes out) and
``cancelled_task`` (cancel mode: whether the task ended cancelled).
"""
import asyncio
import json
import os
import signal
import sys
import time

from procs import live_descendants, process_table

SETTLE = 5.0  # seconds a stopped driver is given to be gone


# ---------------------------------------------------------------- processes

def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as fh:
            return fh.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def is_driver(pid):
    """The browser library's driver: a node process running `run-driver`."""
    return "run-driver" in command_line(pid).split()


def drivers_below(root):
    """The live driver processes below `root`."""
    return [pid for pid in live_descendants(root) if is_driver(pid)]


def alive(pid):
    """Whether `pid` is a live (not zombie) process."""
    state = process_table().get(pid)
    return state is not None and state[0] != "Z"


def process_group(pgid):
    """The live processes of process group `pgid`."""
    found = []
    for pid in process_table():
        try:
            if os.getpgid(pid) == pgid and alive(pid):
                found.append(pid)
        except OSError:
            pass
    return found


def until_driver(root, number, offset, alive=lambda: True, timeout=60.0):
    """Waits until the `number`-th driver process below `root` has been
    running for `offset` seconds; False when `alive()` turns false or
    `timeout` seconds pass first."""
    seen = []
    deadline = time.monotonic() + timeout
    while len(seen) < number:
        if not alive() or time.monotonic() > deadline:
            return False
        seen += [pid for pid in live_descendants(root) if is_driver(pid) and pid not in seen]
        time.sleep(0.005)
    time.sleep(offset)
    return True


def left_behind(variable, value, session):
    """Live processes whose environment holds `variable`=`value` (which
    whoever started them handed down) or that belong to `session`."""
    marker = f"{variable}={value}".encode()
    found = []
    for pid, (state, _, sid) in process_table().items():
        if state == "Z" or pid == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as fh:
                carries = marker in fh.read().split(b"\0")
        except OSError:
            carries = False
        if carries or sid == session:
            found.append(pid)
    return found


def described(pids):
    return [f"{pid} {command_line(pid)[:160]}" for pid in pids]


# ---------------------------------------------------------------- the program

def _platform(spec):
    from uploader import chassis

    attrs = dict(spec["attrs"])
    attrs["LOGIN_SELECTORS"] = tuple(attrs["LOGIN_SELECTORS"])
    return type("Site", (chassis.BaseBrowserUploader,), attrs)


async def _flow(spec, site):
    name = spec["flow"]
    account_file = spec["account_file"]
    up = site()
    up.account_file = account_file
    up.headless = True
    if name == "cookie_auth":
        return await site.cookie_auth(account_file)
    if name == "session":
        async with up._browser_session():
            await asyncio.sleep(3600)
    if name == "cookie_gen":
        result = await site.cookie_gen(account_file, headless=True)
        return result["status"]
    if name == "headed_qr_login":
        return await up._headed_qr_login()
    if name == "setup":
        result = await site.setup(account_file, handle=True, return_detail=True, headless=True)
        return result["status"]
    raise ValueError(name)


def _collecting(reports):
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _loop, context: reports.append(str(context.get("message"))))


def settled(root, timeout=SETTLE):
    """The live descendants of `root` still there after waiting up to
    `timeout` seconds for them to end."""
    deadline = time.monotonic() + timeout
    while live_descendants(root) and time.monotonic() < deadline:
        time.sleep(0.05)
    return described(live_descendants(root))


def main(spec):
    from publish.orchestrator import interrupt_on_sigterm

    site = _platform(spec)
    reports = []
    report = {}

    async def run():
        _collecting(reports)
        try:
            return await _flow(spec, site)
        except Exception as exc:
            return f"{type(exc).__name__}: {exc}"

    async def timed():
        _collecting(reports)
        try:
            report["outcome"] = await asyncio.wait_for(_flow(spec, site), spec["timeout"])
        except TimeoutError:
            report["outcome"] = "TimeoutError"
        report["left"] = await asyncio.to_thread(settled, os.getpid())

    async def cancelled():
        _collecting(reports)
        task = asyncio.create_task(_flow(spec, site))
        await asyncio.to_thread(until_driver, os.getpid(), spec["driver"], spec["offset"])
        for _ in range(spec["cancels"]):
            task.cancel()
            await asyncio.sleep(0.05)
        await asyncio.wait([task])
        report["cancelled_task"] = task.cancelled()
        report["outcome"] = "cancelled" if task.cancelled() else repr(task.exception())
        report["left"] = await asyncio.to_thread(settled, os.getpid())

    if spec["mode"] == "json":
        from publish.output import _report_is_final, run_with_json

        async def plain():
            _collecting(reports)
            return await _flow(spec, site)

        def command():
            asyncio.run(plain())
            return 0

        with _report_is_final(), interrupt_on_sigterm():
            report["code"] = run_with_json(command)
        report["left"] = settled(os.getpid())
    elif spec["mode"] == "run":
        try:
            try:
                with interrupt_on_sigterm():
                    report["outcome"] = asyncio.run(run())
            except KeyboardInterrupt:
                # the clock is the system's
                report["interrupted_at"] = time.monotonic()
                report["outcome"] = "KeyboardInterrupt"
                signal.signal(signal.SIGINT, signal.SIG_IGN)  # the report goes out whole
        except KeyboardInterrupt:
            # a further Ctrl-C, just after asyncio.run had given the first
            report.setdefault("interrupted_at", time.monotonic())
            report["outcome"] = "KeyboardInterrupt"
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        report["left"] = settled(os.getpid())
    elif spec["mode"] == "own_loop":
        loop = asyncio.new_event_loop()
        try:
            with interrupt_on_sigterm():
                report["outcome"] = loop.run_until_complete(run())
        except KeyboardInterrupt:
            report["outcome"] = "KeyboardInterrupt"
            report["interrupted_at"] = time.monotonic()
        finally:
            left = asyncio.all_tasks(loop)
            for task in left:
                task.cancel()
            loop.run_until_complete(asyncio.gather(*left, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()
            report["cleaned_at"] = time.monotonic()
        report["left"] = settled(os.getpid())
    elif spec["mode"] == "wait_for":
        asyncio.run(timed())
    else:
        asyncio.run(cancelled())
    report["reports"] = reports
    print(json.dumps(report, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main(json.loads(sys.argv[1]))
