// Test-only module: small C++ coroutines, each the counterpart of a Python
// `async def` in tests/test_coro_bridge.py, plus benchmark workloads.
#include <ravik/coro.hpp>

#include <stdexcept>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;
using ravik::AsyncCM;
using ravik::Coro;
using ravik::Error;
using ravik::Outcome;
using ravik::VoidCoro;

namespace {

// Goes through the Python-level `append`, so `log` can be any object with such a method; the
// overload below wraps a C string first.
void append(nb::handle log, nb::handle item) { log.attr("append")(item); }
void append(nb::handle log, const char *item) { log.attr("append")(nb::str(item)); }

// Appends "destroyed" to the log when the frame is destroyed.
struct Probe {
    nb::object log;
    // Runs Python code, so the frame must be destroyed with the GIL held, and the log's `append`
    // must not raise: an exception leaving a destructor ends the process.
    ~Probe() {
        // A null `log`, such as a moved-from one, is skipped.
        if (log.is_valid())
            append(log, "destroyed");
    }
};

std::string type_name(const nb::python_error &e) {
    return nb::cast<std::string>(e.type().attr("__name__"));
}

// ---- returning and awaiting -------------------------------------------------

Coro ret(nb::object x) { co_return x; }

// Takes and returns a plain C++ int, so both conversions are exercised: 21 comes back as the
// Python int 42.
Coro ret_int(int x) { co_return x * 2; }

VoidCoro ret_none(nb::object aw) { co_await aw; }

Coro await_one(nb::object aw) {
    nb::object result = co_await aw;
    co_return result;
}

// Awaits strictly in list order, one at a time. The first error ends the loop and drops the
// results gathered so far; an empty list gives an empty list.
Coro await_all(nb::list aws) {
    nb::list out;
    for (nb::handle aw : aws) {
        nb::object item = co_await aw;
        out.append(item);
    }
    co_return out;
}

Coro sleep_loop(nb::object sleep, int n) {
    // One zero object serves all the calls. With `n` at 0 or below nothing is awaited and `n`
    // itself is returned.
    nb::object zero = nb::int_(0);
    for (int i = 0; i < n; ++i)
        co_await sleep(zero);
    co_return nb::int_(n);
}

Coro noop() { co_return nb::none(); }

Coro nested(nb::object aw) {
    nb::object inner = co_await await_one(aw);
    // `ret` hands back the object it was given, so both tuple items are the same object.
    nb::object again = co_await ret(inner);
    co_return nb::make_tuple(inner, again);
}

// An error of `aw` becomes data instead of propagating: (True, value) on success, (False,
// exception object) on failure.
Coro outcome_of(nb::object aw) {
    Outcome r = co_await ravik::outcome(aw);
    if (r.ok())
        co_return nb::make_tuple(true, r.value);
    co_return nb::make_tuple(false, r.error.value());
}

// n coroutines, each awaiting the next; the last one awaits `leaf`.  Each
// coroutine created is appended to `levels` when that is a list.
Coro chain(int n, nb::object leaf, nb::object levels) {
    // The only end of the recursion, so `n` must not be negative. With n = 2, `levels` receives
    // two coroutines, those for 1 and 0; the outermost one is known only to the caller.
    if (n == 0) {
        nb::object r = co_await leaf;
        co_return r;
    }
    nb::object next = chain(n - 1, leaf, levels);
    if (!levels.is_none())
        levels.attr("append")(next);
    nb::object r = co_await next;
    co_return r;
}

// ---- raising ----------------------------------------------------------------

Coro await_then_raise(nb::object aw, nb::object exc) {
    co_await aw;
    ravik::raise(exc);
}

// The first two kinds leave the body as C++ exceptions rather than as a `python_error`. "stop"
// covers StopIteration, which may not leave a Python coroutine as it is, because it would look
// like a normal return. Any other kind returns None.
Coro throw_cpp(nb::object aw, std::string kind) {
    co_await aw;
    if (kind == "runtime")
        throw std::runtime_error("boom");
    if (kind == "value")
        throw nb::value_error("bad value");
    if (kind == "stop")
        ravik::raise(PyExc_StopIteration, "stop");
    co_return nb::none();
}

// work; on error: clean-up awaited with the error being handled, re-raise.
// An error arriving at the clean-up's co_await is noted in `log` (a list, or
// None) with its context, and goes on.
Coro cleanup_reraise_catch(nb::object work, nb::object cleanup, nb::object log) {
    Error err;
    nb::object value;
    // Declared after the locals it is given, so it is destroyed before them.
    auto keep = co_await ravik::keep(err, value);
    try {
        value = co_await work;
    } catch (nb::python_error &e) {
        // C++ forbids `co_await` inside a catch handler, so the error is stored here and the
        // clean-up is awaited after the handler has ended.
        err = e;
    }
    if (err) {
        // Makes the stored error the one being handled until this block ends, so an error raised
        // by the clean-up gets it as its context, as inside a Python `except` block.
        auto handling = err.handling();
        try {
            co_await cleanup;
        } catch (nb::python_error &e) {
            if (!log.is_none()) {
                nb::object context = nb::none();
                // Returns a new reference, which `steal` takes over, or null when there is no
                // context; `context` then stays None.
                if (PyObject *c = PyException_GetContext(e.value().ptr()))
                    context = nb::steal(c);
                append(log, nb::make_tuple(e.type().attr("__name__"), context));
            }
            throw;
        }
    }
    // Reached with an error only if the clean-up succeeded. Without one it does nothing and the
    // value is returned.
    err.rethrow_if();
    co_return value;
}

Coro cleanup_reraise_outcome(nb::object work, nb::object cleanup) {
    Outcome r;
    auto keep = co_await ravik::keep(r);
    r = co_await ravik::outcome(work);
    if (r.ok())
        co_return r.value;
    {
        // The inner block ends the handling state before the error is rethrown below.
        auto handling = r.error.handling();
        co_await cleanup;
    }
    r.error.rethrow();
}

// Cancelled while awaiting: note it, await `after`, re-raise.
Coro catch_continue(nb::object fut, nb::object after, nb::object log) {
    Error err;
    auto keep = co_await ravik::keep(err);
    try {
        co_await fut;
    } catch (nb::python_error &e) {
        // Catches any Python error, not just a cancellation. Storing it lets `after` be awaited
        // outside the handler.
        err = e;
        append(log, nb::str(e.type().attr("__name__")));
    }
    // If this await fails, its own error leaves the coroutine and the stored one is not re-raised.
    nb::object r = co_await after;
    append(log, r);
    err.rethrow_if();
    co_return r;
}

// Runs `cleanup` as a task of its own to its end, however often the owner is
// cancelled meanwhile, then hands one cancellation on.
Coro drain(nb::object cleanup) {
    nb::object asyncio = ravik::import("asyncio");
    // A separate task is not cancelled along with the coroutine that waits for it.
    nb::object task = asyncio.attr("ensure_future")(cleanup);
    bool interrupted = false;
    Error own;
    auto keep = co_await ravik::keep(task, own);
    while (!ravik::truthy(task.attr("done")())) {
        // `shield` lets a cancellation of the owner end this wait only, while the task runs on. If
        // the owner is cancelled twice, two passes set `interrupted`, a later pass waits for the
        // end, and a single CancelledError is raised.
        Outcome r = co_await ravik::outcome(asyncio.attr("shield")(task));
        // A cancelled clean-up task lands here too; `done()` is then true and the loop ends.
        if (r.error.matches(ravik::cancelled_error())) {
            interrupted = true;
            continue;
        }
        if (r.error) {
            // The clean-up itself failed. The error is kept to become the context of a pending
            // cancellation.
            own = r.error;
            break;
        }
    }
    if (interrupted) {
        ravik::Handling handling(own);
        ravik::raise(ravik::cancelled_error());
    }
    // Returns the task's result or raises its exception, so a clean-up error reaches the caller
    // even though the loop only stored it.
    co_return task.attr("result")();
}

// ---- chaining ---------------------------------------------------------------

Coro chain_await(nb::object first, nb::object second) {
    Error err;
    auto keep = co_await ravik::keep(err);
    try {
        co_await first;
    } catch (nb::python_error &e) {
        // CancelledError and GeneratorExit do not derive from Exception, so they pass straight
        // through and `second` is never awaited.
        if (!e.matches(PyExc_Exception))
            throw;
        err = e;
    }
    // Stays in force until the body ends, so an error of `second` is chained to that of `first`.
    // If `second` succeeds, the first error is dropped and None is returned.
    auto handling = err.handling();
    co_await second;
    co_return nb::none();
}

Coro chain_raise(nb::object first, std::string how) {
    try {
        co_await first;
    } catch (nb::python_error &e) {
        ravik::Handling handling(e);  // as inside Python's `except` block
        nb::object key = ravik::steal_or_throw(PyObject_CallFunction(PyExc_KeyError, "s", "k"));
        // The three cases differ in the links of the KeyError: "context" has only the implicit
        // `__context__`, "from_none" hides it, and "from" sets `__cause__` to the caught error.
        if (how == "context")
            ravik::raise(key);
        if (how == "from_none")
            ravik::raise_from(key, nb::none());
        if (how == "from")
            ravik::raise_from(key, e.value());
        throw;  // "reraise"
    }
    co_return nb::none();
}

// ---- close and re-entry -------------------------------------------------------

Coro close_probe(nb::object aw, nb::object log) {
    // Lives as long as the frame, so when an error arrives the log shows its type name first and
    // "destroyed" after it.
    Probe probe{log};
    try {
        co_await aw;
    } catch (nb::python_error &e) {
        append(log, nb::str(type_name(e).c_str()));
        throw;
    }
    co_return nb::none();
}

// Swallows whatever arrives at the first await, GeneratorExit included, and then awaits again.
// Python treats that as an error when it happens during `close()`.
Coro ignore_exit(nb::object first, nb::object second) {
    try {
        co_await first;
    } catch (nb::python_error &) {
    }
    co_await second;
    co_return nb::none();
}

// ---- garbage collection --------------------------------------------------------

VoidCoro hold(nb::object /*holder*/, nb::object fut, nb::object log) {
    // Parameters are copied into the coroutine frame, even unnamed ones, so `holder` stays
    // referenced for as long as the frame exists.
    Probe probe{log};
    co_await fut;
}

VoidCoro hold_local(nb::object factory, nb::object fut, nb::object log) {
    Probe probe{log};
    nb::object local = factory();
    // Drops the frame's reference to the factory, leaving `local` as the object under test.
    factory = nb::none();
    auto keep = co_await ravik::keep(local);
    co_await fut;
}

// ---- async with -------------------------------------------------------------------

Coro with_manual(nb::object cm, nb::object exc) {
    ravik::AsyncWith w(cm);
    nb::object value;
    Error err;
    auto keep = co_await ravik::keep(w, value, err);
    // Stands outside the `try`: if entering fails, `exit` is not called, as with Python's `async
    // with`.
    value = co_await w.enter();
    try {
        if (!exc.is_none())
            ravik::raise(exc);
    } catch (nb::python_error &e) {
        err = e;
    }
    // `err` is empty when the body succeeded, so this one call serves both ways out.
    co_await w.exit(err);
    err.rethrow_if();
    co_return value;
}

Coro with_helper(nb::object cm, nb::object body) {
    // Captures `body` by value, and as a named local it stays in the frame until the await below
    // has finished.
    auto run_body = [body](nb::object value) { return body(value); };
    nb::object result = co_await ravik::async_with(cm, run_body);
    co_return result;
}

// An async context manager generator; `mode` picks the behaviour (the Python
// counterparts are in the tests).
AsyncCM gen_cm(nb::object log, nb::object value, std::string mode, nb::object aw) {
    append(log, "enter");
    co_await aw();
    if (mode == "noyield")
        co_return;
    if (mode == "raise_before")
        ravik::raise(PyExc_ValueError, "before");
    if (mode == "plain") {
        co_yield value;
        // Not reached when the `with` body fails, because its error is raised at the `co_yield`
        // and nothing here catches it.
        append(log, "exit");
        co_return;
    }
    // This mode and "noyield" break the rule that such a generator yields exactly once.
    if (mode == "twice") {
        co_yield value;
        co_yield value;
        co_return;
    }
    Error err;
    auto keep = co_await ravik::keep(err);
    try {
        co_yield value;
    } catch (nb::python_error &e) {
        err = e;
        append(log, nb::str(type_name(e).c_str()));
    }
    // Ending normally after the error was caught suppresses it.
    if (mode == "swallow")
        co_return;
    if (mode == "replace") {
        // Gives the KeyError the body's error as context; the next mode raises the same KeyError
        // without setting this up.
        ravik::Handling handling(err);
        ravik::raise(PyExc_KeyError, "replaced");
    }
    if (mode == "replace_after_await") {
        co_await aw();
        ravik::raise(PyExc_KeyError, "replaced");
    }
    // "cleanup": awaits, then re-raises the same exception
    {
        auto handling = err.handling();
        co_await aw();
        append(log, "cleaned");
    }
    err.rethrow_if();
}

// A nanobind class that is an async context manager.
struct Resource {
    nb::object log;
};

// ---- coroutine functions ---------------------------------------------------------

Coro method_echo(nb::object self, nb::object x) { co_return nb::make_tuple(self, x); }

Coro with_defaults(nb::object a, nb::object b, nb::object c) { co_return nb::make_tuple(a, b, c); }

nb::object make_class() {
    nb::object builtins = ravik::import("builtins");
    ravik::ClassStatement cls(nb::str("_corotest"), "Widget", nb::make_tuple(builtins.attr("object")));
    // The entries must be in the namespace before `create()` builds the class from it.
    nb::handle ns = cls.ns();
    // A plain entry binds like a method, so `run(x)` gives (instance, x). `make` gives (class, x),
    // and `util` gets no first argument and returns x.
    ns["run"] = ravik::coro_function("run", &method_echo, "self"_a, "x"_a);
    ns["make"] = builtins.attr("classmethod")(
        ravik::coro_function("make", &method_echo, "cls"_a, "x"_a));
    ns["util"] = builtins.attr("staticmethod")(ravik::coro_function("util", &ret, "x"_a));
    return cls.create();
}

}  // namespace

NB_MODULE(_corotest, m) {
    ravik::def_coro(m, "ret", &ret, "x"_a.none(), "Return x.");
    ravik::def_coro(m, "ret_int", &ret_int, "x"_a);
    ravik::def_coro(m, "ret_none", &ret_none, "aw"_a);
    ravik::def_coro(m, "await_one", &await_one, "aw"_a.none());
    ravik::def_coro(m, "await_all", &await_all, "aws"_a);
    ravik::def_coro(m, "sleep_loop", &sleep_loop, "sleep"_a, "n"_a);
    ravik::def_coro(m, "noop", &noop);
    ravik::def_coro(m, "chain", &chain, "n"_a, "leaf"_a, "levels"_a.none() = nb::none());
    ravik::def_coro(m, "nested", &nested, "aw"_a);
    ravik::def_coro(m, "outcome_of", &outcome_of, "aw"_a);
    ravik::def_coro(m, "await_then_raise", &await_then_raise, "aw"_a, "exc"_a);
    ravik::def_coro(m, "throw_cpp", &throw_cpp, "aw"_a, "kind"_a);
    ravik::def_coro(m, "cleanup_reraise_catch", &cleanup_reraise_catch, "work"_a, "cleanup"_a,
                    "log"_a.none() = nb::none());
    ravik::def_coro(m, "cleanup_reraise_outcome", &cleanup_reraise_outcome, "work"_a, "cleanup"_a);
    ravik::def_coro(m, "catch_continue", &catch_continue, "fut"_a, "after"_a, "log"_a);
    ravik::def_coro(m, "drain", &drain, "cleanup"_a);
    ravik::def_coro(m, "chain_await", &chain_await, "first"_a, "second"_a);
    ravik::def_coro(m, "chain_raise", &chain_raise, "first"_a, "how"_a);
    ravik::def_coro(m, "close_probe", &close_probe, "aw"_a, "log"_a);
    ravik::def_coro(m, "ignore_exit", &ignore_exit, "first"_a, "second"_a);
    ravik::def_coro(m, "hold", &hold, "holder"_a, "fut"_a, "log"_a);
    ravik::def_coro(m, "hold_local", &hold_local, "factory"_a, "fut"_a, "log"_a);
    ravik::def_coro(m, "with_manual", &with_manual, "cm"_a, "exc"_a.none());
    ravik::def_coro(m, "with_helper", &with_helper, "cm"_a, "body"_a);
    // `c` can be passed by keyword only; `with_defaults(1)` gives (1, 2, None).
    ravik::def_coro(m, "with_defaults", &with_defaults, "a"_a, "b"_a = 2, nb::kw_only(),
                    "c"_a = nb::none());
    // Bound with plain `def`, since the call returns a context manager for `async with` and not a
    // coroutine to await.
    m.def("gen_cm", &gen_cm, "log"_a, "value"_a, "mode"_a, "aw"_a);
    // The plain nanobind function (no marker), for comparisons.
    m.def("plain_ret", &ret, "x"_a);
    m.def("make_class", &make_class);
    m.def("live_frames", &ravik::live_coroutine_frames);

    nb::class_<Resource>(m, "Resource")
        .def(nb::init<nb::object>(), "log"_a)
        .def("__aenter__",
             [](nb::object self) -> Coro {
                 // The lambda captures nothing and `self` is a parameter held by the frame, so the
                 // reference to the Resource stays valid while the coroutine runs.
                 append(nb::cast<Resource &>(self).log, "aenter");
                 co_return self;
             })
        .def("__aexit__",
             [](nb::object self, nb::object typ, nb::object, nb::object) -> Coro {
                 // `typ` is None when the `with` body ended without an error.
                 append(nb::cast<Resource &>(self).log,
                        typ.is_none() ? nb::str("aexit") : nb::str(typ.attr("__name__")));
                 // A false result tells `async with` to let the body's error go on.
                 co_return nb::bool_(false);
             },
             nb::arg("typ").none(), nb::arg("exc").none(), nb::arg("tb").none());
}
