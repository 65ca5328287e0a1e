// Internal interface of uploader.chassis, shared by its source files.
//
// The module is one extension module split by concern:
//   chassis.cpp   module load: the imported names, _BROWSER_CLOSE_TIMEOUT,
//                 _LOGIN_LOCK_TIMEOUT, G, text_of, raise_with, ClassBody,
//                 and the creation of the three base classes with their
//                 class attributes;
//   records.cpp   PublishStrategy, the result TypedDicts, the error classes
//                 and the builders (build_login_expired_result, _msg,
//                 _build_login_result);
//   validate.cpp  the checks of BasePlatformUploader: media file, schedule
//                 and publish arguments;
//   launch.cpp    _build_launch_kwargs, the browser launch with one retry,
//                 and the context opened with the stored login;
//   evidence.cpp  what a page proves about the login, the upload probe, and
//                 the page helpers the other flows share;
//   cookie.cpp    the cookie check in a headless browser of its own;
//   qrlogin.cpp   the standalone QR login (setup, cookie_gen,
//                 _save_state_and_validate), _emit_qrcode_callback, the
//                 QR presentation functions handed to the platforms
//                 (_get_qrcode_utils) and save_login_file, which replaces
//                 a login file whole by an owner-only one;
//   pagelogin.cpp the QR login inside the upload session, on its page or in
//                 a visible window of its own;
//   teardown.cpp  the bounded browser close, the drained clean-up, the
//                 session teardown and the guarded driver start;
//   pagewatch.cpp the watch that ends a flow's browser when a page stops
//                 answering;
//   session.cpp   the upload browser session;
//   cli.cpp       the operations of BaseCliUploader.
//
// Each base class is a real Python class made with type(name, bases, ns).
// The files contribute to a class by filling its namespace (a ClassBody)
// before chassis.cpp creates the class (see make_browser_base: a file of the
// browser flows adds an `add_<flow>_methods(body)` call there, and its
// module-level functions in the module body). The operations are nanobind
// functions, coroutine functions of the coroutine bridge (ravik/coro.hpp)
// for everything asynchronous, wrapped as Python would wrap them
// (classmethod, staticmethod, login_check). Operations reach hooks, class
// attributes and module globals through the class or instance they were
// called on and through G, never through a C++ shortcut, so a subclass's
// overrides and a rebinding of a module name apply everywhere.
// `co_await` is written as coro.hpp's section 8 demands (GCC 12).
#pragma once

#include <ravik/coro.hpp>
#include <ravik/py.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace ravik::chassis {

namespace nb = nanobind;

// The namespace of uploader.chassis; every name the Python module would read
// from its globals is read through it at call time.
extern Globals G;

inline constexpr const char *kModuleName = "uploader.chassis";

// format(value, ""): the text an f-string replacement field gives.
nb::object text_of(nb::handle value);

// The time of the event loop `loop` (loop.time()), in seconds.
inline double loop_time(nb::handle loop) { return nb::cast<double>(loop.attr("time")()); }

// A built-in type (str, bool, object, ...) as a Python object.
nb::object type_object(PyTypeObject *type);

// A new exception instance `type(message)` with a Python str message.
[[noreturn]] void raise_with(PyObject *type, nb::handle message);

// The namespace of a base class being built. Functions made through it get
// the class's qualified name and the module's name, as functions defined in
// a class statement would.
class ClassBody {
public:
    ClassBody(const char *name, nb::handle doc, nb::handle bases);

    const char *name() const { return name_; }
    nb::dict ns() const { return ns_; }
    // The object nanobind takes __qualname__ / __module__ from.
    nb::handle scope() const { return scope_; }

    // A declared type of a class attribute (class-level __annotations__).
    void annotate(const char *name, nb::handle type) const;

    // Plain instance method: a nanobind function made with nb::is_method(),
    // so it binds to an instance like a Python function.
    template <typename F, typename... Extra>
    nb::object method(const char *name, F &&f, const Extra &...extra) const {
        return nb::cpp_function(std::forward<F>(f), nb::scope(scope_), nb::name(name),
                                nb::is_method(), extra...);
    }
    // A function that takes the class (or nothing) as an ordinary first
    // argument, to be wrapped by classmethod() or staticmethod().
    template <typename F, typename... Extra>
    nb::object function(const char *name, F &&f, const Extra &...extra) const {
        return nb::cpp_function(std::forward<F>(f), nb::scope(scope_), nb::name(name),
                                extra...);
    }

    // Coroutine function (asyncio.iscoroutinefunction is true) named after
    // the class. Stored as it is, it binds to an instance like a Python
    // function; wrap it with put_classmethod / put_staticmethod otherwise.
    template <typename F, typename... Extra>
    nb::object coroutine(const char *name, F &&f, const Extra &...extra) const {
        nb::object fn = coro_function(name, std::forward<F>(f), extra...);
        name_function(fn, name);
        return fn;
    }

    void put(const char *name, nb::handle value) const { ns_[name] = value; }
    void put_classmethod(const char *name, nb::handle fn) const;
    void put_staticmethod(const char *name, nb::handle fn) const;
    // classmethod(login_check(fn)): login_check gets the coroutine function,
    // the class-method binding is laid over what it returns.
    void put_login_checked_classmethod(const char *name, nb::handle fn) const;
    // login_check(fn), stored unchanged: it binds to an instance like a
    // plain function.
    void put_login_checked(const char *name, nb::handle fn) const;

    // The class, made from the namespace as the class statement makes it.
    nb::object create() const { return statement_.create(); }

private:
    void name_function(nb::handle fn, const char *name) const;

    const char *name_;
    ClassStatement statement_;
    nb::dict ns_;
    nb::object scope_;
};

// Navigation of the base to a platform page: its time-out, and the fixed
// wait of a page sent to the upload page before it is judged.
inline constexpr int kNavigationTimeoutMs = 60000;
inline constexpr int kSettleMs = 3000;

// records.cpp
void add_records(nb::module_ &m);

// launch.cpp
void add_launch_functions(nb::module_ &m);
void add_launch_methods(const ClassBody &body);

// evidence.cpp
// The page's current address; "" when it is empty or missing.
nb::object page_url(nb::handle page);
// True when two addresses are equal up to the query and trailing "/".
bool same_address(nb::handle a, nb::handle b);
// page.goto(url, timeout=60000, wait_until="domcontentloaded"), to await.
nb::object goto_page(nb::handle page, nb::handle url);
// LoginCheckError("page"): a page that proves neither expiry nor login.
[[noreturn]] void raise_undecided_page();
// A login message: the owner's PLATFORM_NAME directly followed by `text`.
nb::object login_message(nb::handle owner, const char *text);

void add_evidence_methods(const ClassBody &body);

// cookie.cpp
void add_cookie_methods(const ClassBody &body);

// qrlogin.cpp
void add_qrlogin_functions(nb::module_ &m);
// context.storage_state(path=...), to await: the library writes a new
// owner-only (0600) file, which then replaces the login file (the file it
// names, when it is a symbolic link) in one rename.  A login file holds live
// session cookies, and one found empty or cut short would lock the account
// out: readers see the old file or the new one, and a save that fails or is
// interrupted leaves the old one and nothing else.
VoidCoro save_login_file(nb::object context, nb::object account_file);

void add_qrlogin_methods(const ClassBody &body);

// pagelogin.cpp
void add_pagelogin_methods(const ClassBody &body);

// session.cpp
void add_session_methods(const ClassBody &body);

// validate.cpp
void add_validators(const ClassBody &body);

// teardown.cpp
void add_teardown_functions(nb::module_ &m);
void add_teardown_methods(const ClassBody &body);
// `co_await start_driver(manager)`: the driver of the browser library
// started, as `await manager.__aenter__()` would, for every flow that starts
// one. The library's start does not survive being cancelled: cut short, it
// leaves its own tasks and the driver process behind (`asyncio.run` then
// waits for ever on its start-up task; a time-out leaves the driver running).
// So a cancellation that arrives meanwhile lets the start finish (bounded),
// stops the driver it started (__aexit__, bounded as in the teardown), and
// then goes on as the very same cancellation. A start that fails raises its
// own error, and nothing is stopped.
//
// The driver runs in a session of its own, out of the terminal's process
// group: a terminal's Ctrl-C reaches the program alone, which stops the
// driver itself. A driver that has not answered by the bound, or not
// stopped by the bound of its stop, is killed with its process group and
// its browsers. From its start on, the driver is watched: one that stays
// stopped, or whose answers nobody reads any more, is killed too, so that
// no step waits on it for ever (DriverWatch in teardown.cpp).
Coro start_driver(nb::object manager);
// `co_await driver_gone(manager)`, once the driver handle `manager` that
// start_driver started has been stopped (its __aexit__): its process has
// ended and the loop has noted it, as stop_driver makes sure in the session
// teardown. A driver that has not ended within the bound of its stop is
// killed with its browsers. Normally the stop itself waits for the process;
// not when the driver was killed because its reader was gone (see
// DriverWatch in teardown.cpp), and the loop must not close before it has
// noted that end.
VoidCoro driver_gone(nb::object manager);

// `awaitable` scheduled as a task of its own that may be abandoned: its
// outcome is taken when it ends, so a late failure goes unreported.
nb::object start_abandonable(nb::handle awaitable);
// `look()` called on the event loop `loop` in `seconds` (a timer of the loop
// named `name`, no task); its ordinary errors are ignored, and so is a loop
// that has closed meanwhile.
void look_later(nb::handle loop, double seconds, const char *name, std::function<void()> look);
// Kills the browsers that the driver handle `manager` (started by
// start_driver) has started, each with its process group; the driver goes
// on, and every call of the library that waits on them fails.
void kill_driver_browsers(nb::handle manager);
// Kills the driver that `manager` started, with its browsers: every call
// of the library that waits on it fails, whatever it waits for.
void kill_started_driver(nb::handle manager);

// An interrupt that has arrived wins over the errors it causes:
// `interrupt_over(err)` gives, for an ordinary error `err` on its way out of
// a flow (or about to be reported as its result), asyncio.CancelledError
// with `err` as its context once an interrupt has reached the running task
// (a signal not yet acted on is acted on first; under asyncio.run a Ctrl-C
// asks for the task's cancellation, elsewhere its KeyboardInterrupt is what
// is given). Any other `err`, or none, is given back unchanged.
Error interrupt_over(Error err);
// Whether the clean-up now running under _finish_cleanup (or one it runs
// inside) has had its owner cancelled meanwhile: the clean-up still runs to
// its end, but a step of it that only waits for others (a lock) need not.
bool cleanup_interrupted();
// After a clean-up step awaited while `in_flight` was on its way out: the
// step's own error, if any, is raised in its place, as in Python, except that
// an ordinary error never takes the place of an interrupt (a cancellation,
// KeyboardInterrupt, SystemExit), which then goes on.
void rethrow_unless_interrupted(const Error &step, const Error &in_flight);

// pagewatch.cpp
//
// The watch over the pages of one flow's browser (see pagewatch.cpp). A page
// whose renderer never answers holds every call of the library that needs
// it, and the cancellation of such a call too: the bound comes from outside,
// by ending the flow's browser, which fails every call pending on it.
class PageWatch {
public:
    PageWatch() = default;  // watches nothing
    // A watch for the flow running in the current task, whose driver handle
    // `manager` start_driver has started; it looks at the browser once
    // `watch` has named it, and ends with stop().
    static PageWatch start(nb::handle manager);

    // The pages of `browser`'s contexts are watched from now on.
    void watch(nb::handle browser) const;
    // Whether the watch has ended the browser for a page that did not answer,
    // and after how long a silence (seconds).
    bool cut() const;
    double cut_after() const;
    // No further look; what the watch holds is let go. Called again, or on a
    // watch that watches nothing, it does nothing.
    void stop() const;

    struct State;
    State *state() const { return state_.get(); }

private:
    std::shared_ptr<State> state_;
};

// Stops the watch that the variable `watch`, a local of the same frame,
// holds when that frame ends, whichever way.
class PageWatchStop {
public:
    explicit PageWatchStop(PageWatch &watch) : watch_(watch) {}
    ~PageWatchStop() { watch_.stop(); }
    PageWatchStop(const PageWatchStop &) = delete;
    PageWatchStop &operator=(const PageWatchStop &) = delete;

private:
    PageWatch &watch_;
};

// `co_await answered(watch, awaitable)`: `awaitable`, a step that only the
// browser answers and that has no bound of its own (a new context, a new
// page), counted by the watch as a question not yet answered while it runs.
Coro answered(PageWatch watch, nb::object awaitable);

// `err` after a cut of `watch`: an ordinary error on its way out of the
// flow (an interrupt goes on, see interrupt_over) becomes LoginCheckError
// ("page"), the verdict on a page that proves nothing.
Error undecided_if_cut(const PageWatch &watch, Error err);
// The same, with the library's TimeoutError for a page that did not answer.
Error timed_out_if_cut(const PageWatch &watch, Error err);

// cli.cpp
void add_cli_methods(const ClassBody &body);

}  // namespace ravik::chassis
