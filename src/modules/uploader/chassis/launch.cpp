// uploader.chassis: starting a browser. Chromium is launched through the
// automation driver with one silent retry, and every context opens with the
// account's stored login when its file exists, then passes through the
// roster's context set-up.
#include "chassis.hpp"

namespace ravik::chassis {

using namespace nb::literals;

namespace {

// The keyword options of one Chromium launch: the flag, and the configured
// executable or else the installed "chrome" channel.
nb::dict build_launch_kwargs(nb::object headless) {
    nb::dict options;
    options["headless"] = headless;
    nb::object chrome_path = G.get("LOCAL_CHROME_PATH");
    if (truthy(chrome_path))
        options["executable_path"] = chrome_path;
    else
        options["channel"] = "chrome";
    return options;
}

// The awaitable of one launch, options built afresh.
nb::object start_launch(nb::handle playwright, nb::handle headless) {
    nb::object options = G.get("_build_launch_kwargs")(headless);
    return playwright.attr("chromium").attr("launch")(**options);
}

// Chromium now and then fails to start in batch runs (a start-up race, a
// short shortage of resources) while the next start succeeds: one failed
// start is not yet a broken environment. The second failure is the caller's.
Coro launch_browser(nb::object, nb::object playwright, nb::object headless) {
    Outcome first;
    auto keep = co_await ravik::keep(first);
    try {
        first.value = start_launch(playwright, headless);
    } catch (nb::python_error &e) {
        first.error = e;
    }
    if (!first.error)
        first = co_await outcome(first.value);
    if (first.ok())
        co_return first.value;
    if (!first.error.matches(PyExc_Exception))
        first.error.rethrow();

    // The retry runs while the first failure is being handled: it becomes
    // the context of a second failure.
    auto handling = first.error.handling();
    co_await G.get("asyncio").attr("sleep")(2);
    nb::object browser = co_await start_launch(playwright, headless);
    co_return browser;
}

Coro init_context(nb::object, nb::object browser, nb::object account_file) {
    nb::object context;
    auto keep = co_await ravik::keep(context);
    if (truthy(account_file) &&
        truthy(G.get("os").attr("path").attr("exists")(account_file)))
        context = co_await browser.attr("new_context")("storage_state"_a = account_file);
    else
        context = co_await browser.attr("new_context")();
    nb::object prepared = co_await G.get("set_init_script")(context);
    co_return prepared;
}

}  // namespace

void add_launch_functions(nb::module_ &m) {
    m.def("_build_launch_kwargs", &build_launch_kwargs, "headless"_a.none(),
          nb::sig("def _build_launch_kwargs(headless: bool) -> dict"),
          "Return the keyword options of one Chromium launch.");
}

void add_launch_methods(const ClassBody &body) {
    body.put_classmethod(
        "_launch_browser",
        body.coroutine("_launch_browser", &launch_browser, "cls"_a.none(), "playwright"_a.none(),
                       "headless"_a.none(),
                       nb::sig("def _launch_browser(cls, playwright: Playwright, headless: bool)"),
                       "Launch Chromium through the driver object, retrying once after 2 s."));
    body.put_classmethod(
        "_init_context",
        body.coroutine("_init_context", &init_context, "cls"_a.none(), "browser"_a.none(),
                       "account_file"_a.none(),
                       nb::sig("def _init_context(cls, browser, account_file: Optional[str])"),
                       "Open a context carrying the stored login of `account_file`, if it exists."));
}

}  // namespace ravik::chassis
