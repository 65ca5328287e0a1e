// Async context managers: `AsyncWith` (the `async with` statement in steps)
// and the object behind `AsyncCM` coroutines, with the semantics of
// contextlib.asynccontextmanager.  Entering and leaving are themselves
// coroutines of the bridge.
#include "coro_impl.hpp"

#include <cstring>

namespace ravik {
namespace detail {

namespace {

// Runs a generator-backed coroutine object as an async context manager, and drives any such
// manager from C++. Entering awaits the host until it yields and hands out the yielded value.
// Leaving resumes the host, with the caller's exception set pending if there is one, and then
// judges the result by the host's state and the identity of the exception that comes back. The
// host must be in the Yielded state between the two steps, and a manager can be entered once.
// `AsyncWith` looks up both methods first, then calls them in turn.
struct AcmObject {
    PyObject_HEAD
    PyObject *host;  // the coroutine object hosting the generator frame
    PyObject *weakrefs;
    // Set on the first entry and not reset afterwards, so a manager whose entry failed cannot be
    // entered again.
    bool entered;
};

PyTypeObject *g_acm_type = nullptr;

AcmObject *as_acm(PyObject *op) noexcept { return reinterpret_cast<AcmObject *>(op); }

// A null host counts as Done, so a manager emptied by the collector fails the Yielded tests
// instead of being dereferenced.
State host_state(nb::handle host) noexcept {
    return host.is_valid() ? as_coro(host.ptr())->state : State::Done;
}

[[noreturn]] void raise_runtime_from_none(const char *message) {
    nb::object exc = steal_or_throw(PyObject_CallFunction(PyExc_RuntimeError, "s", message));
    raise_from(exc, nb::none());
}

Coro acm_enter(nb::object cm) {
    AcmObject *self = as_acm(cm.ptr());
    if (self->entered)
        raise(PyExc_RuntimeError, "the asynchronous context manager was already entered");
    // Set ahead of the host check and the await, so a second call made while the first is still
    // suspended is refused too.
    self->entered = true;
    if (!self->host)
        raise(PyExc_RuntimeError, "the asynchronous context manager was cleared");
    // `outcome` delivers a failure as a value in `r.error`, which lets the code after the await
    // decide what to do with it.
    Outcome r = co_await outcome(nb::handle(self->host));
    // An error raised before the first yield leaves `__aenter__` unchanged.
    r.error.rethrow_if();
    // The host is read again because it may have been cleared during the await. A generator that
    // finished without yielding is Done and ends up here.
    if (host_state(as_acm(cm.ptr())->host) != State::Yielded) {
        // As contextlib raises it, from within `except StopAsyncIteration`.
        nb::object stop = steal_or_throw(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
        Handling handling(stop);
        raise_runtime_from_none("generator didn't yield");
    }
    co_return r.value;
}

// No local holds the generator across an await (the collector could not see
// it): it is reached through `cm` each time.
Coro acm_exit(nb::object cm, nb::object typ, nb::object value, nb::object tb) {
    auto host = [&cm] { return nb::handle(as_acm(cm.ptr())->host); };
    if (host_state(host()) != State::Yielded)
        raise(PyExc_RuntimeError, "the asynchronous context manager is not active");
    // Without an exception the generator is resumed and has to finish. A second yield leaves it
    // short of Done and is an error.
    if (typ.is_none()) {
        Outcome r = co_await outcome(host());
        r.error.rethrow_if();
        if (host_state(host()) == State::Done)
            co_return nb::bool_(false);
        raise(PyExc_RuntimeError, "generator didn't stop");
    }
    // The caller may give a type alone: `(ValueError, None, None)` makes a fresh `ValueError()`,
    // so there is an instance to throw in and to compare with later.
    if (value.is_none())
        value = steal_or_throw(PyObject_CallNoArgs(typ.ptr()));
    // Calling `typ` can return any object, and the traceback call below needs a real exception.
    if (!PyExceptionInstance_Check(value.ptr()))
        raise(PyExc_TypeError, "exceptions must derive from BaseException");
    // Thrown in at the co_yield with the traceback the caller gives.
    if (!tb.is_none())
        PyException_SetTraceback(value.ptr(), tb.ptr());
    // Creating the exception can run Python code, so the host is tested again before it is
    // dereferenced.
    if (!host().is_valid())
        raise(PyExc_RuntimeError, "the asynchronous context manager was cleared");
    // The error must be in place before the await that resumes the host. The extra reference is
    // handed over, while `value` stays here for the identity tests below.
    set_pending_error(as_coro(host().ptr()), Py_NewRef(value.ptr()));
    Outcome r = co_await outcome(host());
    if (r.ok()) {
        if (host_state(host()) == State::Done)
            co_return nb::bool_(true);  // the generator swallowed it
        raise(PyExc_RuntimeError, "generator didn't stop after athrow()");
    }
    nb::handle exc = r.error.value();
    // The same object coming back means the body did not handle it. Its traceback is put back to
    // the caller's, dropping the frames added on the way through the generator; None clears it.
    if (exc.is(value)) {
        PyException_SetTraceback(value.ptr(), tb.ptr());
        co_return nb::bool_(false);  // re-raised: not suppressed
    }
    // Python turns a StopIteration or StopAsyncIteration that escapes a generator into a
    // RuntimeError with the original as its cause. If the cause is `value`, this still counts as a
    // re-raise, not as a new error.
    if (r.error.matches(PyExc_RuntimeError) &&
        (PyErr_GivenExceptionMatches(value.ptr(), PyExc_StopIteration) ||
         PyErr_GivenExceptionMatches(value.ptr(), PyExc_StopAsyncIteration))) {
        nb::object cause = nb::steal(PyException_GetCause(exc.ptr()));
        if (cause.is(value)) {
            PyException_SetTraceback(value.ptr(), tb.ptr());
            co_return nb::bool_(false);
        }
    }
    // A different exception from the body replaces the one that was thrown in.
    r.error.rethrow();
}

void name_coro(nb::handle coro, const char *name, const char *qualname) {
    nb::setattr(coro, "__name__", nb::str(name));
    nb::setattr(coro, "__qualname__", nb::str(qualname));
}

PyObject *acm_aenter(PyObject *op, PyObject *) {
    return guarded([&] {
        nb::object c = acm_enter(nb::borrow(op));
        name_coro(c, "__aenter__", "async_context_manager.__aenter__");
        return c.release().ptr();
    });
}

// The argument array is only borrowed for the call, so the coroutine takes its own references to
// all three.
PyObject *acm_aexit(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    if (!_PyArg_CheckPositional("__aexit__", nargs, 3, 3))
        return nullptr;
    return guarded([&] {
        nb::object c = acm_exit(nb::borrow(op), nb::borrow(args[0]), nb::borrow(args[1]),
                                nb::borrow(args[2]));
        name_coro(c, "__aexit__", "async_context_manager.__aexit__");
        return c.release().ptr();
    });
}

int acm_traverse(PyObject *op, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(as_acm(op)->host);
    return 0;
}

// Leaves `host` null, which is why the entering and leaving code tests it.
int acm_clear(PyObject *op) {
    Py_CLEAR(as_acm(op)->host);
    return 0;
}

// Untracking comes first so that the collector cannot visit a half-destroyed object. The type is
// read before the memory is freed and released last, since an instance of a heap type owns a
// reference to it.
void acm_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    if (as_acm(op)->weakrefs)
        PyObject_ClearWeakRefs(op);
    Py_CLEAR(as_acm(op)->host);
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_Del(op);
    Py_DECREF(tp);
}

PyObject *acm_repr(PyObject *op) {
    PyObject *host = as_acm(op)->host;
    return PyUnicode_FromFormat("<ravik.async_context_manager %U at %p>",
                                host ? qualname_of(as_coro(host)) : Py_None, op);
}

PyMethodDef acm_methods[] = {
    {"__aenter__", acm_aenter, METH_NOARGS, nullptr},
    {"__aexit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(acm_aexit)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// `PyType_FromSpec` reads this member to find the weak reference list; without it instances could
// not be weakly referenced.
PyMemberDef acm_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(AcmObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The type is created on first use and cached only on success, so a failed attempt can be
// repeated.
PyTypeObject *acm_type() {
    if (g_acm_type)
        return g_acm_type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(acm_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(acm_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(acm_clear)},
        {Py_tp_repr, reinterpret_cast<void *>(acm_repr)},
        {Py_tp_methods, acm_methods},
        {Py_tp_members, acm_members},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "ravik.async_context_manager",
        static_cast<int>(sizeof(AcmObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject *tp = PyType_FromSpec(&spec);
    if (!tp)
        throw nb::python_error();
    g_acm_type = reinterpret_cast<PyTypeObject *>(tp);
    return g_acm_type;
}

// `_PyObject_LookupSpecial`: the attribute found on the type, bound.
nb::object lookup_special(nb::handle obj, const char *name) {
    nb::str key(name);
    // Searches the type and its bases, not the instance's own attributes. A miss sets no Python
    // error, so an empty object can be returned for it.
    PyObject *attr = _PyType_Lookup(Py_TYPE(obj.ptr()), key.ptr());  // borrowed
    if (!attr)
        return nb::object();
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (!get)
        return nb::borrow(attr);
    return steal_or_throw(
        get(attr, obj.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))));
}

// Accepts a type with an `am_await` slot, or a generator marked as an iterable coroutine, which
// has no such slot.
bool is_awaitable(nb::handle o) noexcept {
    PyTypeObject *tp = Py_TYPE(o.ptr());
    return (tp->tp_as_async && tp->tp_as_async->am_await) || is_iterable_coroutine(o.ptr());
}

void check_awaitable(nb::handle o, const char *method) {
    if (!is_awaitable(o)) {
        PyErr_Format(PyExc_TypeError,
                     "'async with' received an object from %s that does not implement __await__: "
                     "%.100s",
                     method, Py_TYPE(o.ptr())->tp_name);
        throw nb::python_error();
    }
}

}  // namespace

PyObject *make_async_cm(PyObject *host) {
    AcmObject *self;
    try {
        // Both a throwing `acm_type()` and a failed allocation reach the handler below, so the
        // frame is unbound in either case.
        self = PyObject_GC_New(AcmObject, acm_type());
        if (!self)
            throw nb::python_error();
    } catch (...) {
        // The coroutine call fails: the frame goes back to the allocator.
        unbind_frame(as_coro(host));
        throw;
    }
    // The caller's reference to `host` passes to the manager. The allocation does not zero the
    // fields, so all are set before tracking lets the collector visit them.
    self->host = host;
    self->weakrefs = nullptr;
    self->entered = false;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

}  // namespace detail

bool AsyncCM::detail_is_cm(PyObject *o) noexcept {
    // The text must stay equal to the name in the type's spec. Comparing names does not create the
    // type.
    return std::strcmp(Py_TYPE(o)->tp_name, "ravik.async_context_manager") == 0;
}

// Both methods are looked up before either is called, so a manager without `__aexit__` is rejected
// before it is entered.
AsyncWith::AsyncWith(nb::handle manager) : manager_(nb::borrow(manager)) {
    aenter_ = detail::lookup_special(manager, "__aenter__");
    if (!aenter_.is_valid()) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw nb::python_error();
    }
    aexit_ = detail::lookup_special(manager, "__aexit__");
    if (!aexit_.is_valid()) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol "
                     "(missed __aexit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        throw nb::python_error();
    }
}

nb::object AsyncWith::enter() {
    nb::object aw = aenter_();
    detail::check_awaitable(aw, "__aenter__");
    return aw;
}

// `error` is a reference used after the await, so the caller must keep it alive until this
// coroutine finishes.
Coro AsyncWith::exit(Error &error) {
    if (!error) {
        nb::object aw = aexit_(nb::none(), nb::none(), nb::none());
        detail::check_awaitable(aw, "__aexit__");
        co_return co_await std::move(aw);
    }
    Handling handling(error);
    nb::handle exc = error.value();
    // Gives a new reference, or null for an exception without a traceback, which is passed on as
    // None.
    PyObject *tb = PyException_GetTraceback(exc.ptr());
    nb::object aw = aexit_(error.type(), exc, tb ? nb::steal(tb) : nb::none());
    detail::check_awaitable(aw, "__aexit__");
    nb::object res = co_await std::move(aw);
    // A true result suppresses the exception by emptying the caller's `error`; otherwise it stays
    // set for the caller to deal with.
    if (ravik::truthy(res))
        error.clear();
    co_return res;
}

}  // namespace ravik
