"""Cost of the Bilibili command-line login and of upload staging.

1. Event-loop responsiveness during a login: a ticker coroutine sleeps 10 ms
   in a loop, and every gap between two ticks (the time between them beyond
   the 10 ms asked for) is kept.  Idle runs (the loop does nothing else) and
   login runs (run_biliup_termpair_async drives a login against the fake
   biliup of the tests: menu, two key presses, QR code, then a short wait for
   the "scan") alternate, idle first, and last about as long.  Reported per
   kind: the 99th percentile of the gaps, the largest gap and the count of
   gaps over 20 ms; per pair, the login's p99 minus the idle run's.  Target:
   the login adds less than 20 ms (median over pairs of the p99 difference).
   For reference, one run of the same login called directly on the loop's
   thread shows what a blocking run would cost.

2. Staging a 1 GB file (sparse) by hard link with prepare_upload_video,
   beside a plain copy of the same file.  Target: under 5 ms.

Usage:  RAVIK_PKG_DIR=build/<dir>/pkg python bench/bench_termpair.py [--runs N]
                                      [--skip-copy]
"""
import argparse
import asyncio
import contextlib
import math
import os
import pathlib
import shutil
import statistics
import tempfile
import time

from benchenv import use_package  # noqa: E402

PKG_DIR = use_package(with_tests=True)

from termpair_support import Login, install_fake_biliup, menu_keys_duration  # noqa: E402
from uploader.bilibili_uploader import termpair  # noqa: E402
from uploader.bilibili_uploader.staging import (  # noqa: E402
    cleanup_upload_video, prepare_upload_video)

TICK = 0.010
STALL = 0.020  # a gap this long counts as a stall
SCAN_WAIT = 1.5
LOGIN_OPTIONS = dict(entries="短信登录|网页登录|扫码登录", cursor=0, after=f"sleep:{SCAN_WAIT}")
# An idle run lasts about as long as a login run.
IDLE_SECONDS = menu_keys_duration(2) + SCAN_WAIT


class Ticker:
    def __init__(self):
        self.gaps = []

    async def run(self):
        last = time.perf_counter()
        while True:
            await asyncio.sleep(TICK)
            now = time.perf_counter()
            self.gaps.append(now - last - TICK)
            last = now


async def with_ticker(body):
    ticker = Ticker()
    task = asyncio.create_task(ticker.run())
    await asyncio.sleep(0)
    try:
        await body()
        await asyncio.sleep(3 * TICK)  # let the ticker see the end of a stall
    finally:
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
    return ticker.gaps


def fresh_login(workdir):
    return Login(pathlib.Path(tempfile.mkdtemp(dir=workdir)), **LOGIN_OPTIONS)


def p99(gaps):
    """The 99th percentile by nearest rank."""
    ordered = sorted(gaps)
    return ordered[max(0, math.ceil(0.99 * len(ordered)) - 1)]


def stalls(gaps):
    return sum(1 for g in gaps if g > STALL)


def summary(gaps):
    return (f"p99 {p99(gaps) * 1000:7.2f}  max {max(gaps) * 1000:8.2f}"
            f"  >20ms {stalls(gaps):3d} of {len(gaps):4d}")


def bench_loop(runs, workdir):
    async def idle():
        await asyncio.sleep(IDLE_SECONDS)

    async def async_login():
        job = fresh_login(workdir)
        result = await termpair.run_biliup_termpair_async(job.args, str(job.cwd), 30)
        assert result.returncode == 0 and job.record()["chosen"] == "扫码登录", result

    async def blocking_login():
        job = fresh_login(workdir)
        termpair.run_biliup_termpair(job.args, str(job.cwd), 30)

    print(f"Gaps of a 10 ms event-loop ticker beyond 10 ms (ms), {runs} interleaved pairs:")
    pairs = []
    for i in range(runs):
        idle_gaps = asyncio.run(with_ticker(idle))
        login_gaps = asyncio.run(with_ticker(async_login))
        pairs.append((idle_gaps, login_gaps))
        print(f"  pair {i + 1}: idle  {summary(idle_gaps)}")
        print(f"          login {summary(login_gaps)}")
    blocking = asyncio.run(with_ticker(blocking_login))

    all_idle = [g for idle_gaps, _ in pairs for g in idle_gaps]
    all_login = [g for _, login_gaps in pairs for g in login_gaps]
    print("  all runs:")
    print(f"    idle loop           {summary(all_idle)}")
    print(f"    during async login  {summary(all_login)}")
    print(f"    blocking reference  {summary(blocking)}   (one run, login on the loop thread)")
    added = statistics.median(p99(login) - p99(idle) for idle, login in pairs)
    print(f"  added by the login (median over pairs of login p99 - idle p99): "
          f"{added * 1000:.2f} ms  (target < 20 ms: {'met' if added < 0.020 else 'NOT met'})")


def bench_staging(runs, workdir, skip_copy):
    src = pathlib.Path(workdir) / "big.mp4"
    with open(src, "wb") as f:
        f.truncate(1 << 30)
    times = []
    for _ in range(runs * 5):
        start = time.perf_counter()
        staged = prepare_upload_video(str(src))
        times.append(time.perf_counter() - start)
        assert staged.stat().st_ino == src.stat().st_ino
        cleanup_upload_video(staged)
    print("Staging a 1 GB sparse file:")
    print(f"  prepare_upload_video (hard link): median {statistics.median(times) * 1000:.3f} ms,"
          f" max {max(times) * 1000:.3f} ms over {len(times)} runs"
          f"  (target < 5 ms: {'met' if max(times) < 0.005 else 'NOT met'})")
    if not skip_copy:
        dest = pathlib.Path(workdir) / "copy.mp4"
        start = time.perf_counter()
        shutil.copyfile(src, dest)
        elapsed = time.perf_counter() - start
        dest.unlink()
        print(f"  plain copy (shutil.copyfile):     {elapsed * 1000:.1f} ms")
    src.unlink()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--skip-copy", action="store_true", help="do not write a 1 GB copy")
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="ravik-bench-termpair-")
    try:
        binary = install_fake_biliup(pathlib.Path(workdir) / "bin")
        os.environ["PATH"] = str(binary.parent) + os.pathsep + os.environ.get("PATH", "")
        # The run mirrors biliup's terminal to standard error: keep it quiet.
        with open(os.devnull, "w") as quiet, contextlib.redirect_stderr(quiet):
            bench_loop(args.runs, workdir)
        bench_staging(args.runs, workdir, args.skip_copy)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
