// Coroutines of the package: C++20 coroutines that ARE Python coroutines.
//
// Every asynchronous operation of the package runs on the caller's asyncio
// event loop.  It is written in C++ as a coroutine function whose return type
// is `ravik::Coro` (or `VoidCoro`); calling it creates a Python coroutine
// object that asyncio accepts everywhere (`await`, `create_task`,
// `ensure_future`, `shield`, `wait_for`, `gather`, `iscoroutine`).  Inside,
// `co_await` works on any Python awaitable exactly like `await`.
// Everything here needs the GIL; coroutines run on the thread that drives them.
//
// 1. Writing a coroutine function
//
//        ravik::Coro fetch_title(nb::object page, nb::object url) {
//            co_await page.attr("goto")(url);                 // any awaitable
//            nb::object title = co_await page.attr("title")();
//            co_return title;                                 // StopIteration(title)
//        }
//        ravik::VoidCoro close_all(nb::object ctx) {          // returns None
//            co_await ctx.attr("close")();
//        }                                                    // may fall off the end
//
//    * `Coro` must end every path with `co_return value;` (`co_return
//      nb::none();` for None): falling off the end of a `Coro` is undefined
//      behaviour that GCC does not report (it may even return another path's
//      value).  Use `VoidCoro` for a coroutine that returns None; it ends
//      with `co_return;` or by falling off.  `co_return` of a C++ value
//      converts it with nb::cast.
//    * Take Python objects BY VALUE (`nb::object x`, `nb::dict d`, ...): the
//      frame owns them for its whole life, and they are visible to the garbage
//      collector automatically (up to 8 of them).  Never take references or
//      `nb::handle` parameters that must outlive the first suspension (a
//      reference dangles once the caller returns), and do not write
//      coroutines as capturing lambdas (the captures live outside the frame).
//    * Nothing runs until the coroutine is first sent to (awaited, or made a
//      task).  A coroutine object dropped without ever being awaited gives
//      Python's RuntimeWarning "coroutine '...' was never awaited".
//    * A body that throws `nb::python_error` raises exactly that exception;
//      other C++ exceptions are translated as nanobind translates them
//      (std::exception -> RuntimeError, nb::value_error -> ValueError, ...);
//      StopIteration escaping the body becomes RuntimeError, as in Python.
//
// 2. Awaiting
//    `co_await x` (x: nb::object, nb::handle, any nanobind object type or an
//    accessor) behaves as `await x`: x's iterator is taken (coroutine objects
//    directly, otherwise `__await__`, with Python's TypeErrors for
//    non-awaitables), every object it yields (a Future, or None) passes up to
//    the task unchanged, `throw()`/`close()` are forwarded to it, and its
//    return value comes back as `nb::object`.  While the awaited iterator is
//    driven, the C++ frame is not resumed.  An exception of the awaitable is
//    thrown as `nb::python_error` holding the very same exception object; a
//    task cancellation arrives as `asyncio.CancelledError` at the `co_await`
//    point, can be caught, and the coroutine may go on awaiting afterwards.
//
//    `co_await ravik::outcome(x)` awaits x and gives an `Outcome` (the value
//    or the captured exception) without throwing a C++ exception (cheaper
//    where errors are expected: a C++ throw costs microseconds).
//
//    Sending into, throwing into and closing a coroutine count against the
//    interpreter's recursion limit as a Python frame does: a chain of
//    coroutines awaiting one another too deeply raises RecursionError (the
//    coroutine refused finishes with it without running; its frame is
//    destroyed), and the error travels up the chain as any other.
//
// 3. Catching, cleaning up with awaits, re-raising
//    C++ cannot `co_await` inside a `catch` block.  The one idiom of the core:
//    capture the error as an `Error` value in the catch (or take it from an
//    `Outcome`), leave the catch, do the clean-up under `err.handling()`,
//    then re-raise the very same exception object:
//
//        ravik::Error err;
//        auto keep = co_await ravik::keep(err);   // see 7.
//        try {
//            co_await work();
//        } catch (nb::python_error &e) {
//            err = e;                        // same object, traceback kept
//        }
//        {
//            auto handling = err.handling(); // as inside Python's `except`:
//            co_await cleanup();             // errors raised here get
//        }                                   // __context__ = err
//        err.rethrow_if();                   // like a bare `raise`
//
//    Inside a catch block that raises a new Python error, put `ravik::Handling
//    h(e);` first: the new error gets `__context__ = e`, as Python would give
//    it; `raise X from None` / `raise X from e` is `ravik::raise_from` (py.hpp)
//    under the same guard.  Cancellation is
//    `err.matches(ravik::cancelled_error())`; the package's flows catch
//    ordinary errors only: `err.matches(PyExc_Exception)`.
//
// 4. async with
//        ravik::AsyncWith cm(manager);          // looks up __aenter__/__aexit__
//        nb::object value = co_await cm.enter();
//        ravik::Error err;
//        try { ...body... } catch (nb::python_error &e) { err = e; }
//        co_await cm.exit(err);                 // clears err when suppressed
//        err.rethrow_if();
//    or, with the body as an awaitable-returning callable:
//        auto body = [&]() { ... };                 // a named local (see 8.)
//        nb::object r = co_await ravik::async_with(manager, body);
//    A nanobind class is an async context manager by defining `__aenter__`
//    and `__aexit__` methods that return `Coro` (give the three arguments of
//    `__aexit__` `nb::arg(...).none()`).
//
// 5. Async context managers written in C++ (contextlib.asynccontextmanager)
//        ravik::AsyncCM session(nb::object self) {
//            nb::object page;
//            ravik::Error err;
//            auto keep = co_await ravik::keep(page, err);
//            page = co_await open(self);
//            try { co_yield page; }          // the value of `async with`
//            catch (nb::python_error &e) { err = e; }   // the block's error
//            { auto h = err.handling(); co_await close(page); }
//            err.rethrow_if();               // re-raise = not suppressed
//        }
//    Calling `session(obj)` gives an object with `__aenter__`/`__aexit__` and
//    contextlib's semantics: swallowing the block's exception suppresses it,
//    re-raising the same object does not, a second `co_yield` gives
//    RuntimeError "generator didn't stop", no yield gives "generator didn't
//    yield", a different exception propagates (with the block's error as
//    context when raised under `err.handling()` or from within `async with`).
//    An AsyncCM ends by falling off or `co_return;`, and must be exited (a
//    dropped, entered one is closed without awaiting).
//
// 6. Defining coroutine functions for modules and classes
//        ravik::def_coro(m, "fetch_title", &fetch_title, "page"_a, "url"_a,
//                        "Doc string.");
//        nb::object meth = ravik::coro_function("probe", &probe, "self"_a);
//    The result is a callable carrying asyncio's coroutine-function marker,
//    so `asyncio.iscoroutinefunction(f)` is true (the interpreter's
//    `inspect.iscoroutinefunction` cannot be true for a native callable on
//    3.11).  It has `__name__`, `__qualname__`, `__module__`, `__doc__`,
//    `__signature__` (from nanobind's) and `__wrapped__` (the nanobind
//    function).  Placed in a class dict (`type(name, bases, dict)`) it binds
//    like a Python function (instance method; wrap it in `classmethod(...)`
//    or `staticmethod(...)` as needed) and its `__qualname__` follows the
//    class.  Bad arguments raise TypeError at the call, before any coroutine
//    exists.  As everywhere with nanobind, a parameter that may receive None
//    needs `"x"_a.none()` (or a None default), even an nb::object one.  A
//    function whose parameters are all `nb::object` is called without
//    nanobind's dispatch for plain positional calls (same behaviour).
//
// 7. Garbage collection
//    A suspended coroutine reports to the collector: the awaited iterator,
//    pending values and exceptions, the exception being handled, its by-value
//    Python-object parameters, and locals registered with `ravik::keep`:
//        nb::object browser;  ravik::Error err;
//        auto keep = co_await ravik::keep(browser, err);  // while in scope
//    (that co_await does not suspend).  A cycle through a suspended coroutine
//    is broken by `gc.collect()`: the coroutine is closed (GeneratorExit at
//    its co_await point, destructors run) and its frame destroyed.  Register
//    every local that holds a Python object across a co_await, an `Error`
//    above all (its traceback reaches frames, which easily lead back to the
//    coroutine): one unregistered reference keeps the whole cycle alive until
//    the coroutine finishes.  Temporaries of a `co_await call()` need nothing.
//
// 8. Where `co_await` may stand (GCC 12)
//    GCC 12 miscompiles three forms, releasing objects twice (memory
//    corruption, a crash much later):
//      * `co_await` inside a larger expression, e.g.
//        `if (truthy(co_await f(x)))` or `g(co_await f(x))` (when the awaited
//        operation raises);
//      * a temporary closure passed by value into a coroutine within the
//        awaited expression, e.g. `co_await async_with(m, [&] {...})`;
//      * a conditional expression giving an object anywhere in the awaited
//        statement, e.g. `co_await f(ok ? a : nb::none())`: its result is
//        destroyed twice on every run, raised or not.
//    So `co_await` stands alone as a statement, or as the whole initializer
//    or right-hand side (`nb::object r = co_await f(x);`), a callable handed
//    to a coroutine is a named local, and a choice between objects is made in
//    a statement of its own.  tools/coro_forms.py checks the sources for
//    these forms (run by the test suite).
//
// 9. What Python sees of it
//    * An exception that passes through a coroutine gets a traceback entry
//      for it: the coroutine function's name (the name it was defined under
//      with def_coro/coro_function, else its C++ name), its C++ source file
//      and the line of the co_await where the error arrived (for an error the
//      body raises itself: the line of the function's end).  A re-raised
//      error keeps the one entry it got.
//    * An error thrown into the coroutine (throw(), close(), a task's
//      cancellation, a failed future, the awaited iterator's own throw() or
//      close() failing) gets the exception it is handling (see 3.) as its
//      __context__, as if raised at the co_await; the awaited iterator's
//      throw() and close() run outside that handling.
//    * inspect.getcoroutinestate() reads CREATED, RUNNING, SUSPENDED and
//      CLOSED; until it is closed, `cr_frame` is a frame object standing for
//      its function (shared by all its coroutines: no locals, no caller, no
//      line) and `cr_code` that frame's code; both are None once it is closed.
//    * It is not iterable: iter(), list(), `for` and `yield from` in a plain
//      generator raise TypeError and run nothing; `await`, and `yield from`
//      in a generator-based coroutine (types.coroutine), work.  (next() still
//      steps it: C code may drive an awaited iterator so.)
#pragma once

#include <ravik/py.hpp>

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ravik {

class Coro;
class VoidCoro;
class AsyncCM;
class Error;
class Handling;
class Outcome;
class Keep;
class AsyncWith;

#if defined(__GNUC__)
#define RAVIK_CORO_INLINE inline __attribute__((always_inline))
#else
#define RAVIK_CORO_INLINE inline
#endif

namespace detail {

struct CoroObject;  // the Python object hosting one coroutine frame
struct PromiseBase;

// Frame memory lives inside the coroutine object: one allocation each.
void *frame_alloc(std::size_t size);
void frame_free(void *frame) noexcept;

// A place in the source, for tracebacks: the co_await (or co_yield) where an
// error arrives, the coroutine function's end where one leaves the body.
// Given as a default argument of the functions the compiler calls there.
using Where = std::source_location;

// The driver's side of the promise and the awaiters (coro.cpp).
PyObject *bind_frame(void *frame, PromiseBase *promise, bool generator) noexcept;
PyObject *make_async_cm(PyObject *host);
void set_result(CoroObject *self, PyObject *value) noexcept;  // steals
void set_yield(CoroObject *self, PyObject *value) noexcept;   // steals
void capture_exception(CoroObject *self, Where where) noexcept;
bool await_start(CoroObject *self, PyObject *awaitable) noexcept;
PyObject *await_value(CoroObject *self, Where where) noexcept;  // null: the error is set
Outcome await_take_outcome(CoroObject *self, Where where) noexcept;
void yield_take(CoroObject *self, Where where);
void keep_link(CoroObject *self, Keep *keep) noexcept;
void keep_unlink(CoroObject *self, Keep *keep) noexcept;
void promise_gone(CoroObject *self) noexcept;

template <class T>
inline constexpr bool is_owned_object_v = std::is_base_of_v<nb::object, std::remove_cv_t<T>>;

// What `co_await` accepts: nanobind objects, handles and accessors.
template <class T>
concept Awaitable = std::is_base_of_v<nb::handle, std::remove_cvref_t<T>> ||
                    std::is_convertible_v<T &&, nb::object>;

// A new reference to the Python value of `value` (nb::cast for C++ values).
template <class T>
RAVIK_CORO_INLINE PyObject *new_reference(T &&value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_base_of_v<nb::object, U> && std::is_rvalue_reference_v<T &&> &&
                  !std::is_const_v<std::remove_reference_t<T>>)
        return value.release().ptr();
    else if constexpr (std::is_base_of_v<nb::handle, U>)
        return Py_XNewRef(value.ptr());
    else
        return nb::cast(std::forward<T>(value)).release().ptr();
}

// Trivially destructible on purpose: an error thrown at the co_await then
// passes no clean-up of the awaiter on its way (each clean-up costs the
// unwinder another walk).
struct Awaiter {
    CoroObject *self;
    PyObject *awaitable;  // borrowed: used before the first suspension only
    PyObject *hold;       // owned or null: a converted awaitable, kept until then
    RAVIK_CORO_INLINE bool await_ready() noexcept {
        bool done = await_start(self, awaitable);
        Py_XDECREF(hold);
        hold = nullptr;
        return done;
    }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    // Thrown right here rather than in a helper: one frame less to unwind.
    RAVIK_CORO_INLINE nb::object await_resume(Where where = Where::current()) {
        PyObject *value = await_value(self, where);
        if (!value) [[unlikely]]
            throw nb::python_error();
        return nb::steal(value);
    }
};

struct AwaitOutcome {
    nb::object awaitable;
};

struct OutcomeAwaiter {
    CoroObject *self;
    nb::object awaitable;
    RAVIK_CORO_INLINE bool await_ready() noexcept {
        bool done = await_start(self, awaitable.ptr());
        awaitable.reset();
        return done;
    }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    Outcome await_resume(Where where = Where::current()) noexcept;
};

struct YieldAwaiter {
    CoroObject *self;
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    void await_resume(Where where = Where::current()) { yield_take(self, where); }
};

template <class... T>
struct KeepRequest {
    std::tuple<T &...> slots;
};

template <class... T>
struct KeepAwaiter {
    CoroObject *self;
    std::tuple<T &...> slots;
    bool await_ready() noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    Keep await_resume() noexcept;
};

struct PromiseBase {
    static constexpr unsigned kMaxParams = 8;

    PromiseBase() noexcept = default;
    // The compiler hands the promise the frame's copies of the parameters:
    // the Python objects among them are reported to the collector (those
    // held by value only: a reference parameter lies outside the frame and
    // is dropped when the frame is bound).
    template <class... Args>
    RAVIK_CORO_INLINE explicit PromiseBase(Args &...args) noexcept {
        static_assert((0u + ... + (is_owned_object_v<Args> ? 1u : 0u)) <= kMaxParams,
                      "too many Python-object parameters: use ravik::keep");
        (capture(args), ...);
    }
    PromiseBase(const PromiseBase &) = delete;
    PromiseBase &operator=(const PromiseBase &) = delete;
    // The parameters are destroyed after the promise: the collector stops
    // looking at them now.
    ~PromiseBase() { promise_gone(self_); }

    static void *operator new(std::size_t size) { return frame_alloc(size); }
    static void operator delete(void *frame, std::size_t) noexcept { frame_free(frame); }

    std::suspend_always initial_suspend() noexcept { return {}; }
    // The frame destroys itself as it finishes (its memory stays with the
    // Python object until that goes).
    std::suspend_never final_suspend() noexcept { return {}; }
    void unhandled_exception(Where where = Where::current()) noexcept {
        capture_exception(self_, where);
    }

    // A temporary (`co_await call()`) is taken over, so that no reference
    // the collector cannot see stays in the frame while it is awaited.
    template <Awaitable T>
    RAVIK_CORO_INLINE Awaiter await_transform(T &&awaitable) {
        using U = std::remove_cvref_t<T>;
        if constexpr (std::is_base_of_v<nb::handle, U> &&
                      !(std::is_base_of_v<nb::object, U> && std::is_rvalue_reference_v<T &&> &&
                        !std::is_const_v<std::remove_reference_t<T>>)) {
            return Awaiter{self_, awaitable.ptr(), nullptr};
        } else {
            PyObject *p = nb::object(std::forward<T>(awaitable)).release().ptr();
            return Awaiter{self_, p, p};
        }
    }
    RAVIK_CORO_INLINE OutcomeAwaiter await_transform(AwaitOutcome &&o) noexcept {
        return OutcomeAwaiter{self_, std::move(o.awaitable)};
    }
    template <class... T>
    RAVIK_CORO_INLINE KeepAwaiter<T...> await_transform(KeepRequest<T...> &&k) noexcept {
        return KeepAwaiter<T...>{self_, k.slots};
    }

    // The parameter at `i`, for the collector.
    const nb::object *param(unsigned i) const noexcept {
        return reinterpret_cast<const nb::object *>(reinterpret_cast<const char *>(this) +
                                                    param_offsets_[i]);
    }

    CoroObject *self_ = nullptr;
    short param_offsets_[kMaxParams];  // byte offsets from `this`
    unsigned char nparams_ = 0;

private:
    template <class T>
    RAVIK_CORO_INLINE void capture(T &arg) noexcept {
        if constexpr (is_owned_object_v<T>) {
            std::ptrdiff_t off = reinterpret_cast<const char *>(&arg) -
                                 reinterpret_cast<const char *>(this);
            if (off > -32768 && off < 32768)
                param_offsets_[nparams_++] = static_cast<short>(off);
        }
    }
};

}  // namespace detail

// An exception object held as a value (empty when there is none).
class Error {
public:
    Error() noexcept = default;
    Error(const nb::python_error &e);  // the very exception object
    explicit Error(nb::handle exc);    // an exception instance
    // Take the pending Python error indicator (empty when none is set).
    static Error fetch() noexcept;
    // Inside a catch block: the exception being caught, as Python sees it
    // (nb::python_error as it is, other C++ exceptions translated as
    // nanobind translates them: std::exception -> RuntimeError, ...).
    static Error current() noexcept;

    explicit operator bool() const noexcept { return exc_.is_valid(); }
    nb::handle value() const noexcept { return exc_; }
    nb::handle type() const noexcept;
    bool matches(nb::handle type) const noexcept;
    bool matches(PyObject *type) const noexcept { return matches(nb::handle(type)); }
    // Raise this same exception object with its traceback (a bare `raise`).
    [[noreturn]] void rethrow() const;
    void rethrow_if() const {
        if (exc_.is_valid())
            rethrow();
    }
    // Mark this exception as "being handled" until the guard ends: see Handling.
    Handling handling() const noexcept;
    void clear() noexcept { exc_.reset(); }

private:
    friend class Keep;
    nb::object exc_;
};

// While alive, `exc` is the exception being handled (as inside an `except`
// block): Python's implicit chaining sets `__context__` of any exception
// raised meanwhile, including inside coroutines awaited in the scope.  In a
// coroutine the mark belongs to that coroutine (it survives suspensions and
// is invisible to others while suspended).  No effect for an empty exc.
class Handling {
public:
    explicit Handling(nb::handle exc) noexcept;
    explicit Handling(const nb::python_error &e) noexcept : Handling(e.value()) {}
    explicit Handling(const Error &e) noexcept : Handling(e.value()) {}
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    void *item_;  // the exception stack entry changed
    PyObject *saved_;
};

inline Handling Error::handling() const noexcept { return Handling(exc_); }

// The result of `co_await ravik::outcome(x)`: a value or an error.
class Outcome {
public:
    nb::object value;  // the value (None included) when ok()
    Error error;
    bool ok() const noexcept { return !error; }
    // The value, or raise the error (the same object).
    nb::object get() const {
        error.rethrow_if();
        return value;
    }
};

template <detail::Awaitable T>
detail::AwaitOutcome outcome(T &&awaitable) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_base_of_v<nb::handle, U> && !std::is_base_of_v<nb::object, U>)
        return detail::AwaitOutcome{nb::borrow(awaitable)};
    else
        return detail::AwaitOutcome{nb::object(std::forward<T>(awaitable))};
}

inline Outcome detail::OutcomeAwaiter::await_resume(Where where) noexcept {
    return await_take_outcome(self, where);
}

// Python-object locals of a coroutine, reported to the garbage collector while
// the guard lives: `auto keep = co_await ravik::keep(browser, err);` (locals:
// nb::object and derived types, Error, Outcome, AsyncWith; 16 slots, an
// Outcome takes 2, an AsyncWith 3).  The co_await does not suspend.
class Keep {
public:
    static constexpr unsigned kMaxSlots = 16;
    template <class... T>
    explicit Keep(T &...) {
        static_assert(sizeof...(T) != sizeof...(T),
                      "write `auto keep = co_await ravik::keep(a, b);` to register locals");
    }
    ~Keep() { detail::keep_unlink(owner_, this); }
    Keep(const Keep &) = delete;
    Keep &operator=(const Keep &) = delete;

    // Used by the collector's traversal.
    const nb::handle *const *slots() const noexcept { return slots_; }
    unsigned size() const noexcept { return n_; }
    Keep *next_ = nullptr;

private:
    template <class... T>
    friend struct detail::KeepAwaiter;

    struct Tag {};
    template <class... T>
    Keep(Tag, detail::CoroObject *owner, T &...slots) noexcept : owner_(owner) {
        (add(slots), ...);
        detail::keep_link(owner_, this);
    }
    void add(nb::object &h) noexcept { slots_[n_++] = &h; }
    void add(Error &e) noexcept { slots_[n_++] = &e.exc_; }
    void add(Outcome &o) noexcept {
        slots_[n_++] = &o.value;
        slots_[n_++] = &o.error.exc_;
    }
    void add(AsyncWith &w) noexcept;

    const nb::handle *slots_[kMaxSlots] = {};
    unsigned n_ = 0;
    detail::CoroObject *owner_;
};

namespace detail {
template <class T>
inline constexpr unsigned keep_slots_v = std::is_same_v<T, Outcome> ? 2u
                                         : std::is_same_v<T, AsyncWith> ? 3u
                                         : (std::is_base_of_v<nb::object, T> ||
                                            std::is_same_v<T, Error>)
                                             ? 1u
                                             : 0u;
}  // namespace detail

template <class... T>
detail::KeepRequest<T...> keep(T &...slots) noexcept {
    static_assert(((detail::keep_slots_v<T> > 0) && ...),
                  "ravik::keep takes nb::object (or derived), Error, Outcome and AsyncWith locals");
    static_assert((0u + ... + detail::keep_slots_v<T>) <= Keep::kMaxSlots,
                  "too many locals for one ravik::keep: use two");
    return detail::KeepRequest<T...>{std::tuple<T &...>(slots...)};
}

template <class... T>
Keep detail::KeepAwaiter<T...>::await_resume() noexcept {
    return std::apply([this](T &...s) { return Keep(Keep::Tag{}, self, s...); }, slots);
}

// A coroutine function's return type: the Python coroutine object.  The body
// ends with `co_return value;` on every path.
class [[nodiscard]] Coro : public nb::object {
public:
    NB_OBJECT_DEFAULT(Coro, object, "collections.abc.Coroutine[typing.Any, typing.Any, typing.Any]",
                      detail_is_coroutine)

    struct promise_type : detail::PromiseBase {
        using PromiseBase::PromiseBase;
        RAVIK_CORO_INLINE Coro get_return_object() noexcept {
            auto h = std::coroutine_handle<promise_type>::from_promise(*this);
            return nb::steal<Coro>(detail::bind_frame(h.address(), this, false));
        }
        template <class T>
        RAVIK_CORO_INLINE void return_value(T &&value) {
            detail::set_result(self_, detail::new_reference(std::forward<T>(value)));
        }
    };

    static bool detail_is_coroutine(PyObject *o) noexcept;
};

// A coroutine function that returns None (`co_return;` or falling off).
class [[nodiscard]] VoidCoro : public nb::object {
public:
    NB_OBJECT_DEFAULT(VoidCoro, object, "collections.abc.Coroutine[typing.Any, typing.Any, None]",
                      Coro::detail_is_coroutine)

    struct promise_type : detail::PromiseBase {
        using PromiseBase::PromiseBase;
        RAVIK_CORO_INLINE VoidCoro get_return_object() noexcept {
            auto h = std::coroutine_handle<promise_type>::from_promise(*this);
            return nb::steal<VoidCoro>(detail::bind_frame(h.address(), this, false));
        }
        void return_void() noexcept {}
    };
};

// The C++ counterpart of a function decorated with
// contextlib.asynccontextmanager: `co_yield value` exactly once.
class [[nodiscard]] AsyncCM : public nb::object {
public:
    NB_OBJECT_DEFAULT(AsyncCM, object, "contextlib.AbstractAsyncContextManager", detail_is_cm)
    static bool detail_is_cm(PyObject *o) noexcept;

    struct promise_type : detail::PromiseBase {
        using PromiseBase::PromiseBase;
        AsyncCM get_return_object() {
            auto h = std::coroutine_handle<promise_type>::from_promise(*this);
            return nb::steal<AsyncCM>(
                detail::make_async_cm(detail::bind_frame(h.address(), this, true)));
        }
        void return_void() noexcept {}
        template <class T>
        detail::YieldAwaiter yield_value(T &&value) {
            detail::set_yield(self_, detail::new_reference(std::forward<T>(value)));
            return detail::YieldAwaiter{self_};
        }
    };
};

// `async with manager` in steps, as the interpreter does it.
class AsyncWith {
public:
    // Looks up __aenter__ and __aexit__ on the type (TypeError when missing).
    explicit AsyncWith(nb::handle manager);
    // The awaitable of __aenter__: `nb::object value = co_await cm.enter();`
    nb::object enter();
    // Awaits __aexit__ with `error` (or three Nones) and gives its result;
    // when it suppresses the error (a true result), `error` is cleared.
    // Errors raised by __aexit__ get `error` as their context.
    Coro exit(Error &error);

private:
    friend class Keep;
    nb::object manager_, aenter_, aexit_;
};

inline void Keep::add(AsyncWith &w) noexcept {
    slots_[n_++] = &w.manager_;
    slots_[n_++] = &w.aenter_;
    slots_[n_++] = &w.aexit_;
}

// `async with manager as value: return await body(value)`; body(value)
// returns an awaitable (typically a Coro); a suppressed error gives None.
template <class Body>
Coro async_with(nb::object manager, Body body) {
    AsyncWith cm(manager);
    Outcome result;
    auto keep = co_await ravik::keep(cm, result);
    result.value = co_await cm.enter();
    {
        nb::object awaitable;
        try {
            awaitable = nb::object(body(std::move(result.value)));
        } catch (...) {
            result.error = Error::current();
        }
        if (!result.error)
            result = co_await outcome(std::move(awaitable));
    }
    co_await cm.exit(result.error);
    result.error.rethrow_if();
    co_return result.value;
}

// asyncio.CancelledError (imported once).
nb::handle cancelled_error();

namespace detail {

// A coroutine function whose parameters are all nb::object is called
// directly for positional calls (no conversion to do); anything else goes
// through nanobind's dispatch, which gives the same results.
struct DirectCall {
    PyObject *(*call)(void (*fn)(), PyObject *const *args) noexcept = nullptr;
    void (*fn)() = nullptr;
    Py_ssize_t nargs = 0;
    unsigned none_mask = 0;  // bit i: argument i accepts None
};

void raise_current_exception() noexcept;  // in a catch block: set the Python error

template <class E>
struct ExtraInfo {  // an annotation the direct call does not handle
    static constexpr int kind = 2;
    static constexpr bool none = false;
};
template <std::uint32_t F, bool L>
struct ExtraInfo<nb::arg_t<F, L>> {
    static constexpr int kind = 1;
    static constexpr bool none = (F & nb::detail::cast_flags::accepts_none) != 0;
};
template <std::size_t N>
struct ExtraInfo<char[N]> {
    static constexpr int kind = 0;
    static constexpr bool none = false;
};
template <>
struct ExtraInfo<const char *> : ExtraInfo<char[1]> {};
template <>
struct ExtraInfo<nb::sig> : ExtraInfo<char[1]> {};

template <class R, class... P, std::size_t... I>
RAVIK_CORO_INLINE R call_direct(R (*f)(P...), PyObject *const *args, std::index_sequence<I...>) {
    return f(nb::borrow(args[I])...);
}

template <class R, class... P>
PyObject *direct_entry(void (*fn)(), PyObject *const *args) noexcept {
    try {
        return call_direct(reinterpret_cast<R (*)(P...)>(fn), args, std::index_sequence_for<P...>())
            .release()
            .ptr();
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

template <class F, class... Extra>
DirectCall direct_call(const F &, const Extra &...) {
    return {};
}

template <class R, class... P, class... Extra>
DirectCall direct_call(R (*f)(P...), const Extra &...) {
    constexpr unsigned annotated = (0u + ... + (ExtraInfo<Extra>::kind == 1 ? 1u : 0u));
    if constexpr (std::is_base_of_v<nb::object, R> && sizeof...(P) <= 16 &&
                  (std::is_same_v<P, nb::object> && ...) &&
                  ((ExtraInfo<Extra>::kind != 2) && ...) &&
                  (annotated == 0 || annotated == sizeof...(P))) {
        unsigned mask = 0, i = 0;
        ((ExtraInfo<Extra>::kind == 1 ? (mask |= (ExtraInfo<Extra>::none ? 1u << i : 0u), ++i)
                                      : 0u),
         ...);
        return {&direct_entry<R, P...>, reinterpret_cast<void (*)()>(f),
                static_cast<Py_ssize_t>(sizeof...(P)), mask};
    } else {
        return {};
    }
}

}  // namespace detail

// A coroutine function object around a nanobind function (see section 6).
nb::object make_coro_function(nb::object func, const char *name, nb::handle module,
                              const detail::DirectCall &direct = {});

template <class Func, class... Extra>
nb::object coro_function(const char *name, Func &&f, const Extra &...extra) {
    detail::DirectCall direct = detail::direct_call(f, extra...);
    return make_coro_function(nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...),
                              name, nb::handle(), direct);
}

template <class Func, class... Extra>
nb::object def_coro(nb::module_ &m, const char *name, Func &&f, const Extra &...extra) {
    detail::DirectCall direct = detail::direct_call(f, extra...);
    nb::object fn = make_coro_function(
        nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...), name,
        m.attr("__name__"), direct);
    nb::setattr(m, name, fn);
    return fn;
}

// Coroutine frames alive in this module (for leak tests).
std::size_t live_coroutine_frames() noexcept;

}  // namespace ravik
