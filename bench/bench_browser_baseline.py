"""Baseline of one browser round through patchright alone.

One round is what an upload session costs at the least: start the automation
driver, launch Debian's Chromium headless (only `executable_path` and
`headless`, as the uploader base launches it), open a context with a valid
storage-state file (its cookie and the origin's localStorage; filling the
localStorage costs the library a visit of the origin), open a page, navigate to the local platform site's upload
page (`wait_until="domcontentloaded"`), optionally wait a fixed settle time,
close the browser and stop the driver.  Each phase is timed; the figures are
medians over the runs, after one warm-up round that is not counted.

The uploader base is later compared against this baseline (target: at most
5 % over it).  Its session probe waits a fixed 3000 ms on the upload page
before judging it, so compare a session with `settle_ms=3000` here (or
subtract that wait on both sides).

Reuse from another benchmark::

    sys.path.insert(0, "<repo>/bench"); sys.path.insert(0, "<repo>/tests")
    from bench_browser_baseline import baseline_site, run_baseline, baseline_once, median_phases
    with baseline_site() as (site, state_file):
        medians = run_baseline(site, state_file, runs=5, settle_ms=3000)

Usage:  python bench/bench_browser_baseline.py [--runs 5] [--settle-ms 0] [--json]
"""
import argparse
import asyncio
import contextlib
import json
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

_ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(_ROOT / "tests") not in sys.path:
    sys.path.insert(0, str(_ROOT / "tests"))

from browser_support import CHROMIUM, UPLOAD_ROOT_SELECTOR, PlatformSite  # noqa: E402

PHASES = ("driver_start", "launch", "context", "page", "navigate", "settle", "close", "driver_stop")
# "ready": from the driver start until the upload page is shown (and settled);
# "teardown": browser close and driver stop; "total": the whole round.
TOTALS = {
    "ready": ("driver_start", "launch", "context", "page", "navigate", "settle"),
    "teardown": ("close", "driver_stop"),
    "total": PHASES,
}


@contextlib.contextmanager
def temporary_home():
    """HOME set to a temporary folder (Chromium writes ~/.config and ~/.cache)."""
    old = os.environ.get("HOME")
    home = tempfile.mkdtemp(prefix="ravik-bench-home-")
    os.environ["HOME"] = home
    try:
        yield pathlib.Path(home)
    finally:
        if old is None:
            os.environ.pop("HOME", None)
        else:
            os.environ["HOME"] = old
        shutil.rmtree(home, ignore_errors=True)


@contextlib.contextmanager
def baseline_site():
    """A running platform site and a valid storage-state file for it."""
    folder = tempfile.mkdtemp(prefix="ravik-bench-site-")
    site = PlatformSite().start()
    try:
        state_file = site.storage_state(pathlib.Path(folder) / "account.json", "valid")
        yield site, state_file
    finally:
        site.stop()
        shutil.rmtree(folder, ignore_errors=True)


async def baseline_once(upload_url, state_file, *, settle_ms=0, headless=True,
                        chrome_path=CHROMIUM):
    """One timed round; returns {phase: seconds} with the totals added.

    Raises AssertionError when the page is not the logged-in upload page, so
    a broken site or login never passes for a fast round.
    """
    from patchright.async_api import async_playwright

    times = {}
    clock = time.perf_counter
    t0 = clock()
    driver = async_playwright()
    playwright = await driver.__aenter__()
    t1 = clock()
    times["driver_start"] = t1 - t0
    try:
        browser = await playwright.chromium.launch(executable_path=chrome_path, headless=headless)
        t2 = clock()
        times["launch"] = t2 - t1
        try:
            context = await browser.new_context(storage_state=state_file)
            t2b = clock()
            times["context"] = t2b - t2
            page = await context.new_page()
            t3 = clock()
            times["page"] = t3 - t2b
            await page.goto(upload_url, timeout=60000, wait_until="domcontentloaded")
            t4 = clock()
            times["navigate"] = t4 - t3
            if settle_ms:
                await page.wait_for_timeout(settle_ms)
            t5 = clock()
            times["settle"] = t5 - t4
            assert page.url == upload_url, page.url
            assert await page.locator(UPLOAD_ROOT_SELECTOR).count() == 1
        finally:
            t5 = clock()
            await browser.close()
            t6 = clock()
            times["close"] = t6 - t5
    finally:
        t6 = clock()
        await driver.__aexit__(None, None, None)
        times["driver_stop"] = clock() - t6
    for name, parts in TOTALS.items():
        times[name] = sum(times[p] for p in parts)
    return times


def median_phases(samples):
    """{phase: median seconds} over a list of `baseline_once` results."""
    keys = list(PHASES) + list(TOTALS)
    return {k: statistics.median(s[k] for s in samples) for k in keys}


def run_baseline(site, state_file, *, runs=5, settle_ms=0, warmup=1, headless=True):
    """Median phase times of `runs` rounds against `site` (after `warmup` rounds)."""
    samples = []
    for i in range(warmup + runs):
        sample = asyncio.run(baseline_once(site.upload_url, state_file,
                                           settle_ms=settle_ms, headless=headless))
        if i >= warmup:
            samples.append(sample)
    return median_phases(samples)


def _table(medians, runs, settle_ms):
    lines = [f"patchright baseline: median of {runs} runs, settle {settle_ms} ms"]
    for key in list(PHASES) + list(TOTALS):
        lines.append(f"  {key:<13}{medians[key] * 1000:9.1f} ms")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle-ms", type=int, default=0)
    parser.add_argument("--json", action="store_true", help="print one JSON line")
    args = parser.parse_args(argv)
    if not os.path.exists(CHROMIUM):
        print(f"{CHROMIUM} is not installed", file=sys.stderr)
        return 2
    with temporary_home(), baseline_site() as (site, state_file):
        medians = run_baseline(site, state_file, runs=args.runs, settle_ms=args.settle_ms)
    if args.json:
        print(json.dumps({"runs": args.runs, "settle_ms": args.settle_ms,
                          "median_s": {k: round(v, 4) for k, v in medians.items()}}))
    else:
        print(_table(medians, args.runs, args.settle_ms))
    return 0


if __name__ == "__main__":
    sys.exit(main())
