// Running without the GIL, and what happens when the interpreter ends the
// thread meanwhile.
//
// While the interpreter finalizes, a daemon thread that takes the GIL back
// (after a blocking call, in a GIL-releasing function of the interpreter or
// of the package) is ended by it with pthread_exit, that is a forced unwind
// (abi::__forced_unwind) of the whole C++ stack.  Such an unwind cannot pass
// the package's frames: a noexcept function turns it into std::terminate,
// nanobind's dispatcher and the coroutine bridge catch it in catch (...) and
// would go on as if an error had been raised, and every destructor on the
// way would touch Python objects without the GIL.  So the thread stops where
// the unwind meets the package: it is parked for the rest of the process
// (the interpreter holds nothing of it any more), and the process ends
// normally.  Where the unwind meets a frame that may not throw (a destructor
// dropping a Python object, a coroutine frame being destroyed, any noexcept
// function: the GIL can come back in all of them, in a __del__ or a warning
// that writes), the C++ runtime would terminate the process: the terminate
// handler every module installs (park_threads_ended_in_bound_functions)
// parks the thread there instead.  Sites that catch (...) on a path that runs
// Python code check for it first:
//
//     } catch (const ravik::ThreadEnd &) {
//         ravik::park_thread();
//     } catch (...) {
//
// or call ravik::park_if_thread_ends() at the start of their handler.
#pragma once

#include <Python.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace ravik {

#if defined(__GLIBCXX__)
using ThreadEnd = abi::__forced_unwind;
#else
struct ThreadEnd {};  // not thrown where the C++ library has no such unwind
#endif

// Blocks every signal of the calling thread (the process's signals go to the
// threads that still run) and never returns.
[[noreturn]] void park_thread() noexcept;

// Inside a catch (...) block, or a terminate handler: parks the thread when
// what is being handled is the interpreter ending it; returns otherwise
// (also when nothing is being handled).
void park_if_thread_ends() noexcept;

// Releases the GIL for its scope:
//
//     {
//         ravik::Unlocked unlocked;
//         err = blocking_call();
//     }
//
// Taking the GIL back parks the thread when the interpreter ends it there.
class Unlocked {
public:
    Unlocked() noexcept : state_(PyEval_SaveThread()) {}
    ~Unlocked() { relock(state_); }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

private:
    static void relock(PyThreadState *state) noexcept;
    PyThreadState *state_;
};

// Makes nanobind's bound functions of the calling module park a thread that
// the interpreter ends inside them (their dispatcher cannot let the unwind
// through), and installs the terminate handler that parks such a thread
// where the unwind meets a frame that may not throw; called once by each
// module as it is set up.
void park_threads_ended_in_bound_functions();

// The terminate handler alone (once per module; the coroutine bridge installs
// it with its coroutine type, for modules set up otherwise).  It parks a
// thread when the interpreter, finalizing on another thread, ends it; any
// other cause of termination goes to the handler that was there before.
// Needs the GIL.
void park_threads_ended_in_frames_that_may_not_throw() noexcept;

}  // namespace ravik
