"""Cost of the uploader base over the same work written as plain patchright calls.

Rounds against the local platform site (tests/browser_support.py), each with
Debian's Chromium headless and a valid login file.  Every round of the base
is paired with a plain round (tests/site_round.py, `plain_round`) doing the
same library calls in the same order:

  cookie          one `BaseBrowserUploader.cookie_auth`: driver start, launch,
                  context with the login file, page, goto, the fixed 3000 ms
                  wait, the login evidence queries (page address, then per
                  login selector ``count()`` and, on a match, ``is_visible()``),
                  browser close, driver stop;
  session_nosave  one headless `_browser_session(save_state=False)` entered and
                  left with an empty block: the same steps, then context close,
                  browser close, driver stop;
  session         the same with the default exit save: the storage state is
                  written to the login file (and made private) before the
                  context closes.

Each pair is timed with the same boundaries: the clock is read around the
awaited round, in the same caller, under the same event loop.  The pairs are
interleaved, and within a pair the side that runs first alternates from one
run to the next, so that drift and bursts of load elsewhere on the machine
hit both sides alike.  The figures are per-pair ratios (base / plain): their
median and quartiles, after one warm-up run that is not counted.  Both sides
contain the fixed 3000 ms wait; the ratio is also given with that wait
subtracted from both sides.

The phase table comes from extra instrumented rounds of the base (thin timing
proxies around the driver, browser, context, page and locators; "evidence" is
the locator calls of the login check, "base_logic" what the base spends
outside every library call) beside the phases the plain rounds time
themselves.  The instrumented rounds take no part in the ratios.

Usage:  RAVIK_PKG_DIR=build/<dir>/pkg python bench/bench_chassis.py [--runs 7] [--json]
"""
import argparse
import asyncio
import json
import os
import pathlib
import statistics
import sys
import time

from benchenv import show_spread, spread, use_package

use_package(with_tests=True)  # the site lives with the tests; HOME is a temporary folder

from bench_browser_baseline import baseline_site  # noqa: E402
from browser_support import CHROMIUM, write_ravik_config  # noqa: E402
from site_round import PHASES, plain_round  # noqa: E402

FIXED_WAIT_MS = 3000  # the settle wait on the upload page, in every round
FIXED_WAIT_S = FIXED_WAIT_MS / 1000
clock = time.perf_counter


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
    valid = await cls.cookie_auth(state_file)
    assert valid is True, "the cookie check did not find the login valid"
    return {}


async def session_round(cls, state_file, save_state):
    up = cls()
    up.account_file = state_file
    up.headless = True
    manager = up._browser_session(save_state=save_state)
    page = await manager.__aenter__()
    assert page.url == cls.UPLOAD_URL, page.url
    await manager.__aexit__(None, None, None)
    return {}


def timed(make_round):
    """Run one round under its own event loop; its result with "span", the
    seconds from just before the round was created to just after it ended."""

    async def body():
        start = clock()
        result = await make_round()
        span = clock() - start
        return dict(result, span=span)

    return asyncio.run(body())


def instrumented(chassis, make_round):
    """Run one round of the base with the timing proxies; returns its phases."""
    phases = Phases()
    real = chassis.async_playwright
    chassis.async_playwright = lambda: TimedDriver(real(), phases)
    try:
        span = timed(make_round)["span"]
    finally:
        chassis.async_playwright = real
    phases["total"] = span
    phases["base_logic"] = span - sum(v for k, v in phases.items() if k != "total")
    return phases


# ---------------------------------------------------------------- figures

def median(samples, key):
    values = [s[key] for s in samples if key in s]
    return statistics.median(values) if values else None


PAIRS = ("cookie", "session_nosave", "session")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--no-phases", action="store_true",
                        help="skip the instrumented rounds (ratios only)")
    parser.add_argument("--json", action="store_true", help="print one JSON line")
    args = parser.parse_args(argv)
    if not os.path.exists(CHROMIUM):
        print(f"{CHROMIUM} is not installed", file=sys.stderr)
        return 2

    with baseline_site() as (site, state_file):
        write_ravik_config(os.environ["HOME"])  # conf reads chrome_path at its first import
        from uploader import chassis
        assert chassis.LOCAL_CHROME_PATH == CHROMIUM, chassis.LOCAL_CHROME_PATH

        cls = type("BenchUploader", (chassis.BaseBrowserUploader,), site.uploader_attributes())
        folder = pathlib.Path(state_file).parent
        session_file = site.storage_state(folder / "session.json", "valid")
        plain_save_file = site.storage_state(folder / "plain-save.json", "valid")
        url = site.upload_url

        # name: (the base's round, the plain round doing the same calls)
        pairs = {
            "cookie": (lambda: cookie_round(cls, state_file),
                       lambda: plain_round(url, state_file, settle_ms=FIXED_WAIT_MS)),
            "session_nosave": (lambda: session_round(cls, session_file, False),
                               lambda: plain_round(url, session_file, settle_ms=FIXED_WAIT_MS,
                                                   close_context=True)),
            "session": (lambda: session_round(cls, session_file, True),
                        lambda: plain_round(url, plain_save_file, settle_ms=FIXED_WAIT_MS,
                                            save_to=plain_save_file, close_context=True)),
        }
        samples = {name: ([], []) for name in pairs}
        base_phases = {"cookie": [], "session": []}
        for i in range(1 + args.runs):  # run 0 warms up and is not counted
            for name, (base, plain) in pairs.items():
                if i % 2:
                    plain_result, base_result = timed(plain), timed(base)
                else:
                    base_result, plain_result = timed(base), timed(plain)
                if i:
                    samples[name][0].append(base_result)
                    samples[name][1].append(plain_result)
            if not args.no_phases:
                for name in base_phases:
                    result = instrumented(chassis, pairs[name][0])
                    if i:
                        base_phases[name].append(result)

    report = {"runs": args.runs, "pairs": {}}
    for name, (base, plain) in samples.items():
        b = [s["span"] for s in base]
        p = [s["span"] for s in plain]
        report["pairs"][name] = {
            "median_base_s": statistics.median(b),
            "median_plain_s": statistics.median(p),
            "ratio": spread([x / y for x, y in zip(b, p)]),
            "ratio_without_fixed_wait": spread(
                [(x - FIXED_WAIT_S) / (y - FIXED_WAIT_S) for x, y in zip(b, p)]),
        }
    keys = list(PHASES) + ["base_logic", "total"]
    report["phases_s"] = {
        "plain": {k: median(samples["cookie"][1], k) for k in PHASES + ("total",)},
        "cookie": {k: median(base_phases["cookie"], k) for k in keys},
        "plain_save": {k: median(samples["session"][1], k) for k in PHASES + ("total",)},
        "session": {k: median(base_phases["session"], k) for k in keys},
    }
    if args.json:
        print(json.dumps(report))
        return 0

    ms = lambda v: "       -" if v is None else f"{v * 1000:8.1f}"  # noqa: E731
    print(f"uploader base vs the same calls as a plain patchright round: {args.runs} interleaved pairs")
    if not args.no_phases:
        print(f"phases (medians, ms){'':3}{'plain':>8}{'cookie':>8}{'plain+sv':>9}{'session':>8}")
        for key in keys:
            print(f"  {key:<21}" + "".join(ms(report["phases_s"][col].get(key)) + (" " if j == 1 else "")
                                           for j, col in enumerate(("plain", "cookie",
                                                                    "plain_save", "session"))))
    print("per-pair ratio base/plain: median [quartiles] (min..max); medians of the spans in ms")
    for name, fig in report["pairs"].items():
        for label, r in (("", fig["ratio"]), (" w/o 3 s wait", fig["ratio_without_fixed_wait"])):
            print(f"  {name + label:<28} {show_spread(r)}"
                  + (f"   base {fig['median_base_s'] * 1000:.0f}, plain {fig['median_plain_s'] * 1000:.0f}"
                     if not label else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
