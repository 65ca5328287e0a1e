// uploader.chassis: the upload browser session, the road of every upload
// through a browser. One browser serves authentication, upload and the
// confirmation of the result. A headless session never waits on a QR code
// nobody can see: when its probe proves the login expired, a separate
// visible window runs the scan, and the hidden browser is torn down and
// relaunched at once with the login file just written (some platforms'
// fresh logins decay within seconds). A visible session logs in on its own
// page. The exit step saves the login file under the platform's policy,
// only once the login was confirmed, and releases the browser and driver
// even when the caller's task is cancelled meanwhile.
//
// Each browser of the session is watched (PageWatch) from its launch to the
// end of the session: a page that stops answering ends the browser, so no
// step, the caller's own included, waits on it for ever, and neither does a
// cancellation. A login step cut short that way fails with
// LoginCheckError("page"), the verdict on a page that proves nothing; an
// error of the caller's block passes unchanged.
#include "chassis.hpp"

namespace ravik::chassis {

using namespace nb::literals;

namespace {

// The error that leaves the login steps in place of `e`: the login-check
// and login time-out errors unchanged, any other ordinary error as the
// classifier's choice with its cause suppressed; cancellation and the other
// exits unchanged, and so is an interrupt that has arrived, in place of the
// error it caused (interrupt_over).
Error login_failure(const nb::python_error &e) {
    Error caught = interrupt_over(Error(e));
    if (!caught.matches(PyExc_Exception) || caught.matches(G.get("LoginCheckError")) ||
        caught.matches(G.get("LoginTimeoutError")))
        return caught;
    try {
        Handling handling(e);
        raise_from(G.get("classify_login_exception")(caught.value()), nb::none());
    } catch (nb::python_error &replacement) {
        return Error(replacement);
    }
}

// The exit step: the save under the policy (its ordinary errors ignored; the
// folder of the login file is not created here), then the teardown of what
// the session holds.
VoidCoro finalize(nb::object self, nb::object context, nb::object browser, nb::object driver,
                  nb::object save_state, nb::object save_on_success_only, bool ready,
                  bool success) {
    if (ready && truthy(save_state) && (!truthy(save_on_success_only) || success)) {
        try {
            nb::object account_file = self.attr("account_file");
            co_await save_login_file(context, account_file);
        } catch (nb::python_error &e) {
            if (!matches(e, PyExc_Exception))
                throw;
        }
    }
    co_await self.attr("_teardown_session")(context, browser, driver);
}

AsyncCM browser_session(nb::object self, nb::object headless, nb::object save_on_success_only,
                        nb::object save_state) {
    nb::object session_headless = headless.is_none() ? nb::object(self.attr("headless")) : headless;

    nb::object driver = nb::none(), browser = nb::none(), context = nb::none(),
               page = nb::none(), playwright = nb::none();
    bool driver_started = false, ready = false, success = false;
    Error err;
    auto keep = co_await ravik::keep(session_headless, driver, browser, context, page, playwright, err);
    PageWatch watch;
    PageWatchStop stop_watch(watch);

    try {
        for (int attempt = 0; attempt < 2; ++attempt) {
            driver = G.get("async_playwright")();
            playwright = co_await start_driver(driver);
            driver_started = true;
            watch.stop();
            watch = PageWatch::start(driver);
            browser = co_await self.attr("_launch_browser")(playwright, session_headless);
            watch.watch(browser);
            context = co_await answered(
                watch, self.attr("_init_context")(browser, self.attr("account_file")));
            page = co_await answered(watch, context.attr("new_page")());

            if (!truthy(session_headless)) {
                co_await self.attr("_ensure_session_login")(page);
                ready = true;
                break;
            }
            nb::object logged_in = co_await self.attr("_probe_upload_page")(page);
            if (truthy(logged_in)) {
                ready = true;
                break;
            }
            if (attempt == 1)
                raise(G.get("LoginTimeoutError")(login_message(self, "扫码后仍需登录")));

            // The hidden set stays open during the scan; the relaunch follows
            // at once and loads the login file the scan has just written.
            co_await self.attr("_headed_qr_login")();
            co_await self.attr("_teardown_session")(context, browser, driver);
            driver_started = false;
            browser = context = page = nb::none();
        }
    } catch (nb::python_error &e) {
        err = undecided_if_cut(watch, login_failure(e));
    }

    if (!err) {
        try {
            co_yield page;
            success = true;
        } catch (nb::python_error &e) {
            err = e;  // the block's own exception (or cancellation), never classified
        }
    }

    {
        auto handling = err.handling();
        nb::object started_driver = driver_started ? driver : nb::none();
        nb::object exit_step = finalize(self, context, browser, started_driver, save_state,
                                        save_on_success_only, ready, success);
        co_await G.get("_finish_cleanup")(exit_step);
    }
    err = interrupt_over(err);
    err.rethrow_if();
}

}  // namespace

void add_session_methods(const ClassBody &body) {
    body.put("_browser_session",
             body.method("_browser_session", &browser_session, "headless"_a.none() = nb::none(),
                         "save_on_success_only"_a.none() = false, "save_state"_a.none() = true,
                         nb::sig("def _browser_session(self, headless: Optional[bool] = None, "
                                 "save_on_success_only: bool = False, save_state: bool = True)"),
                         "One browser for login, upload and confirmation; yields the logged-in "
                         "upload page."));
}

}  // namespace ravik::chassis
