// The coroutine object that hosts a C++ coroutine frame and speaks Python's
// coroutine protocol (am_await, am_send, send, throw, close), the awaiting
// machinery behind `co_await`, and the exception helpers of coro.hpp.
//
// The driving mirrors the interpreter's own generator code (send, throw with
// delegation to the awaited iterator, close, finalisation) so that asyncio
// cannot tell the difference.  While the awaited iterator is being driven the
// C++ frame is not resumed: am_send forwards straight to it.
#include "ravik/coro.hpp"

#include "coro_impl.hpp"

#include <opcode.h>

#include <cstring>
#include <exception>
#include <typeinfo>

namespace ravik {
namespace detail {

namespace {
std::size_t g_live_frames = 0;
thread_local std::exception_ptr t_translate;

PyObject *g_str_close = nullptr;
PyObject *g_str_throw = nullptr;

PyTypeObject *g_coro_type = nullptr;
}  // namespace

// ---------------------------------------------------------------------------
// Exception plumbing

// Take the pending error as a normalised exception instance carrying its
// traceback (a new reference).
PyObject *fetch_exception() noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        PyErr_Fetch(&type, &value, &tb);
    }
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) {
        PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(type);
    return value;
}

// Make `exc` (stolen) the pending error, with its own traceback.
void restore_exception(PyObject *exc) noexcept {
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc,
                  PyException_GetTraceback(exc));
}

// The C++ exception being handled, translated the way nanobind translates
// the exceptions of bound functions (registered translators included): a
// bound function that rethrows it does the work.
static PyObject *translate_current() noexcept {
    static PyObject *rethrower = nullptr;
    if (!rethrower) {
        try {
            rethrower = nb::cpp_function([]() { std::rethrow_exception(t_translate); },
                                         nb::name("_rethrow"))
                            .release()
                            .ptr();
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "cannot translate a C++ exception");
            return fetch_exception();
        }
    }
    t_translate = std::current_exception();
    PyObject *r = PyObject_CallNoArgs(rethrower);
    t_translate = nullptr;
    Py_XDECREF(r);
    return fetch_exception();
}

// The nb::python_error being handled, found without rethrowing it (a rethrow
// unwinds the stack once more, the dearest part of a caught exception), or
// null when the exception is of another type or cannot be looked at so.
static const nb::python_error *current_python_error() noexcept {
#if defined(__GLIBCXX__)
    // Empty for a foreign exception (a forced unwind, for one).
    std::exception_ptr current = std::current_exception();
    if (!current)
        return nullptr;
    const std::type_info *type = current.__cxa_exception_type();
    if (!type || *type != typeid(nb::python_error))
        return nullptr;
    // libstdc++'s exception_ptr is the address of the thrown object; the
    // exception being handled stays alive while its handler runs.
    static_assert(sizeof(current) == sizeof(void *));
    void *object;
    std::memcpy(&object, static_cast<void *>(&current), sizeof object);
    return static_cast<const nb::python_error *>(object);
#else
    return nullptr;
#endif
}

// Inside a catch block: the exception as a Python exception instance.
PyObject *current_exception_object() noexcept {
    if (const nb::python_error *e = current_python_error()) {
        if (e->value().is_valid())
            return Py_NewRef(e->value().ptr());
    }
    try {
        throw;
    } catch (const nb::python_error &e) {
        if (e.value().is_valid())
            return Py_NewRef(e.value().ptr());
        PyErr_SetString(PyExc_SystemError, "python_error without an exception");
        return fetch_exception();
    } catch (const ThreadEnd &) {
        // A coroutine body, or a C entry point, that the interpreter ends.
        park_thread();
    } catch (...) {
        return translate_current();
    }
}

namespace {

// A coroutine must not raise StopIteration (PEP 479): the interpreter turns
// it into a RuntimeError caused by it; so do we.
PyObject *replace_stop_iteration(PyObject *exc, bool generator) noexcept {
    const char *msg = nullptr;
    if (PyErr_GivenExceptionMatches(exc, PyExc_StopIteration))
        msg = generator ? "async generator raised StopIteration" : "coroutine raised StopIteration";
    else if (generator && PyErr_GivenExceptionMatches(exc, PyExc_StopAsyncIteration))
        msg = "async generator raised StopAsyncIteration";
    if (!msg)
        return exc;
    PyObject *err = PyObject_CallFunction(PyExc_RuntimeError, "s", msg);
    if (!err) {
        Py_DECREF(exc);
        return fetch_exception();
    }
    PyException_SetCause(err, Py_NewRef(exc));
    PyException_SetContext(err, exc);  // steals
    return err;
}

// ---------------------------------------------------------------------------
// Running the frame

// Entering a coroutine counts against the interpreter's recursion limit as a
// Python frame does, so that a chain of coroutines awaiting one another ends
// in RecursionError instead of overflowing the C stack.  The common case is
// the interpreter's own inline test; near the limit the interpreter decides
// (and sets RecursionError when refused).
inline bool enter_recursion(PyThreadState *ts) noexcept {
    if (--ts->recursion_remaining >= 0)
        return true;
    ++ts->recursion_remaining;
    return Py_EnterRecursiveCall("") == 0;
}

// While the coroutine runs: "running" set, and its own exception-stack entry
// pushed (the exception being handled inside it, as for a Python coroutine).
// Test the guard before anything else: when the recursion limit refuses the
// entry, nothing is set and the coroutine must be failed (fail_entry).
// `Delegating` is the guard while a throw() or close() is passed down to the
// awaited iterator: the coroutine is running, but its frame is not, and what
// it handles stays its own (the interpreter shows the awaited iterator the
// caller's exception stack).
template <bool Delegating = false>
struct EnterAs {
    CoroObject *self;
    PyThreadState *ts;
    bool entered;
    explicit EnterAs(CoroObject *s) noexcept
        : self(s), ts(_PyThreadState_UncheckedGet()), entered(enter_recursion(ts)) {
        if (!entered)
            return;
        self->running = true;
        if constexpr (!Delegating) {
            self->exc_state.previous_item = ts->exc_info;
            ts->exc_info = &self->exc_state;
        }
    }
    ~EnterAs() {
        if (!entered)
            return;
        if constexpr (!Delegating) {
            ts->exc_info = self->exc_state.previous_item;
            self->exc_state.previous_item = nullptr;
        }
        self->running = false;
        ++ts->recursion_remaining;
    }
    explicit operator bool() const noexcept { return entered; }
    EnterAs(const EnterAs &) = delete;
    EnterAs &operator=(const EnterAs &) = delete;
};
using Enter = EnterAs<false>;
using Delegate = EnterAs<true>;

// An error thrown into the frame (by throw(), close(), or coming back from
// the awaited iterator's throw() or close()) gets the exception the
// coroutine is handling as its context, as the interpreter chains one thrown
// into a generator: as if raised inside the frame.
void chain_to_handled(CoroObject *self) noexcept {
    PyObject *handled = self->exc_state.exc_value;
    PyObject *exc = self->error;
    if (!exc || !handled || handled == Py_None)
        return;
    self->error = nullptr;
    PyThreadState *ts = _PyThreadState_UncheckedGet();
    _PyErr_StackItem *saved = ts->exc_info;
    ts->exc_info = &self->exc_state;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    ts->exc_info = saved;
    Py_DECREF(exc);
    self->error = fetch_exception();
}

// Destroy the frame: the destructors of its parameters and of the locals in
// scope at the suspension point run now.
void destroy_frame(CoroObject *self) noexcept {
    if (!self->frame_alive)
        return;
    bool was_running = self->running;
    self->running = true;  // nothing may resume it meanwhile
    std::coroutine_handle<>::from_address(frame_of(self)).destroy();
    self->running = was_running;
    self->promise = nullptr;
    self->state = State::Done;
}

// Resume the frame with self->value / self->error pending (inside Enter).
// A frame that finishes destroys itself on the way out of resume().
PySendResult resume_frame(CoroObject *self, PyObject **result) noexcept {
    std::coroutine_handle<>::from_address(frame_of(self)).resume();
    if (!self->frame_alive) {
        self->state = State::Done;
        PyObject *err = self->error, *out = self->out;
        self->error = self->out = nullptr;
        Py_CLEAR(self->value);
        Py_CLEAR(self->exc_state.exc_value);
        if (err) {
            Py_XDECREF(out);
            restore_exception(replace_stop_iteration(err, self->generator));
            *result = nullptr;
            return PYGEN_ERROR;
        }
        *result = out ? out : Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    *result = self->out;
    self->out = nullptr;
    if (self->at_yield) {
        self->at_yield = false;
        self->state = State::Yielded;
        return PYGEN_RETURN;
    }
    self->state = State::Suspended;
    return PYGEN_NEXT;
}

// A coroutine the recursion limit does not let in finishes with that error
// (pending) without running, as a Python frame that fails to start: its
// frame is destroyed (the destructors of the locals in scope run, no handler
// does) and what it awaited is let go, as are `drop` and `drop2` (stolen).
void fail_entry(CoroObject *self, PyObject *drop = nullptr, PyObject *drop2 = nullptr) noexcept {
    PyObject *exc = fetch_exception();
    PyObject *iter = self->iter;
    self->iter = nullptr;
    Py_CLEAR(self->value);
    Py_CLEAR(self->error);
    Py_CLEAR(self->out);
    destroy_frame(self);
    Py_CLEAR(self->exc_state.exc_value);
    Py_XDECREF(iter);
    Py_XDECREF(drop);
    Py_XDECREF(drop2);
    restore_exception(exc);
}

PySendResult run(CoroObject *self, PyObject **result) noexcept {
    Enter enter(self);
    if (!enter) [[unlikely]] {
        fail_entry(self);
        *result = nullptr;
        return PYGEN_ERROR;
    }
    return resume_frame(self, result);
}

// A coroutine closed or thrown into before its first step: its body never
// runs.
void finish_unstarted(CoroObject *self) noexcept {
    Py_CLEAR(self->value);
    destroy_frame(self);
}

bool check_resumable(CoroObject *self, PyObject *arg) noexcept {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, self->generator ? "async generator already executing"
                                                          : "coroutine already executing");
        return false;
    }
    if (self->state == State::Done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    if (self->state == State::Created && arg && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return false;
    }
    return true;
}

PySendResult coro_am_send(PyObject *op, PyObject *arg, PyObject **result) {
    CoroObject *self = as_coro(op);
    if (!check_resumable(self, arg)) {
        *result = nullptr;
        return PYGEN_ERROR;
    }
    Enter enter(self);
    if (!enter) [[unlikely]] {
        fail_entry(self);
        *result = nullptr;
        return PYGEN_ERROR;
    }
    if (self->iter) {
        PyObject *r;
        PySendResult s = PyIter_Send(self->iter, arg ? arg : Py_None, &r);
        if (s == PYGEN_NEXT) {
            *result = r;
            return PYGEN_NEXT;
        }
        Py_CLEAR(self->iter);
        if (s == PYGEN_RETURN)
            self->value = r;
        else
            self->error = fetch_exception();
    } else if (self->state != State::Created) {
        Py_XSETREF(self->value, Py_NewRef(arg ? arg : Py_None));
    }
    return resume_frame(self, result);
}

// The outcome of a step as the Python-level methods report it.
PyObject *step_result(PySendResult s, PyObject *r) noexcept {
    if (s == PYGEN_NEXT)
        return r;
    if (s == PYGEN_RETURN) {
        if (r == Py_None)
            PyErr_SetNone(PyExc_StopIteration);
        else
            _PyGen_SetStopIterationValue(r);
        Py_DECREF(r);
    }
    return nullptr;
}

PyObject *coro_send(PyObject *op, PyObject *arg) {
    PyObject *r;
    PySendResult s = coro_am_send(op, arg, &r);
    return step_result(s, r);
}

// The instruction the running Python code is at (-1 outside Python code),
// and the flags of its code.
int calling_instruction(int &flags) noexcept {
    PyFrameObject *frame = PyEval_GetFrame();
    if (!frame)
        return -1;
    PyCodeObject *code = PyFrame_GetCode(frame);
    flags = code->co_flags;
    int op = -1, lasti = PyFrame_GetLasti(frame);
    if (lasti >= 0) {
        PyObject *bytes = PyCode_GetCode(code);
        if (bytes && lasti < PyBytes_GET_SIZE(bytes))
            op = static_cast<unsigned char>(PyBytes_AS_STRING(bytes)[lasti]);
        if (!bytes)
            PyErr_Clear();
        Py_XDECREF(bytes);
    }
    Py_DECREF(code);
    return op;
}

// A coroutine is not iterable: iter(), list(), `for`, and `yield from` in a
// plain generator refuse it.  The one exception is `yield from` in a
// generator-based coroutine (types.coroutine), which the interpreter lets
// take a coroutine.
PyObject *coro_iter(PyObject *op) {
    int flags = 0;
    if (calling_instruction(flags) == GET_YIELD_FROM_ITER) {
        if (flags & (CO_COROUTINE | CO_ITERABLE_COROUTINE))
            return Py_NewRef(op);
        PyErr_SetString(PyExc_TypeError,
                        "cannot 'yield from' a coroutine object in a non-coroutine generator");
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(op)->tp_name);
    return nullptr;
}

// `await` in Python code requires an iterator, and the interpreter steps
// through it with this slot (instead of am_send) while a trace function is
// set; C code may drive an awaited iterator with it too.
PyObject *coro_iternext(PyObject *op) {
    PyObject *r;
    PySendResult s = coro_am_send(op, Py_None, &r);
    if (s == PYGEN_RETURN) {
        if (r != Py_None)
            _PyGen_SetStopIterationValue(r);
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

// Close the awaited iterator, as the interpreter does on GeneratorExit.
int close_iter(PyObject *yf) noexcept try {
    PyObject *meth;
    if (_PyObject_LookupAttr(yf, g_str_close, &meth) < 0)
        PyErr_WriteUnraisable(yf);
    if (meth) {
        PyObject *r = PyObject_CallNoArgs(meth);
        Py_DECREF(meth);
        if (!r)
            return -1;
        Py_DECREF(r);
    }
    return 0;
} catch (const ThreadEnd &) {
    park_thread();
}

PyObject *throw_here(CoroObject *self, PyObject *typ, PyObject *val, PyObject *tb) noexcept {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(typ)) {
        PyErr_NormalizeException(&typ, &val, &tb);
        // Raised afresh: the traceback starts where it is raised.
        if (!tb && val && PyExceptionInstance_Check(val))
            PyException_SetTraceback(val, Py_None);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            Py_DECREF(typ);
            Py_XDECREF(val);
            Py_XDECREF(tb);
            return nullptr;
        }
        Py_XDECREF(val);
        val = typ;
        typ = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(val)));
        if (!tb)
            tb = PyException_GetTraceback(val);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        Py_DECREF(typ);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        return nullptr;
    }
    PyErr_Restore(typ, val, tb);
    if (self->state == State::Created) {
        // Raised at the first instruction: it propagates, and the coroutine
        // is finished.
        PyObject *exc = fetch_exception();
        finish_unstarted(self);
        restore_exception(exc);
        return nullptr;
    }
    if (self->state == State::Done) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    self->error = fetch_exception();
    chain_to_handled(self);
    PyObject *r;
    PySendResult s = run(self, &r);
    return step_result(s, r);
}

PyObject *throw_impl(CoroObject *self, PyObject *typ, PyObject *val, PyObject *tb,
                     Py_ssize_t nargs) noexcept try {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (self->iter) {
        PyObject *yf = Py_NewRef(self->iter);
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            int err;
            {
                Delegate enter(self);
                if (!enter) [[unlikely]] {
                    fail_entry(self, yf);
                    return nullptr;
                }
                err = close_iter(yf);
            }
            Py_DECREF(yf);
            Py_CLEAR(self->iter);
            if (err < 0) {
                self->error = fetch_exception();
                chain_to_handled(self);
                PyObject *r;
                PySendResult s = run(self, &r);
                return step_result(s, r);
            }
            return throw_here(self, typ, val, tb);
        }
        // yf.throw, looked up as getattr() would (a missing one is no
        // error), without making a bound method for the call.
        PyObject *meth = nullptr;
        int unbound = _PyObject_GetMethod(yf, g_str_throw, &meth);
        if (!meth) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                Py_DECREF(yf);
                return nullptr;
            }
            PyErr_Clear();
            Py_DECREF(yf);
            Py_CLEAR(self->iter);
            return throw_here(self, typ, val, tb);
        }
        PyObject *ret;
        {
            Delegate enter(self);
            if (!enter) [[unlikely]] {
                fail_entry(self, meth, yf);
                return nullptr;
            }
            PyObject *args[4] = {yf, typ, val, tb};
            ret = PyObject_Vectorcall(meth, args + (unbound ? 0 : 1),
                                      static_cast<std::size_t>(nargs + (unbound ? 1 : 0)), nullptr);
        }
        Py_DECREF(meth);
        Py_DECREF(yf);
        if (ret)
            return ret;  // the awaited iterator yielded: still awaiting it
        Py_CLEAR(self->iter);
        PyObject *v;
        if (_PyGen_FetchStopIterationValue(&v) == 0) {
            self->value = v;
        } else {
            self->error = fetch_exception();
            chain_to_handled(self);
        }
        PyObject *r;
        PySendResult s = run(self, &r);
        return step_result(s, r);
    }
    return throw_here(self, typ, val, tb);
} catch (const ThreadEnd &) {
    park_thread();
}

PyObject *coro_throw(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    if (!_PyArg_CheckPositional("throw", nargs, 1, 3))
        return nullptr;
    return throw_impl(as_coro(op), args[0], nargs > 1 ? args[1] : nullptr,
                      nargs > 2 ? args[2] : nullptr, nargs);
}

PyObject *coro_close(PyObject *op, PyObject *) {
    CoroObject *self = as_coro(op);
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (self->state == State::Created) {
        finish_unstarted(self);
        Py_RETURN_NONE;
    }
    if (self->state == State::Done)
        Py_RETURN_NONE;
    int err = 0;
    if (self->iter) {
        PyObject *yf = self->iter;
        self->iter = nullptr;
        {
            Delegate enter(self);
            if (!enter) [[unlikely]] {
                fail_entry(self, yf);
                return nullptr;
            }
            err = close_iter(yf);
        }
        Py_DECREF(yf);
    }
    if (err == 0)
        PyErr_SetNone(PyExc_GeneratorExit);
    Py_CLEAR(self->value);
    Py_XSETREF(self->error, fetch_exception());
    chain_to_handled(self);
    PyObject *r;
    PySendResult s = run(self, &r);
    if (s != PYGEN_ERROR) {
        bool stopped = s == PYGEN_RETURN && self->state == State::Done;
        Py_DECREF(r);
        if (stopped)
            Py_RETURN_NONE;
        PyErr_SetString(PyExc_RuntimeError, self->generator ? "async generator ignored GeneratorExit"
                                                            : "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject *coro_am_await(PyObject *op) {
    CoroObject *self = as_coro(op);
    if (self->iter) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(op);
}

void coro_finalize(PyObject *op) {
    CoroObject *self = as_coro(op);
    if (!self->frame_alive || self->running)
        return;
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    if (self->state == State::Created) {
        if (!self->generator &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                             qualname_of(self)) < 0)
            PyErr_WriteUnraisable(op);
    } else {
        PyObject *r = coro_close(op, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(op);
    }
    PyErr_Restore(et, ev, etb);
}

int coro_traverse(PyObject *op, visitproc visit, void *arg) {
    CoroObject *self = as_coro(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->iter);
    Py_VISIT(self->value);
    Py_VISIT(self->error);
    Py_VISIT(self->out);
    Py_VISIT(self->exc_state.exc_value);
    Py_VISIT(self->origin);
    if (self->frame_alive && self->promise) {
        for (unsigned i = 0; i < self->promise->nparams_; ++i)
            Py_VISIT(self->promise->param(i)->ptr());
    }
    for (const Keep *k = self->kept; k; k = k->next_)
        for (unsigned i = 0; i < k->size(); ++i)
            Py_VISIT(k->slots()[i]->ptr());
    return 0;
}

int coro_clear(PyObject *op) {
    CoroObject *self = as_coro(op);
    if (self->running)
        return 0;
    destroy_frame(self);
    Py_CLEAR(self->iter);
    Py_CLEAR(self->value);
    Py_CLEAR(self->error);
    Py_CLEAR(self->out);
    Py_CLEAR(self->exc_state.exc_value);
    return 0;
}

void coro_dealloc(PyObject *op) {
    CoroObject *self = as_coro(op);
    PyObject_GC_UnTrack(op);
    if (self->weakrefs)
        PyObject_ClearWeakRefs(op);
    if (self->frame_alive) {
        PyObject_GC_Track(op);
        if (PyObject_CallFinalizerFromDealloc(op) < 0)
            return;  // resurrected
        PyObject_GC_UnTrack(op);
    }
    destroy_frame(self);
    Py_CLEAR(self->iter);
    Py_CLEAR(self->value);
    Py_CLEAR(self->error);
    Py_CLEAR(self->out);
    Py_CLEAR(self->exc_state.exc_value);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->origin);
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_Del(op);
    Py_DECREF(tp);
}

PyObject *coro_repr(PyObject *op) {
    return PyUnicode_FromFormat("<ravik.coroutine object %U at %p>", qualname_of(as_coro(op)), op);
}

PyObject *get_name(PyObject *op, void *) { return Py_NewRef(name_of(as_coro(op))); }
PyObject *get_qualname(PyObject *op, void *) { return Py_NewRef(qualname_of(as_coro(op))); }

int set_str(PyObject *&slot, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject *op, PyObject *value, void *) {
    return set_str(as_coro(op)->name, value, "__name__");
}
int set_qualname(PyObject *op, PyObject *value, void *) {
    return set_str(as_coro(op)->qualname, value, "__qualname__");
}
PyObject *get_running(PyObject *op, void *) { return PyBool_FromLong(as_coro(op)->running); }
PyObject *get_await(PyObject *op, void *) {
    PyObject *it = as_coro(op)->iter;
    return Py_NewRef(it ? it : Py_None);
}
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }
PyObject *get_suspended(PyObject *op, void *) {
    CoroObject *self = as_coro(op);
    return PyBool_FromLong(!self->running &&
                           (self->state == State::Suspended || self->state == State::Yielded));
}
// Until it is finished: a frame object for its function (see coro_site.cpp).
PyObject *get_frame(PyObject *op, void *) {
    CoroObject *self = as_coro(op);
    if (self->state == State::Done)
        Py_RETURN_NONE;
    PyObject *frame = function_frame(self);
    return frame ? Py_NewRef(frame) : nullptr;
}
PyObject *get_code(PyObject *op, void *) {
    CoroObject *self = as_coro(op);
    if (self->state == State::Done)
        Py_RETURN_NONE;
    PyObject *frame = function_frame(self);
    if (!frame)
        return nullptr;
    return reinterpret_cast<PyObject *>(PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame)));
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     PyDoc_STR("send(arg) -> send 'arg' into coroutine,\n"
               "return next iterated value or raise StopIteration.")},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     PyDoc_STR("throw(value)\nthrow(type[,value[,traceback]])\n\n"
               "Raise exception in coroutine, return next iterated value or raise\n"
               "StopIteration.")},
    {"close", coro_close, METH_NOARGS, PyDoc_STR("close() -> raise GeneratorExit inside coroutine.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *create_coro_type() {
    // Frames are destroyed, and parameters dropped, inside frames that may
    // not throw (see ravik/gil.hpp).
    park_threads_ended_in_frames_that_may_not_throw();
    g_str_close = PyUnicode_InternFromString("close");
    g_str_throw = PyUnicode_InternFromString("throw");
    if (!g_str_close || !g_str_throw)
        throw nb::python_error();
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(coro_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(coro_clear)},
        {Py_tp_finalize, reinterpret_cast<void *>(coro_finalize)},
        {Py_tp_repr, reinterpret_cast<void *>(coro_repr)},
        {Py_tp_iter, reinterpret_cast<void *>(coro_iter)},
        {Py_tp_iternext, reinterpret_cast<void *>(coro_iternext)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, coro_members},
        {Py_am_await, reinterpret_cast<void *>(coro_am_await)},
        {Py_am_send, reinterpret_cast<void *>(coro_am_send)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "ravik.coroutine",
        static_cast<int>(sizeof(CoroObject)),
        1,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject *tp = PyType_FromSpec(&spec);
    if (!tp)
        throw nb::python_error();
    // The slot stays (see coro_iter), the method goes: like a Python
    // coroutine it has no __iter__, so that it is no Iterable, Iterator or
    // Generator to collections.abc.
    PyObject *dict = reinterpret_cast<PyTypeObject *>(tp)->tp_dict;
    if (PyDict_DelItemString(dict, "__iter__") < 0)
        throw nb::python_error();
    PyType_Modified(reinterpret_cast<PyTypeObject *>(tp));
    // Recognised as a coroutine by asyncio and collections.abc.
    nb::object abc = ravik::import("collections.abc");
    abc.attr("Coroutine").attr("register")(nb::handle(tp));
    return reinterpret_cast<PyTypeObject *>(tp);
}

}  // namespace

// A generator made by types.coroutine: awaitable as it is.
bool is_iterable_coroutine(PyObject *o) noexcept {
    return PyGen_CheckExact(o) &&
           (reinterpret_cast<PyCodeObject *>(reinterpret_cast<PyGenObject *>(o)->gi_code)->co_flags &
            CO_ITERABLE_COROUTINE);
}

PyTypeObject *coro_type() {
    if (!g_coro_type)
        g_coro_type = create_coro_type();
    return g_coro_type;
}

PyObject *name_of(CoroObject *self) noexcept {
    static PyObject *dflt = PyUnicode_InternFromString("coroutine");
    if (self->name)
        return self->name;
    return self->origin ? function_name(self->origin, false) : dflt;
}

PyObject *qualname_of(CoroObject *self) noexcept {
    if (self->qualname)
        return self->qualname;
    return self->origin ? function_name(self->origin, true) : name_of(self);
}

PyObject *get_awaitable_iter(PyObject *o) noexcept try {
    PyTypeObject *ot = Py_TYPE(o);
    if (ot == g_coro_type) {
        if (as_coro(o)->iter) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(o);
    }
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o))
        return Py_NewRef(o);
    if (ot->tp_as_async && ot->tp_as_async->am_await) {
        PyObject *res = ot->tp_as_async->am_await(o);
        if (res) {
            if (PyCoro_CheckExact(res) || is_iterable_coroutine(res)) {
                PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
                Py_CLEAR(res);
            } else if (!PyIter_Check(res)) {
                PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                             Py_TYPE(res)->tp_name);
                Py_CLEAR(res);
            }
        }
        return res;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 ot->tp_name);
    return nullptr;
} catch (const ThreadEnd &) {
    park_thread();
}

void set_pending_error(CoroObject *self, PyObject *exc) noexcept {
    Py_XSETREF(self->error, exc);
}

// ---------------------------------------------------------------------------
// The frame's side (called from the promise and the awaiters)

void *frame_alloc(std::size_t size) {
    PyTypeObject *tp = coro_type();
    CoroObject *self = PyObject_GC_NewVar(CoroObject, tp, static_cast<Py_ssize_t>(size));
    if (!self)
        throw nb::python_error();
    self->promise = nullptr;
    self->iter = self->value = self->error = self->out = nullptr;
    self->name = self->qualname = self->origin = self->weakrefs = nullptr;
    self->kept = nullptr;
    self->exc_state.exc_value = nullptr;
    self->exc_state.previous_item = nullptr;
    self->state = State::Created;
    self->running = self->owned = self->generator = self->at_yield = false;
    self->frame_alive = true;
    ++g_live_frames;
    return frame_of(self);
}

void frame_free(void *frame) noexcept {
    CoroObject *self = from_frame(frame);
    --g_live_frames;
    self->frame_alive = false;
    self->promise = nullptr;
    if (!self->owned) {
        // The coroutine call failed before its object existed.
        PyTypeObject *tp = Py_TYPE(self);
        PyObject_GC_Del(self);
        Py_DECREF(tp);
    }
}

PyObject *bind_frame(void *frame, PromiseBase *promise, bool generator) noexcept {
    CoroObject *self = from_frame(frame);
    self->promise = promise;
    self->owned = true;
    self->generator = generator;
    promise->self_ = self;
    // Only parameters held inside the frame belong to it.
    const char *lo = static_cast<const char *>(frame), *hi = lo + Py_SIZE(self);
    unsigned kept = 0;
    for (unsigned i = 0; i < promise->nparams_; ++i) {
        const char *p = reinterpret_cast<const char *>(promise->param(i));
        if (p >= lo && p + sizeof(nb::object) <= hi)
            promise->param_offsets_[kept++] = promise->param_offsets_[i];
    }
    promise->nparams_ = static_cast<unsigned char>(kept);
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

void unbind_frame(CoroObject *self) noexcept {
    PyObject_GC_UnTrack(self);
    self->owned = false;
    self->promise = nullptr;
}

void set_result(CoroObject *self, PyObject *value) noexcept { Py_XSETREF(self->out, value); }

void set_yield(CoroObject *self, PyObject *value) noexcept {
    Py_XSETREF(self->out, value);
    self->at_yield = true;
}

void raise_current_exception() noexcept { restore_exception(current_exception_object()); }

// The frame's body ends with an error (the frame is still there).
void capture_exception(CoroObject *self, Where where) noexcept {
    Py_XSETREF(self->error, current_exception_object());
    traceback_here(self, self->error, where, true);
}

bool await_start(CoroObject *self, PyObject *awaitable) noexcept try {
    PyObject *it = get_awaitable_iter(awaitable);
    if (!it) {
        self->error = fetch_exception();
        return true;
    }
    PyObject *r;
    PySendResult s = PyIter_Send(it, Py_None, &r);
    if (s == PYGEN_NEXT) {
        self->iter = it;
        self->out = r;
        return false;
    }
    Py_DECREF(it);
    if (s == PYGEN_RETURN)
        self->value = r;
    else
        self->error = fetch_exception();
    return true;
} catch (const ThreadEnd &) {
    park_thread();
}

PyObject *await_value(CoroObject *self, Where where) noexcept {
    PyObject *err = self->error, *val = self->value;
    self->error = self->value = nullptr;
    if (err) [[unlikely]] {
        Py_XDECREF(val);
        restore_exception(err);
        traceback_here(self, where);  // it arrives in the frame here
        return nullptr;
    }
    return val ? val : Py_NewRef(Py_None);
}

Outcome await_take_outcome(CoroObject *self, Where where) noexcept {
    PyObject *err = self->error, *val = self->value;
    self->error = self->value = nullptr;
    Outcome o;
    if (err) {
        Py_XDECREF(val);
        traceback_here(self, err, where, false);
        o.error = Error(nb::handle(err));
        Py_DECREF(err);
    } else {
        o.value = nb::steal(val ? val : Py_NewRef(Py_None));
    }
    return o;
}

void yield_take(CoroObject *self, Where where) {
    PyObject *err = self->error;
    self->error = nullptr;
    Py_CLEAR(self->value);
    if (err) {
        restore_exception(err);
        traceback_here(self, where);
        throw nb::python_error();
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public helpers

bool Coro::detail_is_coroutine(PyObject *o) noexcept {
    return PyCoro_CheckExact(o) || std::strcmp(Py_TYPE(o)->tp_name, "ravik.coroutine") == 0;
}

Error::Error(const nb::python_error &e) : exc_(nb::borrow(e.value())) {}

Error::Error(nb::handle exc) : exc_(nb::borrow(exc)) {}

Error Error::fetch() noexcept {
    Error e;
    if (PyErr_Occurred())
        e.exc_ = nb::steal(detail::fetch_exception());
    return e;
}

Error Error::current() noexcept {
    Error e;
    if (std::current_exception())
        e.exc_ = nb::steal(detail::current_exception_object());
    else
        park_if_thread_ends();
    return e;
}

nb::handle Error::type() const noexcept {
    return exc_.is_valid() ? nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(exc_.ptr())))
                           : nb::handle();
}

bool Error::matches(nb::handle type) const noexcept {
    return exc_.is_valid() && PyErr_GivenExceptionMatches(exc_.ptr(), type.ptr()) != 0;
}

void Error::rethrow() const {
    detail::restore_exception(Py_NewRef(exc_.ptr()));
    throw nb::python_error();
}

Handling::Handling(nb::handle exc) noexcept : item_(nullptr), saved_(nullptr) {
    if (!exc.is_valid() || exc.is_none())
        return;
    _PyErr_StackItem *item = _PyThreadState_UncheckedGet()->exc_info;
    item_ = item;
    saved_ = item->exc_value;
    item->exc_value = Py_NewRef(exc.ptr());
}

Handling::~Handling() {
    if (!item_)
        return;
    auto *item = static_cast<_PyErr_StackItem *>(item_);
    PyObject *cur = item->exc_value;
    item->exc_value = saved_;
    Py_XDECREF(cur);
}

void detail::promise_gone(CoroObject *self) noexcept {
    if (self)
        self->promise = nullptr;
}

void detail::keep_link(CoroObject *self, Keep *keep) noexcept {
    keep->next_ = self->kept;
    self->kept = keep;
}

void detail::keep_unlink(CoroObject *self, Keep *keep) noexcept {
    for (Keep **p = &self->kept; *p; p = &(*p)->next_) {
        if (*p == keep) {
            *p = keep->next_;
            break;
        }
    }
}

nb::handle cancelled_error() {
    static PyObject *type = nullptr;
    if (!type)
        type = ravik::import_from("asyncio", "CancelledError").release().ptr();
    return type;
}

std::size_t live_coroutine_frames() noexcept { return detail::g_live_frames; }

}  // namespace ravik
