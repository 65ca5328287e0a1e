// publish.output: the machine-readable report of one publishing command and
// the output discipline of a JSON run.
//
// The report is found, not passed: the publish flow calls the record
// functions whenever it has something to say, and they look the active
// report up in the context variable `_report`.  Outside a JSON run nothing
// is set and every record call is a no-op.
//
// A JSON run (`run_with_json`) keeps standard output for exactly one line,
// the report document.  Everything else the command prints -- Python-level
// writes, raw writes to descriptor 1, child processes -- goes to standard
// error while the command runs.
#include <ravik/py.hpp>

#include "streams.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

ravik::Globals g;

// ---------------------------------------------------------------- helpers

using ravik::truthy;

// `a == b` as Python evaluates it in a condition.
bool equals(nb::handle a, const char *b) {
    nb::object rhs = nb::str(b);
    nb::object r = ravik::steal_or_throw(PyObject_RichCompare(a.ptr(), rhs.ptr(), Py_EQ));
    return truthy(r);
}

// id(obj): the identity value the report keys positions by.
nb::object identity(nb::handle obj) {
    return ravik::steal_or_throw(PyLong_FromVoidPtr(obj.ptr()));
}

nb::object current_report() {
    return g.get("_report").attr("get")();
}

// Walk any iterable, calling `fn` with each item (a new reference).
template <typename Fn>
void for_each(nb::handle iterable, Fn &&fn) {
    nb::object it = ravik::steal_or_throw(PyObject_GetIter(iterable.ptr()));
    while (true) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred())
                throw nb::python_error();
            break;
        }
        fn(nb::steal(item));
    }
}

using ravik::HandledScope;

// ------------------------------------------------------------ the report

nb::object register_result_order(nb::object platforms) {
    nb::object report = current_report();
    if (report.is_none())
        return nb::dict();
    nb::object base = report.attr("next_position");
    nb::dict order;
    long i = 0;
    for_each(platforms, [&](nb::object platform) {
        nb::object offset = ravik::steal_or_throw(PyLong_FromLong(i++));
        order[platform] = ravik::steal_or_throw(PyNumber_Add(base.ptr(), offset.ptr()));
    });
    Py_ssize_t count = PyObject_Length(platforms.ptr());
    if (count < 0)
        throw nb::python_error();
    nb::object next = report.attr("next_position");
    nb::object added = ravik::steal_or_throw(PyLong_FromSsize_t(count));
    report.attr("next_position") =
        ravik::steal_or_throw(PyNumber_InPlaceAdd(next.ptr(), added.ptr()));
    return order;
}

void record_result(nb::object params, nb::object platform, nb::object result) {
    nb::object report = current_report();
    if (report.is_none())
        return;
    nb::object get_param = params.attr("get");
    nb::object get_result = result.attr("get");
    nb::handle true_ = Py_True;
    bool success = get_result("success").is(true_);

    nb::dict entry;
    if (equals(get_param("content_type"), "video")) {
        entry["material"] = get_param("video_file");
    } else {
        nb::object images = get_param("images", nb::list());
        entry["material"] = ravik::steal_or_throw(PySequence_List(images.ptr()));
    }
    entry["content_type"] = get_param("content_type");
    entry["platform"] = platform;
    entry["success"] = nb::bool_(success);
    entry["message"] = get_result("message", "");
    if (success) {
        entry["error_code"] = nb::none();
    } else {
        nb::object code = get_result("error_code");
        if (!truthy(code)) {
            nb::object name = ravik::steal_or_throw(PyObject_Format(platform.ptr(), nullptr));
            code = nb::str("PUB-") + name;
        }
        entry["error_code"] = code;
    }
    entry["result_url"] = get_result("result_url");
    entry["result_id"] = get_result("result_id");
    entry["safe_to_retry"] = nb::bool_(!success && get_result("safe_to_retry").is(true_));
    entry["reused"] = nb::bool_(get_result("reused").is(true_));
    entry["action"] = get_result("action");

    // The reserved position; a platform without one takes the next free slot.
    nb::object order = get_param("_result_order", nb::dict());
    nb::object position = order.attr("get")(platform);
    if (position.is_none()) {
        position = report.attr("next_position");
        nb::object one = nb::int_(1);
        report.attr("next_position") =
            ravik::steal_or_throw(PyNumber_InPlaceAdd(position.ptr(), one.ptr()));
    }
    nb::object positions = report.attr("result_positions");
    positions[identity(entry)] = position;
    report.attr("results").attr("append")(entry);
}

void record_plan(nb::object items) {
    nb::object report = current_report();
    if (report.is_none())
        return;
    report.attr("mode") = nb::str("dry_run");
    nb::list planned;
    for_each(items, [&](nb::object item) {
        nb::dict entry;
        if (equals(item["content_type"], "video"))
            entry["material"] = item.attr("get")("video_file");
        else
            entry["material"] = item["images"];
        entry["content_type"] = item["content_type"];
        entry["title"] = item["title"];
        entry["platforms"] = item["enabled_platforms"];
        if (truthy(item.attr("get")("publish_time")))
            entry["publish_time"] = item["publish_time"].attr("isoformat")();
        else
            entry["publish_time"] = nb::none();
        entry["convert_to_video"] = item.attr("get")("convert_to_video", false);
        planned.append(entry);
    });
    report.attr("planned") = planned;
}

void record_run(nb::object run_id, nb::object mode) {
    nb::object report = current_report();
    if (report.is_none())
        return;
    report.attr("run_id") = run_id;
    report.attr("mode") = mode;
}

void record_error(nb::object code, nb::object message, nb::object action) {
    nb::object report = current_report();
    if (report.is_none())
        return;
    nb::dict entry;
    entry["error_code"] = code;
    entry["message"] = message;
    entry["action"] = action;
    report.attr("errors").attr("append")(entry);
}

// JsonReport.document: results ordered by their reserved positions (stable,
// unknown entries at 0), the plan and error lists shared with the report.
nb::object document(nb::handle self, nb::handle exit_code) {
    nb::object results = self.attr("results");
    nb::object positions = self.attr("result_positions");
    nb::object lookup = positions.attr("get");
    nb::object zero = nb::int_(0);

    nb::list entries = nb::borrow<nb::list>(ravik::steal_or_throw(PySequence_List(results.ptr())));
    nb::list keys;
    for (nb::handle entry : entries)
        keys.append(lookup(identity(entry), zero));
    nb::object builtins = ravik::import("builtins");
    nb::object indices = nb::handle(reinterpret_cast<PyObject *>(&PyRange_Type))(nb::len(entries));
    nb::object order =
        builtins.attr("sorted")(indices, "key"_a = keys.attr("__getitem__"));
    nb::list ordered;
    for_each(order, [&](nb::object index) {
        ordered.append(ravik::steal_or_throw(PyObject_GetItem(entries.ptr(), index.ptr())));
    });

    nb::object succeeded = zero;
    for_each(results, [&](nb::object entry) {
        nb::object value = entry["success"];
        succeeded = ravik::steal_or_throw(PyNumber_Add(succeeded.ptr(), value.ptr()));
    });
    long failed = 0;
    for_each(results, [&](nb::object entry) {
        if (!truthy(entry["success"]))
            ++failed;
    });

    nb::dict summary;
    summary["success"] = succeeded;
    summary["failed"] = nb::int_(failed);

    nb::dict doc;
    doc["schema_version"] = nb::int_(1);
    doc["mode"] = self.attr("mode");
    doc["run_id"] = self.attr("run_id");
    doc["planned"] = self.attr("planned");
    doc["exit_code"] = exit_code;
    doc["summary"] = summary;
    doc["results"] = ordered;
    doc["errors"] = self.attr("errors");
    return doc;
}

// ------------------------------------------------------ output discipline

// One use of the discipline: Python-level stdout goes to sys.stderr and,
// where stdout has a descriptor, that descriptor becomes a copy of stderr's
// so that child processes and native writers follow.
class Discipline {
public:
    void enter() {
        if (used_)
            ravik::raise(PyExc_RuntimeError, "_diagnostics_to_stderr() can be entered only once");
        used_ = true;
        nb::object sys = ravik::import("sys");
        nb::object os = ravik::import("os");
        entry_ = sys.attr("stdout");

        try {
            nb::object out_fd = entry_.attr("fileno")();
            nb::object stderr_fd = sys.attr("stderr").attr("fileno")();
            stdout_fd_ = out_fd;
            // Output written before the run still belongs on stdout, also
            // what went into the interpreter's stream that a steady one
            // stands in for.
            entry_.attr("flush")();
            if (nb::object beneath = ravik_output::stood_in_for(entry_); beneath.is_valid())
                beneath.attr("flush")();
            saved_fd_ = os.attr("dup")(stdout_fd_);
            os.attr("dup2")(stderr_fd, stdout_fd_);
        } catch (nb::python_error &err) {
            if (!ravik::matches(err, PyExc_AttributeError) && !ravik::matches(err, PyExc_OSError) &&
                !ravik::matches(err, PyExc_ValueError)) {
                restore_descriptor(err.value());
                throw;
            }
            // No usable descriptor (in-memory stream, closed stream, ...):
            // the Python-level redirection alone will do.
            HandledScope handling(err.value());
            if (saved_fd_.is_valid()) {
                nb::object saved = std::move(saved_fd_);
                saved_fd_ = nb::object();
                os.attr("close")(saved);
            }
        }

        try {
            nb::object redirect = ravik::import("contextlib")
                                      .attr("redirect_stdout")(sys.attr("stderr"));
            redirect.attr("__enter__")();
            redirect_ = std::move(redirect);
        } catch (nb::python_error &err) {
            restore_descriptor(err.value());
            throw;
        }
    }

    // Undo both levels; the arguments describe the exception leaving the body
    // (all None after a normal end).
    void exit(nb::handle type, nb::handle value, nb::handle traceback) {
        if (redirect_.is_valid()) {
            nb::object redirect = std::move(redirect_);
            redirect_ = nb::object();
            try {
                redirect.attr("__exit__")(type, value, traceback);
            } catch (nb::python_error &err) {
                restore_descriptor(err.value());
                throw;
            }
        }
        restore_descriptor(nb::handle());
    }

private:
    // Put the stdout descriptor back from the duplicate taken at entry.  The
    // duplicate is closed even when putting it back fails, so a failed
    // restore never leaks a descriptor.
    void restore_descriptor(nb::handle passing) {
        if (!saved_fd_.is_valid())
            return;
        nb::object saved = std::move(saved_fd_);
        saved_fd_ = nb::object();
        HandledScope handling(passing);
        nb::object os = ravik::import("os");

        // What the run left in the buffers is written while descriptor 1
        // still points at stderr, so it lands there.  The entry stream is
        // flushed even when stderr's flush fails: its buffer holds output of
        // the run, which must not reach the real stdout later.
        std::optional<nb::python_error> flush_error;
        try {
            ravik::import("sys").attr("stderr").attr("flush")();
        } catch (nb::python_error &err) {
            flush_error.emplace(std::move(err));
        }
        // So is what code that held on to the interpreter's own stream wrote
        // into it, where a steady stream stands in for it.
        nb::object beneath;
        try {
            beneath = ravik_output::stood_in_for(entry_);
        } catch (nb::python_error &err) {
            if (!flush_error)
                flush_error.emplace(std::move(err));
        }
        for (nb::handle stream : {nb::handle(entry_), nb::handle(beneath)}) {
            if (!stream.is_valid())
                continue;
            try {
                HandledScope flushing(flush_error ? flush_error->value() : nb::handle());
                stream.attr("flush")();
            } catch (nb::python_error &err) {
                if (!flush_error)
                    flush_error.emplace(std::move(err));
            }
        }

        {
            HandledScope flushing(flush_error ? flush_error->value() : nb::handle());
            try {
                os.attr("dup2")(saved, stdout_fd_);
            } catch (nb::python_error &err) {
                HandledScope failing(err.value());
                try {
                    os.attr("close")(saved);
                } catch (nb::python_error &) {
                    // The dup2 failure is the one to report.
                }
                throw;
            }
            os.attr("close")(saved);
        }
        if (flush_error)
            throw std::move(*flush_error);
    }

    bool used_ = false;
    nb::object entry_;
    nb::object stdout_fd_;
    nb::object saved_fd_;
    nb::object redirect_;
};

// ------------------------------------------- interrupts once the work is done

// Once the command has ended, the run's outcome is settled: what is left is
// to build the report, write it and return its code.  An interrupt from then
// on (Ctrl-C, or SIGTERM turned into one by the command line) could only
// cost that report -- cut the line in the middle of a slow pipe, or leave no
// line at all -- or contradict it, and a calling program would be left not
// knowing whether the run published.  So SIGINT and SIGTERM are held from
// the moment the command returns:
//  * the signals are blocked in this thread, and their actions are replaced
//    by one that only notes them, for a copy delivered to another thread
//    (OpenCV's workers, for one);
//  * a signal the interpreter had already taken in but not yet acted on
//    belongs to the work, and is acted on first (see call_mapped).
// After a plain run_with_json the hold ends when it returns, and what was
// held is delivered then: the caller gets its interrupt after the report.
// Inside _report_is_final() (the `ravik` command) the hold lasts until that
// block ends and what was held is dropped: the process is about to end
// with the report's code.
//
// Signals are the main thread's business: elsewhere nothing is held.
class InterruptHold {
public:
    // Whether a hold can begin on this thread: asked before the command
    // runs, since the answer runs Python code.
    static bool can_hold() {
        nb::object threading = ravik::import("threading");
        return threading.attr("current_thread")().is(threading.attr("main_thread")());
    }

    // Only system calls: no Python code runs, so nothing can act on a
    // signal between the command's return and the hold.  True when this
    // call began it (false when one stands already).
    static bool begin() {
        if (active_)
            return false;
        sigset_t ours = signal_set();
        if (::pthread_sigmask(SIG_BLOCK, &ours, &saved_mask_) != 0)
            return false;
        struct sigaction note {};
        note.sa_handler = &noted;
        note.sa_flags = SA_RESTART;
        note.sa_mask = ours;
        for (std::size_t i = 0; i < kCount; ++i) {
            arrived_[i] = 0;
            replaced_[i] = false;
            struct sigaction current {};
            if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
                continue;  // ignored stays ignored
            replaced_[i] = ::sigaction(kSignals[i], &note, &previous_[i]) == 0;
        }
        active_ = true;
        return true;
    }

    // The end of the hold: after a plain run (`deliver`) the held signals
    // reach the program as they would have, otherwise they are dropped.
    // Only system calls: safe on any way out.
    static void end(bool deliver) noexcept {
        if (!active_)
            return;
        active_ = false;
        for (std::size_t i = 0; i < kCount; ++i) {
            if (!replaced_[i])
                continue;
            // signal.signal() in the meantime put an action of its own in:
            // that one stays.
            struct sigaction current {};
            if (::sigaction(kSignals[i], nullptr, &current) == 0 && current.sa_handler == &noted)
                (void)::sigaction(kSignals[i], &previous_[i], nullptr);
        }
        for (std::size_t i = 0; i < kCount; ++i) {
            if (::sigismember(&saved_mask_, kSignals[i]))
                continue;  // blocked by the caller before us: theirs to take
            if (deliver) {
                if (arrived_[i])
                    (void)::raise(kSignals[i]);  // pending until the mask goes back
            } else {
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, kSignals[i]);
                const struct timespec now {};
                while (::sigtimedwait(&one, nullptr, &now) > 0) {
                }
            }
            arrived_[i] = 0;
        }
        (void)::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    }

    // _report_is_final(): while one is open, a hold outlives run_with_json.
    static void open_scope() { ++scopes_; }
    static void close_scope() noexcept {
        if (scopes_ > 0 && --scopes_ == 0)
            end(false);
    }
    static bool scoped() { return scopes_ > 0; }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM};
    static constexpr std::size_t kCount = sizeof kSignals / sizeof kSignals[0];

    static void noted(int sig) {
        for (std::size_t i = 0; i < kCount; ++i)
            if (kSignals[i] == sig)
                arrived_[i] = 1;
    }

    static sigset_t signal_set() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kSignals)
            sigaddset(&set, sig);
        return set;
    }

    static inline bool active_ = false;
    static inline int scopes_ = 0;
    static inline sigset_t saved_mask_{};
    static inline struct sigaction previous_[kCount]{};
    static inline bool replaced_[kCount]{};
    static inline volatile std::sig_atomic_t arrived_[kCount]{};
};

// Acts on the signals the interpreter has taken in and not yet acted on;
// the first error their handlers raise is thrown (once all are done).
void act_on_pending_signals() {
    std::optional<nb::python_error> first;
    // Each round acts on at least one signal, or ends.
    for (int round = 0; round < 64 && PyErr_CheckSignals() < 0; ++round) {
        if (!first)
            first.emplace();
        else
            PyErr_Clear();
    }
    if (first)
        throw std::move(*first);
}

// ------------------------------------------------------------- JSON run

struct ErrorRecord {
    const char *code;
    const char *message;
    const char *action;
};

constexpr ErrorRecord kBadArguments{"CFG-001", "命令行参数无效", "运行 ravik --help 检查参数"};
constexpr ErrorRecord kRuntimeError{"RUN-001", "运行时异常", "检查配置与环境后重试"};
constexpr ErrorRecord kInterrupted{"RUN-002", "发布已中断，部分平台结果可能尚未确认",
                                   "检查平台作品状态后再决定是否重试"};

void record_mapped(const ErrorRecord &rec) {
    g.get("record_error")(nb::str(rec.code), nb::str(rec.message), nb::str(rec.action));
}

// Run `command` and map its outcome to the run's code; an exception that is
// neither an exit request, an interrupt nor an Exception propagates.  The
// interrupt hold begins the moment the command is done; a signal that came
// in during its last steps and was not yet acted on is acted on then, as
// part of the work.  `held` tells whether this call began the hold.
nb::object call_mapped(nb::handle command, bool &held) {
    const bool hold = InterruptHold::can_hold();
    std::optional<nb::python_error> failure;
    nb::object code;
    try {
        code = ravik::steal_or_throw(PyObject_CallNoArgs(command.ptr()));
    } catch (nb::python_error &err) {
        failure.emplace(std::move(err));
    }
    held = hold && InterruptHold::begin();
    try {
        HandledScope handling(failure ? failure->value() : nb::handle());
        act_on_pending_signals();
    } catch (nb::python_error &late) {
        if (failure)
            ravik::set_context_unless_chained(late.value(), failure->value());
        failure.emplace(std::move(late));
    }
    if (!failure)
        return code;

    nb::python_error &err = *failure;
    HandledScope handling(err.value());
    if (ravik::matches(err, PyExc_SystemExit)) {
        nb::object exit_code = err.value().attr("code");
        if (PyLong_Check(exit_code.ptr())) {
            if (truthy(exit_code))
                record_mapped(kBadArguments);
            return exit_code;
        }
        record_mapped(kBadArguments);
        return nb::int_(2);
    }
    if (ravik::matches(err, PyExc_KeyboardInterrupt)) {
        record_mapped(kInterrupted);
        return nb::int_(130);
    }
    if (ravik::matches(err, PyExc_Exception)) {
        record_mapped(kRuntimeError);
        return nb::int_(2);
    }
    throw std::move(err);
}

// The JSON text with every character UTF-8 cannot encode -- a lone
// surrogate, as an argument or a file name with bytes that are not UTF-8
// decodes to -- written as its JSON escape (\udcff).  Such characters only
// stand inside JSON strings, where the escape reads back as the same
// character; all other text, Chinese included, stays as it is.  So the line
// is valid UTF-8 whatever the stream's error handler.
nb::object utf8_safe(nb::handle text) {
    nb::object encoded = ravik::steal_or_throw(
        PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return ravik::steal_or_throw(PyUnicode_DecodeUTF8(
        PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()), "strict"));
}

// Whether the text of `out` reaches its bytes as something other than
// UTF-8: a stream with an encoding of its own and a binary buffer beneath
// (a legacy locale's standard output, PYTHONIOENCODING).  A stream that
// takes text only (an in-memory one) takes the line as text.
bool encodes_otherwise(nb::handle out) {
    if (!ravik::has_attr(out, "encoding") || !ravik::has_attr(out, "buffer"))
        return false;
    nb::object encoding = out.attr("encoding");
    if (!PyUnicode_Check(encoding.ptr()))
        return false;
    nb::object name = ravik::import("codecs").attr("lookup")(encoding).attr("name");
    return !name.equal(nb::str("utf-8"));
}

// Prints the report's line: UTF-8, whatever the stream's encoding, as JSON
// between programs is.  Through a stream that encodes otherwise, the line's
// bytes go to its buffer (after what the stream holds), and the line end
// through the stream, which writes it as its own newline setting says.
// Flushed while the interrupt hold still stands: a line left in the buffer
// would be written at exit, after the hold.
void print_line(nb::handle text) {
    nb::object line = utf8_safe(text);
    nb::object out = ravik::import("sys").attr("stdout");
    if (!encodes_otherwise(out)) {
        ravik::print(line, "flush"_a = true);
        return;
    }
    out.attr("flush")();
    nb::object buffer = out.attr("buffer");
    nb::object data = ravik::steal_or_throw(PyUnicode_AsUTF8String(line.ptr()));
    const Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    Py_ssize_t done = 0;
    while (done < size) {  // a raw buffer (an unbuffered stream) may take part of it
        nb::object rest = done == 0 ? data
                                    : ravik::steal_or_throw(PyBytes_FromStringAndSize(
                                          PyBytes_AS_STRING(data.ptr()) + done, size - done));
        nb::object n = buffer.attr("write")(rest);
        if (!PyLong_Check(n.ptr()))
            ravik::raise_os_error(EAGAIN, nb::handle());  // a non-blocking raw writer took none
        done += PyLong_AsSsize_t(n.ptr());
    }
    ravik::print("flush"_a = true);
}

nb::object run_in_discipline(nb::handle command, nb::handle report, bool &held) {
    Discipline discipline;
    discipline.enter();
    nb::object code;
    try {
        code = call_mapped(command, held);
    } catch (nb::python_error &err) {
        HandledScope handling(err.value());
        discipline.exit(err.type(), err.value(), err.traceback());
        throw;
    }
    nb::handle none = Py_None;
    discipline.exit(none, none, none);

    nb::object doc = report.attr("document")(code);
    nb::object text = ravik::import("json").attr("dumps")(doc, "ensure_ascii"_a = false);
    // No standard output at all (descriptor 1 was closed when the
    // interpreter started, or sys.stdout was set to None): print would drop
    // the line without a word, and the caller would take the code for one
    // its reader had seen.  It is refused as a closed descriptor refuses it.
    if (PyObject *out = PySys_GetObject("stdout"); out == Py_None)
        ravik::raise_os_error(EBADF, nb::handle());
    print_line(text);
    return code;
}

nb::object run_with_json(nb::object command) {
    // However it ends, a hold it began ends with it, unless _report_is_final()
    // keeps it for longer.
    struct EndOfRun {
        bool held = false;
        ~EndOfRun() {
            if (held && !InterruptHold::scoped())
                InterruptHold::end(true);
        }
    } end_of_run;
    // The line goes out whole to a reader that is alive, also through a
    // non-blocking descriptor, and what the command says on a standard
    // error that refuses it costs neither the line nor the code.
    ravik_output::SteadyStreams streams;
    streams.enter();
    return ravik::finally(
        [&] {
            nb::object report = g.get("JsonReport")();
            nb::object var = g.get("_report");
            nb::object token = var.attr("set")(report);
            return ravik::finally([&] { return run_in_discipline(command, report, end_of_run.held); },
                                  [&] { var.attr("reset")(token); });
        },
        [&] { streams.exit(); });
}

// _report_is_final(): see InterruptHold.
struct ReportIsFinal {
    bool used = false;
    bool open = false;
};

// ------------------------------------------------------ module objects

nb::object make_json_report(nb::module_ &m) {
    nb::object dataclasses = ravik::import("dataclasses");
    nb::object field = dataclasses.attr("field");
    nb::handle list_type = reinterpret_cast<PyObject *>(&PyList_Type);
    nb::handle dict_type = reinterpret_cast<PyObject *>(&PyDict_Type);

    nb::list fields;
    fields.append(nb::make_tuple("results", "list", field("default_factory"_a = list_type)));
    fields.append(nb::make_tuple("errors", "list", field("default_factory"_a = list_type)));
    fields.append(nb::make_tuple("mode", "str", "publish"));
    fields.append(nb::make_tuple("run_id", "Optional[str]", nb::none()));
    fields.append(nb::make_tuple("planned", "list", field("default_factory"_a = list_type)));
    fields.append(nb::make_tuple("result_positions", "dict", field("default_factory"_a = dict_type)));
    fields.append(nb::make_tuple("next_position", "int", 0));

    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = nb::str(
        "The machine-readable outcome of one publishing command: the dry-run plan, "
        "each platform's result at its reserved position, and the run's errors.");
    ns["document"] = nb::cpp_function(
        &document, nb::is_method(), nb::name("document"), "exit_code"_a.none(),
        nb::sig("def document(self, exit_code: int) -> dict"),
        "The report document for ``exit_code``: results in reserved order, plan and errors shared.");
    return dataclasses.attr("make_dataclass")("JsonReport", fields, "namespace"_a = ns);
}

nb::object typed_dict(nb::module_ &m, const char *name,
                      std::initializer_list<std::pair<const char *, nb::handle>> keys) {
    nb::dict annotations;
    for (const auto &[key, type] : keys)
        annotations[key] = type;
    nb::object td = ravik::import("typing").attr("TypedDict")(name, annotations);
    nb::setattr(td, "__module__", m.attr("__name__"));
    return td;
}

void make_typed_dicts(nb::module_ &m) {
    nb::object typing = ravik::import("typing");
    nb::handle str_t = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    nb::handle int_t = reinterpret_cast<PyObject *>(&PyLong_Type);
    nb::handle bool_t = reinterpret_cast<PyObject *>(&PyBool_Type);
    nb::handle list_t = reinterpret_cast<PyObject *>(&PyList_Type);
    nb::handle dict_t = reinterpret_cast<PyObject *>(&PyDict_Type);
    nb::object any = typing.attr("Any");
    nb::object opt_str = typing.attr("Optional")[str_t];

    nb::object error_entry = typed_dict(m, "JsonErrorEntry",
                                        {{"error_code", str_t}, {"message", str_t}, {"action", str_t}});
    nb::object plan_entry = typed_dict(m, "JsonPlanEntry",
                                       {{"material", any},
                                        {"content_type", str_t},
                                        {"title", str_t},
                                        {"platforms", list_t},
                                        {"publish_time", opt_str},
                                        {"convert_to_video", bool_t}});
    nb::object result_entry = typed_dict(m, "JsonResultEntry",
                                         {{"material", any},
                                          {"content_type", opt_str},
                                          {"platform", str_t},
                                          {"success", bool_t},
                                          {"message", opt_str},
                                          {"error_code", opt_str},
                                          {"result_url", opt_str},
                                          {"result_id", opt_str},
                                          {"safe_to_retry", bool_t},
                                          {"reused", bool_t},
                                          {"action", opt_str}});
    nb::object plan_list = list_t[plan_entry];
    nb::object result_list = list_t[result_entry];
    nb::object error_list = list_t[error_entry];
    nb::object document_td = typed_dict(m, "JsonReportDocument",
                                        {{"schema_version", int_t},
                                         {"mode", str_t},
                                         {"run_id", opt_str},
                                         {"planned", plan_list},
                                         {"exit_code", int_t},
                                         {"summary", dict_t},
                                         {"results", result_list},
                                         {"errors", error_list}});

    m.attr("JsonPlanEntry") = plan_entry;
    m.attr("JsonResultEntry") = result_entry;
    m.attr("JsonErrorEntry") = error_entry;
    m.attr("JsonReportDocument") = document_td;
}

// The class `name` of the module's package-internal context managers:
// `with` calls enter(self), then exit(self, type, value, traceback), and
// lets the block's exception go on.
template <typename T, typename Enter, typename Exit>
void context_manager_class(nb::module_ &m, const char *name, Enter enter, Exit exit) {
    nb::class_<T>(m, name)
        .def("__enter__", enter, nb::sig("def __enter__(self) -> None"))
        .def("__exit__",
             [exit](T &self, nb::handle type, nb::handle value, nb::handle tb) {
                 exit(self, type, value, tb);
                 return false;
             },
             "exc_type"_a.none(), "exc"_a.none(), "tb"_a.none(),
             nb::sig("def __exit__(self, exc_type: object, exc: object, tb: object) -> bool"));
}

}  // namespace

RAVIK_MODULE(output, m) {
    g.bind(m);
    m.doc() = "Collect machine-readable outcomes without parsing human-readable logs.";

    // Make sure what the run relies on is loaded with the module.
    for (const char *name : {"os", "sys", "json", "contextlib", "builtins", "codecs"})
        ravik::import(name);

    m.attr("_report") = ravik::import("contextvars")
                            .attr("ContextVar")("publish_json_report", "default"_a = nb::none());

    // The report's field annotations are texts naming `Optional`; keep the
    // name resolvable here, as `from typing import Optional` would.
    m.attr("Optional") = ravik::import("typing").attr("Optional");
    make_typed_dicts(m);
    m.attr("JsonReport") = make_json_report(m);

    m.def("register_result_order", &register_result_order, "platforms"_a.none(),
          nb::sig("def register_result_order(platforms: list) -> dict"),
          "Reserve output positions before tasks start; completed results stay immediate.");
    m.def("record_result", &record_result, "params"_a.none(), "platform"_a.none(), "result"_a.none(),
          nb::sig("def record_result(params: dict, platform: str, result: dict) -> None"),
          "Record one platform's outcome at its reserved output position.");
    m.def("record_plan", &record_plan, "items"_a.none(),
          nb::sig("def record_plan(items: list) -> None"),
          "Record the materials a dry run would publish (replaces any earlier plan).");
    m.def("record_run", &record_run, "run_id"_a.none(), "mode"_a.none(),
          nb::sig("def record_run(run_id: str, mode: str) -> None"),
          "Record the run's identifier and mode.");
    m.def("record_error", &record_error, "code"_a.none(), "message"_a.none(), "action"_a.none(),
          nb::sig("def record_error(code: str, message: str, action: str) -> None"),
          "Record a run error with its code and the action advised to the user.");

    context_manager_class<Discipline>(
        m, "_DiagnosticsToStderr", [](Discipline &d) { d.enter(); },
        [](Discipline &d, nb::handle type, nb::handle value, nb::handle tb) { d.exit(type, value, tb); });
    m.def("_diagnostics_to_stderr", []() { return Discipline(); },
          nb::sig("def _diagnostics_to_stderr() -> _DiagnosticsToStderr"),
          "Redirect the interpreter's standard output, and the standard-output descriptor that "
          "child processes inherit, to standard error; restore both on exit.");

    m.def("run_with_json", &run_with_json, "command"_a.none(),
          nb::sig("def run_with_json(command: collections.abc.Callable[[], int]) -> int"),
          "Run ``command`` with every output on stderr, then print the run report as one "
          "JSON line on stdout and return the exit code.  The line is UTF-8 whatever "
          "stdout's encoding.  With no stdout at all "
          "(``sys.stdout`` is None) the line cannot be written: OSError (EBADF).  Within the "
          "run the standard streams are steady (see ``_steady_streams``): the line waits for "
          "a live reader also through a non-blocking descriptor, and what standard error "
          "refuses is dropped.\n\n"
          "Once ``command`` has returned, SIGINT and SIGTERM are held until the line is "
          "written: they reach the caller after the return.");

    ravik_output::define_steady_streams(m);
    context_manager_class<ravik_output::SteadyStreams>(
        m, "_SteadyStreams", [](ravik_output::SteadyStreams &s) { s.enter(); },
        [](ravik_output::SteadyStreams &s, nb::handle, nb::handle, nb::handle) { s.exit(); });
    m.def("_steady_streams", []() { return ravik_output::SteadyStreams(); },
          nb::sig("def _steady_streams() -> _SteadyStreams"),
          "Within the block, standard output and standard error wait for room where their "
          "descriptor would block (a non-blocking pipe), as a blocking descriptor waits for its "
          "reader, and standard error is best effort: a write it refuses is dropped.  A character "
          "their encoding cannot write is replaced rather than raised.  Only the interpreter's "
          "own streams (sys.__stdout__, sys.__stderr__) are stood in for; streams a program put "
          "in their place are left as they are.");

    context_manager_class<ReportIsFinal>(
        m, "_ReportIsFinal",
        [](ReportIsFinal &r) {
            if (r.used)
                ravik::raise(PyExc_RuntimeError, "_report_is_final() can be entered only once");
            r.used = r.open = true;
            InterruptHold::open_scope();
        },
        [](ReportIsFinal &r, nb::handle, nb::handle, nb::handle) {
            if (r.open) {
                r.open = false;
                InterruptHold::close_scope();
            }
        });
    m.def("_report_is_final", []() { return ReportIsFinal(); },
          nb::sig("def _report_is_final() -> _ReportIsFinal"),
          "Within the block, the report of a JSON run is the program's last word: once the "
          "command of run_with_json has returned, SIGINT and SIGTERM are held until the block "
          "ends, and dropped then.");
}
