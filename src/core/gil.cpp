// See ravik/gil.hpp.
#include "ravik/gil.hpp"

#include <nanobind/nanobind.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>

#include <pthread.h>
#include <unistd.h>

namespace ravik {

void park_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;)
        ::pause();
}

namespace {

// Whether an exception is being handled on this thread (a C++ one, or a
// foreign one such as the forced unwind, which has no exception_ptr).
bool handling_an_exception() noexcept {
#if defined(__GLIBCXX__)
    // The C++ ABI's per-thread globals begin with the stack of caught
    // exceptions (a foreign one included, while terminate handles it).
    return *static_cast<void **>(static_cast<void *>(abi::__cxa_get_globals())) != nullptr;
#else
    return std::current_exception() != nullptr;
#endif
}

std::terminate_handler g_next_terminate = nullptr;

// The thread that runs the interpreter's exit functions: the one that then
// finalizes it.
std::atomic<bool> g_exit_thread_known{false};
pthread_t g_exit_thread;

PyObject *note_exit_thread(PyObject *, PyObject *) noexcept {
    g_exit_thread = pthread_self();
    g_exit_thread_known.store(true, std::memory_order_release);
    Py_RETURN_NONE;
}

PyMethodDef note_exit_thread_def = {"_note_exit_thread", note_exit_thread, METH_NOARGS, nullptr};

// The interpreter finalizes on another thread: this one, if it wants the
// GIL back, is ended.
bool interpreter_ends_this_thread() noexcept {
    return _Py_IsFinalizing() && g_exit_thread_known.load(std::memory_order_acquire) &&
           !pthread_equal(pthread_self(), g_exit_thread);
}

// The forced unwind met a frame that may not throw.  The C++ runtime calls
// terminate there with nothing being handled (the unwind is no C++
// exception); any other termination goes on to the handler before.
[[noreturn]] void park_or_terminate() noexcept {
    park_if_thread_ends();
    if (!handling_an_exception() && interpreter_ends_this_thread())
        park_thread();
    if (g_next_terminate)
        g_next_terminate();
    std::abort();
}

}  // namespace

void park_if_thread_ends() noexcept {
    // An exception of C++ has an exception_ptr; the forced unwind has none.
    // Rethrowing needs an exception being handled (without one, `throw;`
    // terminates).
    if (std::current_exception() || !handling_an_exception())
        return;
    try {
        throw;
    } catch (const ThreadEnd &) {
        park_thread();
    } catch (...) {
    }
}

void Unlocked::relock(PyThreadState *state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (const ThreadEnd &) {
        park_thread();
    }
}

void park_threads_ended_in_frames_that_may_not_throw() noexcept {
    // Once per module: each has its own copy of the handler, and each chains
    // to the one before.  Until the exit functions can note their thread, the
    // handler parks nothing (tried again at the next call).
    static bool installed = false, noted = false;
    if (!installed) {
        installed = true;
        g_next_terminate = std::set_terminate(&park_or_terminate);
    }
    if (noted)
        return;
    PyObject *note = PyCFunction_New(&note_exit_thread_def, nullptr);
    PyObject *atexit = note ? PyImport_ImportModule("atexit") : nullptr;
    PyObject *r = atexit ? PyObject_CallMethod(atexit, "register", "O", note) : nullptr;
    Py_XDECREF(atexit);
    Py_XDECREF(note);
    if (r)
        noted = true;
    else
        PyErr_Clear();
    Py_XDECREF(r);
}

void park_threads_ended_in_bound_functions() {
    park_threads_ended_in_frames_that_may_not_throw();
    // Tried before the translators registered earlier, nanobind's own
    // included, which rethrow what they are given: for the forced unwind
    // that is an empty exception_ptr.
    nanobind::register_exception_translator([](const std::exception_ptr &e, void *) {
        if (!e)
            park_if_thread_ends();
        std::rethrow_exception(e);
    });
}

}  // namespace ravik
