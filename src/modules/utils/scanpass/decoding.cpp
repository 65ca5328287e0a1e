// Decoding a QR image in a process of its own.
//
// OpenCV's decoders and QR detectors run on whatever a file holds: a damaged
// animation frame can crash the PNG reader, a JPEG 2000 palette can take
// gigabytes, and some pictures keep a detector busy for minutes.  So the
// decoding runs in a child process under limits that the kernel enforces,
// and whatever happens there, the caller gets the text or None.
//
// The caller is multi-threaded (an event loop, a browser driver, OpenCV's
// own pools), and a fork of it could inherit a lock held by another thread.
// The children come from a server instead: a fresh interpreter, started
// through multiprocessing's "spawn" method at the first decoding, which
// imports this module (and with it OpenCV), stays single-threaded and forks
// one child per image.  It lives as long as its caller: it watches its
// control socket, and when the caller is gone (ended or killed) it kills its
// children and exits; each child is also killed by the kernel when the
// server dies (PR_SET_PDEATHSIG, the server being single-threaded).  The
// server and its children hold no descriptor of the caller's standard input
// or output (a reader waiting for the end of the caller's output must not
// wait for them); their standard error is the caller's.  The server runs in
// a session of its own (a terminal's Ctrl-C is the caller's to handle), is
// started without Python code between its spawn and the end of its start
// (an interrupt cannot leave it half started), and is replaced when a call
// finds it gone or stopped; a process forked from the caller starts one of
// its own.  A caller whose interpreter cannot be started again gets None
// and a warning, as for any other failed decoding.
//
// A decoding, over the control socket: the caller sends the open image file
// and one end of a fresh socket pair; the server forks a child holding both,
// and reports on that socket how the child ended once it has reaped it.  The
// child reports its result first, on the same socket.  The caller waits for
// the report, and asks the server to kill the child (one byte on its end, or
// by closing it) when the wall time is up or the wait is interrupted.
//
// The limits, set by the child before it reads the file:
//  * memory: the child's resident memory may grow by `kMemoryBudget` over
//    the server's (whose pages it starts with), so that the caller and its
//    decoding together stay within 1.25 times what the largest ordinary
//    image (8000 x 5000) costs decoded in the caller on one thread: a QR
//    PNG of that size takes about 410 MiB more than the server.  A thread
//    of the child watches it (see watch_memory) and ends the child with the
//    limit's report once it is past.  Address space that decoders reserve
//    without using (a one-strip TIFF, WebP alpha planes, the stacks and
//    malloc arenas of a library's threads) does not count; it is bounded
//    only by a backstop, `kAddressSpaceBudget` over the server's
//    (RLIMIT_AS), against reservations of many gigabytes: an allocation past
//    it fails in the decoder, which then reads nothing (reported as the
//    memory limit's too).
//  * processor time: `kProcessorTime` for the child (ITIMER_PROF, whose
//    signal ends it, and RLIMIT_CPU a second later).  The same image takes
//    3 to 4 s of it; two such decodings on one processor, or one among many
//    busy processes, take longer in wall time but no more processor time.
//  * wall time: `kCallTime` for the call, server start included, for a
//    child that makes no progress (stopped, blocked); far beyond what load
//    alone makes of the processor time.  The child gets what is left of it
//    (a timer whose signal ends it), and the caller has it killed a little
//    later if it is still there (a stopped child takes no signal but
//    SIGKILL).
//  * threads: OpenCV's pool is one thread, so the cost is the same on one
//    core and on many.
//  * no core file: a crash is one more outcome (RLIMIT_CORE 0, and not
//    dumpable, for a kernel that hands cores to a program, which may
//    disregard the size limit).
// The child needs a handful of descriptors (see keep_only): a low
// descriptor limit of the caller holds for its server and children too.
#include "scanpass.hpp"

#include <ravik/fdpass.hpp>
#include <ravik/procstat.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace scanpass {

namespace {

using namespace nb::literals;

// What a child's resident memory may grow to above the server's, and how
// fast the watch on it assumes it can grow (a decoder writing fresh pages
// as fast as the kernel gives them: about 8 MiB a millisecond here).
constexpr std::uint64_t kMemoryBudget = std::uint64_t{448} << 20;
constexpr std::uint64_t kFastestGrowth = std::uint64_t{16} << 20;  // bytes a millisecond
// A backstop only: address space that a decoder reserves, far above what
// any image that keeps to the budget reserves (thread stacks and malloc
// arenas of its libraries' pools count here, touched or not).
constexpr std::uint64_t kAddressSpaceBudget = std::uint64_t{4} << 30;
constexpr auto kProcessorTime = std::chrono::seconds(9);
constexpr auto kCallTime = std::chrono::seconds(60);
// How much longer than the child's own limit the caller waits before it has
// the child killed, and how long it then waits for the server's report.
constexpr auto kCallerGrace = std::chrono::milliseconds(500);
constexpr auto kKillWait = std::chrono::seconds(5);
// A result message: its kind, then text.
constexpr std::size_t kMaxMessage = 64 * 1024;

// What a child reports (the first byte of its message) and the server adds.
enum Message : char {
    kText = 'T',      // the decoded text follows, UTF-8
    kNothing = 'N',   // no image, or no code in it
    kCvError = 'E',   // an OpenCV error; its message follows
    kMemory = 'M',    // an allocation failed
    kFailed = 'F',    // another error; its description follows
    kStatus = 'S',    // from the server: the child's wait status
    kKill = 'K',      // from the caller: kill the child
    kJob = 'J',       // from the caller: a decoding (with two descriptors)
};

using Clock = std::chrono::steady_clock;

void close_fd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// ---------------------------------------------------------------- the child

// The child's report, after the decoding.
void report(int sock, char kind, const std::string &text = {}) {
    std::string message(1, kind);
    message += text.substr(0, kMaxMessage - 1);
    ::send(sock, message.data(), message.size(), MSG_NOSIGNAL);
}

// A size from this process's statm line (`field` 0: the address space,
// 1: the resident memory), in bytes; `statm` open on /proc/self/statm, or
// -1 to open it here.
std::uint64_t statm_bytes(int field, int statm = -1) {
    const int fd = statm >= 0 ? statm : ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    char line[128];
    const ssize_t n = fd >= 0 ? ::pread(fd, line, sizeof line - 1, 0) : -1;
    if (fd >= 0 && statm < 0)
        ::close(fd);
    if (n <= 0)
        return 0;
    line[n] = '\0';
    char *at = line;
    unsigned long long pages = 0;
    for (int i = 0; i <= field; ++i)
        pages = std::strtoull(at, &at, 10);
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The peak of this process's address space, in bytes (VmPeak).
std::uint64_t address_space_peak() {
    std::FILE *status = std::fopen("/proc/self/status", "r");
    unsigned long kib = 0;
    if (status) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmPeak: %lu kB", &kib) == 1)
                break;
        std::fclose(status);
    }
    return static_cast<std::uint64_t>(kib) << 10;
}

// Whether a decoder that read nothing was stopped by the memory limit.  The
// decoders catch their own failed allocations and read nothing, as for data
// they cannot read; a failed allocation leaves ENOMEM in errno (nothing that
// succeeds clears it), and one of many small ones brings the address space
// up to the limit.
bool stopped_by_memory_limit(std::uint64_t limit) {
    constexpr std::uint64_t kNearLimit = std::uint64_t{32} << 20;
    return errno == ENOMEM || address_space_peak() + kNearLimit >= limit;
}

// The text a detector reads in `image`, or an empty string.
std::string detected(nb::handle detector, nb::handle image) {
    nb::object text = ravik::steal_or_throw(
        PySequence_GetItem(detector.attr("detectAndDecode")(image).ptr(), 0));
    Py_ssize_t size = 0;
    PyObject *bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!bytes)
        throw nb::python_error();
    nb::object owned = nb::steal(bytes);
    char *data = nullptr;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) != 0)
        throw nb::python_error();
    return std::string(data, static_cast<std::size_t>(size));
}

// The watch on a child's resident memory: a thread of its own that reads
// the resident size, sooner the nearer it is to `limit`, and ends the child
// with the memory limit's report once it is past.  It reads ahead of a
// growth of up to `kFastestGrowth`: what the child holds past the limit is
// what it takes while the thread waits for a processor (about 1 MiB on an
// idle machine).
struct MemoryWatch {
    int statm;
    int sock;
    std::uint64_t limit;
};

void *watch_memory(void *arg) {
    const MemoryWatch watch = *static_cast<MemoryWatch *>(arg);
    for (;;) {
        const std::uint64_t resident = statm_bytes(1, watch.statm);
        if (resident > watch.limit) {
            const char kind = kMemory;
            ::send(watch.sock, &kind, 1, MSG_NOSIGNAL);
            ::_exit(0);
        }
        const std::uint64_t nanoseconds =
            std::clamp<std::uint64_t>((watch.limit - resident) * 1'000'000 / kFastestGrowth, 100'000, 5'000'000);
        const timespec pause{0, static_cast<long>(nanoseconds)};
        ::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
    }
}

// Moves `image` to descriptor 3 and `sock` to 4, and closes every other
// descriptor above the standard ones, needing no descriptor past 6 (a low
// limit of descriptors holds for the child too).
bool keep_only(int image, int sock) {
    int from = 3;
    for (const int fd : {std::min(image, sock), std::max(image, sock)}) {
        if (fd < from)
            continue;
        if (fd > from)
            ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(fd - 1), 0);
        from = fd + 1;
    }
    ::close_range(static_cast<unsigned>(from), ~0U, 0);
    if (sock == 3) {  // where the image goes
        const int moved = ::fcntl(sock, F_DUPFD, 5);
        if (moved < 0)
            return false;
        ::close(sock);
        sock = moved;
    }
    if (image != 3 && (::dup2(image, 3) < 0 || ::close(image) != 0))
        return false;
    return sock == 4 || (::dup2(sock, 4) == 4 && ::close(sock) == 0);
}

// In the child, forked from the server with the GIL held: decode the image
// open at `image_fd` and report on `sock`, in at most `milliseconds` of wall
// time; `resident` is the server's resident memory.  Never returns.
[[noreturn]] void run_child(int image_fd, int sock, pid_t server, std::uint32_t milliseconds,
                            std::uint64_t resident) {
    // Killed with the server; a server gone already means a caller gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != server)
        ::_exit(1);
    // A crash of a decoder is an outcome like another: it writes no core
    // file (none at all where the kernel hands cores to a program, which
    // may disregard the size limit).
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_DUMPABLE, 0);
    // Nothing but the image and the report socket is kept open (nor the
    // server's control socket, nor the other children's sockets).
    if (!keep_only(image_fd, sock))
        ::_exit(1);
    sock = 4;

    for (const int sig : {SIGALRM, SIGPROF, SIGXCPU})
        ::signal(sig, SIG_DFL);
    rlimit memory{};
    memory.rlim_cur = memory.rlim_max = statm_bytes(0) + kAddressSpaceBudget;
    ::setrlimit(RLIMIT_AS, &memory);
    // Processor time (a timer whose signal ends the child; the kernel's
    // limit a second later in case the signal is caught), and wall time.
    const auto cpu_seconds = static_cast<rlim_t>(kProcessorTime.count());
    const rlimit cpu{cpu_seconds + 1, cpu_seconds + 2};
    ::setrlimit(RLIMIT_CPU, &cpu);
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(cpu_seconds);
    ::setitimer(ITIMER_PROF, &timer, nullptr);
    timer.it_value.tv_sec = milliseconds / 1000;
    timer.it_value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);

    MemoryWatch watch{::open("/proc/self/statm", O_RDONLY | O_CLOEXEC), sock, resident + kMemoryBudget};
    pthread_attr_t attributes;
    pthread_t watcher;
    if (watch.statm < 0 || ::pthread_attr_init(&attributes) != 0 ||
        ::pthread_attr_setstacksize(&attributes, 64 * 1024) != 0 ||
        ::pthread_create(&watcher, &attributes, watch_memory, &watch) != 0)
        ::_exit(1);

    try {
        nb::object cv2 = ravik::import("cv2");
        errno = 0;
        nb::object image_data = cv2.attr("imread")("/proc/self/fd/3");
        if (image_data.is_none()) {
            report(sock, stopped_by_memory_limit(memory.rlim_cur) ? kMemory : kNothing);
        } else {
            std::string text = detected(cv2.attr("QRCodeDetector")(), image_data);
            if (text.empty())
                text = detected(cv2.attr("QRCodeDetectorAruco")(), image_data);
            report(sock, text.empty() ? kNothing : kText, text);
        }
    } catch (nb::python_error &err) {
        // Telling the error apart may fail in turn (short of memory, say):
        // whatever is thrown here is reported, never left to the bootstrap,
        // which would print it on the caller's standard error.
        try {
            nb::object cv2_error = ravik::import("cv2").attr("error");
            const std::string what = ravik::to_string(err.value());
            if (err.matches(PyExc_MemoryError)) {
                report(sock, kMemory);
            } else if (err.matches(cv2_error)) {
                // cv::Error::StsNoMem: an allocation that failed.
                const long code = PyLong_AsLong(nb::object(err.value().attr("code")).ptr());
                PyErr_Clear();
                report(sock, code == -4 ? kMemory : kCvError, what);
            } else {
                report(sock, kFailed, ravik::to_string(nb::type_name(err.type())) + ": " + what);
            }
        } catch (const std::bad_alloc &) {
            report(sock, kMemory);
        } catch (...) {
            PyErr_Clear();
            report(sock, stopped_by_memory_limit(memory.rlim_cur) ? kMemory : kFailed, "解码出错，且无法说明原因");
        }
    } catch (const std::bad_alloc &) {
        report(sock, kMemory);
    } catch (const std::exception &err) {
        report(sock, kFailed, err.what());
    }
    ::_exit(0);
}

// --------------------------------------------------------------- the server

struct Job {
    pid_t pid;
    int pidfd;  // -1 where the kernel has none: then looked at every turn
    int sock;
    bool killed = false;
};

// The wait status of an ended child and its peak resident size (KiB), sent
// to the caller.
struct Status {
    int wait_status;
    long peak_kib;
};

void end_job(Job &job) {
    int status = 0;
    rusage usage{};
    while (::wait4(job.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    char message[1 + sizeof(Status)] = {kStatus};
    const Status s{status, usage.ru_maxrss};
    std::memcpy(message + 1, &s, sizeof s);
    ::send(job.sock, message, sizeof message, MSG_NOSIGNAL);
    close_fd(job.sock);
    close_fd(job.pidfd);
}

void start_job(std::vector<Job> &jobs, int image_fd, int sock, std::uint32_t milliseconds) {
    const pid_t server = ::getpid();
    const std::uint64_t resident = statm_bytes(1);
    PyOS_BeforeFork();
    const pid_t pid = ::fork();
    if (pid == 0) {
        PyOS_AfterFork_Child();
        run_child(image_fd, sock, server, milliseconds, resident);
    }
    PyOS_AfterFork_Parent();
    ::close(image_fd);
    if (pid < 0) {
        const Status s{W_EXITCODE(127, 0), 0};
        char message[1 + sizeof(Status)] = {kStatus};
        std::memcpy(message + 1, &s, sizeof s);
        ::send(sock, message, sizeof message, MSG_NOSIGNAL);
        ::close(sock);
        return;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    jobs.push_back(Job{pid, pidfd, sock});
}

// The server's loop; ends the process when the caller is gone.
[[noreturn]] void serve(int control) {
    std::vector<Job> jobs;
    for (;;) {
        std::vector<pollfd> fds{{control, POLLIN, 0}};
        bool unwatched = false;
        for (const Job &job : jobs) {
            fds.push_back({job.pidfd, POLLIN, 0});
            fds.push_back({job.killed ? -1 : job.sock, POLLIN, 0});
            unwatched = unwatched || job.pidfd < 0;
        }
        {
            ravik::Unlocked unlocked;
            ::poll(fds.data(), fds.size(), unwatched ? 50 : -1);
        }
        if (fds[0].revents) {
            char request[1 + sizeof(std::uint32_t)] = {};
            int passed[2];
            std::size_t count = 0;
            const ssize_t n = ravik::receive_with_fds(control, request, sizeof request, passed, 2, count);
            if (n <= 0 && (n == 0 || errno != EAGAIN)) {
                // The caller is gone: so are its decodings.
                for (Job &job : jobs)
                    ::kill(job.pid, SIGKILL);
                for (Job &job : jobs)
                    end_job(job);
                ::_exit(0);
            }
            if (n == sizeof request && request[0] == kJob && count == 2) {
                std::uint32_t milliseconds;
                std::memcpy(&milliseconds, request + 1, sizeof milliseconds);
                start_job(jobs, passed[0], passed[1], milliseconds);
            }
            else
                for (std::size_t i = 0; i < count; ++i)
                    ::close(passed[i]);
        }
        // Only the jobs that were polled: one started just now has no entries
        // in `fds` yet, and is looked at from the next turn on.
        for (std::size_t i = 0; i < jobs.size() && 2 + 2 * i < fds.size();) {
            Job &job = jobs[i];
            const pollfd &ended = fds[1 + 2 * i], &asked = fds[2 + 2 * i];
            if (!job.killed && asked.revents) {
                // A request to kill, or the caller's end closed: either way
                // the result is no longer awaited.
                ::kill(job.pid, SIGKILL);
                job.killed = true;
            }
            bool done = ended.revents != 0;
            if (job.pidfd < 0) {
                siginfo_t info{};
                done = ::waitid(P_PID, static_cast<id_t>(job.pid), &info,
                                WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == job.pid;
            }
            if (done) {
                end_job(job);
                jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(i));
                fds.erase(fds.begin() + 1 + 2 * static_cast<std::ptrdiff_t>(i),
                          fds.begin() + 3 + 2 * static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
}

// The server's entry.  The fresh interpreter is started with the command
// line of multiprocessing's "spawn" method, whose bootstrap reads two
// pickles from a pipe: the preparation of the interpreter (only the module
// search path here; notably not the caller's main module, which is neither
// run again nor needed) and an object whose `_bootstrap` it then calls.
// That object is this one, pickled by reference to its class with the
// number of the server's control socket, so the fresh interpreter imports
// this module, and OpenCV with it, before it is called.
struct ServerEntry {
    int control;

    [[noreturn]] void bootstrap(int parent_sentinel) const {
        ::close(parent_sentinel);
        // An interrupt meant for the caller (the server runs in a session
        // of its own, but may be sent one by name): the caller decides what
        // becomes of a decoding.
        ::signal(SIGINT, SIG_IGN);
        // Set before the first fork, so every child has it: one thread in
        // OpenCV's pool; and the detectors' first use (their set-up) done
        // once, here.
        nb::object cv2 = ravik::import("cv2");
        cv2.attr("setNumThreads")(1);
        nb::object numpy = ravik::import("numpy");
        nb::object blank = numpy.attr("full")(nb::make_tuple(64, 64, 3), 255, numpy.attr("uint8"));
        cv2.attr("QRCodeDetector")().attr("detectAndDecode")(blank);
        cv2.attr("QRCodeDetectorAruco")().attr("detectAndDecode")(blank);
        serve(control);
    }
};

// --------------------------------------------------------------- the caller

// The descriptor numbers the server gets: the pipe of its bootstrap, then
// its control socket.
constexpr int kServerPipe = 3, kServerControl = 4;

// The running server, started at the first decoding.  Everything here is
// this process's own: a process forked from the caller gets a state of its
// own (see the fork handlers below), and so a server of its own.
struct Server {
    std::mutex mutex;
    pid_t owner = ::getpid();  // the process this state belongs to
    pid_t pid = -1;            // the server, until it is reaped
    int pidfd = -1;            // the same, where the kernel has them
    int control = -1;
    // Counts the servers started: a call names the server it handed its
    // image to by this number, never by a descriptor's, which a later
    // server may have by then.
    std::uint64_t generation = 0;
    std::vector<int> calls;  // the caller's ends of the decodings in flight
};

std::atomic<Server *> current_server{nullptr};

Server &server() {
    Server *s = current_server.load();
    if (s && s->owner == ::getpid())
        return *s;
    // The first decoding, or a process forked by means that ran none of the
    // handlers below: the state inherited is the parent's, and is left
    // alone (its lock may be held for good, and its descriptors' numbers
    // may have been reused since).
    auto *fresh = new Server;  // never destroyed: the interpreter may outlive static destructors
    if (current_server.compare_exchange_strong(s, fresh))
        return *fresh;
    delete fresh;
    return *s;
}

// The server's lock, taken without the GIL: the holder may be waiting for
// the GIL itself (starting the server runs Python code).
std::unique_lock<std::mutex> lock_server(Server &s) {
    std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
    ravik::Unlocked unlocked;
    lock.lock();
    return lock;
}

// A fork of the caller (os.fork, a multiprocessing pool) takes the server's
// lock first, so that no other thread is starting a server or handing over
// an image meanwhile; the forked process then closes its copies of the
// server's descriptors (it cannot have reused their numbers yet): the
// parent's server must see its caller gone when the parent is, whatever the
// forked process does, and the forked process starts a server of its own.
void before_fork() {
    Server &s = server();
    ravik::Unlocked unlocked;
    s.mutex.lock();
}

void after_fork_in_parent() { server().mutex.unlock(); }

void after_fork_in_child() {
    Server *s = current_server.load();
    if (!s)
        return;
    for (int &fd : s->calls)
        close_fd(fd);
    s->calls.clear();
    close_fd(s->control);
    close_fd(s->pidfd);
    s->pid = -1;
    ++s->generation;
    s->owner = ::getpid();
    s->mutex.unlock();
}

std::string signal_name(int sig) {
    const char *abbrev = ::sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// Ends the server's process and forgets it; `s.mutex` held.  What ended it,
// if it had ended by itself: else an empty string.
std::string end_server(Server &s, bool gone = false) {
    close_fd(s.control);
    std::string ended;
    if (s.pid > 0) {
        // A server found gone (its sockets closed) is on its way out: a
        // moment to end by itself, so that its end is known.
        pollfd p{s.pidfd, POLLIN, 0};
        const bool exited = s.pidfd >= 0 && ::poll(&p, 1, gone ? 1000 : 0) > 0;
        if (!exited) {
            if (s.pidfd >= 0)
                ::syscall(SYS_pidfd_send_signal, s.pidfd, SIGKILL, nullptr, 0);
            else
                ::kill(s.pid, SIGKILL);
        }
        int status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(s.pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (exited && reaped == s.pid)
            ended = WIFSIGNALED(status) ? "解码服务进程被信号 " + signal_name(WTERMSIG(status)) + " 终止"
                                        : "解码服务进程退出码 " + std::to_string(WEXITSTATUS(status));
    }
    close_fd(s.pidfd);
    s.pid = -1;
    return ended;
}

// The directory the caller was in when it loaded this module: relative
// entries of the module search path were found from there.
std::string start_directory;

// Starts the server; `s.mutex` held.  Why it could not be started, or an
// empty string.  Its standard input and output are /dev/null, its standard
// error the caller's; it runs in a session of its own, out of reach of a
// terminal's interrupt, with the signals that it and its children rely on
// in their default state.
std::string start_server(Server &s) {
    end_server(s);
    nb::object os = ravik::import("os");
    nb::object pickle = ravik::import("pickle");
    // The module search path, its relative entries made absolute: the
    // caller may have changed directory since.
    nb::list path;
    nb::object join = os.attr("path").attr("join");
    for (nb::handle entry : ravik::import("sys").attr("path")) {
        if (!start_directory.empty() && nb::isinstance<nb::str>(entry))
            path.append(os.attr("path").attr("normpath")(join(start_directory.c_str(), entry)));
        else
            path.append(entry);
    }
    nb::dict preparation;
    preparation["sys_path"] = path;
    nb::bytes data(ravik::steal_or_throw(PyNumber_Add(
        pickle.attr("dumps")(preparation).ptr(),
        pickle.attr("dumps")(ravik::import("utils.scanpass").attr("_DecodingServer")(kServerControl)).ptr())));
    std::vector<std::string> args;
    for (nb::handle arg : ravik::import("multiprocessing.spawn").attr("get_command_line")("pipe_handle"_a = kServerPipe)) {
        nb::bytes encoded(os.attr("fsencode")(arg));
        args.emplace_back(encoded.c_str(), encoded.size());
    }
    // No Python code from here on: an interrupt cannot leave a server half
    // started.
    ravik::Unlocked unlocked;
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string cause = "无法启动解码服务进程 " + args.front() + ": ";
    // Both pairs above the numbers the server gets them at.
    int pipe[2] = {-1, -1}, control[2] = {-1, -1};
    const auto lift = [](int &fd) {
        if (fd >= 0 && fd <= kServerControl) {
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kServerControl + 1);
            ::close(fd);
            fd = moved;
        }
        return fd >= 0;
    };
    const auto close_all = [&] {
        for (int *fd : {&pipe[0], &pipe[1], &control[0], &control[1]})
            close_fd(*fd);
    };
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe) != 0 ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0 || !lift(pipe[1]) ||
        !lift(control[1])) {
        const int err = errno;
        close_all();
        return cause + std::strerror(err);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], kServerPipe);
    ::posix_spawn_file_actions_adddup2(&actions, control[1], kServerControl);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, kServerControl + 1);
    ::posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    ::sigemptyset(&none);
    ::sigemptyset(&defaults);
    // A caller that ignores SIGCHLD would have the server's children reaped
    // unseen; the others end a child at its limits.
    for (int sig : {SIGCHLD, SIGALRM, SIGXCPU, SIGXFSZ, SIGPIPE})
        ::sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, argv.front(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    close_fd(pipe[1]);
    close_fd(control[1]);
    if (err != 0) {
        close_all();
        return cause + std::strerror(err);
    }
    // The bootstrap reads the pickles, then the server runs; a server that
    // failed to start leaves the send to fail, and is found gone at the
    // first job.
    for (std::size_t sent = 0; sent < data.size();) {
        const ssize_t n = ::send(pipe[0], data.c_str() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    close_fd(pipe[0]);
    s.pid = pid;
    s.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    s.control = control[0];
    ++s.generation;
    return {};
}

// A decoding handed to the server.
struct Handed {
    int sock = -1;                 // the caller's end of its socket pair
    std::uint64_t generation = 0;  // the server's
    std::string failure;           // why no server took it (then no socket)
};

// Hands the image at `fd` to the server, starting it first if none is
// running (or the one running has ended), for a child that may run until
// `until`.
Handed submit(int fd, Clock::time_point until) {
    Server &s = server();
    auto lock = lock_server(s);
    std::string ended;
    for (int attempt = 0;; ++attempt) {
        if (s.control < 0) {
            std::string failure = start_server(s);
            if (!failure.empty())
                return {-1, 0, failure};
        }
        ravik::Unlocked unlocked;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return {-1, 0, std::string("解码进程无法开始: ") + std::strerror(errno)};
        // What is left of the call's time once the server is there.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        const auto milliseconds = static_cast<std::uint32_t>(std::max<long>(left.count(), 1));
        char request[1 + sizeof milliseconds] = {kJob};
        std::memcpy(request + 1, &milliseconds, sizeof milliseconds);
        const int passed[2] = {fd, pair[1]};
        const int err = ravik::send_with_fds(s.control, request, sizeof request, passed, 2);
        ::close(pair[1]);
        if (err == 0) {
            s.calls.push_back(pair[0]);
            return {pair[0], s.generation, {}};
        }
        ::close(pair[0]);
        // The server has ended (killed from outside, say): a new one.
        const std::string why = end_server(s, true);
        if (!why.empty())
            ended = why;
        if (attempt == 1)
            return {-1, 0, ended.empty() ? std::string("解码进程无法开始: ") + std::strerror(err) : ended};
    }
}

// Closes the caller's end of a decoding's socket pair.
void release(int &sock) {
    if (sock < 0)
        return;
    Server &s = server();
    auto lock = lock_server(s);
    s.calls.erase(std::remove(s.calls.begin(), s.calls.end(), sock), s.calls.end());
    close_fd(sock);
}

// Ends the server a decoding was handed to, found gone or stopped, unless
// another one has replaced it since.  What ended it, if it ended by itself.
std::string forget_server(std::uint64_t generation, bool gone) {
    Server &s = server();
    auto lock = lock_server(s);
    if (s.generation != generation || s.control < 0)
        return {};
    ravik::Unlocked unlocked;
    return end_server(s, gone);
}

// Whether the server a decoding was handed to is stopped (SIGSTOP): it
// would never report.  Called without the GIL.
bool server_stopped(std::uint64_t generation) {
    Server &s = server();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.generation != generation || s.control < 0 || s.pid <= 0)
        return false;
    pollfd p{s.pidfd, POLLIN, 0};
    if (s.pidfd >= 0 && ::poll(&p, 1, 0) > 0)
        return false;  // ended: its sockets tell
    ravik::ProcessStat stat;
    return ravik::read_process_stat(s.pid, stat) && stat.state == 'T';
}

// How a decoding ended, as the caller saw it.
struct Outcome {
    std::string result;                // the child's message, empty if none came
    std::optional<Status> status;      // the server's report
    bool timed_out = false;            // the caller had it killed for time
};

enum class Wait { kReported, kTimedOut, kServerGone, kServerStopped };

// Waits for the server's report on `job.sock`, up to `until`.  The GIL is
// released meanwhile.
Wait await_report(const Handed &job, Outcome &outcome, Clock::time_point until, bool interruptible) {
    std::vector<char> buffer(kMaxMessage + 1);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return Wait::kTimedOut;
        ssize_t n = 0;
        bool stopped = false;
        {
            ravik::Unlocked unlocked;
            pollfd p{job.sock, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
            if (ready > 0) {
                do {
                    // A message longer than the buffer reads as its length.
                    n = ::recv(job.sock, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
                } while (n < 0 && errno == EINTR);
                if (n == 0)
                    return Wait::kServerGone;
            } else if (ready == 0) {
                stopped = server_stopped(job.generation);
            }
        }
        if (interruptible && PyErr_CheckSignals() != 0)
            throw nb::python_error();
        if (stopped)
            return Wait::kServerStopped;
        if (n <= 0)
            continue;
        if (buffer[0] == kStatus && static_cast<std::size_t>(n) == 1 + sizeof(Status)) {
            Status s;
            std::memcpy(&s, buffer.data() + 1, sizeof s);
            outcome.status = s;
            return Wait::kReported;
        }
        // The child's message, whole (a datagram arrives whole or not at all).
        // Only its first counts: the memory watch may report the limit while
        // the decoding thread, done, reports its result.
        if (outcome.result.empty() && static_cast<std::size_t>(n) <= kMaxMessage &&
            std::strchr("TNEMF", buffer[0]) != nullptr && buffer[0] != '\0')
            outcome.result.assign(buffer.data(), static_cast<std::size_t>(n));
    }
}

// Has the child killed and waits for the server to report it ended; a
// server that does not is ended.
void kill_child(const Handed &job, Outcome &outcome) {
    const char kill = kKill;
    ::send(job.sock, &kill, 1, MSG_NOSIGNAL);
    const Wait wait = await_report(job, outcome, Clock::now() + kKillWait, false);
    if (wait == Wait::kTimedOut || wait == Wait::kServerStopped)
        forget_server(job.generation, false);
}

}  // namespace

nb::object decode_in_child(int fd, nb::handle qrcode_path) {
    const auto call_ends = Clock::now() + kCallTime;
    Outcome outcome;
    std::string failure, server_ended;
    // A server found ended (killed from outside, say) or stopped before it
    // reported is replaced, and the image handed to the new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Handed job = submit(fd, call_ends);
        if (job.sock < 0) {
            failure = job.failure;
            break;
        }
        struct Releaser {
            int &sock;
            ~Releaser() { release(sock); }
        } releaser{job.sock};

        outcome = Outcome{};
        const auto deadline = call_ends + kCallerGrace;
        Wait wait;
        try {
            wait = await_report(job, outcome, deadline, true);
        } catch (nb::python_error &) {
            // An interrupt: the child is killed before it propagates.
            kill_child(job, outcome);
            throw;
        }
        if (wait == Wait::kTimedOut) {
            outcome.timed_out = true;
            kill_child(job, outcome);
        }
        const bool lost = wait == Wait::kServerGone || wait == Wait::kServerStopped;
        if (lost) {
            const std::string why = forget_server(job.generation, wait == Wait::kServerGone);
            if (!why.empty())
                server_ended = why;
        }
        // A whole message from the child is its result, whether or not the
        // server lived to say how the child ended.
        if (!lost || !outcome.result.empty())
            break;
    }
    if (!failure.empty()) {
        warn(qrcode_path, failure);
        return nb::none();
    }

    const std::string &r = outcome.result;
    const std::string body = r.empty() ? std::string() : r.substr(1);
    if (!r.empty()) {
        switch (r[0]) {
        case kText:
            return ravik::steal_or_throw(
                PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "surrogatepass"));
        case kNothing:
            return nb::none();
        case kCvError:
            ravik::raise(ravik::import("cv2").attr("error")(nb::str(body.c_str(), body.size())));
        case kMemory:
            warn(qrcode_path, "内存超过上限 " + std::to_string(kMemoryBudget >> 20) + " MiB");
            return nb::none();
        default:
            warn(qrcode_path, body);
            return nb::none();
        }
    }
    const int sig = outcome.status && WIFSIGNALED(outcome.status->wait_status)
                        ? WTERMSIG(outcome.status->wait_status) : 0;
    if (!outcome.timed_out && (sig == SIGPROF || sig == SIGXCPU))
        warn(qrcode_path, "处理器时间超过 " + std::to_string(kProcessorTime.count()) + " 秒");
    else if (outcome.timed_out || sig == SIGALRM)
        warn(qrcode_path, "超过 " + std::to_string(kCallTime.count()) + " 秒");
    else if (!outcome.status)
        warn(qrcode_path, server_ended.empty() ? std::string("解码进程意外结束")
                                               : "解码进程意外结束 (" + server_ended + ")");
    else if (WIFSIGNALED(outcome.status->wait_status))
        warn(qrcode_path, "解码进程被信号 " + signal_name(WTERMSIG(outcome.status->wait_status)) + " 终止");
    else
        warn(qrcode_path, "解码进程退出码 " + std::to_string(WEXITSTATUS(outcome.status->wait_status)));
    return nb::none();
}

void bind_decoding(nb::module_ &m) {
    if (char *cwd = ::getcwd(nullptr, 0)) {
        start_directory = cwd;
        std::free(cwd);
    }
    ravik::import("os").attr("register_at_fork")("before"_a = nb::cpp_function(&before_fork),
                                                  "after_in_parent"_a = nb::cpp_function(&after_fork_in_parent),
                                                  "after_in_child"_a = nb::cpp_function(&after_fork_in_child));
    nb::class_<ServerEntry>(m, "_DecodingServer", "The entry of the QR decoding server.")
        .def(nb::init<int>(), "control"_a)
        .def("_bootstrap", &ServerEntry::bootstrap, "parent_sentinel"_a)
        .def("__reduce__", [](nb::handle self) {
            return nb::make_tuple(self.type(), nb::make_tuple(nb::cast<ServerEntry &>(self).control));
        });
}

}  // namespace scanpass
