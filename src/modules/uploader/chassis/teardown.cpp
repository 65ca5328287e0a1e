// uploader.chassis: releasing a browser session.
//
//   _close_browser_bounded  closes one browser, waiting at most
//                           _BROWSER_CLOSE_TIMEOUT seconds; a close that takes
//                           longer is abandoned (left running), not cancelled,
//                           so it cannot mask the outcome that led here.
//   _finish_cleanup         runs a clean-up to its end even when its owner is
//                           cancelled meanwhile, and hands the cancellation on
//                           only afterwards.
//   _teardown_session       context, browser, driver, in this order, each
//                           skipped when absent; under _finish_cleanup.
//   start_driver            the driver start of every flow, which a
//                           cancellation does not cut short (see there).
//
// The context close and the driver exit are bounded like the browser close:
// a hung driver must not keep a held-back cancellation waiting forever. Every
// close step swallows ordinary errors, so one failing step never keeps the
// next from running and a teardown raises no ordinary error of its own.
#include "chassis.hpp"

namespace ravik::chassis {

using namespace nb::literals;

namespace {

// Done-callback of an abandonable task: reading the exception marks the
// outcome as retrieved, so a task that fails after it was abandoned is not
// reported by the event loop. A cancelled task is left alone.
void consume_outcome(nb::handle done_task) {
    if (!truthy(done_task.attr("cancelled")()))
        done_task.attr("exception")();
}

// Schedules `awaitable` as a task of its own carrying consume_outcome.
nb::object start_abandonable(nb::handle awaitable) {
    nb::object task = G.get("asyncio").attr("ensure_future")(awaitable);
    task.attr("add_done_callback")(
        nb::cpp_function(&consume_outcome, nb::name("consume_outcome"), "done_task"_a.none()));
    return task;
}

// Waits for `task` through a shield, at most _BROWSER_CLOSE_TIMEOUT seconds
// (read now). Ordinary errors, the time-out among them, are swallowed; on
// time-out the task keeps running. A cancellation of the waiter cancels only
// the shield and propagates.
VoidCoro wait_bounded(nb::object task) {
    Outcome waited;
    auto keep = co_await ravik::keep(waited);
    try {
        nb::object asyncio = G.get("asyncio");
        waited.value = asyncio.attr("wait_for")(asyncio.attr("shield")(task),
                                                "timeout"_a = G.get("_BROWSER_CLOSE_TIMEOUT"));
    } catch (nb::python_error &e) {
        waited.error = e;
    }
    if (!waited.error)
        waited = co_await outcome(waited.value);
    if (waited.error && !waited.error.matches(PyExc_Exception))
        waited.error.rethrow();
}

VoidCoro close_browser_bounded(nb::object browser) {
    nb::object task = start_abandonable(browser.attr("close")());
    auto keep = co_await ravik::keep(task);
    co_await wait_bounded(task);
}

// Awaits `target.<method>(*args)` bounded like the browser close; every
// ordinary error, from the call or from the wait, is ignored.
VoidCoro close_step_bounded(nb::object target, nb::str method, nb::tuple args) {
    nb::object task;
    auto keep = co_await ravik::keep(task);
    try {
        task = start_abandonable(target.attr(method)(*args));
    } catch (nb::python_error &e) {
        if (!matches(e, PyExc_Exception))
            throw;
    }
    if (task.is_valid())
        co_await wait_bounded(task);
}

// Stops a started driver: manager.__aexit__(None, None, None), bounded.
VoidCoro stop_driver(nb::object driver) {
    co_await close_step_bounded(driver, nb::str("__aexit__"),
                                nb::make_tuple(nb::none(), nb::none(), nb::none()));
}

VoidCoro finish_cleanup(nb::object cleanup) {
    nb::object asyncio = G.get("asyncio");
    nb::object task = asyncio.attr("ensure_future")(cleanup);
    Error own;  // the clean-up's own error, as the wait surfaced it
    auto keep = co_await ravik::keep(task, own);
    bool interrupted = false;

    while (!truthy(task.attr("done")())) {
        Outcome waited = co_await outcome(G.get("asyncio").attr("shield")(task));
        if (waited.ok())
            continue;
        if (waited.error.matches(cancelled_error())) {
            // The owner was cancelled (or the clean-up task itself was):
            // the clean-up keeps running, the cancellation waits for it.
            interrupted = true;
            continue;
        }
        own = waited.error;
        break;
    }

    if (!own && !truthy(task.attr("cancelled")())) {
        nb::object exc = task.attr("exception")();
        if (!exc.is_none())
            own = Error(exc);
    }
    if (interrupted || truthy(task.attr("cancelled")())) {
        // One cancellation, after the clean-up has ended; its own error, if
        // any, is not raised but becomes the cancellation's context.
        Handling handling(own);
        raise(cancelled_error());
    }
    own.rethrow_if();
}

// The clean-up that _teardown_session runs under _finish_cleanup.
VoidCoro close_session(nb::object context, nb::object browser, nb::object driver) {
    if (!context.is_none())
        co_await close_step_bounded(context, nb::str("close"), nb::tuple());
    if (!browser.is_none()) {
        // An object without a usable close still lets the driver stop.
        Outcome closed;
        auto keep = co_await ravik::keep(closed);
        try {
            closed.value = G.get("_close_browser_bounded")(browser);
        } catch (nb::python_error &e) {
            closed.error = e;
        }
        if (!closed.error)
            closed = co_await outcome(closed.value);
        if (closed.error && !closed.error.matches(PyExc_Exception))
            closed.error.rethrow();
    }
    if (!driver.is_none())
        co_await stop_driver(driver);
}

VoidCoro teardown_session(nb::object context, nb::object browser, nb::object driver) {
    // Built in a statement of its own and handed over by move: while the
    // teardown waits, its frame holds no reference the collector cannot see.
    nb::object finishing = G.get("_finish_cleanup")(close_session(context, browser, driver));
    co_await std::move(finishing);
}

// How long a start that a cancellation overtook is given to finish.
constexpr double kDriverStartGraceSeconds = 15.0;

double loop_time(nb::handle loop) { return nb::cast<double>(loop.attr("time")()); }

// The clean-up of a start that a cancellation overtook: the start's own end
// (bounded), then the stop of the driver. Unless the start failed by itself,
// the driver is stopped as far as it got, also when the start ended
// cancelled or was cancelled here at the bound: the library's start-up task
// ends only once the driver stops or fails. A cancellation of this clean-up
// (the end of `asyncio.run` cancels every task at once, after a second
// Ctrl-C) does not cut the wait short, nor keep the stop from running.
VoidCoro settle_driver_start(nb::object manager, nb::object start) {
    nb::object asyncio = G.get("asyncio");
    nb::object loop = asyncio.attr("get_running_loop")();
    auto keep = co_await ravik::keep(asyncio, loop);
    const double deadline = loop_time(loop) + kDriverStartGraceSeconds;
    for (double left = kDriverStartGraceSeconds; left > 0 && !truthy(start.attr("done")());
         left = deadline - loop_time(loop)) {
        Outcome waited = co_await outcome(asyncio.attr("wait")(nb::make_tuple(start),
                                                               "timeout"_a = left));
        if (!waited.error.matches(cancelled_error()))
            waited.error.rethrow_if();
    }
    if (!truthy(start.attr("done")()))
        start.attr("cancel")();
    else if (!truthy(start.attr("cancelled")()) && !start.attr("exception")().is_none())
        co_return;  // the start failed: nothing is left to stop
    co_await stop_driver(manager);
}

}  // namespace

Coro start_driver(nb::object manager) {
    nb::object start = start_abandonable(manager.attr("__aenter__")());
    Outcome started;
    auto keep = co_await ravik::keep(start, started);
    started = co_await outcome(G.get("asyncio").attr("shield")(start));
    if (started.ok() || !started.error.matches(cancelled_error()))
        co_return started.get();
    {
        // Cancelled: the start runs to its end, the driver is stopped, and
        // only then does the cancellation go on. A further cancellation
        // meanwhile does not cut the clean-up short either.
        auto handling = started.error.handling();
        // Handed over by move: while it waits, the frame holds no
        // reference the collector cannot see.
        nb::object finishing = G.get("_finish_cleanup")(settle_driver_start(manager, start));
        Outcome settled = co_await outcome(std::move(finishing));
        if (!settled.error.matches(cancelled_error()))
            settled.error.rethrow_if();
    }
    started.error.rethrow();
}

void add_teardown_functions(nb::module_ &m) {
    def_coro(m, "_close_browser_bounded", &close_browser_bounded, "browser"_a.none(),
             nb::sig("def _close_browser_bounded(browser) -> None"),
             "Close `browser`, waiting at most _BROWSER_CLOSE_TIMEOUT seconds.");
    def_coro(m, "_finish_cleanup", &finish_cleanup, "cleanup"_a.none(),
             nb::sig("def _finish_cleanup(cleanup) -> None"),
             "Run `cleanup` to its end, then hand on a cancellation that arrived meanwhile.");
}

void add_teardown_methods(const ClassBody &body) {
    body.put_staticmethod(
        "_teardown_session",
        body.coroutine("_teardown_session", &teardown_session, "context"_a.none(),
                       "browser"_a.none(), "driver"_a.none(),
                       nb::sig("def _teardown_session(context, browser, driver) -> None"),
                       "Close the context, the browser (bounded) and the driver, in this order."));
}

}  // namespace ravik::chassis
