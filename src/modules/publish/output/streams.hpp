// Standard output and standard error that hold steady for the length of a
// run, whatever descriptors the run was handed: see streams.cpp.
#pragma once

#include <ravik/py.hpp>

namespace ravik_output {

namespace nb = nanobind;

// Within enter() and exit(), sys.stdout and sys.stderr are steady streams
// over the same descriptors (where they are the interpreter's own stream
// objects, sys.__stdout__ and sys.__stderr__; anything else a program put
// there is left exactly as it is):
//  * a write that the descriptor cannot take at once (a non-blocking
//    descriptor with a full pipe) waits until it can, as a blocking write
//    would, instead of being cut or refused;
//  * standard error is best effort: a write it refuses is dropped, and the
//    run goes on as if it had been written.  A standard error closed when
//    the process started is held by the null device.
//  * a character the stream's encoding cannot write is replaced, never
//    raised (see kConsoleErrors in streams.cpp).
// Output a program printed before and still buffers goes out first, waited
// for as the run's own is.
// Nested uses leave the streams of the outer one in place.  Single use.
class SteadyStreams {
public:
    void enter();
    // Writes out what the steady streams still hold (dropping what their
    // descriptors refuse) and puts the streams found at entry back.  An
    // error other than OSError while writing out (an interrupt during a
    // wait) propagates once the streams are back.
    void exit();

private:
    struct Swap {
        const char *name;
        nb::object original;
        nb::object ours;
        bool own_descriptor = false;  // ours owns a descriptor of its own
        nb::object made;              // ours's text settings when it was made
    };
    void steady(Swap &swap, bool best_effort);
    bool used_ = false;
    Swap out_{"stdout", {}, {}};
    Swap err_{"stderr", {}, {}};
};

// The stream that `stream` stands in for, when it is a steady stream (the
// interpreter's own, which code that took hold of it before still writes
// into); an invalid object otherwise.
nb::object stood_in_for(nb::handle stream);

// Makes the steady writer type and the module's `_steady_streams()`.
void define_steady_streams(nb::module_ &m);

}  // namespace ravik_output
