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
//                           cancellation does not cut short (see there),
//                           in a session of its own (see DriverSessions).
//   interrupt_over,         an interrupt that has arrived wins over the
//   rethrow_unless_interrupted  errors it causes (see there).
//
// The context close and the driver exit are bounded like the browser close:
// a hung driver must not keep a held-back cancellation waiting forever. Every
// close step swallows ordinary errors, so one failing step never keeps the
// next from running and a teardown raises no ordinary error of its own.
#include "chassis.hpp"

#include <ravik/procstat.hpp>

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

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

// Gives `task` the done-callback consume_outcome: it may be abandoned.
nb::object abandonable(nb::object task) {
    task.attr("add_done_callback")(
        nb::cpp_function(&consume_outcome, nb::name("consume_outcome"), "done_task"_a.none()));
    return task;
}

}  // namespace

nb::object start_abandonable(nb::handle awaitable) {
    return abandonable(G.get("asyncio").attr("ensure_future")(awaitable));
}

void look_later(nb::handle loop, double seconds, const char *name, std::function<void()> look) {
    try {
        loop.attr("call_later")(seconds, nb::cpp_function(
                                             [look = std::move(look)]() {
                                                 try {
                                                     look();
                                                 } catch (nb::python_error &e) {
                                                     if (!matches(e, PyExc_Exception))
                                                         throw;
                                                 }
                                             },
                                             nb::name(name)));
    } catch (nb::python_error &e) {
        if (!matches(e, PyExc_Exception))
            throw;  // a closed loop: nothing can wait on what is looked at any more
    }
}

namespace {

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

// ---------------------------------------------------------------------------
// The driver in a session of its own.
//
// A terminal's Ctrl-C goes to its whole foreground process group. The
// browser library starts its driver (a node process) in the program's group,
// and the driver acts on SIGINT by itself: it closes its browsers and exits.
// The program's steps then fail with the driver's errors ("Connection closed
// while reading from the driver", "Browser.close: ...", TargetClosedError)
// while it is still unwinding from the interrupt. The driver starts each
// browser as the leader of a process group of its own for that reason; the
// driver is given a session of its own in the same way, so that a terminal's
// signals reach only the program, which stops the driver on its every way
// out (the driver's exit ends its browsers, which also end when their pipe
// to a killed driver closes).
//
// The library starts the driver with asyncio.create_subprocess_exec, that is
// through the running loop's subprocess_exec. While a driver start runs, the
// loop object carries an attribute of its own by that name, which adds
// start_new_session=True to the calls made within a start (a context
// variable marks the start's task and the tasks it creates; every other call
// passes unchanged) and notes the driver's transport for the start. The
// attribute goes once the last start on that loop has ended. The library's
// files and classes are left as they are. A loop that takes no attributes
// (an event loop written in C) starts the driver as before, in the
// program's group, and notes nothing.

// A context variable named `name`, None by default; each is made once and
// kept for the life of the process.
PyObject *new_context_variable(const char *name) {
    return import("contextvars").attr("ContextVar")(name, "default"_a = nb::none()).release().ptr();
}

// The context variable: (the list of transports of the start running in a
// context, the driver handle being started), or None outside a start.
nb::handle start_notes_variable() {
    static PyObject *variable = new_context_variable("ravik_driver_start");
    return variable;
}

// Whether `transport`'s process has ended and been waited for (once it has,
// its number may be another process's).
bool ended(nb::handle transport) { return !transport.attr("get_returncode")().is_none(); }

// ---------------------------------------------------------------------------
// Ending a driver, and the watch over a started one.
//
// The driver starts each browser as the leader of a process group (and
// session) of its own: a browser ends when its pipe to a dead driver
// closes, unless it is itself stuck. Ending a driver therefore ends its
// browsers too, each with its group.

// The process number of the driver of `transport`, or 0 once its process
// has ended (its number may then be another process's).
long driver_pid(nb::handle transport) {
    if (ended(transport))
        return 0;
    nb::object pid_object = transport.attr("get_pid")();
    return pid_object.is_none() ? 0 : nb::cast<long>(pid_object);
}

// Kills the group of each browser that the driver `pid` started (its
// children that lead a process group of their own). The caller has stopped
// the driver, so that none of its children is waited for (and its number
// given to another process) while they are looked up.
void kill_browser_groups(long pid) {
    if (DIR *proc = ::opendir("/proc")) {
        while (const dirent *entry = ::readdir(proc)) {
            char *end = nullptr;
            const long child = std::strtol(entry->d_name, &end, 10);
            ProcessStat sample;
            if (child <= 0 || *end != '\0' || !read_process_stat(child, sample))
                continue;
            if (sample.ppid == pid && sample.pgrp == child)
                (void)::killpg(static_cast<pid_t>(child), SIGKILL);
        }
        ::closedir(proc);
    }
}

// Kills the driver of `transport`, unless its process has ended, with the
// process group it leads and the group of each browser it started. SIGKILL
// ends the stopped driver too.
void kill_driver(nb::handle transport) {
    const long pid = driver_pid(transport);
    if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGSTOP) != 0)
        return;
    kill_browser_groups(pid);
    (void)::killpg(static_cast<pid_t>(pid), SIGKILL);
}

// Kills the browsers of the driver of `transport`, each with its group; the
// driver goes on (continued, unless it was stopped before), and fails every
// call that waits on them.
void kill_browsers(nb::handle transport) {
    const long pid = driver_pid(transport);
    ProcessStat sample;
    if (pid == 0 || !read_process_stat(pid, sample))
        return;
    const bool was_stopped = sample.state == 'T';
    if (::kill(static_cast<pid_t>(pid), SIGSTOP) != 0)
        return;
    kill_browser_groups(pid);
    if (!was_stopped)
        (void)::kill(static_cast<pid_t>(pid), SIGCONT);
}

// The watch over one started driver.
//
// A driver that stops answering leaves every step that waits on it waiting
// for ever: the library bounds its calls inside the driver, and a call
// that is cancelled still waits for the driver to confirm the abort. Two
// ways for that to happen are watched:
//
// * The driver's process is stopped (SIGSTOP, or a stop it took on its own)
//   and stays so, using no CPU time, for kDriverStoppedSeconds: it is killed
//   with its browsers (kill_driver); the library's reading task then sees
//   the pipe close and fails every call in flight, and the flow goes on
//   (a Ctrl-C meanwhile ends as an interrupt). A stopped process makes no
//   progress at all, whatever the load, so a slow page, a busy machine or a
//   long upload is never taken for one; the bound only lets pass the short
//   stops that others make and undo (a CPU limiter, which stops and
//   continues a process many times a second, also lets its CPU time grow).
//   A process held by a debugger (state 't') is left alone.
// * The library's reading task ends, cancelled or failed, while the driver
//   still runs: nobody will read its answers again. That happens whenever
//   every task of a loop is cancelled at once (the usual clean-up of a loop
//   of one's own after a Ctrl-C, the end of asyncio.run after a second one):
//   the calls in flight, which wait on the driver, and the steps of the
//   flow's teardown would wait for ever. The driver is killed with its
//   browsers at once, and the library's connection is stopped (the handle's
//   __aexit__, which fails the calls in flight), so that every task ends.
//
// The watch looks every kDriverWatchSeconds through a timer of the loop
// (not a task: nothing is left pending when the loop closes) and ends with
// the driver's process; the reading task's end is seen by a callback of
// that task. Both act only while the loop runs, which is when anything can
// wait on the driver.
constexpr double kDriverWatchSeconds = 0.5;
constexpr double kDriverStoppedSeconds = 5.0;

struct DriverWatch {
    nb::object loop, transport, reader, manager;
    double stopped_since = -1.0;  // loop time of the first look that found it stopped
    unsigned long long stopped_cpu = 0;
};

void watch_driver_later(const std::shared_ptr<DriverWatch> &watch);

void look_at_driver(const std::shared_ptr<DriverWatch> &watch) {
    if (ended(watch->transport))
        return;  // the watch ends with the process
    watch_driver_later(watch);
    nb::object pid = watch->transport.attr("get_pid")();
    ProcessStat sample;
    if (pid.is_none() || !read_process_stat(nb::cast<long>(pid), sample) || sample.state != 'T') {
        watch->stopped_since = -1.0;
        return;
    }
    const double now = loop_time(watch->loop);
    if (watch->stopped_since < 0 || sample.cpu != watch->stopped_cpu) {
        watch->stopped_since = now;
        watch->stopped_cpu = sample.cpu;
    } else if (now - watch->stopped_since >= kDriverStoppedSeconds) {
        kill_driver(watch->transport);
    }
}

void watch_driver_later(const std::shared_ptr<DriverWatch> &watch) {
    look_later(watch->loop, kDriverWatchSeconds, "look_at_driver",
               [watch] { look_at_driver(watch); });
}

// Done-callback of the library's reading task (see DriverWatch).
void reader_ended(const std::shared_ptr<DriverWatch> &watch, nb::handle reader) {
    const bool lost = truthy(reader.attr("cancelled")()) ||
                      !reader.attr("exception")().is_none() || !ended(watch->transport);
    if (!lost)
        return;
    kill_driver(watch->transport);
    if (watch->manager.is_none())
        return;
    start_abandonable(watch->manager.attr("__aexit__")(nb::none(), nb::none(), nb::none()));
}

// Starts the watch over the driver of `transport`, read by the current task.
void watch_driver(nb::handle transport, nb::handle manager) {
    auto watch = std::make_shared<DriverWatch>();
    nb::object asyncio = G.get("asyncio");
    watch->loop = asyncio.attr("get_running_loop")();
    watch->transport = nb::borrow(transport);
    watch->reader = asyncio.attr("current_task")();
    watch->manager = nb::borrow(manager);
    if (!watch->reader.is_none())
        watch->reader.attr("add_done_callback")(nb::cpp_function(
            [watch](nb::handle task) {
                try {
                    reader_ended(watch, task);
                } catch (nb::python_error &e) {
                    if (!matches(e, PyExc_Exception))
                        throw;
                }
            },
            nb::name("reader_ended"), "task"_a.none()));
    watch_driver_later(watch);
}

// The loop's own subprocess_exec, awaited; the transport it made is noted,
// and the driver watched.
Coro spawn_noted(nb::object spawning, nb::object notes, nb::object manager) {
    nb::object made = co_await spawning;
    notes.attr("append")(made[0]);
    watch_driver(made[0], manager);
    co_return made;
}

class DriverSessions {
public:
    // A driver start begins on `loop`.
    static void enter(nb::handle loop) {
        for (Entry &entry : entries())
            if (entry.loop.is(loop)) {
                ++entry.starts;
                return;
            }
        Entry entry{nb::borrow(loop), nb::object(), nb::object(), 1};
        try {
            nb::object own = nb::getattr(loop, "__dict__", nb::none());
            if (PyDict_Check(own.ptr())) {
                nb::dict attributes = nb::borrow<nb::dict>(own);
                if (attributes.contains("subprocess_exec"))
                    entry.previous = attributes["subprocess_exec"];
                nb::object wrapper = make_wrapper(loop.attr("subprocess_exec"));
                nb::setattr(loop, "subprocess_exec", wrapper);
                entry.wrapper = wrapper;
            }
        } catch (nb::python_error &e) {
            if (!matches(e, PyExc_Exception))
                throw;  // a loop without it starts the driver as before
        }
        entries().push_back(std::move(entry));
    }

    // A driver start on `loop` has ended: after the last one, the loop's
    // subprocess_exec is as it was (unless someone replaced ours since).
    static void leave(PyObject *loop) noexcept {
        std::vector<Entry> &all = entries();
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (!it->loop.is(loop) || --it->starts > 0)
                continue;
            Entry entry = std::move(*it);
            all.erase(it);
            if (entry.wrapper.is_valid())
                restore(entry);
            return;
        }
    }

private:
    struct Entry {
        nb::object loop;
        nb::object wrapper;   // invalid: the loop took no attribute
        nb::object previous;  // the loop's own attribute before ours, if any
        int starts;
    };

    // Never destroyed: an entry may end during the interpreter's
    // finalization.
    static std::vector<Entry> &entries() {
        static auto *all = new std::vector<Entry>;
        return *all;
    }

    static nb::object make_wrapper(nb::object inherited) {
        return nb::cpp_function(
            [inherited](nb::args args, nb::kwargs kwargs) -> nb::object {
                nb::object start = start_notes_variable().attr("get")();
                if (start.is_none() || kwargs.contains("start_new_session") ||
                    kwargs.contains("process_group"))
                    return inherited(*args, **kwargs);
                kwargs["start_new_session"] = true;
                return spawn_noted(inherited(*args, **kwargs), start[0], start[1]);
            },
            nb::name("subprocess_exec"));
    }

    static void restore(const Entry &entry) noexcept {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            nb::object own = nb::getattr(entry.loop, "__dict__", nb::none());
            if (PyDict_Check(own.ptr())) {
                nb::dict attributes = nb::borrow<nb::dict>(own);
                if (attributes.contains("subprocess_exec") &&
                    nb::object(attributes["subprocess_exec"]).is(entry.wrapper)) {
                    if (entry.previous.is_valid())
                        attributes["subprocess_exec"] = entry.previous;
                    else
                        PyDict_DelItemString(attributes.ptr(), "subprocess_exec");
                }
            }
        } catch (...) {
        }
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
};

// Ends the loop's part in a driver start when the start's frame ends.
class DriverSessionScope {
public:
    explicit DriverSessionScope(nb::handle loop) : loop_(loop.ptr()) { DriverSessions::enter(loop); }
    ~DriverSessionScope() { DriverSessions::leave(loop_); }
    DriverSessionScope(const DriverSessionScope &) = delete;
    DriverSessionScope &operator=(const DriverSessionScope &) = delete;

private:
    PyObject *loop_;  // kept alive by the registry meanwhile
};

// The transports noted for each started driver handle, for its stop.
nb::handle notes_by_driver() {
    static PyObject *notes = import("weakref").attr("WeakKeyDictionary")().release().ptr();
    return notes;
}

void remember_notes(nb::handle driver, nb::handle notes) {
    try {
        if (PyObject_SetItem(notes_by_driver().ptr(), driver.ptr(), notes.ptr()) != 0)
            throw nb::python_error();
    } catch (nb::python_error &e) {
        if (!matches(e, PyExc_Exception))
            throw;  // a handle without weak references has no notes
    }
}

nb::object notes_of(nb::handle driver) {
    try {
        return notes_by_driver().attr("get")(driver);
    } catch (nb::python_error &e) {
        if (!matches(e, PyExc_Exception))
            throw;
        return nb::none();
    }
}

// How long a start that a cancellation overtook is given to finish, and a
// stopped driver's process to end.
constexpr double kDriverStartGraceSeconds = 15.0;
// Between two looks at whether a driver's process has ended.
constexpr double kDriverExitPollSeconds = 0.1;

// Ends the noted drivers that have not ended yet, with their browsers
// (kill_driver). The library's tasks waiting on a driver then end as its
// pipes close.
void kill_drivers(nb::handle notes) {
    if (notes.is_none())
        return;
    for (nb::handle transport : notes)
        kill_driver(transport);
}

// Waits up to kDriverStartGraceSeconds until the process of every noted
// driver has ended and been waited for by the loop.
VoidCoro until_ended(nb::object notes) {
    nb::object asyncio = G.get("asyncio");
    nb::object loop = asyncio.attr("get_running_loop")();
    auto keep = co_await ravik::keep(asyncio, loop);
    auto all_ended = [&notes] {
        for (nb::handle transport : notes)
            if (!ended(transport))
                return false;
        return true;
    };
    const double deadline = loop_time(loop) + kDriverStartGraceSeconds;
    for (double left = kDriverStartGraceSeconds; left > 0 && !all_ended();
         left = deadline - loop_time(loop)) {
        const double pause = left < kDriverExitPollSeconds ? left : kDriverExitPollSeconds;
        co_await asyncio.attr("sleep")(pause);
    }
}

// Makes sure the noted drivers end. A stopped driver ends by itself once
// its input is closed, after closing its browsers (the library waits for
// that, unless its reading task was cancelled meanwhile, at the end of
// `asyncio.run` for one), so with `wait_first` it is given
// kDriverStartGraceSeconds for that. What is left then, or when that wait is
// cancelled, is killed, and waited for in turn (a process the loop has not
// waited for when it closes makes the loop complain). A cancellation goes
// on afterwards.
VoidCoro end_drivers(nb::object notes, bool wait_first) {
    if (notes.is_none())
        co_return;
    Outcome waited, reaped;
    auto keep = co_await ravik::keep(waited, reaped);
    if (wait_first)
        waited = co_await outcome(until_ended(notes));
    kill_drivers(notes);
    reaped = co_await outcome(until_ended(notes));
    waited.error.rethrow_if();
    reaped.error.rethrow_if();
}

// Stops a started driver: manager.__aexit__(None, None, None), bounded; then
// its process is made sure to end (end_drivers). A driver that has not
// stopped by the bound, or when the wait is cancelled, is killed at once,
// so that nothing is left running and no task of the library waits on it
// any longer.
VoidCoro stop_driver(nb::object driver) {
    nb::object task, notes = notes_of(driver);
    Outcome waited;
    auto keep = co_await ravik::keep(task, notes, waited);
    try {
        task = start_abandonable(
            driver.attr("__aexit__")(nb::none(), nb::none(), nb::none()));
    } catch (nb::python_error &e) {
        if (!matches(e, PyExc_Exception))
            throw;
    }
    if (task.is_valid())
        waited = co_await outcome(wait_bounded(task));
    const bool stopped = !waited.error && (!task.is_valid() || truthy(task.attr("done")()));
    co_await end_drivers(notes, stopped);
    waited.error.rethrow_if();
}

}  // namespace

void kill_driver_browsers(nb::handle manager) {
    nb::object notes = notes_of(manager);
    if (notes.is_none())
        return;
    for (nb::handle transport : notes)
        kill_browsers(transport);
}

void kill_started_driver(nb::handle manager) { kill_drivers(notes_of(manager)); }

VoidCoro driver_gone(nb::object manager) {
    nb::object notes = notes_of(manager);
    auto keep = co_await ravik::keep(notes);
    co_await end_drivers(notes, true);
}

namespace {

// The clean-up a task runs under _finish_cleanup, as its context sees it:
// a mark that says whether the owner has been interrupted meanwhile, and the
// mark of the clean-up it runs inside, if any (see cleanup_interrupted).
nb::handle cleanup_mark_variable() {
    static PyObject *variable = new_context_variable("ravik_cleanup");
    return variable;
}

VoidCoro finish_cleanup(nb::object cleanup) {
    nb::object asyncio = G.get("asyncio");
    nb::object mark = import("types").attr("SimpleNamespace")(
        "interrupted"_a = false, "outer"_a = cleanup_mark_variable().attr("get")());
    nb::object context = import("contextvars").attr("copy_context")();
    context.attr("run")(cleanup_mark_variable().attr("set"), mark);
    nb::object task = context.attr("run")(asyncio.attr("ensure_future"), cleanup);
    Error own;  // the clean-up's own error, as the wait surfaced it
    auto keep = co_await ravik::keep(mark, task, own);
    bool interrupted = false;

    while (!truthy(task.attr("done")())) {
        Outcome waited = co_await outcome(G.get("asyncio").attr("shield")(task));
        if (waited.ok())
            continue;
        if (waited.error.matches(cancelled_error())) {
            // The owner was cancelled (or the clean-up task itself was):
            // the clean-up keeps running, the cancellation waits for it.
            // A step of it that only waits on others can give up now.
            interrupted = true;
            nb::setattr(mark, "interrupted", nb::bool_(true));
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

// The clean-up task is cancelled itself only when every task of the loop
// is (the usual clean-up of a loop of one's own, the end of asyncio.run):
// it then stops at the step it had reached. The driver's process has been
// killed meanwhile (its reading task was cancelled too, see DriverWatch);
// the teardown still waits for that end, after the clean-up, so that the
// loop does not close before it has noted it.
VoidCoro teardown_session(nb::object context, nb::object browser, nb::object driver) {
    // Built in a statement of its own and handed over by move: while the
    // teardown waits, its frame holds no reference the collector cannot see.
    nb::object finishing = G.get("_finish_cleanup")(close_session(context, browser, driver));
    Outcome finished = co_await outcome(std::move(finishing));
    {
        auto handling = finished.error.handling();
        co_await driver_gone(driver);
    }
    finished.error.rethrow_if();
}

// Waits up to kDriverStartGraceSeconds for `start` to end. A cancellation
// of the waiter does not cut the wait short.
VoidCoro wait_for_start(nb::object start) {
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
}

// The clean-up of a start that a cancellation overtook: the start's own end
// (bounded), then the stop of the driver. A driver that has not answered by
// the bound (a hung or stopped one) is killed: the start then fails, and
// the library's tasks, which would otherwise wait on it for ever (the end
// of `asyncio.run` among them), end with it. Unless the start failed, the
// driver is stopped as far as it got, also when the start ended cancelled
// or was cancelled here: the library's start-up task ends only once the
// driver stops or fails. A cancellation of this clean-up (the end of
// `asyncio.run` cancels every task at once, after a second Ctrl-C) does not
// cut the waits short, nor keep the stop from running.
VoidCoro settle_driver_start(nb::object manager, nb::object start, nb::object notes) {
    co_await wait_for_start(start);
    if (!truthy(start.attr("done")())) {
        co_await end_drivers(notes, false);
        co_await wait_for_start(start);
    }
    if (!truthy(start.attr("done")()))
        start.attr("cancel")();
    else if (!truthy(start.attr("cancelled")()) && !start.attr("exception")().is_none())
        co_return;  // the start failed: nothing is left to stop
    co_await stop_driver(manager);
}

}  // namespace

Coro start_driver(nb::object manager) {
    nb::object asyncio = G.get("asyncio");
    DriverSessionScope session(asyncio.attr("get_running_loop")());
    // The start runs as a task of its own in a context that marks it as a
    // driver start (the library's tasks it makes inherit the mark).
    nb::list notes;
    nb::object context = import("contextvars").attr("copy_context")();
    context.attr("run")(start_notes_variable().attr("set"), nb::make_tuple(notes, manager));
    nb::object start = abandonable(
        context.attr("run")(asyncio.attr("ensure_future"), manager.attr("__aenter__")()));
    remember_notes(manager, notes);
    Outcome started;
    auto keep = co_await ravik::keep(notes, start, started);
    started = co_await outcome(asyncio.attr("shield")(start));
    if (started.ok() || !started.error.matches(cancelled_error()))
        co_return started.get();
    {
        // Cancelled: the start runs to its end, the driver is stopped, and
        // only then does the cancellation go on. A further cancellation
        // meanwhile does not cut the clean-up short either.
        auto handling = started.error.handling();
        // Handed over by move: while it waits, the frame holds no
        // reference the collector cannot see.
        nb::object finishing =
            G.get("_finish_cleanup")(settle_driver_start(manager, start, notes));
        Outcome settled = co_await outcome(std::move(finishing));
        if (!settled.error.matches(cancelled_error()))
            settled.error.rethrow_if();
    }
    started.error.rethrow();
}

// ---------------------------------------------------------------------------
// An interrupt wins over the errors it causes.
//
// Ctrl-C (or SIGTERM made into one) that reaches the program while a flow
// runs asks for the cancellation of its task; the steps in flight may fail
// meanwhile with errors of their own that only the interrupt caused (a
// driver that the same Ctrl-C ended, a page closed under a step). Such an
// error must not take the interrupt's place: the caller would report a
// failure of the run where the user stopped it.

namespace {

// Whether an interrupt has reached the running task. A signal caught but
// not yet acted on is acted on first: under asyncio.run, Ctrl-C asks for the
// cancellation of the main task (and so of the tasks it awaits); elsewhere
// it raises KeyboardInterrupt, which propagates from here. Then a
// cancellation asked of the task, and not withdrawn, counts.
bool interrupt_arrived() {
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
    nb::object task = G.get("asyncio").attr("current_task")();
    if (task.is_none())
        return false;
    nb::object cancelling = nb::getattr(task, "cancelling", nb::none());
    return !cancelling.is_none() && truthy(cancelling());
}

}  // namespace

bool cleanup_interrupted() {
    for (nb::object mark = cleanup_mark_variable().attr("get")(); !mark.is_none();
         mark = mark.attr("outer"))
        if (truthy(mark.attr("interrupted")))
            return true;
    return false;
}

Error interrupt_over(Error err) {
    if (!err || !err.matches(PyExc_Exception))
        return err;
    try {
        Handling handling(err);
        if (!interrupt_arrived())
            return err;
        raise(cancelled_error());
    } catch (nb::python_error &e) {
        return Error(e);
    }
}

void rethrow_unless_interrupted(const Error &step, const Error &in_flight) {
    if (!step)
        return;
    if (in_flight && !in_flight.matches(PyExc_Exception) && step.matches(PyExc_Exception))
        return;
    step.rethrow();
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
