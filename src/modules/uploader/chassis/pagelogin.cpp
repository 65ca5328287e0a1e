// uploader.chassis: the QR login inside the upload session. It runs on a
// page the session owns (a visible session) or in a visible window opened
// for the scan alone (a headless session), reports failure by raising, and
// writes the login file itself as soon as the upload page proves the login,
// whatever the session's own save policy.
#include "chassis.hpp"

namespace ravik::chassis {

using namespace nb::literals;

namespace {

constexpr double kLoginDeadlineSeconds = 300.0;
constexpr int kScanPolls = 100;
constexpr double kScanPollWaitMs = 3000.0;

// Lower-cased texts of the library's errors for a closed window or a crashed
// page: a scan that ends on one of them was interrupted by the user.
constexpr const char *kClosedPhrases[] = {
    "target page, context or browser has been closed",
    "browser has been closed",
    "browser closed",
    "page crashed",
};

double monotonic() { return nb::cast<double>(G.get("time").attr("monotonic")()); }

// The wait before one completion test: 3000 ms, or the time left before the
// deadline when that is shorter (unrounded), so no wait goes past it.
nb::object poll_wait(double remaining) {
    double left_ms = remaining * 1000.0;
    if (left_ms < kScanPollWaitMs)
        return nb::float_(left_ms);
    return nb::int_(static_cast<int>(kScanPollWaitMs));
}

// Tested as Python text: an error message may carry surrogate escapes,
// which have no UTF-8 form.
bool closed_browser_error(const Error &err) {
    nb::object text = nb::str(err.value()).attr("lower")();
    for (const char *phrase : kClosedPhrases) {
        int found = PySequence_Contains(text.ptr(), nb::str(phrase).ptr());
        if (found < 0)
            throw nb::python_error();
        if (found)
            return true;
    }
    return false;
}

[[noreturn]] void raise_login_timeout() { raise(G.get("LoginTimeoutError")()); }

// What leaves the guarded steps of the QR login in place of `e`, built while
// `e` is being handled and without a chain to it: a uniform time-out for a
// time-out or a closed window, the classifier's choice for any other
// ordinary error. Cancellation and the other exits pass unchanged, and an
// interrupt that has arrived goes on in place of the error it caused (a
// window closed by the same Ctrl-C is no interrupted scan).
Error scan_failure(nb::handle owner, const nb::python_error &e) {
    Error caught = interrupt_over(Error(e));
    if (!caught.matches(PyExc_Exception))
        return caught;
    try {
        Handling handling(e);
        if (caught.matches(G.get("LoginTimeoutError")) || closed_browser_error(caught))
            raise_from(G.get("LoginTimeoutError")(login_message(owner, "扫码登录超时或中断")),
                       nb::none());
        raise_from(G.get("classify_login_exception")(caught.value()), nb::none());
    } catch (nb::python_error &replacement) {
        return Error(replacement);
    }
}

// Up to 100 polls, each after a wait, until the login completes; a refresh
// after every poll that finds it incomplete.
VoidCoro poll_for_scan(nb::object self, nb::object page, nb::object refresh, double deadline) {
    for (int poll = 0; poll < kScanPolls; ++poll) {
        double remaining = deadline - monotonic();
        if (remaining <= 0)
            raise_login_timeout();
        co_await page.attr("wait_for_timeout")(poll_wait(remaining));
        nb::object completed = co_await self.attr("is_login_completed")(page);
        if (truthy(completed))
            co_return;
        if (!refresh.is_none())
            co_await refresh();
    }
    raise_login_timeout();
}

// The guarded steps: the login page, then the poll inside the platform's
// interaction scope, which is left with the poll's error (and may absorb it).
VoidCoro wait_for_scan(nb::object self, nb::object page, double deadline) {
    co_await goto_page(page, self.attr("LOGIN_URL"));
    nb::object completed = co_await self.attr("is_login_completed")(page);
    if (truthy(completed))
        co_return;
    AsyncWith scope(self.attr("_session_login_interaction")(page));
    nb::object refresh = co_await scope.enter();
    Error err;
    auto keep = co_await ravik::keep(refresh, err);
    try {
        co_await poll_for_scan(self, page, refresh, deadline);
    } catch (nb::python_error &e) {
        err = e;
    }
    co_await scope.exit(err);
    err.rethrow_if();
}

VoidCoro qr_login_on_page(nb::object self, nb::object page) {
    G.get("warn_qr_login_pending")(self.attr("PLATFORM_NAME"));
    const double deadline = monotonic() + kLoginDeadlineSeconds;
    Error failure;
    auto keep = co_await ravik::keep(failure);
    try {
        co_await wait_for_scan(self, page, deadline);
    } catch (nb::python_error &e) {
        failure = scan_failure(self, e);
    }
    failure.rethrow_if();

    co_await goto_page(page, self.attr("UPLOAD_URL"));
    co_await page.attr("wait_for_timeout")(kSettleMs);
    nb::object logged_in = co_await self.attr("check_upload_page")(page);
    if (!truthy(logged_in))
        raise(G.get("LoginTimeoutError")(login_message(self, "扫码后仍需登录")));
    nb::object account_file = self.attr("account_file");
    // The login file's folder holds cookies and QR codes: owner-only as made.
    G.get("ensure_dir")(G.get("Path")(account_file).attr("parent"), "mode"_a = 0700);
    nb::object context = page.attr("context");
    co_await save_login_file(context, account_file);
}

VoidCoro ensure_session_login(nb::object self, nb::object page) {
    nb::object logged_in = co_await self.attr("_probe_upload_page")(page);
    if (truthy(logged_in))
        co_return;
    co_await self.attr("_qr_login_on_page")(page);
}

// A visible browser of its own, with an empty context, for the scan alone.
// The login file is written before its teardown starts; the teardown bounds
// the browser close, so a lingering window cannot stall what follows. The
// window is watched (PageWatch) from its launch on: a page of it that stops
// answering ends it, and the login fails with LoginCheckError("page").
VoidCoro headed_qr_login(nb::object self) {
    nb::object driver = G.get("async_playwright")();
    nb::object browser = nb::none(), context = nb::none();
    bool driver_started = false;
    Error failure;
    auto keep = co_await ravik::keep(driver, browser, context, failure);
    PageWatch watch;
    PageWatchStop stop_watch(watch);
    try {
        nb::object playwright = co_await start_driver(driver);
        driver_started = true;
        watch = PageWatch::start(driver);
        browser = co_await self.attr("_launch_browser")(playwright, false);
        watch.watch(browser);
        context = co_await answered(watch, self.attr("_init_context")(browser, nb::none()));
        nb::object page = co_await answered(watch, context.attr("new_page")());
        co_await self.attr("_qr_login_on_page")(page);
    } catch (nb::python_error &e) {
        failure = e;
    }
    {
        auto handling = failure.handling();
        // Chosen before the awaited statement: a conditional expression in it
        // is miscompiled by GCC 12 (coro.hpp, section 8).
        nb::object started_driver = driver_started ? driver : nb::none();
        co_await self.attr("_teardown_session")(context, browser, started_driver);
    }
    failure = undecided_if_cut(watch, failure);
    failure.rethrow_if();
}

AsyncCM session_login_interaction(nb::object, nb::object) { co_yield nb::none(); }

}  // namespace

void add_pagelogin_methods(const ClassBody &body) {
    body.put("_session_login_interaction",
             body.method("_session_login_interaction", &session_login_interaction,
                         "page"_a.none(),
                         nb::sig("def _session_login_interaction(self, page: Page)"),
                         "Prepare platform QR UI, optionally yielding a refresh callback."));
    body.put_login_checked(
        "_ensure_session_login",
        body.coroutine("_ensure_session_login", &ensure_session_login, "self"_a.none(),
                       "page"_a.none(),
                       nb::sig("def _ensure_session_login(self, page: Page) -> None"),
                       "Authenticate on the visible upload page without creating another browser."));
    body.put("_qr_login_on_page",
             body.coroutine("_qr_login_on_page", &qr_login_on_page, "self"_a.none(),
                            "page"_a.none(),
                            nb::sig("def _qr_login_on_page(self, page: Page) -> None"),
                            "Complete QR login on this visible page, validate back, save state."));
    body.put("_headed_qr_login",
             body.coroutine("_headed_qr_login", &headed_qr_login, "self"_a.none(),
                            nb::sig("def _headed_qr_login(self) -> None"),
                            "Open a separate visible window for the QR scan; publish stays headless."));
}

}  // namespace ravik::chassis
