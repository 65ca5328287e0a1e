#include "ravik/py.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace ravik {

nb::object import(const char *dotted) {
    return steal_or_throw(PyImport_ImportModule(dotted));
}

nb::object import_from(const char *dotted, const char *name) {
    nb::object fromlist = nb::make_tuple(nb::str(name));
    nb::object mod = steal_or_throw(
        PyImport_ImportModuleLevel(dotted, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
        nb::object msg = nb::str("cannot import name '{}' from '{}'").format(name, dotted);
        nb::object exc = steal_or_throw(PyObject_CallOneArg(PyExc_ImportError, msg.ptr()));
        nb::setattr(exc, "name", nb::str(dotted));
        raise(exc);
    }
    return nb::steal(value);
}

void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

void raise(PyObject *type, const std::string &message) { raise(type, message.c_str()); }

void raise(nb::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    } else {
        PyErr_SetNone(exc.ptr());
    }
    throw nb::python_error();
}

void raise_from(nb::handle exc, nb::handle cause) {
    nb::object instance = nb::borrow(exc);
    if (!PyExceptionInstance_Check(exc.ptr()))
        instance = steal_or_throw(PyObject_CallNoArgs(exc.ptr()));
    // PyException_SetCause steals the reference and sets __suppress_context__.
    PyException_SetCause(instance.ptr(), cause.is_none() ? Py_NewRef(Py_None) : Py_NewRef(cause.ptr()));
    raise(instance);
}

nb::object steal_or_throw(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

bool matches(const nb::python_error &err, PyObject *type) {
    return PyErr_GivenExceptionMatches(err.type().ptr(), type) != 0;
}

bool matches(const nb::python_error &err, nb::handle type) { return matches(err, type.ptr()); }

void Globals::bind(nb::module_ &m) {
    module_ = m.ptr();
    dict_ = Py_NewRef(PyModule_GetDict(m.ptr()));
}

namespace {

// dict[name], or an invalid object when the name is not bound there.
nb::object find(PyObject *dict, const char *name) {
    PyObject *value = PyDict_GetItemString(dict, name);  // borrowed
    if (!value && PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow(value);
}

[[noreturn]] void name_error(const char *name) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw nb::python_error();
}

}  // namespace

nb::object Globals::get(const char *name) const {
    nb::object value = find(dict_, name);
    if (!value.is_valid())
        name_error(name);
    return value;
}

void Globals::set(const char *name, nb::handle value) const {
    if (PyDict_SetItemString(dict_, name, value.ptr()) < 0)
        throw nb::python_error();
}

nb::dict kwargs(std::initializer_list<std::pair<const char *, nb::handle>> items) {
    nb::dict d;
    for (const auto &[key, value] : items)
        d[key] = value;
    return d;
}

namespace {

// Whether `text` encodes with `encoding` and `errors`: 1 yes, 0 no
// (UnicodeEncodeError), -1 an unknown encoding or handler (LookupError).
int encodes(PyObject *text, const char *encoding, const char *errors) {
    PyObject *bytes = PyUnicode_AsEncodedString(text, encoding, errors);
    if (bytes) {
        Py_DECREF(bytes);
        return 1;
    }
    const bool refused = PyErr_ExceptionMatches(PyExc_UnicodeEncodeError);
    if (!refused && !PyErr_ExceptionMatches(PyExc_LookupError))
        throw nb::python_error();
    PyErr_Clear();
    return refused ? 0 : -1;
}

}  // namespace

nb::object writable_text(nb::handle stream, nb::handle text) {
    nb::object encoding = nb::getattr(stream, "encoding", nb::none());
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_Check(encoding.ptr()))
        return nb::borrow(text);
    nb::object errors = nb::getattr(stream, "errors", nb::none());
    const char *enc = PyUnicode_AsUTF8(encoding.ptr());
    const char *err = PyUnicode_Check(errors.ptr()) ? PyUnicode_AsUTF8(errors.ptr()) : "strict";
    if (!enc || !err)
        throw nb::python_error();
    if (encodes(text.ptr(), enc, err) != 0)
        return nb::borrow(text);
    nb::list pieces;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        nb::object one = steal_or_throw(PyUnicode_Substring(text.ptr(), i, i + 1));
        pieces.append(encodes(one.ptr(), enc, err) == 0 ? nb::str("?") : one);
    }
    return steal_or_throw(PyUnicode_Join(nb::str("").ptr(), pieces.ptr()));
}

std::string to_string(nb::handle obj) {
    return nb::cast<std::string>(nb::str(obj));
}

std::string os_path(nb::handle path) {
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded))
        throw nb::python_error();
    nb::bytes bytes = nb::steal<nb::bytes>(encoded);
    return std::string(bytes.c_str(), bytes.size());
}

unsigned file_type(const std::string &path) {
    struct stat st {};
    int rc;
    {
        ravik::Unlocked unlocked;
        rc = ::stat(path.c_str(), &st);
    }
    return rc == 0 ? static_cast<unsigned>(st.st_mode & S_IFMT) : 0u;
}

int open_regular_file(const std::string &path) {
    ravik::Unlocked unlocked;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)::close(fd);
        return -1;
    }
    return fd;
}

int write_all(int fd, const char *data, std::size_t size, std::size_t *written) {
    std::size_t done = 0;
    int err = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written)
        *written = done;
    return err;
}

int create_beside(const std::string &target, const std::function<int(const std::string &)> &create,
                  std::string &made) {
    const std::string::size_type slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string leaf = (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, 64);
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[17];
        std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(gen()));
        std::string name = folder + "." + leaf + "." + tag + ".tmp";
        const int err = create(name);
        if (err == 0) {
            made = std::move(name);
            return 0;
        }
        if (err != EEXIST)
            return err;
    }
    return EEXIST;
}

// Stores `data` into the regular file `target` in place: the one way to
// store anything in a file whose name is a mount point, which no rename can
// replace.  The callers come here only for such a file (the rename failed
// with EBUSY, or the folder refused the staging entry and is_mount_point
// holds).  Only a privileged user can mount a file, and whoever did chose
// that this file is the one to hold what is saved under its name (a
// container given its login as one mounted file, say); nobody else can have
// put it there.  Even so:
//  * the name is opened without following a link (a link put there since is
//    refused, ELOOP) and without waiting (O_NONBLOCK), and only a regular
//    file is written, as stat reports it before the open and the descriptor
//    after it: a FIFO or a device mounted there is neither waited on nor
//    written (EBUSY);
//  * the file is made owner-only (0600) before anything is written into it.
//    Where its mode cannot be changed (a file of another user without the
//    right to change it, a file system that keeps its own modes), nothing is
//    written if others can read the file: the store fails with that error
//    and the file keeps its old content.  A file that only its owner can read
//    already is written as it is;
//  * two stores into one file (two threads, two processes, two containers
//    given the same file) take turns: each holds an exclusive flock on the
//    file from before its first byte until it has flushed and closed it.
//    flock belongs to the open file description, and each store opens the
//    file itself, so two threads of one process exclude each other as two
//    processes do (a classic fcntl lock belongs to the process and would
//    not, and any close of the file in the process would drop it).  On NFS
//    the kernel carries it to the server as a lock over the whole file,
//    unless the file system was mounted to keep such locks local.  Readers
//    take no lock.  store_in_place waits for the lock as long as it takes;
//    a caller on an event loop takes it through InPlaceFile, trying without
//    waiting and letting its loop run between tries;
//  * the new length is reserved before the first byte is written
//    (fallocate, keeping the file's size), so a full disk or an exhausted
//    quota fails the store with the file untouched.  A file system that
//    cannot reserve (EOPNOTSUPP: ext2, FAT) gets a longer content's new
//    tail first, past the old end: where the disk has no room for it, the
//    file is cut back to its old length, whole, before any old byte is
//    overwritten (that cut failing too leaves Left::part).  On a
//    copy-on-write file system every overwritten block needs a new one,
//    which neither way can hold;
//  * the whole content is then written from the start, the file cut to its
//    length and flushed to the disk.  A reader meanwhile may see a mix of
//    old and new content.  A write or cut that fails part way (EIO, say)
//    leaves such a mix, and nothing can undo that for a file that cannot be
//    replaced: `left` tells the caller (Left::part), as it tells that a
//    failed flush leaves the new content whole in the file, only not known to
//    be on the disk (Left::unflushed).
int store_in_place(const std::string &target, const char *data, std::size_t size, Left *left) {
    if (left)
        *left = Left::old;
    InPlaceFile file;
    int err = file.open(target);
    if (err == 0)
        err = file.lock();
    if (err == 0)
        err = file.store(data, size, left);
    return err;
}

InPlaceFile::~InPlaceFile() {
    if (fd_ >= 0)
        (void)::close(fd_);
}

int InPlaceFile::open(const std::string &target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EBUSY;
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EBUSY;
    if (err != 0) {
        (void)::close(fd);
        return err;
    }
    fd_ = fd;
    return 0;
}

int InPlaceFile::try_lock() {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            return errno == EAGAIN ? EWOULDBLOCK : errno;
    }
    return 0;
}

int InPlaceFile::lock() {
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

namespace {

// Makes room in the file at `fd`, `old_size` bytes long, for the `size`
// bytes at `data` before any old byte is overwritten (see store_in_place).
// 0, or the errno of the failure, with `state` Left::part when the file
// could not be cut back to its old length.
int make_room(int fd, off_t old_size, const char *data, std::size_t size, Left &state) {
    if (size == 0)
        return 0;
    int rc;
    do
        rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    if (static_cast<off_t>(size) <= old_size)
        return 0;  // the old blocks hold the new content
    std::size_t written = 0;
    int err = 0;
    if (::lseek(fd, old_size, SEEK_SET) < 0)
        err = errno;
    else
        err = write_all(fd, data + old_size, size - static_cast<std::size_t>(old_size), &written);
    if (err == 0 && ::lseek(fd, 0, SEEK_SET) < 0)
        err = errno;
    if (err != 0 && written > 0 && ::ftruncate(fd, old_size) != 0)
        state = Left::part;
    return err;
}

}  // namespace

int InPlaceFile::store(const char *data, std::size_t size, Left *left) {
    Left ignored;
    Left &state = left ? *left : ignored;
    state = Left::old;
    const int to = fd_;
    fd_ = -1;
    // Looked at with the lock held: the length the last store left.
    struct stat st {};
    int err = 0;
    if (::fstat(to, &st) != 0)
        err = errno;
    if (err == 0 && (st.st_mode & 07777) != 0600 && ::fchmod(to, 0600) != 0 && (st.st_mode & 077) != 0)
        err = errno;
    if (err == 0)
        err = make_room(to, st.st_size, data, size, state);
    if (err == 0) {
        std::size_t written = 0;
        err = write_all(to, data, size, &written);
        if (written > 0)
            state = Left::part;
    }
    if (err == 0) {
        if (::ftruncate(to, static_cast<off_t>(size)) != 0) {
            err = errno;
            state = Left::part;
        } else {
            state = Left::unflushed;
        }
    }
    if (err == 0 && ::fsync(to) != 0)
        err = errno;
    // Closing drops the lock; an error it reports (NFS writes back then) is
    // one of the flush.
    if (::close(to) != 0 && err == 0)
        err = errno;
    if (err == 0)
        state = Left::old;
    return err;
}

bool is_mount_point(const std::string &path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS,
                &stx) != 0)
        return false;
    if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    // A kernel that does not tell (before Linux 5.8): a file system other
    // than its folder's is mounted there.  A file bind-mounted from the
    // folder's own file system goes unseen.
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0             ? std::string("/")
                                                        : path.substr(0, slash);
    struct stat up {};
    if (::stat(folder.c_str(), &up) != 0)
        return false;
    return makedev(stx.stx_dev_major, stx.stx_dev_minor) != up.st_dev;
}

int rename_or_read(int fd, const std::string &staged, const std::string &target,
                   std::string &content) {
    if (::rename(staged.c_str(), target.c_str()) == 0)
        return 0;
    if (errno != EBUSY)
        return errno;
    content.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(content.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EBUSY ? EIO : errno;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return EBUSY;
}

int put_in_place(int fd, const std::string &staged, const std::string &target, Left *left) {
    if (left)
        *left = Left::old;
    std::string content;
    int err = rename_or_read(fd, staged, target, content);
    if (err != EBUSY)
        return err;
    err = store_in_place(target, content.data(), content.size(), left);
    if (err == 0)
        (void)::unlink(staged.c_str());
    return err;
}

int write_private_file(const std::string &target, const char *data, std::size_t size) {
    std::string staged;
    int fd = -1;
    int err = create_beside(target, [&](const std::string &name) {
        fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return fd < 0 ? errno : 0;
    }, staged);
    if (err != 0)
        return err;
    // An odd umask may have taken the owner's own rights.
    (void)::fchmod(fd, 0600);
    err = write_all(fd, data, size);
    if (err == 0)
        err = put_in_place(fd, staged, target);
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        (void)::unlink(staged.c_str());
    return err;
}

void raise_os_error(int err, nb::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw nb::python_error();
}

void raise_store_error(int err, Left left, nb::handle filename) {
    if (left == Left::old)
        raise_os_error(err, filename);
    std::string text = std::strerror(err);
    text += left == Left::part
                ? " (the file was written in part: it may hold neither its old content nor the new)"
                : " (the file already holds the new content, which may not have reached the disk)";
    raise_os_error(err, text, filename);
}

void raise_os_error(int err, const std::string &text, nb::handle filename) {
    // OSError(errno, text, filename) makes the subclass for errno, as the
    // interpreter's own errors do.
    nb::object exc = steal_or_throw(PyObject_CallFunction(PyExc_OSError, "isO", err, text.c_str(),
                                                          filename.ptr()));
    raise(exc);
}

nb::object load_json(nb::handle json, nb::handle file, const char *encoding) {
    nb::object open = import_from("io", "open");
    nb::object stream = encoding ? open(file, "r", nb::arg("encoding") = encoding) : open(file, "r");
    return closing(stream, "close", [&] { return json.attr("load")(stream); });
}

nb::object builtin(const char *name) {
    // Read at each call, as Python code reads a builtin name.
    nb::object value = find(PyEval_GetBuiltins(), name);
    if (!value.is_valid())
        name_error(name);
    return value;
}

nb::object Globals::lookup(const char *name) const {
    nb::object value = find(dict_, name);
    return value.is_valid() ? value : builtin(name);
}

bool has_attr(nb::handle obj, const char *name) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    return false;
}

std::pair<nb::object, nb::object> unpack_two(nb::handle value) {
    PyObject *raw = PyObject_GetIter(value.ptr());
    if (!raw) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                       Py_TYPE(value.ptr())->tp_name + " object");
        }
        throw nb::python_error();
    }
    nb::object it = nb::steal(raw);
    nb::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred())
                throw nb::python_error();
            raise(PyExc_ValueError,
                  "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        items[i] = nb::steal(item);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return {std::move(items[0]), std::move(items[1])};
}

// ------------------------------------------------------------------ errors

namespace {

// Walks the __context__ chain from `start` (start included), calling
// `visit(link)` on each exception until it returns true; Floyd's cycle check
// ends the walk on a chain that loops.  The links are borrowed: each is held
// by the one before it.
template <typename Visit>
void walk_context_chain(PyObject *start, Visit &&visit) {
    PyObject *slow = start;
    bool advance_slow = false;
    for (PyObject *o = start; o;) {
        if (visit(o))
            return;
        PyObject *next = PyException_GetContext(o);
        Py_XDECREF(next);
        o = next;
        if (o == slow)
            return;
        if (advance_slow) {
            slow = PyException_GetContext(slow);
            Py_XDECREF(slow);
        }
        advance_slow = !advance_slow;
    }
}

}  // namespace

void set_context(nb::handle exc, nb::handle context) {
    if (!context.is_valid() || context.is_none() || context.is(exc))
        return;
    // The interpreter's own rule for implicit chaining: cut the link of the
    // context's chain that leads back to `exc`.
    walk_context_chain(context.ptr(), [&](PyObject *link) {
        PyObject *next = PyException_GetContext(link);
        Py_XDECREF(next);
        if (next != exc.ptr())
            return false;
        PyException_SetContext(link, nullptr);
        return true;
    });
    PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));  // steals
}

void set_context_unless_chained(nb::handle exc, nb::handle context) {
    if (!context.is_valid() || context.is_none())
        return;
    bool chained = false;
    walk_context_chain(exc.ptr(), [&](PyObject *link) { return chained = link == context.ptr(); });
    if (!chained)
        set_context(exc, context);
}

HandledScope::HandledScope(nb::handle exc) : active_(exc.is_valid()) {
    if (active_) {
        prev_ = PyErr_GetHandledException();
        PyErr_SetHandledException(exc.ptr());
    }
}

HandledScope::~HandledScope() {
    if (active_) {
        PyErr_SetHandledException(prev_);
        Py_XDECREF(prev_);
    }
}

// ----------------------------------------------------------------- classes

ClassStatement::ClassStatement(nb::handle module_name, const char *name, nb::handle bases,
                               nb::handle doc, nb::dict keywords)
    : name_(nb::str(name)), bases_(nb::borrow(bases)) {
    // (metaclass, namespace, remaining keywords), as the class statement
    // works them out from the bases and the keywords.
    nb::object prepared = import("types").attr("prepare_class")(name_, bases_, keywords);
    meta_ = prepared[0];
    ns_ = prepared[1];
    keywords_ = nb::borrow<nb::dict>(prepared[2]);
    ns_["__module__"] = module_name;
    ns_["__qualname__"] = name_;
    if (!doc.is_none())
        ns_["__doc__"] = doc;
}

nb::object ClassStatement::create() const {
    nb::object args = nb::make_tuple(name_, bases_, ns_);
    return steal_or_throw(PyObject_Call(meta_.ptr(), args.ptr(), keywords_.ptr()));
}

nb::object new_class(nb::handle module_name, const char *name, nb::handle bases, nb::handle doc) {
    return ClassStatement(module_name, name, bases, doc).create();
}

}  // namespace ravik
