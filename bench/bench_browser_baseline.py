"""Phase times of one plain browser round against the local platform site.

The round (tests/site_round.py, `plain_round`) is the least an upload session
costs, written as plain patchright calls: driver start, Debian's Chromium
launched headless, a context with a valid storage-state file, a page, the
upload page (``wait_until="domcontentloaded"``), a fixed settle wait, the
page queries of the uploader base's login check, browser close, driver stop.
The figures are medians over the runs, after one warm-up round that is not
counted.  bench_chassis.py compares the uploader base against this round.

Usage:  python bench/bench_browser_baseline.py [--runs 5] [--settle-ms 0]
                                               [--close-context] [--json]
"""
import argparse
import asyncio
import contextlib
import json
import os
import pathlib
import shutil
import sys
import tempfile

from benchenv import use_package

use_package(with_tests=True)  # the site lives with the tests; HOME is a temporary folder

from browser_support import CHROMIUM, PlatformSite  # noqa: E402
from site_round import PHASES, TOTALS, median_phases, plain_round  # noqa: E402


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


def run_baseline(site, state_file, *, runs=5, warmup=1, **options):
    """Median phase times of `runs` rounds against `site` (after `warmup` rounds)."""
    samples = []
    for i in range(warmup + runs):
        sample = asyncio.run(plain_round(site.upload_url, state_file, **options))
        if i >= warmup:
            samples.append(sample)
    return median_phases(samples)


def _table(medians, runs, settle_ms):
    lines = [f"plain patchright round: median of {runs} runs, settle {settle_ms} ms"]
    for key in list(PHASES) + ["total"] + list(TOTALS):
        lines.append(f"  {key:<14}{medians[key] * 1000:9.1f} ms")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle-ms", type=int, default=0)
    parser.add_argument("--close-context", action="store_true",
                        help="close the context before the browser, as a session's exit does")
    parser.add_argument("--json", action="store_true", help="print one JSON line")
    args = parser.parse_args(argv)
    if not os.path.exists(CHROMIUM):
        print(f"{CHROMIUM} is not installed", file=sys.stderr)
        return 2
    with baseline_site() as (site, state_file):
        medians = run_baseline(site, state_file, runs=args.runs, settle_ms=args.settle_ms,
                               close_context=args.close_context)
    if args.json:
        print(json.dumps({"runs": args.runs, "settle_ms": args.settle_ms,
                          "median_s": {k: round(v, 4) for k, v in medians.items()}}))
    else:
        print(_table(medians, args.runs, args.settle_ms))
    return 0


if __name__ == "__main__":
    sys.exit(main())
