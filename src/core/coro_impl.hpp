// Internals of the coroutine bridge shared by coro*.cpp (not for modules).
#pragma once

#include "ravik/coro.hpp"

#include <structmember.h>

#include <cstdint>

namespace ravik::detail {

enum class State : std::uint8_t {
    Created,    // not started: the frame sits at its initial suspension
    Suspended,  // at a co_await, awaiting `iter`
    Yielded,    // an AsyncCM frame paused at its co_yield
    Done,       // finished; the frame is destroyed
};

// The Python object of one coroutine; the C++ frame follows it in the same
// allocation (see frame_of).
struct alignas(16) CoroObject {
    PyObject_VAR_HEAD
    PromiseBase *promise;  // while the frame is alive
    PyObject *iter;        // the awaited iterator, while awaiting
    PyObject *value;       // sent into the frame at its next resumption
    PyObject *error;       // thrown into the frame at its next resumption,
                           // or the error it finished with
    PyObject *out;         // yielded or returned by the frame
    PyObject *name;      // set through __name__, else the origin's
    PyObject *qualname;  // set through __qualname__, else the origin's
    PyObject *origin;    // the coroutine function that made it, if known
    PyObject *weakrefs;
    Keep *kept;                   // GC-registered locals of the frame
    _PyErr_StackItem exc_state;   // the exception being handled inside it
    State state;
    bool running;
    bool frame_alive;
    bool owned;      // the object owns the frame (set once the call succeeded)
    bool generator;  // an AsyncCM frame: co_yield ends a step
    bool at_yield;   // the frame has just suspended at its co_yield
};

inline CoroObject *as_coro(PyObject *op) noexcept { return reinterpret_cast<CoroObject *>(op); }
inline void *frame_of(CoroObject *self) noexcept {
    return reinterpret_cast<char *>(self) + sizeof(CoroObject);
}
inline CoroObject *from_frame(void *frame) noexcept {
    return reinterpret_cast<CoroObject *>(static_cast<char *>(frame) - sizeof(CoroObject));
}

PyTypeObject *coro_type();
PyObject *name_of(CoroObject *self) noexcept;      // borrowed
PyObject *qualname_of(CoroObject *self) noexcept;  // borrowed
PyObject *get_awaitable_iter(PyObject *o) noexcept;
bool is_iterable_coroutine(PyObject *o) noexcept;
void unbind_frame(CoroObject *self) noexcept;
void set_pending_error(CoroObject *self, PyObject *exc) noexcept;  // steals

// See coro_site.cpp.  The frame object that stands for the coroutine
// function (borrowed; null with the error set when it cannot be made).
PyObject *function_frame(CoroObject *self) noexcept;
// Adds the coroutine's entry, at `where`, to the traceback of the error being
// raised, as the interpreter does for a frame an exception passes through.
void traceback_here(CoroObject *self, Where where) noexcept;
// The same for the traceback of `exc`; `unless_own`: not when the traceback
// already begins in this function (an error it received at a co_await, then
// re-raised).
void traceback_here(CoroObject *self, PyObject *exc, Where where, bool unless_own) noexcept;

// Names of a coroutine function object (borrowed).
PyObject *function_name(PyObject *func, bool qualified) noexcept;

PyObject *fetch_exception() noexcept;               // new reference
void restore_exception(PyObject *exc) noexcept;     // steals
PyObject *current_exception_object() noexcept;      // new reference, in a catch block

// Run `f` returning a new reference, turning C++ exceptions into the pending
// Python error (for C entry points).
template <class F>
PyObject *guarded(F &&f) noexcept {
    try {
        return f();
    } catch (...) {
        restore_exception(current_exception_object());
        return nullptr;
    }
}

}  // namespace ravik::detail
