"""One browser round against the platform site, written as plain library calls.

A round is what an upload session costs at the least: start the automation
driver, launch Chromium (only ``executable_path`` and ``headless``, as the
uploader base launches it), open a context with a storage-state file, open a
page, go to the upload page (``timeout=60000, wait_until="domcontentloaded"``),
wait a fixed settle time, judge the page, then optionally save the login file
and close the context, close the browser and stop the driver.

The page is judged with the very queries of the uploader base's login check
(`judge_upload_page`): the login markers in the page address, then for each
login selector ``locator(sel).first.count()`` and, when something matched,
``.is_visible()``; then the address against the upload address and the
markers once more.  A round that does not end on the logged-in upload page
raises AssertionError, so a broken site or login never passes for a fast
round.

Each round is timed as one span, from before the driver start to after the
driver stop, cut into consecutive phases (`PHASES`) that add up to it.

The benchmarks use this round as their baseline (through
``benchenv.use_package(with_tests=True)``); the tests prove that it reaches
and judges the site.
"""
import os
import statistics
import time
import urllib.parse

from browser_support import CHROMIUM, LOGIN_MARKERS, LOGIN_SELECTORS

NAVIGATION_TIMEOUT_MS = 60000

PHASES = ("driver_start", "launch", "context", "page", "navigate", "settle", "evidence",
          "save", "close_context", "close", "driver_stop")
# "ready": from the driver start until the upload page is judged;
# "teardown": what follows; "total": the whole span.
TOTALS = {
    "ready": PHASES[:7],
    "teardown": PHASES[7:],
}

LOGGED_IN, EXPIRED, UNDECIDED = "logged in", "expired", "undecided"


def _comparison_form(url):
    return url.partition("?")[0].rstrip("/")


def _carries_marker(text, markers):
    return any(marker.lower() in text for marker in markers)


async def judge_upload_page(page, upload_url, *, markers=LOGIN_MARKERS, selectors=LOGIN_SELECTORS):
    """LOGGED_IN, EXPIRED or UNDECIDED for a page sent to `upload_url`."""
    url = page.url or ""
    parts = urllib.parse.urlsplit(url)
    if _carries_marker((parts.netloc + parts.path).lower(), markers):
        return EXPIRED
    for selector in tuple(selectors):
        first = page.locator(selector).first
        if await first.count() == 0:
            continue
        if await first.is_visible():
            return EXPIRED
    if _comparison_form(upload_url) != _comparison_form(url):
        return UNDECIDED
    if _carries_marker(url.lower(), markers):
        return UNDECIDED
    return LOGGED_IN


def _default_driver():
    from patchright.async_api import async_playwright

    return async_playwright()


async def plain_round(upload_url, state_file, *, settle_ms=0, save_to=None, close_context=False,
                      headless=True, chrome_path=CHROMIUM, driver_factory=None):
    """One timed round; returns {phase: seconds} with "total" and the TOTALS.

    `save_to`: write the context's storage state there (and make it private)
    before the context closes, as a session's exit does; `close_context`:
    close the context before the browser.  `driver_factory` makes the driver
    object (default: the library's ``async_playwright``).
    """
    clock = time.perf_counter
    times = dict.fromkeys(PHASES, 0.0)
    start = mark = clock()

    def lap(phase):
        nonlocal mark
        now = clock()
        times[phase] += now - mark
        mark = now

    assert os.path.exists(state_file), state_file
    driver = (driver_factory or _default_driver)()
    playwright = await driver.__aenter__()
    lap("driver_start")
    try:
        browser = await playwright.chromium.launch(executable_path=chrome_path, headless=headless)
        lap("launch")
        try:
            context = await browser.new_context(storage_state=state_file)
            lap("context")
            page = await context.new_page()
            lap("page")
            await page.goto(upload_url, timeout=NAVIGATION_TIMEOUT_MS, wait_until="domcontentloaded")
            lap("navigate")
            await page.wait_for_timeout(settle_ms)
            lap("settle")
            verdict = await judge_upload_page(page, upload_url)
            lap("evidence")
            assert verdict == LOGGED_IN, f"not the logged-in upload page ({verdict}): {page.url}"
            if save_to is not None:
                await context.storage_state(path=save_to)
                os.chmod(save_to, 0o600)
                lap("save")
            if close_context:
                await context.close()
                lap("close_context")
        finally:
            await browser.close()
            lap("close")
    finally:
        await driver.__aexit__(None, None, None)
        lap("driver_stop")
    times["total"] = mark - start
    for name, parts in TOTALS.items():
        times[name] = sum(times[p] for p in parts)
    return times


def median_phases(samples):
    """{key: median seconds} over a list of `plain_round` results."""
    keys = list(PHASES) + ["total"] + list(TOTALS)
    return {k: statistics.median(s[k] for s in samples) for k in keys}
