// Steady standard streams for a run.
//
// The interpreter's own standard streams fail a run in two ways that have
// nothing to do with the run:
//  * A descriptor whose open file description is non-blocking.  The flag
//    belongs to the description, which a command shares with whoever started
//    it: a parent that made its own output non-blocking (event-loop runtimes
//    do) leaves it set for us.  A write the pipe cannot take at once then
//    fails with EAGAIN, and the streams drop what did not fit without a
//    word (an unbuffered stream, or a buffered one written past its buffer)
//    or raise BlockingIOError, although the reader is alive and reading.
//  * A standard error that refuses writes (a full disk, a descriptor not
//    open for writing or closed, a log collector that has gone): every
//    diagnostic line raises where it is printed, and the run ends with an
//    error that is not its own.
//
// And a third, where the locale's encoding (or PYTHONIOENCODING) cannot
// write the Chinese of the console lines: the interpreter's standard output
// raises on the first of them.
//
// Only the interpreter's own stream objects are stood in for: a stream a
// program put in their place is its own business, and is left exactly as
// it is.  A steady stream is a stream of the same kind over the same
// descriptor (its name, encoding, line buffering, write-through, buffered or
// not: all as the interpreter set them up), whose text never fails on a
// character the encoding cannot write (see kConsoleErrors), and whose writer
// waits with poll(2) until the descriptor has room, with no time limit:
// exactly as a blocking write waits for its reader.  The wait ends when the
// reader reads, when it has gone (the write then fails with EPIPE), or when
// a signal's handler raises (Ctrl-C or SIGTERM while the run works; once a
// JSON run's work is done both are held, and the line is written whole).
// What a program printed before the run, and the interpreter's stream still
// holds, goes out first, waited for in the same way.  On standard error, a
// write the descriptor refuses is dropped instead of raised.
#include "streams.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

namespace ravik_output {

using namespace nb::literals;

namespace {

// The writer type, made at module load and kept for the life of the process.
PyObject *writer_type = nullptr;

// Sleeps until `fd` has room for a write: 0, or the errno of a failed poll.
// A descriptor that reports an error or a hang-up instead is handed back at
// once (`no_room`), so that the write says what happened; when that write
// finds no room either, the next wait first sleeps 10 ms, so that such a
// descriptor is never spun on.  A signal's handler runs meanwhile, and its
// error propagates.
int wait_for_room(int fd, bool &no_room) {
    if (no_room) {
        ravik::Unlocked unlocked;
        const struct timespec pause {0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    while (true) {
        struct pollfd look {fd, POLLOUT, 0};
        int ready, err;
        {
            ravik::Unlocked unlocked;
            ready = ::poll(&look, 1, -1);
            err = errno;
        }
        if (ready > 0) {
            no_room = (look.revents & POLLOUT) == 0;
            return 0;
        }
        if (ready < 0 && err != EINTR)
            return err;
        if (PyErr_CheckSignals() < 0)
            throw nb::python_error();
    }
}

// The error handler of the steady streams' text, where the interpreter's
// own would raise on a character its encoding cannot write (a legacy
// locale, PYTHONIOENCODING=ascii): a console line is never the reason a
// run fails.  A lone surrogate that stands for a byte of a name that is not
// UTF-8 (U+DC80..U+DCFF, as such a name decodes) is written as that byte,
// as "surrogateescape" writes it: the name as the file system holds it.
// Every other character the encoding cannot write is written as "?", as
// the log set-up's "replace" writes it.
constexpr const char *kConsoleErrors = "surrogateescape+replace";

PyObject *console_errors(PyObject *, PyObject *exc) {
    if (!PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject *>(PyExc_UnicodeEncodeError))) {
        PyErr_SetObject(PyExc_TypeError, exc);
        return nullptr;
    }
    Py_ssize_t start, end;
    if (PyUnicodeEncodeError_GetStart(exc, &start) < 0 ||
        PyUnicodeEncodeError_GetEnd(exc, &end) < 0)
        return nullptr;
    PyObject *object = PyUnicodeEncodeError_GetObject(exc);
    if (!object)
        return nullptr;
    nb::object text = nb::steal(object);
    auto escaped = [&](Py_ssize_t i) {
        const Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
        return c >= 0xDC80 && c <= 0xDCFF;
    };
    // One run of characters of the same kind, from the first one refused.
    const bool bytes = escaped(start);
    Py_ssize_t stop = start + 1;
    while (stop < end && escaped(stop) == bytes)
        ++stop;
    std::string out;
    for (Py_ssize_t i = start; i < stop; ++i)
        out += bytes ? static_cast<char>(PyUnicode_ReadChar(text.ptr(), i) - 0xDC00) : '?';
    const auto size = static_cast<Py_ssize_t>(out.size());
    PyObject *replacement = bytes ? PyBytes_FromStringAndSize(out.data(), size)
                                  : PyUnicode_FromStringAndSize(out.data(), size);
    if (!replacement)
        return nullptr;
    return Py_BuildValue("(Nn)", replacement, stop);
}

PyMethodDef console_errors_def = {kConsoleErrors, &console_errors, METH_O,
                                  "Lone surrogates of undecodable bytes as those bytes, "
                                  "any other character the encoding cannot write as '?'."};

// Flushes `stream`, the interpreter's own, whose descriptor `fd` may be
// non-blocking: what a program printed before the run goes out first, and
// a flush that finds no room waits for it, as the steady writer does.
void flush_waiting(nb::handle stream, int fd) {
    bool no_room = false;
    while (true) {
        try {
            stream.attr("flush")();
            return;
        } catch (nb::python_error &err) {
            if (!ravik::matches(err, PyExc_BlockingIOError))
                throw;
        }
        // The stream keeps what did not go out, and writes it next time.
        // Refused again right after room was reported: the next wait first
        // sleeps, so that no flush is spun on.
        if (const int err = wait_for_room(fd, no_room); err != 0)
            ravik::raise_os_error(err, nb::handle());
        no_room = true;
    }
}

// _SteadyWriter.write(data): the FileIO write that waits for room.  Its
// instance flags:
//  * `_whole`: the text stream writes straight into it (no buffer between,
//    as for an unbuffered stream), and ignores a short count: every byte is
//    written, or an error raised.  Otherwise a buffer sits above it, which
//    writes the rest of a short count itself: once some bytes are out, the
//    call returns their count rather than waiting or raising, so that a
//    signal's error never makes the buffer write them twice.
//  * `_best_effort`: a write the descriptor refuses is dropped and counted
//    as written.
//  * `_discard`: everything is dropped (set when the streams are put back
//    and what is left could not be written).
nb::object steady_write(nb::handle self, nb::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0)
        throw nb::python_error();
    struct Release {
        Py_buffer *view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    const Py_ssize_t size = view.len;
    if (ravik::truthy(self.attr("_discard")))
        return nb::int_(size);
    const int fd = nb::cast<int>(self.attr("fileno")());
    const bool whole = ravik::truthy(self.attr("_whole"));
    const bool best_effort = ravik::truthy(self.attr("_best_effort"));
    const char *bytes = static_cast<const char *>(view.buf);

    Py_ssize_t done = 0;
    bool no_room = false;
    while (done < size) {
        ssize_t n;
        int err;
        {
            ravik::Unlocked unlocked;
            n = ::write(fd, bytes + done, static_cast<std::size_t>(size - done));
            err = errno;
        }
        if (n > 0) {
            done += n;
            no_room = false;
            continue;
        }
        if (n == 0) {  // nothing taken, nothing said: wait as for a full pipe
            err = EAGAIN;
            no_room = true;
        }
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
            if (done > 0 && !whole)
                break;
            if (err == EINTR) {
                if (PyErr_CheckSignals() < 0)
                    throw nb::python_error();
                continue;
            }
            err = wait_for_room(fd, no_room);
            if (err == 0)
                continue;
        }
        if (best_effort)
            return nb::int_(size);
        ravik::raise_os_error(err, nb::handle());
    }
    return nb::int_(done);
}

nb::object make_writer(nb::handle fd, bool close_fd, bool best_effort, bool whole) {
    nb::object raw = nb::handle(writer_type)(fd, "wb", "closefd"_a = close_fd);
    raw.attr("_best_effort") = nb::bool_(best_effort);
    raw.attr("_whole") = nb::bool_(whole);
    return raw;
}

// Whether `stream`, found in sys.<name>, is the interpreter's own stream
// object for it (sys.__<name>__: a TextIOWrapper over a FileIO, with a
// BufferedWriter between or not), still open.  Any other stream -- a text
// file a program opened itself, even of the same kind, or a steady stream
// -- is not.
bool own_standard_stream(nb::handle io, const char *name, nb::handle stream) {
    const std::string own = std::string("__") + name + "__";
    if (!stream.is(ravik::import("sys").attr(own.c_str())))
        return false;
    if (!stream.type().is(io.attr("TextIOWrapper")))
        return false;
    nb::object buffer = stream.attr("buffer");
    nb::object raw = buffer;
    if (buffer.type().is(io.attr("BufferedWriter")))
        raw = buffer.attr("raw");
    return raw.type().is(io.attr("FileIO")) && !ravik::truthy(raw.attr("closed"));
}

nb::object text_stream(nb::handle io, nb::handle buffer, nb::handle encoding, nb::handle errors,
                       bool line_buffering, bool write_through) {
    return io.attr("TextIOWrapper")(buffer, "encoding"_a = encoding, "errors"_a = errors,
                                    "newline"_a = "\n", "line_buffering"_a = line_buffering,
                                    "write_through"_a = write_through);
}

// A buffer above `raw` of the size io.open would give it.
nb::object buffer_over(nb::handle io, nb::handle raw) {
    nb::object size = io.attr("DEFAULT_BUFFER_SIZE");
    nb::object block = raw.attr("_blksize");
    if (nb::cast<long>(block) > 1)
        size = block;
    return io.attr("BufferedWriter")(raw, size);
}

// Whether descriptor `fd` is closed.
bool closed_descriptor(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// The settings of a text stream that a run may change.
nb::dict text_settings(nb::handle stream) {
    nb::dict settings;
    for (const char *name : {"encoding", "errors", "line_buffering", "write_through"})
        settings[name] = stream.attr(name);
    return settings;
}

// A setting of ours that the run changed (the log set-up switches the
// encoding to UTF-8, names are printed as given): the stream found at entry
// takes it over when it goes back, as if the change had been made on it.
// What ours was made with differently (the console error handler) is ours
// alone.
void take_settings_back(nb::handle original, nb::handle ours, nb::handle made) {
    auto same = [&](const char *name) { return ours.attr(name).equal(made[name]); };
    const bool same_text = same("encoding") && same("errors");
    const bool same_flow = same("line_buffering") && same("write_through");
    if (same_text && same_flow)
        return;
    nb::dict changes;
    if (!same_text) {
        changes["encoding"] = ours.attr("encoding");
        changes["errors"] = ours.attr("errors");
    }
    if (!same_flow) {
        changes["line_buffering"] = ours.attr("line_buffering");
        changes["write_through"] = ours.attr("write_through");
    }
    nb::object reconfigure = original.attr("reconfigure");
    ravik::steal_or_throw(PyObject_Call(reconfigure.ptr(), nb::tuple().ptr(), changes.ptr()));
}

}  // namespace

void SteadyStreams::steady(Swap &swap, bool best_effort) {
    nb::object sys = ravik::import("sys");
    nb::object io = ravik::import("io");
    nb::object stream = sys.attr(swap.name);
    if (stream.is_none()) {
        if (!best_effort)
            return;  // no standard output at all: its refusals are the caller's to report
        // Standard error was closed when the process started.  Descriptor 2
        // gets the null device, as the writes are dropped anyway: children
        // then write their errors there, and no file the run opens later
        // takes the number (where a child's or a library's error would land
        // in it).  Taken already by some file: a null device of our own.
        const bool own = !closed_descriptor(2);
        int fd = ::open("/dev/null", O_WRONLY | (own ? O_CLOEXEC : 0));
        if (fd < 0)
            ravik::raise_os_error(errno, nb::handle());
        if (!own && fd != 2) {  // descriptor 1 was closed too: it stays so
            const int moved = ::dup2(fd, 2);
            const int err = errno;
            ::close(fd);
            if (moved < 0)
                ravik::raise_os_error(err, nb::handle());
            fd = 2;
        }
        nb::object raw;
        try {
            raw = make_writer(nb::int_(fd), own, true, false);
        } catch (nb::python_error &) {
            if (own)
                ::close(fd);
            throw;
        }
        swap.own_descriptor = own;
        swap.ours = text_stream(io, buffer_over(io, raw), nb::str("utf-8"),
                                nb::str("backslashreplace"), true, false);
        swap.original = stream;
        return;
    }
    if (!own_standard_stream(io, swap.name, stream))
        return;  // a stream of the program's own, or steady already
    // What it holds from before goes out through it, first, also where the
    // descriptor would block.
    nb::object fd = stream.attr("fileno")();
    flush_waiting(stream, nb::cast<int>(fd));
    const bool buffered = !stream.attr("buffer").type().is(io.attr("FileIO"));
    nb::object raw = make_writer(fd, false, best_effort, !buffered);
    raw.attr("name") = stream.attr("buffer").attr("name");
    // Text the encoding cannot write is replaced rather than raised, where
    // the interpreter's handler would raise.
    nb::object errors = stream.attr("errors");
    if (errors.equal(nb::str("strict")) || errors.equal(nb::str("surrogateescape")))
        errors = nb::str(kConsoleErrors);
    nb::object ours = text_stream(io, buffered ? buffer_over(io, raw) : raw, stream.attr("encoding"),
                                  errors, ravik::truthy(stream.attr("line_buffering")),
                                  ravik::truthy(stream.attr("write_through")));
    if (ravik::has_attr(stream, "mode"))
        ours.attr("mode") = stream.attr("mode");
    ours.attr("_stands_for") = stream;
    swap.made = text_settings(ours);
    swap.original = stream;
    swap.ours = std::move(ours);
}

void SteadyStreams::enter() {
    if (used_)
        ravik::raise(PyExc_RuntimeError, "_steady_streams() can be entered only once");
    used_ = true;
    for (auto [swap, best_effort] : {std::pair{&out_, false}, std::pair{&err_, true}}) {
        try {
            steady(*swap, best_effort);
        } catch (nb::python_error &err) {
            // A stream that cannot be looked at, flushed or written through
            // again stays as it is: its writes go as they went.
            if (!ravik::matches(err, PyExc_OSError) && !ravik::matches(err, PyExc_ValueError) &&
                !ravik::matches(err, PyExc_AttributeError)) {
                ravik::HandledScope handling(err.value());
                for (Swap *made : {&out_, &err_})
                    if (made->ours.is_valid() && made->own_descriptor)
                        made->ours.attr("close")();
                out_.ours = err_.ours = nb::object();
                throw;
            }
        }
    }
    nb::object sys = ravik::import("sys");
    for (Swap *swap : {&out_, &err_})
        if (swap->ours.is_valid())
            sys.attr(swap->name) = swap->ours;
}

void SteadyStreams::exit() {
    nb::object sys = ravik::import("sys");
    std::optional<nb::python_error> first;
    for (Swap *swap : {&out_, &err_}) {
        if (!swap->ours.is_valid())
            continue;
        nb::object ours = std::move(swap->ours);
        swap->ours = nb::object();
        try {
            ours.attr("flush")();
        } catch (nb::python_error &err) {
            // Left unwritten by its owner and refused now: dropped, rather
            // than tried again by the interpreter at exit.
            nb::object buffer = ours.attr("buffer");
            nb::object raw = ravik::has_attr(buffer, "raw") ? buffer.attr("raw") : buffer;
            raw.attr("_discard") = nb::bool_(true);
            try {
                ravik::HandledScope handling(err.value());
                ours.attr("flush")();
            } catch (nb::python_error &) {
                // Nothing more can be done with it.
            }
            if (!ravik::matches(err, PyExc_OSError) && !first)
                first.emplace(std::move(err));
        }
        bool restored = false;
        if (sys.attr(swap->name).is(ours)) {
            if (!swap->original.is_none()) {
                try {
                    take_settings_back(swap->original, ours, swap->made);
                } catch (nb::python_error &err) {
                    // A stream that will not take them keeps its own; an
                    // interrupt meanwhile goes on once the streams are back.
                    if (!ravik::matches(err, PyExc_Exception) && !first)
                        first.emplace(std::move(err));
                }
            }
            sys.attr(swap->name) = swap->original;
            restored = true;
        }
        swap->original = nb::object();
        swap->made = nb::object();
        if (swap->own_descriptor && restored)
            ours.attr("close")();
    }
    if (first)
        throw std::move(*first);
}

nb::object stood_in_for(nb::handle stream) {
    if (stream.is_none() || !stream.type().is(ravik::import("io").attr("TextIOWrapper")) ||
        !ravik::has_attr(stream, "_stands_for"))
        return nb::object();
    return stream.attr("_stands_for");
}

void define_steady_streams(nb::module_ &m) {
    nb::object io = ravik::import("io");
    ravik::ClassStatement writer(
        m.attr("__name__"), "_SteadyWriter", nb::make_tuple(io.attr("FileIO")),
        nb::str("The FileIO of a steady standard stream: a write waits for room as a blocking "
                "descriptor would, also where the descriptor is non-blocking."));
    writer.ns()["write"] =
        nb::cpp_function(&steady_write, nb::is_method(), nb::name("write"), "data"_a,
                         nb::sig("def write(self, data: bytes) -> int"));
    writer.ns()["_whole"] = nb::bool_(false);
    writer.ns()["_best_effort"] = nb::bool_(false);
    writer.ns()["_discard"] = nb::bool_(false);
    // The console error handler, for the life of the process.
    nb::object handler = ravik::steal_or_throw(PyCFunction_New(&console_errors_def, nullptr));
    if (PyCodec_RegisterError(kConsoleErrors, handler.ptr()) < 0)
        throw nb::python_error();
    nb::object type = writer.create();
    writer_type = type.release().ptr();
    m.attr("_SteadyWriter") = nb::handle(writer_type);
}

}  // namespace ravik_output
