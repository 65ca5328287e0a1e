// uploader.bilibili_uploader.termpair: the biliup login driven in a
// pseudo-terminal.
//
// biliup's login refuses to run without a terminal and opens its menu of
// login methods on another entry than the QR login.  The run gives it a
// pseudo-terminal, copies everything it draws to our standard error (the QR
// code must stay visible while standard output carries the JSON report),
// picks the QR entry with arrow keys, and ends on the child's exit, a stop
// request or the time limit.
//
// Every wait, read and sleep of the run happens with the interpreter lock
// released, so the event loop and other threads keep going during a login.
// Whatever the child does, the run is bounded: the drain has a time cap, the
// wait for a child that closed its terminal obeys the deadline and the stop
// event, and a child still running when the run fails is killed; the child
// is always reaped before the call returns or raises.
#include <ravik/coro.hpp>
#include <ravik/py.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

ravik::Globals G;

// Fixed values of the run.
constexpr double kTurnWait = 0.5;        // longest wait for output per turn
constexpr double kDrainWait = 0.2;       // silence that ends a drain
constexpr double kDrainLimit = 1.0;      // most time one drain may take
constexpr std::size_t kReadSize = 65536; // most bytes per read
constexpr double kMenuPause = 0.8;       // menu seen -> first key
constexpr double kPressPause = 0.15;     // after each down-arrow press
constexpr double kConfirmPause = 0.3;    // before the confirming key
constexpr double kReapPollMax = 0.05;    // longest sleep between exit polls
constexpr char kDownKey[] = "\x1b[B";
constexpr char kConfirmKey[] = "\r";
constexpr long kFallbackPresses = 1;     // the known layout: QR login is next

const char *const kCursorMark = "\u276f";  // ❯
const char *const kDoneMark = "\u2714";    // ✔

// ---------------------------------------------------------------------------
// Blocking primitives, each with the interpreter lock released.

double monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void check_signals() {
    if (PyErr_CheckSignals() < 0)
        throw nb::python_error();
}

[[noreturn]] void raise_errno(int err) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

void pause(double seconds) {
    const double end = monotonic_now() + seconds;
    for (;;) {
        const double left = end - monotonic_now();
        if (left <= 0)
            return;
        int err = 0;
        {
            ravik::Unlocked nogil;
            timespec ts{};
            ts.tv_sec = static_cast<time_t>(left);
            ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
            if (nanosleep(&ts, nullptr) != 0)
                err = errno;
        }
        if (err == EINTR)
            check_signals();  // a handler's exception ends the pause
    }
}

// Waits up to `seconds` for `fd` to become readable (a hang-up or an error
// condition counts: the read that follows reports it).
bool wait_readable(int fd, double seconds) {
    const double end = monotonic_now() + seconds;
    for (;;) {
        const double left = std::max(0.0, end - monotonic_now());
        const int ms = static_cast<int>(std::ceil(left * 1000.0));
        int rc = 0;
        int err = 0;
        {
            ravik::Unlocked nogil;
            pollfd p{fd, POLLIN, 0};
            rc = ::poll(&p, 1, ms);
            if (rc < 0)
                err = errno;
        }
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (err != EINTR)
            raise_errno(err);
        check_signals();
    }
}

// One read of at most `size` bytes: the byte count, or -1 on an
// operating-system error.
ssize_t read_some(int fd, char *buf, std::size_t size) {
    for (;;) {
        ssize_t n = 0;
        int err = 0;
        {
            ravik::Unlocked nogil;
            n = ::read(fd, buf, size);
            if (n < 0)
                err = errno;
        }
        if (n >= 0)
            return n;
        if (err != EINTR)
            return -1;
        check_signals();
    }
}

// One write of a key; an operating-system error is raised.
void write_key(int fd, const char *data, std::size_t size) {
    for (;;) {
        ssize_t n = 0;
        int err = 0;
        {
            ravik::Unlocked nogil;
            n = ::write(fd, data, size);
            if (n < 0)
                err = errno;
        }
        if (n >= 0)
            return;
        if (err != EINTR)
            raise_errno(err);
        check_signals();
    }
}

// ---------------------------------------------------------------------------
// Captured output.

void append_bytes(nb::handle captured, const char *data, std::size_t size) {
    if (!PyByteArray_Check(captured.ptr()))
        ravik::raise(PyExc_TypeError, "captured output must be a bytearray");
    const Py_ssize_t old = PyByteArray_GET_SIZE(captured.ptr());
    if (PyByteArray_Resize(captured.ptr(), old + static_cast<Py_ssize_t>(size)) < 0)
        throw nb::python_error();
    std::memcpy(PyByteArray_AS_STRING(captured.ptr()) + old, data, size);
}

nb::object decode_output(nb::handle captured) {
    return ravik::steal_or_throw(PyUnicode_DecodeUTF8(
        PyByteArray_AS_STRING(captured.ptr()), PyByteArray_GET_SIZE(captured.ptr()), "replace"));
}

// Appends a chunk to the captured output and mirrors it to standard error.
void take_chunk(nb::handle captured, const char *data, std::size_t size) {
    nb::bytes chunk(data, size);
    append_bytes(captured, data, size);
    G.get("_mirror_to_stderr")(chunk);
}

// ---------------------------------------------------------------------------
// Module functions.

nb::object count_menu_down_presses(nb::object buffered) {
    nb::object ansi = G.get("_ANSI_ESCAPE");
    nb::object title = G.get("MENU_TITLE");
    nb::object empty = nb::str("");

    std::vector<nb::object> plain;
    for (nb::handle line : buffered.attr("splitlines")())
        plain.push_back(ansi.attr("sub")(empty, line));

    // The drawing that counts follows the last title line.
    std::size_t start = 0;
    bool titled = false;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const int found = PySequence_Contains(plain[i].ptr(), title.ptr());
        if (found < 0)
            throw nb::python_error();
        if (found == 1) {
            start = i + 1;
            titled = true;
        }
    }
    if (!titled)
        return nb::none();

    nb::object cursor_mark = nb::str(kCursorMark);
    nb::object done_mark = nb::str(kDoneMark);
    std::vector<nb::object> labels;
    long cursor = -1;
    for (std::size_t i = start; i < plain.size(); ++i) {
        nb::object stripped = plain[i].attr("strip")();
        if (nb::len(stripped) == 0) {
            if (!labels.empty())
                break;
            continue;
        }
        if (nb::cast<bool>(stripped.attr("startswith")(done_mark)))
            break;
        const bool is_cursor = nb::cast<bool>(stripped.attr("startswith")(cursor_mark));
        labels.push_back(stripped.attr("lstrip")(cursor_mark).attr("strip")());
        if (is_cursor)
            cursor = static_cast<long>(labels.size()) - 1;
    }
    if (labels.empty() || cursor < 0)
        return nb::none();

    nb::object option = G.get("QRCODE_OPTION");
    long target = -1;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const int found = PySequence_Contains(labels[i].ptr(), option.ptr());
        if (found < 0)
            throw nb::python_error();
        if (found == 1) {
            target = static_cast<long>(i);
            break;
        }
    }
    if (target < 0)
        return nb::none();
    const long count = static_cast<long>(labels.size());
    return nb::int_(((target - cursor) % count + count) % count);
}

void mirror_to_stderr(nb::object data) {
    try {
        nb::object buffer = G.get("sys").attr("stderr").attr("buffer");
        buffer.attr("write")(data);
        buffer.attr("flush")();
    } catch (nb::python_error &err) {
        if (ravik::matches(err, PyExc_AttributeError) || ravik::matches(err, PyExc_OSError) ||
            ravik::matches(err, PyExc_ValueError))
            return;
        throw;
    }
}

// Collects what the child still writes: until 0.2 s pass without output, a
// read fails or gives nothing, or the drain has lasted its time cap (a
// process that never pauses must not keep the run alive).
void drain(int master, nb::handle captured) {
    std::vector<char> buf(kReadSize);
    const double cap = monotonic_now() + kDrainLimit;
    for (;;) {
        const double left = std::min(kDrainWait, cap - monotonic_now());
        if (left <= 0 || !wait_readable(master, left))
            return;
        const ssize_t n = read_some(master, buf.data(), buf.size());
        if (n <= 0)
            return;
        take_chunk(captured, buf.data(), static_cast<std::size_t>(n));
    }
}

bool stop_requested(nb::handle stop_event) {
    return !stop_event.is_none() && nb::cast<bool>(stop_event.attr("is_set")());
}

void press_menu_keys(int master, nb::handle text) {
    pause(kMenuPause);
    nb::object count = G.get("count_menu_down_presses")(text);
    const long presses = count.is_none() ? kFallbackPresses : nb::cast<long>(count);
    for (long i = 0; i < presses; ++i) {
        write_key(master, kDownKey, sizeof kDownKey - 1);
        pause(kPressPause);
    }
    pause(kConfirmPause);
    write_key(master, kConfirmKey, sizeof kConfirmKey - 1);
}

// After the loop: the child's exit status.  A child that is still running
// (it closed its terminal, so the reads failed) is waited for only until the
// deadline or a stop request, then killed.
nb::object wait_for_child(nb::handle proc, nb::handle stop_event, double deadline,
                          bool killed, bool &timed_out) {
    if (!killed) {
        double nap = 0.001;
        for (;;) {
            nb::object status = proc.attr("poll")();
            if (!status.is_none())
                return status;
            if (stop_requested(stop_event))
                break;
            if (monotonic_now() > deadline) {
                timed_out = true;
                break;
            }
            pause(nap);
            nap = std::min(nap * 2, kReapPollMax);
        }
        proc.attr("kill")();
    }
    return proc.attr("wait")();
}

// On an error: kill the child if it still runs and reap it.  The error on its
// way out is the one the caller gets, so failures here are dropped.
void abandon_child(nb::handle proc) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            if (proc.attr("poll")().is_none())
                proc.attr("kill")();
            proc.attr("wait")();
            return;
        } catch (nb::python_error &) {
        }
    }
}

void close_fd_quietly(int fd) { (void)::close(fd); }

// Closes the master side and removes the QR image; an operating-system error
// of either is ignored.
void release(int master, nb::handle qrcode_path) {
    close_fd_quietly(master);
    try {
        G.get("os").attr("remove")(qrcode_path);
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, PyExc_OSError))
            throw;
    }
}

nb::object run_biliup_termpair(nb::object arguments, nb::object cwd, nb::object timeout,
                               nb::object stop_event) {
    nb::object pty = ravik::import("pty");

    nb::list command;
    command.append(nb::str(G.get("require_biliup_binary")()));
    for (nb::handle arg : nb::iter(arguments))
        command.append(arg);
    nb::object qrcode_path =
        G.get("os").attr("path").attr("join")(cwd, G.get("_QRCODE_IMAGE_NAME"));
    const double limit = PyFloat_AsDouble(timeout.ptr());
    if (limit == -1.0 && PyErr_Occurred())
        throw nb::python_error();

    nb::tuple pair = nb::borrow<nb::tuple>(pty.attr("openpty")());
    const int master = nb::cast<int>(pair[0]);
    const int slave = nb::cast<int>(pair[1]);

    nb::object proc;
    try {
        proc = G.get("subprocess").attr("Popen")(
            command, "stdin"_a = slave, "stdout"_a = slave, "stderr"_a = slave, "cwd"_a = cwd,
            "close_fds"_a = true);
    } catch (...) {
        close_fd_quietly(master);
        close_fd_quietly(slave);
        throw;
    }
    close_fd_quietly(slave);

    nb::object captured = ravik::steal_or_throw(PyByteArray_FromStringAndSize(nullptr, 0));
    bool menu_handled = false;
    bool qrcode_hinted = false;
    bool timed_out = false;
    bool killed = false;
    const double deadline = monotonic_now() + limit;
    nb::object exit_code;

    auto turn_and_wait = [&] {
        std::vector<char> buf(kReadSize);
        for (;;) {
            if (!proc.attr("poll")().is_none()) {
                G.get("_drain")(master, captured);
                break;
            }
            if (stop_requested(stop_event)) {
                proc.attr("kill")();
                killed = true;
                G.get("_drain")(master, captured);
                break;
            }
            if (monotonic_now() > deadline) {
                timed_out = true;
                proc.attr("kill")();
                killed = true;
                G.get("_drain")(master, captured);
                break;
            }

            const bool readable = wait_readable(master, kTurnWait);
            if (!qrcode_hinted &&
                nb::cast<bool>(G.get("os").attr("path").attr("exists")(qrcode_path))) {
                G.get("bilibili_logger")
                    .attr("info")(nb::str("二维码图片已保存: {},终端二维码无法扫描时可打开该图片")
                                      .format(qrcode_path));
                qrcode_hinted = true;
            }
            if (!readable)
                continue;
            const ssize_t n = read_some(master, buf.data(), buf.size());
            if (n < 0)
                break;  // the child closed its terminal
            if (n == 0)
                continue;
            take_chunk(captured, buf.data(), static_cast<std::size_t>(n));

            // The menu is looked for only until its keys have been sent.
            if (menu_handled)
                continue;
            nb::object text = decode_output(captured);
            if (PySequence_Contains(text.ptr(), G.get("MENU_TITLE").ptr()) == 1 &&
                PySequence_Contains(text.ptr(), G.get("QRCODE_OPTION").ptr()) == 1) {
                press_menu_keys(master, text);
                menu_handled = true;
            } else if (PyErr_Occurred()) {
                throw nb::python_error();
            }
        }
        exit_code = wait_for_child(proc, stop_event, deadline, killed, timed_out);
    };
    // The release block runs on every way out, after a child left behind by
    // an error has been stopped.
    ravik::finally([&] { ravik::on_error(turn_and_wait, [&] { abandon_child(proc); }); },
                   [&] { release(master, qrcode_path); });

    nb::object output = decode_output(captured);
    if (timed_out) {
        nb::object exc = G.get("subprocess").attr("TimeoutExpired")(command, timeout,
                                                                    "output"_a = output);
        ravik::raise(exc);
    }
    return G.get("subprocess").attr("CompletedProcess")(command, exit_code, "stdout"_a = output,
                                                        "stderr"_a = nb::none());
}

// The login for callers on the event loop: the blocking run goes to the
// loop's default executor.  A cancellation (or any error) of the await sets
// the stop event and waits for the worker to finish, so the child has been
// killed and reaped, the terminal closed and the QR image removed before the
// caller sees the first exception; further cancellations meanwhile are
// swallowed.
ravik::Coro run_biliup_termpair_async(nb::object arguments, nb::object cwd, nb::object timeout) {
    nb::object effective_timeout = G.get("_resolve_command_timeout")(arguments, timeout);
    nb::object asyncio = G.get("asyncio");
    nb::object loop = asyncio.attr("get_running_loop")();
    nb::object stop_event = G.get("threading").attr("Event")();
    nb::object run = G.get("functools").attr("partial")(
        G.get("run_biliup_termpair"), arguments, cwd, effective_timeout, stop_event);
    nb::object task = loop.attr("run_in_executor")(nb::none(), run);

    ravik::Error first;
    auto keep = co_await ravik::keep(stop_event, task, first);
    {
        ravik::Outcome done = co_await ravik::outcome(asyncio.attr("shield")(task));
        if (done.ok())
            co_return done.value;
        first = done.error;
    }

    nb::object cleanup;
    auto keep_cleanup = co_await ravik::keep(cleanup);
    {
        auto handling = first.handling();
        stop_event.attr("set")();
        cleanup = asyncio.attr("gather")(task, "return_exceptions"_a = true);
        while (!nb::cast<bool>(cleanup.attr("done")())) {
            ravik::Outcome waited = co_await ravik::outcome(asyncio.attr("shield")(cleanup));
            if (!waited.ok() && !waited.error.matches(ravik::cancelled_error()))
                waited.error.rethrow();
        }
    }
    first.rethrow();
}

}  // namespace

RAVIK_MODULE(termpair, m) {
    G.bind(m);
    m.doc() = "The biliup login run in a pseudo-terminal, choosing the QR-code login by itself.";

    for (const char *name : {"asyncio", "functools", "os", "re", "subprocess", "sys", "threading"})
        m.attr(name) = ravik::import(name);
    m.attr("_resolve_command_timeout") =
        ravik::import_from("uploader.bilibili_uploader.runtime", "_resolve_command_timeout");
    m.attr("require_biliup_binary") =
        ravik::import_from("uploader.bilibili_uploader.runtime", "require_biliup_binary");
    m.attr("bilibili_logger") = ravik::import_from("utils.log", "bilibili_logger");

    m.attr("MENU_TITLE") = nb::str("选择一种登录方式");
    m.attr("QRCODE_OPTION") = nb::str("扫码登录");
    m.attr("_ANSI_ESCAPE") = m.attr("re").attr("compile")(nb::str(R"(\x1b\[[0-9;?]*[A-Za-z])"));
    m.attr("_QRCODE_IMAGE_NAME") = nb::str("qrcode.png");

    m.def("count_menu_down_presses", &count_menu_down_presses, "buffered"_a,
          nb::sig("def count_menu_down_presses(buffered: str) -> int | None"),
          "Down-arrow presses that move the menu cursor onto the QR-login entry, read from "
          "the last drawing of the menu in ``buffered``; None when that cannot be told.");
    m.def("_mirror_to_stderr", &mirror_to_stderr, "data"_a,
          nb::sig("def _mirror_to_stderr(data: bytes) -> None"),
          "Write ``data`` unchanged to the byte stream under the current standard error.");
    m.def("_drain", &drain, "master"_a, "captured"_a,
          nb::sig("def _drain(master: int, captured: bytearray) -> None"),
          "Collect what the child still writes on ``master`` into ``captured``.");
    m.def("run_biliup_termpair", &run_biliup_termpair, "arguments"_a, "cwd"_a, "timeout"_a,
          "stop_event"_a = nb::none(),
          nb::sig("def run_biliup_termpair(arguments: list[str], cwd: str, timeout: float, "
                  "stop_event: threading.Event | None = None) -> subprocess.CompletedProcess[str]"),
          "Run one biliup command in a pseudo-terminal until it exits, is stopped or runs out "
          "of time; its output is mirrored to standard error.");
    ravik::def_coro(m, "run_biliup_termpair_async", &run_biliup_termpair_async, "arguments"_a,
                    "cwd"_a, "timeout"_a = nb::none(),
                    "Await the pseudo-terminal biliup run on a worker thread; a cancellation "
                    "stops the child and is raised once the run has finished.");
}
