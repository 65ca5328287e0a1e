"""Cost of the Bilibili command-line login and of upload staging.

1. Event-loop responsiveness during a login: a ticker coroutine sleeps 10 ms
   in a loop; its longest pause (time between two ticks beyond the 10 ms it
   asked for) is measured on an idle loop and while run_biliup_termpair_async
   drives a login against the fake biliup of the tests (menu, two key
   presses, QR code, then a short wait for the "scan").  Target: the login
   adds less than 20 ms to the longest pause.  For reference, the same run
   called directly on the loop's thread shows what a blocking run would cost.

2. Staging a 1 GB file (sparse) by hard link with prepare_upload_video,
   beside a plain copy of the same file.  Target: under 5 ms.

Usage:  RAVIK_PKG_DIR=build/<dir>/pkg python bench/bench_termpair.py [--runs N]
                                      [--skip-copy]
"""
import argparse
import asyncio
import contextlib
import os
import pathlib
import shutil
import statistics
import tempfile
import time

from benchenv import use_package  # noqa: E402

PKG_DIR = use_package(with_tests=True)

from termpair_support import Login, install_fake_biliup  # noqa: E402
from uploader.bilibili_uploader import termpair  # noqa: E402
from uploader.bilibili_uploader.staging import (  # noqa: E402
    cleanup_upload_video, prepare_upload_video)

TICK = 0.010
LOGIN_OPTIONS = dict(entries="短信登录|网页登录|扫码登录", cursor=0, after="sleep:1.5")


class Ticker:
    def __init__(self):
        self.longest = 0.0
        self.ticks = 0

    async def run(self):
        last = time.perf_counter()
        while True:
            await asyncio.sleep(TICK)
            now = time.perf_counter()
            self.longest = max(self.longest, now - last - TICK)
            self.ticks += 1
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
    return ticker


def fresh_login(workdir):
    return Login(pathlib.Path(tempfile.mkdtemp(dir=workdir)), **LOGIN_OPTIONS)


def bench_loop(runs, workdir):
    idle, login, blocking = [], [], []
    for _ in range(runs):
        idle.append(asyncio.run(with_ticker(lambda: asyncio.sleep(3.0))).longest)

        async def async_login():
            job = fresh_login(workdir)
            result = await termpair.run_biliup_termpair_async(job.args, str(job.cwd), 30)
            assert result.returncode == 0 and job.record()["chosen"] == "扫码登录", result

        login.append(asyncio.run(with_ticker(async_login)).longest)

    async def blocking_login():
        job = fresh_login(workdir)
        termpair.run_biliup_termpair(job.args, str(job.cwd), 30)

    blocking.append(asyncio.run(with_ticker(blocking_login)).longest)

    ms = lambda xs: "  ".join(f"{x * 1000:7.2f}" for x in xs)  # noqa: E731
    print("Longest event-loop pause of a 10 ms ticker (ms), per run:")
    print(f"  idle loop           {ms(idle)}")
    print(f"  during async login  {ms(login)}")
    print(f"  blocking reference  {ms(blocking)}")
    added = max(login) - max(idle)
    print(f"  added by the login (worst run vs worst idle): {added * 1000:.2f} ms"
          f"  (target < 20 ms: {'met' if added < 0.020 else 'NOT met'})")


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
    ap.add_argument("--runs", type=int, default=3)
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
