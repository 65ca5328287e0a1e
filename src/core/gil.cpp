// See ravik/gil.hpp.
#include "ravik/gil.hpp"

#include <nanobind/nanobind.h>

#include <csignal>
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

void park_if_thread_ends() noexcept {
    // An exception of C++ has an exception_ptr; the forced unwind has none.
    if (std::current_exception())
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

void park_threads_ended_in_bound_functions() {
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
