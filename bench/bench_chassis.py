"""Cost of the uploader base over the minimal patchright script.

Three rounds against the local platform site (tests/browser_support.py),
each with Debian's Chromium headless and a valid login file:

  baseline   bench_browser_baseline.baseline_once with settle_ms=3000: driver,
             launch, context with the login file, page, goto, a fixed 3000 ms
             wait, browser close, driver stop;
  cookie     one `BaseBrowserUploader.cookie_auth` (the same steps, plus the
             login evidence tests of the page);
  session    one headless `_browser_session()` entered and left with an empty
             block: the same steps through the probe, then the exit step
             (login file save, context close, bounded browser close, driver
             stop).  It runs twice: with the default exit save, and with
             save_state=False, which is the like-for-like comparison.

The rounds are interleaved (baseline, cookie, session, session without save,
then the instrumented cookie and session rounds) so that drift of the
machine hits all alike; the figures are medians over the runs, after one
warm-up round.  Both sides contain the fixed 3000 ms wait
that the base requires before judging the upload page; the ratio is given
with and without it (subtracted from both sides).

Phase figures of the base come from the instrumented rounds (thin timing
proxies around the driver, browser, context, page and locators; "evidence"
is the locator calls of the login evidence tests the base must make on the
page, "base_logic" what the base spends outside every library call: its
hooks, checks and bookkeeping); the totals and the ratios come from the
uninstrumented rounds.

Usage:  RAVIK_PKG_DIR=build/<dir>/pkg python bench/bench_chassis.py [--runs 7] [--json]
"""
import argparse
import asyncio
import json
import os
import pathlib
import statistics
import sys
import sysconfig
import time

_ROOT = pathlib.Path(__file__).resolve().parent.parent
for extra in (_ROOT / "bench", _ROOT / "tests"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

from bench_browser_baseline import (PHASES, baseline_once, baseline_site,  # noqa: E402
                                    temporary_home)
from browser_support import CHROMIUM, write_ravik_config  # noqa: E402

FIXED_WAIT_S = 3.0  # the settle wait on the upload page, in every round
clock = time.perf_counter


def package_dir():
    env = os.environ.get("RAVIK_PKG_DIR")
    if env:
        return pathlib.Path(env).resolve()
    return pathlib.Path(sysconfig.get_paths()["platlib"]) / "ravik-modules"


# ---------------------------------------------------------------- timing proxies

class Phases(dict):
    def add(self, name, seconds):
        self[name] = self.get(name, 0.0) + seconds


class _Proxy:
    """Forwards everything to `target`; `timed` names become timed coroutines."""

    timed = {}

    def __init__(self, target, phases):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_phases", phases)

    def __getattr__(self, name):
        value = getattr(self._target, name)
        if name not in self.timed:
            return value
        phase, wrap = self.timed[name]
        phases = self._phases

        async def call(*args, **kwargs):
            start = clock()
            try:
                result = await value(*args, **kwargs)
            finally:
                phases.add(phase, clock() - start)
            return wrap(result, phases) if wrap else result

        return call


class TimedLocator(_Proxy):
    timed = {"count": ("evidence", None), "is_visible": ("evidence", None)}

    @property
    def first(self):
        return TimedLocator(self._target.first, self._phases)


class TimedPage(_Proxy):
    timed = {"goto": ("navigate", None), "wait_for_timeout": ("settle", None)}

    def locator(self, selector):
        return TimedLocator(self._target.locator(selector), self._phases)

    @property
    def context(self):
        return TimedContext(self._target.context, self._phases)


class TimedContext(_Proxy):
    timed = {"new_page": ("page", TimedPage), "close": ("close_context", None),
             "storage_state": ("save", None)}


class TimedBrowser(_Proxy):
    timed = {"new_context": ("context", TimedContext), "close": ("close", None)}


class TimedChromium(_Proxy):
    timed = {"launch": ("launch", TimedBrowser)}


class TimedDriver:
    def __init__(self, handle, phases):
        self.handle = handle
        self.phases = phases

    async def __aenter__(self):
        start = clock()
        playwright = await self.handle.__aenter__()
        self.phases.add("driver_start", clock() - start)

        class Driver:
            chromium = TimedChromium(playwright.chromium, self.phases)

        return Driver()

    async def __aexit__(self, *exc_info):
        start = clock()
        try:
            return await self.handle.__aexit__(*exc_info)
        finally:
            self.phases.add("driver_stop", clock() - start)


# ---------------------------------------------------------------- rounds

async def cookie_round(cls, state_file):
    start = clock()
    valid = await cls.cookie_auth(state_file)
    total = clock() - start
    assert valid is True, "the cookie check did not find the login valid"
    return {"total": total}


async def session_round(cls, state_file, save_state=True):
    up = cls()
    up.account_file = state_file
    up.headless = True
    manager = up._browser_session(save_state=save_state)
    start = clock()
    page = await manager.__aenter__()
    entered = clock()
    assert page.url == cls.UPLOAD_URL, page.url
    await manager.__aexit__(None, None, None)
    left = clock()
    return {"entry": entered - start, "exit": left - entered, "total": left - start}


def instrumented(chassis, make_round):
    """Run one round with the timing proxies; returns its phases."""
    phases = Phases()
    real = chassis.async_playwright
    chassis.async_playwright = lambda: TimedDriver(real(), phases)
    try:
        result = asyncio.run(make_round())
    finally:
        chassis.async_playwright = real
    phases.update({f"round_{k}": v for k, v in result.items()})
    accounted = sum(v for k, v in phases.items() if not k.startswith("round_"))
    phases["base_logic"] = result["total"] - accounted  # judging, hooks, bookkeeping
    return phases


def median(samples, key):
    values = [s[key] for s in samples if key in s]
    return statistics.median(values) if values else None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--json", action="store_true", help="print one JSON line")
    args = parser.parse_args(argv)
    if not os.path.exists(CHROMIUM):
        print(f"{CHROMIUM} is not installed", file=sys.stderr)
        return 2

    with temporary_home() as home, baseline_site() as (site, state_file):
        write_ravik_config(home)  # conf reads chrome_path from it at its first import
        sys.path.insert(0, str(package_dir()))
        from uploader import chassis
        assert chassis.LOCAL_CHROME_PATH == CHROMIUM, chassis.LOCAL_CHROME_PATH

        attrs = site.uploader_attributes()
        cls = type("BenchUploader", (chassis.BaseBrowserUploader,), attrs)
        session_file = str(pathlib.Path(state_file).with_name("session.json"))
        site.storage_state(session_file, "valid")

        rounds = {
            "baseline": lambda: baseline_once(site.upload_url, state_file, settle_ms=3000),
            "cookie": lambda: cookie_round(cls, state_file),
            "session": lambda: session_round(cls, session_file),
            "session_nosave": lambda: session_round(cls, session_file, save_state=False),
        }
        samples = {name: [] for name in rounds}
        phases = {"cookie": [], "session": []}
        for i in range(1 + args.runs):  # the first round warms up and is not counted
            for name, make in rounds.items():
                result = asyncio.run(make())
                if i:
                    samples[name].append(result)
            for name in phases:
                result = instrumented(chassis, rounds[name])
                if i:
                    phases[name].append(result)

    base = median(samples["baseline"], "total")
    totals = {name: median(samples[name], "total") for name in rounds}
    report = {
        "runs": args.runs,
        "median_total_s": totals,
        "ratio": {name: totals[name] / base for name in ("cookie", "session", "session_nosave")},
        "ratio_without_fixed_wait": {
            name: (totals[name] - FIXED_WAIT_S) / (base - FIXED_WAIT_S)
            for name in ("cookie", "session", "session_nosave")},
        "session_entry_exit_s": {k: median(samples["session"], k) for k in ("entry", "exit")},
        "baseline_phases_s": {k: median(samples["baseline"], k) for k in PHASES},
        "phases_s": {
            name: {k: median(runs, k) for k in sorted({k for r in runs for k in r})}
            for name, runs in phases.items()},
    }
    if args.json:
        print(json.dumps(report))
        return 0
    ms = lambda v: "      -" if v is None else f"{v * 1000:8.1f}"  # noqa: E731
    print(f"uploader base vs minimal patchright script: medians of {args.runs} runs")
    print(f"{'':14}{'baseline':>9}{'cookie':>9}{'session':>9}  (ms)")
    keys = ["driver_start", "launch", "context", "page", "navigate", "settle", "evidence",
            "base_logic", "save", "close_context", "close", "driver_stop"]
    for key in keys:
        print(f"  {key:<12}{ms(report['baseline_phases_s'].get(key))}"
              f"{ms(report['phases_s']['cookie'].get(key))}"
              f"{ms(report['phases_s']['session'].get(key))}")
    print(f"  {'total':<12}{ms(base)}{ms(totals['cookie'])}{ms(totals['session'])}"
          f"   session without exit save: {ms(totals['session_nosave']).strip()} ms")
    entry, exit_ = report["session_entry_exit_s"].values()
    print(f"  session entry {entry * 1000:.1f} ms, exit {exit_ * 1000:.1f} ms")
    for name in ("cookie", "session", "session_nosave"):
        print(f"  {name:<15} ratio {report['ratio'][name]:.3f}   without the fixed 3000 ms wait "
              f"{report['ratio_without_fixed_wait'][name]:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
