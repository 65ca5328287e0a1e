// uploader.chassis: the cookie check. A short-lived headless browser of its
// own opens the upload page with the account's login file and judges it with
// the login evidence: false only when the file is missing or the page proves
// the expiry; an undecided page raises LoginCheckError("page"). The browser
// is closed plainly (no bound, no guard): a failing close is the caller's
// outcome, unless an interrupt is on its way out, which goes on; only the
// driver start is guarded against a cancellation, as in every flow
// (start_driver). An error that an interrupt caused gives way to it
// (interrupt_over). The login file is only read.
//
// The page, the evidence tests and the plain close have no bound of their
// own: the flow's PageWatch bounds them from outside. A page that has not
// answered for its bound ends the browser, and the check then raises
// LoginCheckError("page"): a page that never answers proves nothing.
#include "chassis.hpp"

namespace ravik::chassis {

using namespace nb::literals;

namespace {

// The verdict of the upload page in a context carrying the stored login.
// These are the tests of check_upload_page, made here directly, so that a
// platform overriding only check_upload_page keeps the base cookie check.
Coro judge_stored_login(nb::object cls, nb::object browser, nb::object account_file,
                        PageWatch watch) {
    nb::object context =
        co_await answered(watch, cls.attr("_init_context")(browser, account_file));
    nb::object page = co_await answered(watch, context.attr("new_page")());
    auto keep = co_await ravik::keep(context, page);
    co_await goto_page(page, cls.attr("UPLOAD_URL"));
    co_await page.attr("wait_for_timeout")(kSettleMs);
    nb::object required = co_await cls.attr("is_login_required")(page);
    if (truthy(required))
        co_return false;
    if (!same_address(cls.attr("UPLOAD_URL"), page_url(page)))
        raise_undecided_page();
    nb::object completed = co_await cls.attr("is_login_completed")(page);
    if (!truthy(completed))
        raise_undecided_page();
    co_return true;
}

// Inside the driver: launch (outside the guard: a failed launch leaves
// nothing to close), judge, then close the browser on every way out; the
// browser is watched from its launch on.
Coro check_in_browser(nb::object cls, nb::object playwright, nb::object account_file,
                      PageWatch watch) {
    nb::object browser = co_await cls.attr("_launch_browser")(playwright, "headless"_a = true);
    Outcome verdict;
    auto keep = co_await ravik::keep(browser, verdict);
    watch.watch(browser);
    verdict = co_await outcome(judge_stored_login(cls, browser, account_file, watch));
    {
        auto handling = verdict.error.handling();
        Outcome closed = co_await outcome(browser.attr("close")());
        rethrow_unless_interrupted(closed.error, verdict.error);
    }
    co_return verdict.get();
}

Coro cookie_auth(nb::object cls, nb::object account_file) {
    if (!truthy(G.get("os").attr("path").attr("exists")(account_file)))
        co_return false;
    nb::object manager = G.get("async_playwright")();
    AsyncWith driver(manager);
    nb::object playwright;
    Outcome verdict;
    auto keep = co_await ravik::keep(manager, driver, playwright, verdict);
    playwright = co_await start_driver(manager);
    PageWatch watch = PageWatch::start(manager);
    PageWatchStop stop_watch(watch);
    verdict = co_await outcome(check_in_browser(cls, playwright, account_file, watch));
    {
        // The driver's end is waited for also when its stop was cut short.
        Outcome exited = co_await outcome(driver.exit(verdict.error));
        Outcome gone = co_await outcome(driver_gone(manager));
        rethrow_unless_interrupted(exited.error, verdict.error);
        rethrow_unless_interrupted(gone.error, verdict.error);
    }
    verdict.error = undecided_if_cut(watch, verdict.error);
    co_return verdict.get();
}

}  // namespace

void add_cookie_methods(const ClassBody &body) {
    body.put_login_checked_classmethod(
        "cookie_auth",
        body.coroutine("cookie_auth", &cookie_auth, "cls"_a.none(), "account_file"_a.none(),
                       nb::sig("def cookie_auth(cls, account_file: str) -> bool"),
                       "Check the stored login of `account_file` against the upload page."));
}

}  // namespace ravik::chassis
