// uploader.chassis: the standalone QR login. `setup` tests an account's
// stored login and, when asked, renews it by QR code in a short-lived browser
// that `cookie_gen` starts for that alone. The QR source goes to the
// caller's callback; a detected login is saved at once and checked again by
// the cookie check before the outcome is reported as a LoginResult.
//
// `_get_qrcode_utils` hands the platform uploaders the QR presentation
// functions of utils.scanpass, imported only when it is called, so this
// module loads without the image libraries that one needs.
#include "chassis.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ravik::chassis {

using namespace nb::literals;

namespace {

// Removes a login save's staging folder and the file in it.  The library's
// late open (see StagedLoginFile) can make the file once more between the
// unlink and the rmdir; the rmdir then fails and the round is repeated (the
// library opens only once).
void remove_staging(const std::string &folder, const std::string &file) noexcept {
    for (int round = 0; round < 8; ++round) {
        (void)::unlink(file.c_str());
        if (::rmdir(folder.c_str()) == 0 || (errno != ENOTEMPTY && errno != EEXIST))
            break;
    }
}

// The staging folders of the process's login saves, each listed from its
// creation until its save removes it.  A save whose coroutine is never
// closed (a program that leaves its event loop on a KeyboardInterrupt and
// ends, say) never reaches its own clean-up; what is still listed when the
// interpreter exits is removed then, by an exit function (atexit) installed
// with the first save.  Only an exit that runs no code at all (SIGKILL,
// os._exit) can leave a folder behind.  The exit functions run once the
// interpreter has joined the worker threads, so the library's late write
// (see StagedLoginFile) has happened by then or never will.
//
// A save may be committing on another thread meanwhile (a daemon thread's
// event loop): its rename and the removal each act on the staging entry as a
// whole, so the login file ends as the old one or the new one, and the save
// fails with the error of its rename when it comes second.  A child made
// by fork inherits the list but not the saves: it removes only folders its
// own process listed.
class LiveStagings {
public:
    // Installs the exit function, once; the caller holds the GIL.
    static void watch_exit() {
        static bool watching = false;  // guarded by the GIL
        if (watching)
            return;
        ravik::import("atexit").attr("register")(nb::cpp_function(&remove_left));
        watching = true;
    }

    static void add(const void *save, const std::string &folder, const std::string &file) {
        State &state = shared();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.entries[save] = Entry{::getpid(), folder, file};
    }

    // Takes `save` off the list: true when it was there, and so its folder
    // is the caller's to remove (false: the exit function removed it).
    static bool take(const void *save) noexcept {
        State &state = shared();
        std::lock_guard<std::mutex> lock(state.mutex);
        return state.entries.erase(save) != 0;
    }

private:
    struct Entry {
        pid_t pid;
        std::string folder;
        std::string file;
    };
    struct State {
        std::mutex mutex;
        std::map<const void *, Entry> entries;
    };

    // Never destroyed: a save may end during the interpreter's finalization.
    static State &shared() {
        static State *state = new State;
        return *state;
    }

    static void remove_left() {
        std::vector<Entry> left;
        {
            State &state = shared();
            std::lock_guard<std::mutex> lock(state.mutex);
            const pid_t self = ::getpid();
            for (auto it = state.entries.begin(); it != state.entries.end();) {
                if (it->second.pid == self) {
                    left.push_back(std::move(it->second));
                    it = state.entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const Entry &entry : left)
            remove_staging(entry.folder, entry.file);
    }
};

// A login save in progress: a folder of its own made beside the file the
// login replaces, and in it the owner-only file the browser library writes.
// Once the library is done, that file is renamed over the login file, so a
// reader sees the old login file or the new one, never a part of one (a
// login file that is a mount point is written in place instead: see
// save_login_file).  A mount point in a folder that takes no new entry
// (a read-only root with one writable login file mounted into it, as some
// containers run) has no staging folder: the state is held as data and
// stored into the file in place (hold).
//
// The library writes on a worker thread, which a cancelled save does not
// stop, with a plain creating open: a file removed under it could come back
// afterwards, with the default mode and the cookies in it.  In a folder of
// its own the clean-up removes the folder as well, and an open that comes
// later finds no folder and creates nothing.
class StagedLoginFile {
public:
    StagedLoginFile() = default;
    StagedLoginFile(const StagedLoginFile &) = delete;
    StagedLoginFile &operator=(const StagedLoginFile &) = delete;
    ~StagedLoginFile() { discard(); }

    // Makes the folder (0700) beside `target` and the empty file (0600) in
    // it, both created exclusively and under names nobody had, and lists the
    // folder in LiveStagings.  Returns 0, or the errno of the failure
    // (nothing is left then).  The caller holds the GIL.
    int stage(const std::string &target) {
        LiveStagings::watch_exit();
        int err = ravik::create_beside(target, [](const std::string &name) {
            return ::mkdir(name.c_str(), 0700) == 0 ? 0 : errno;
        }, folder_);
        if (err != 0)
            return err;
        // An odd umask may have taken the owner's own rights.
        (void)::chmod(folder_.c_str(), 0700);
        file_ = folder_ + "/" + target.substr(target.rfind('/') + 1);
        LiveStagings::add(this, folder_, file_);
        // Readable too: a login file that is a mount point gets a copy of it.
        fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            err = errno;
            discard();
            return err;
        }
        (void)::fchmod(fd_, 0600);
        return 0;
    }

    // The file the library is to write.
    const std::string &path() const { return file_; }

    // In place of stage: the state to store, as the library would write it,
    // into a login file that is a mount point.
    void hold(std::string content) { content_ = std::move(content); }

    // Once the library has written the file: to the disk, then renamed
    // over `target`.  Returns 0, or the errno of the failure (the login file
    // keeps its old content); EBUSY when `target` is a mount point, with the
    // file's content then held (content()) to be stored into `target` in
    // place.  Needs no GIL.
    int replace(const std::string &target) {
        // Flushed first: after a crash the renamed file must not turn out
        // empty, which would lock the account out as surely as a torn one.
        if (::fsync(fd_) != 0)
            return errno;
        return ravik::rename_or_read(fd_, file_, target, content_);
    }

    // What is to be stored in place (hold, or replace's EBUSY).
    const std::string &content() const { return content_; }

private:
    // Removes whatever of the save is left, unless the exit function of
    // LiveStagings has removed it already.
    void discard() noexcept {
        if (fd_ >= 0) {
            (void)::close(fd_);
            fd_ = -1;
        }
        if (folder_.empty())
            return;
        if (LiveStagings::take(this))
            remove_staging(folder_, file_);
        folder_.clear();
    }

    std::string folder_;
    std::string file_;
    int fd_ = -1;
    std::string content_;
};

// Whether a login save whose staging folder `target`'s folder refused with
// `err` is to store the login into `target` in place: the folder is
// read-only (EROFS) or closed to this user (EACCES, EPERM: no right to
// write it, an immutable folder), and `target` is a mount point, which is
// what the in-place store exists for.  A file that is no mount point is
// never written into: a login file in a folder of another user, say, may be
// another user's file, and is left alone with the folder's error.  Other
// failures (a full disk, too many links) are the save's error as they are.
bool stores_in_place_after(int err, const std::string &target) {
    return (err == EROFS || err == EACCES || err == EPERM) && ravik::is_mount_point(target);
}

// Between two tries of the lock of a login file stored in place, in seconds:
// the wait ends this soon after the holder lets go.
constexpr double kLockPollSeconds = 0.05;

// The error of a save that gave up waiting for the lock of `filename` after
// `waited` seconds: TimeoutError, its text saying that nothing was written.
[[noreturn]] void raise_still_locked(double waited, nb::handle filename) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Locked by another process for %g s (the file keeps its old content)", waited);
    ravik::raise_os_error(ETIMEDOUT, text, filename);
}

}  // namespace

VoidCoro save_login_file(nb::object context, nb::object account_file) {
    if (!truthy(account_file)) {
        // The library fetches the state and writes nothing for such a path.
        co_await context.attr("storage_state")("path"_a = account_file);
        co_return;
    }
    // A login file that is a symbolic link stays one: the file it names (to
    // be created, for a dangling link) is the one replaced.
    nb::object resolved = G.get("os").attr("path").attr("realpath")(account_file);
    const std::string target = ravik::os_path(resolved);
    StagedLoginFile staged;
    int err = staged.stage(target);
    if (err != 0 && !stores_in_place_after(err, target))
        ravik::raise_os_error(err, account_file);
    if (err != 0) {
        // No staging place at all, which a read-only container may well
        // have nowhere: the library gives the state as data, turned into the
        // very text it writes to a file (json.dumps, ASCII).
        nb::object state = co_await context.attr("storage_state")();
        nb::object text = ravik::import("json").attr("dumps")(state);
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!utf8)
            throw nb::python_error();
        staged.hold(std::string(utf8, static_cast<std::size_t>(size)));
    } else {
        nb::object staged_path = steal_or_throw(PyUnicode_DecodeFSDefaultAndSize(
            staged.path().data(), Py_ssize_t(staged.path().size())));
        co_await context.attr("storage_state")("path"_a = staged_path);
    }
    const bool held = err != 0;
    if (!held) {
        {
            // The flush waits for the disk: other threads may run meanwhile.
            ravik::Unlocked unlocked;
            err = staged.replace(target);
        }
        if (err == 0)
            co_return;
        if (err != EBUSY)
            ravik::raise_os_error(err, account_file);
    }

    // A mount point: stored into in place, under the lock that makes saves
    // of the file take turns (see ravik::store_in_place).  The lock is tried
    // without waiting, and while another process holds it the event loop
    // runs: other tasks, time-outs, and a cancellation (Ctrl-C, SIGTERM made
    // into one, a caller's wait_for), which ends the wait at the sleep.
    // After _LOGIN_LOCK_TIMEOUT seconds (read now) the save gives up, the
    // login file left as it was.  Inside a clean-up that holds cancellation
    // back (the session's exit save), an interrupt of its owner ends the
    // wait in the same way: the clean-up goes on without this save.
    // The file, and with it the lock once taken, is closed on every way out.
    ravik::InPlaceFile file;
    {
        ravik::Unlocked unlocked;
        err = file.open(target);
        if (err == 0)
            err = file.try_lock();
    }
    if (err == EWOULDBLOCK) {
        nb::object asyncio = G.get("asyncio");
        nb::object loop = asyncio.attr("get_running_loop")();
        auto keep = co_await ravik::keep(asyncio, loop);
        const double bound = nb::cast<double>(G.get("_LOGIN_LOCK_TIMEOUT"));
        const double deadline = loop_time(loop) + bound;
        for (double remaining = bound; err == EWOULDBLOCK && remaining > 0;
             remaining = deadline - loop_time(loop)) {
            if (cleanup_interrupted())
                break;
            const double pause = remaining < kLockPollSeconds ? remaining : kLockPollSeconds;
            co_await asyncio.attr("sleep")(pause);
            err = file.try_lock();
        }
        if (err == EWOULDBLOCK) {
            // The bound as it was set, or the time waited until an interrupt.
            const double left = deadline - loop_time(loop);
            raise_still_locked(left > 0 ? std::round((bound - left) * 10) / 10 : bound, account_file);
        }
    }
    ravik::Left left = ravik::Left::old;
    if (err == 0) {
        ravik::Unlocked unlocked;
        err = file.store(staged.content().data(), staged.content().size(), &left);
    }
    if (err != 0)
        ravik::raise_store_error(err, left, account_file);
}

namespace {

constexpr int kQrPolls = 100;
constexpr int kQrPollWaitMs = 3000;
constexpr int kSaveWaitMs = 2000;

nb::object login_result(bool success, const char *status, nb::handle message,
                        nb::handle account_file, nb::handle current_url = nb::str("")) {
    return G.get("_build_login_result")(success, status, message, account_file, nb::none(),
                                        current_url);
}

Coro setup(nb::object cls, nb::object account_file, nb::object handle, nb::object return_detail,
           nb::object qrcode_callback, nb::object headless) {
    bool valid = false;
    if (truthy(G.get("os").attr("path").attr("exists")(account_file))) {
        nb::object checked = co_await cls.attr("cookie_auth")(account_file);
        valid = truthy(checked);
    }
    if (valid) {
        if (truthy(return_detail))
            co_return login_result(true, "cookie_valid", nb::str("cookie有效"), account_file);
        co_return true;
    }
    if (!truthy(handle)) {
        if (truthy(return_detail))
            co_return login_result(false, "cookie_invalid", nb::str("cookie文件不存在或已失效"),
                                   account_file);
        co_return false;
    }
    nb::object result = co_await cls.attr("cookie_gen")(
        account_file, "qrcode_callback"_a = qrcode_callback, "headless"_a = headless);
    if (truthy(return_detail) || !PyDict_Check(result.ptr()))
        co_return result;
    nb::object success = result["success"];
    co_return success;
}

// Steps of cookie_gen on its page: the logged-in shortcut, or the login
// page, the QR hand-over and the poll. `page` is filled in as soon as the
// page exists, so the guard can report its address.
Coro login_on_qr_page(nb::object cls, nb::object context, nb::object account_file,
                      nb::object qrcode_callback, nb::object slot, PageWatch watch) {
    nb::object page = co_await answered(watch, context.attr("new_page")());
    auto keep = co_await ravik::keep(page);
    slot.attr("append")(page);

    nb::object opened = page_url(page).attr("strip")();
    if (truthy(opened) && !opened.equal(nb::str("about:blank"))) {
        nb::object completed = co_await cls.attr("is_login_completed")(page);
        if (truthy(completed)) {
            nb::object saved =
                co_await cls.attr("_save_state_and_validate")(context, account_file, page);
            co_return saved;
        }
    }

    co_await goto_page(page, cls.attr("LOGIN_URL"));
    co_await page.attr("wait_for_timeout")(kSettleMs);
    nb::object source = co_await cls.attr("extract_qrcode_src")(page);
    if (truthy(source)) {
        nb::dict payload;
        payload["qrcode"] = source;
        payload["account_file"] = account_file;
        co_await G.get("_emit_qrcode_callback")(qrcode_callback, payload);
    }

    for (int poll = 0; poll < kQrPolls; ++poll) {
        nb::object completed = co_await cls.attr("is_login_completed")(page);
        if (truthy(completed)) {
            nb::object saved =
                co_await cls.attr("_save_state_and_validate")(context, account_file, page);
            co_return saved;
        }
        co_await page.attr("wait_for_timeout")(kQrPollWaitMs);
    }
    co_return login_result(false, "timeout", login_message(cls, "扫码登录超时"), account_file,
                           page_url(page));
}

// Inside the driver: the QR browser, its fresh context, the guarded page
// steps, then the plain closes (context, browser) on every way out. The
// browser is watched from its launch on; the page steps and the closes have
// no bound of their own, the watch bounds them from outside.
Coro qr_login_in_browser(nb::object cls, nb::object playwright, nb::object account_file,
                         nb::object qrcode_callback, nb::object headless, PageWatch watch) {
    nb::object browser = co_await cls.attr("_launch_browser")(playwright, headless);
    nb::object context;
    auto keep = co_await ravik::keep(browser, context);
    watch.watch(browser);
    context = co_await answered(watch, cls.attr("_init_context")(browser, nb::none()));

    nb::list slot;  // the page, once opened
    Outcome result;
    auto keep_result = co_await ravik::keep(slot, result);
    result = co_await outcome(
        login_on_qr_page(cls, context, account_file, qrcode_callback, slot, watch));
    // An error that an interrupt caused is no failed login: the interrupt
    // goes on. A page that did not answer is a time-out of the login.
    result.error = timed_out_if_cut(watch, result.error);
    if (result.error && result.error.matches(PyExc_Exception)) {
        nb::object url = slot.size() ? page_url(slot[0]) : nb::object(nb::str(""));
        result.value = login_result(false, "failed", nb::str(result.error.value()), account_file, url);
        result.error.clear();
    }
    {
        auto handling = result.error.handling();
        Outcome closed = co_await outcome(context.attr("close")());
        rethrow_unless_interrupted(closed.error, result.error);
        closed = co_await outcome(browser.attr("close")());
        rethrow_unless_interrupted(closed.error, result.error);
    }
    co_return result.get();
}

Coro cookie_gen(nb::object cls, nb::object account_file, nb::object qrcode_callback,
                nb::object headless, nb::object) {
    // The login file's folder holds cookies and QR codes: owner-only as made.
    G.get("ensure_dir")(G.get("Path")(account_file).attr("parent"), "mode"_a = 0700);
    nb::object manager = G.get("async_playwright")();
    AsyncWith driver(manager);
    nb::object playwright;
    Outcome result;
    auto keep = co_await ravik::keep(manager, driver, playwright, result);
    playwright = co_await start_driver(manager);
    PageWatch watch = PageWatch::start(manager);
    PageWatchStop stop_watch(watch);
    result = co_await outcome(
        qr_login_in_browser(cls, playwright, account_file, qrcode_callback, headless, watch));
    {
        // The driver's end is waited for also when its stop was cut short.
        Outcome exited = co_await outcome(driver.exit(result.error));
        Outcome gone = co_await outcome(driver_gone(manager));
        rethrow_unless_interrupted(exited.error, result.error);
        rethrow_unless_interrupted(gone.error, result.error);
    }
    result.error = timed_out_if_cut(watch, result.error);
    co_return result.get();
}

Coro save_state_and_validate(nb::object cls, nb::object context, nb::object account_file,
                             nb::object page) {
    co_await page.attr("wait_for_timeout")(kSaveWaitMs);
    co_await save_login_file(context, account_file);
    nb::object checked = co_await cls.attr("cookie_auth")(account_file);
    bool valid = truthy(checked);
    nb::object url = page_url(page);
    if (valid)
        co_return login_result(true, "success", login_message(cls, "扫码登录成功"), account_file,
                               url);
    co_return login_result(false, "cookie_invalid", login_message(cls, "扫码完成但 cookie 校验失败"),
                           account_file, url);
}

VoidCoro emit_qrcode_callback(nb::object qrcode_callback, nb::object payload) {
    if (!truthy(qrcode_callback))
        co_return;
    nb::object outcome_of_call = qrcode_callback(payload);
    if (truthy(G.get("inspect").attr("isawaitable")(outcome_of_call)))
        co_await outcome_of_call;
}

constexpr const char *kQrcodeUtils[] = {"build_scanpass_path", "decode_qrcode_from_path",
                                        "print_terminal_qrcode", "remove_qrcode_file",
                                        "save_data_url_image"};

nb::dict get_qrcode_utils() {
    nb::dict utils;
    for (const char *name : kQrcodeUtils)
        utils[name] = import_from("utils.scanpass", name);
    return utils;
}

}  // namespace

void add_qrlogin_functions(nb::module_ &m) {
    def_coro(m, "_emit_qrcode_callback", &emit_qrcode_callback, "qrcode_callback"_a.none(),
             "payload"_a.none(),
             nb::sig("def _emit_qrcode_callback(qrcode_callback, payload: dict) -> None"),
             "Hand the QR payload to the caller's callback, awaiting what it returns if it can.");
    m.def("_get_qrcode_utils", &get_qrcode_utils, nb::sig("def _get_qrcode_utils() -> dict"),
          "Return the QR presentation functions of utils.scanpass, imported now.");
}

void add_qrlogin_methods(const ClassBody &body) {
    body.put_classmethod(
        "setup",
        body.coroutine("setup", &setup, "cls"_a.none(), "account_file"_a.none(),
                       "handle"_a.none() = false, "return_detail"_a.none() = false,
                       "qrcode_callback"_a.none() = nb::none(), "headless"_a.none() = false,
                       nb::sig("def setup(cls, account_file: str, handle: bool = False, "
                               "return_detail: bool = False, qrcode_callback=None, "
                               "headless: bool = False)"),
                       "Test the stored login; renew it by QR code when `handle` asks for it."));
    body.put_classmethod(
        "_save_state_and_validate",
        body.coroutine("_save_state_and_validate", &save_state_and_validate, "cls"_a.none(),
                       "context"_a.none(), "account_file"_a.none(), "page"_a.none(),
                       nb::sig("def _save_state_and_validate(cls, context, account_file, page)"),
                       "Save the QR login to `account_file`, then check it again."));
    body.put_classmethod(
        "cookie_gen",
        body.coroutine("cookie_gen", &cookie_gen, "cls"_a.none(), "account_file"_a.none(),
                       "qrcode_callback"_a.none() = nb::none(), "headless"_a.none() = false,
                       "return_detail"_a.none() = false,
                       nb::sig("def cookie_gen(cls, account_file: str, qrcode_callback=None, "
                               "headless: bool = False, return_detail: bool = False)"),
                       "Log in by QR code in a browser of its own and save the login."));
}

}  // namespace ravik::chassis
