// Python-object helpers shared by every extension module of the package.
//
// Conventions used throughout the modules:
//  * A Python error is raised from C++ by throwing `nb::python_error` with the
//    interpreter's error indicator set; `raise()` does both.
//  * Modules of the package and outside libraries are imported by name at the
//    point where they are needed (`import()`), so a lazy import stays lazy.
//  * Names that Python code would read from the module namespace at call time
//    are read through `Globals`, so a rebinding of the module attribute takes
//    effect at the next call, exactly as it would for a Python module.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <ravik/gil.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ravik {

namespace nb = nanobind;

// Import a module by its dotted name (the interpreter caches it).
nb::object import(const char *dotted);

// `from <dotted> import <name>`: the attribute, or ImportError as Python
// raises it for a missing name.
nb::object import_from(const char *dotted, const char *name);

// Raise `type(message)`; never returns.
[[noreturn]] void raise(PyObject *type, const char *message);
[[noreturn]] void raise(PyObject *type, const std::string &message);
// Raise `exc` (an exception instance or class), like a bare `raise exc`.
[[noreturn]] void raise(nb::handle exc);
// Raise `exc from cause` (cause may be None for `from None`).
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause);

// Throw the pending Python error, if the C API call that just returned
// `result` failed; otherwise steal the new reference.
nb::object steal_or_throw(PyObject *result);

// True when `exc` (a pending nb::python_error) is an instance of `type`.
bool matches(const nb::python_error &err, PyObject *type);
bool matches(const nb::python_error &err, nb::handle type);

// The namespace of one extension module, read at call time.
class Globals {
public:
    // Remember the module's namespace; called once from NB_MODULE.
    void bind(nb::module_ &m);
    // The current binding of `name`; NameError when it is not bound.
    nb::object get(const char *name) const;
    // `name` as code of the module reads it: the module's own binding, else
    // the builtin of that name; NameError when neither exists.
    nb::object lookup(const char *name) const;
    // Bind `name` in the module namespace.
    void set(const char *name, nb::handle value) const;
    nb::handle dict() const { return dict_; }
    nb::handle module() const { return module_; }

private:
    PyObject *dict_ = nullptr;    // owned for the life of the process
    PyObject *module_ = nullptr;  // borrowed: the module outlives its functions
};

// Keyword-argument dict built in call order: kwargs({{"a", x}, {"b", y}}).
nb::dict kwargs(std::initializer_list<std::pair<const char *, nb::handle>> items);

// The truth of a Python value, as `if value:` tests it.
inline bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// `prefix + text` for a str `text` (TypeError otherwise, as Python's `+`).
inline nb::object concat(const char *prefix, nb::handle text) {
    return steal_or_throw(PyUnicode_Concat(nb::str(prefix).ptr(), text.ptr()));
}

// str(obj) as a UTF-8 std::string.
std::string to_string(nb::handle obj);

// `text` as the text stream `stream` can write it without failing:
// unchanged where the stream's encoding, with its error handler, takes all
// of it; otherwise each character it refuses is "?", as the "replace"
// handler writes it.  A stream without a text encoding gets `text` as it is.
nb::object writable_text(nb::handle stream, nb::handle text);

// A path (str, bytes or os.PathLike) as the bytes handed to a system call,
// encoded as os.fsencode does.  Like Python's own file functions it refuses
// a path holding a NUL character with ValueError("embedded null byte"): the C
// library would stop at the NUL and act on another file.
std::string os_path(nb::handle path);

// The type bits (st_mode & S_IFMT) of the file `path` names, links followed,
// as stat(2) reports them without opening the file: opening a FIFO waits for
// a writer, and opening a device may act on it.  0 when stat fails.  The GIL
// is released meanwhile.
unsigned file_type(const std::string &path);

// The regular file `path` names (links followed), opened for reading without
// blocking, or -1 when it names none or cannot be opened.  The type is
// looked at before the open, so a FIFO or a device is never opened, and the
// descriptor's own type again, in case the entry was replaced in between.
// The GIL is released meanwhile.
int open_regular_file(const std::string &path);

// Writes the `size` bytes at `data` to `fd` whole, through interrupted
// writes.  0, or the errno of the failure; `written`, when given, counts the
// bytes that reached the file either way.  Needs no GIL.
int write_all(int fd, const char *data, std::size_t size, std::size_t *written = nullptr);

// Makes something under a fresh name beside `target`: ".<leaf>.<16 hex
// digits>.tmp" in the target's folder (the leaf cut to 64 bytes), where
// `create(name)` returns 0 or an errno; a name that exists already is
// replaced by another one.  On success `made` holds the name.  0, or the
// errno of the failure.  Needs no GIL.
int create_beside(const std::string &target, const std::function<int(const std::string &)> &create,
                  std::string &made);

// What a failed store_in_place left in the file it was writing.
enum class Left {
    old,        // nothing was written: the file holds its old content
    part,       // a write or the cut failed part way: old and new content mixed
    unflushed,  // the new content is in the file whole, but not known to be on the disk
};

// Stores the `size` bytes at `data` into the regular file `target` in place,
// for a file that cannot be replaced by a rename because its name is a mount
// point; see the definition for the checks made first and for what a reader
// and a failure can see.  Saves of one file are serialised by a lock on it,
// which this waits for as long as another store holds it.  0, or the errno
// of the failure, with `left` (when given) saying what the file holds then.
// Needs no GIL.
int store_in_place(const std::string &target, const char *data, std::size_t size,
                   Left *left = nullptr);

// The steps of store_in_place, for a caller that waits for the lock in a way
// of its own (a coroutine that lets its event loop run between tries):
// open, then try_lock until it holds, then store.  The file stays open, and
// its lock held, until store has ended or the object goes.  Needs no GIL.
class InPlaceFile {
public:
    InPlaceFile() = default;
    InPlaceFile(const InPlaceFile &) = delete;
    InPlaceFile &operator=(const InPlaceFile &) = delete;
    ~InPlaceFile();

    // Opens `target` for the store, with store_in_place's checks: 0, or the
    // errno of the failure (EBUSY: no regular file).
    int open(const std::string &target);

    // Takes the file's exclusive lock without waiting: 0 once it is held,
    // EWOULDBLOCK while another store holds it, or the errno of the failure.
    int try_lock();

    // Takes the lock, waiting as long as another store holds it.
    int lock();

    // With the lock held: stores the `size` bytes at `data` into the file,
    // flushes and closes it.  0, or the errno of the failure, with `left`
    // (when given) saying what the file holds then.
    int store(const char *data, std::size_t size, Left *left = nullptr);

private:
    int fd_ = -1;
};

// Whether `path` (its last part not followed when a link) is the root of a
// mount: a file or folder mounted onto that name.  Needs no GIL.
bool is_mount_point(const std::string &path);

// Puts the file staged at `staged` (beside `target`, its content complete,
// open for reading at `fd`) in place of `target` by renaming it over it: a
// reader sees the old file or the new one, and whatever stood at `target`
// (a link, a FIFO, a file another user keeps a link to) is replaced, never
// opened.  Where `target` is a mount point, which no rename can replace
// (EBUSY), the content is stored into the mounted regular file in place
// instead (store_in_place), and `staged` removed.  0, or the errno of the
// failure (`staged` is then left to the caller); `left` as for
// store_in_place (Left::old for every failure before it).  Needs no GIL.
int put_in_place(int fd, const std::string &staged, const std::string &target,
                 Left *left = nullptr);

// put_in_place up to the store in place, for a caller that stores in a way
// of its own (InPlaceFile): renames `staged` over `target`.  0, or the errno
// of the failure; EBUSY only when `target` is a mount point that no rename
// can replace, with `content` then holding the whole content of `fd`.
// Needs no GIL.
int rename_or_read(int fd, const std::string &staged, const std::string &target,
                   std::string &content);

// Writes the `size` bytes at `data` as a new owner-only (0600) file in place
// of `target`: made exclusively under a fresh name beside it (create_beside),
// written whole, then put there by put_in_place.  Nothing of it is left
// beside `target` afterwards, whatever the outcome.  0, or the errno of the
// failure.  Needs no GIL.
int write_private_file(const std::string &target, const char *data, std::size_t size);

// Raises OSError (its subclass for `err`) naming `filename`, as Python's own
// file functions do.
[[noreturn]] void raise_os_error(int err, nb::handle filename);

// OSError(err, text, filename): the subclass for `err`, as the
// interpreter's own errors, with a text of the caller's.
[[noreturn]] void raise_os_error(int err, const std::string &text, nb::handle filename);

// raise_os_error for a failed store in place of `filename`, its text saying
// what the file holds when that is no longer its old content: "[Errno 5]
// Input/output error (...): 'name'".
[[noreturn]] void raise_store_error(int err, Left left, nb::handle filename);

// ---------------------------------------------------------------- errors

// What the interpreter records when `exc` is raised while `context` is being
// handled: `context` becomes exc.__context__, after the link that leads from
// `context`'s own chain back to `exc`, if any, is cut so that no cycle forms.
// Nothing happens when `context` is None or `exc` itself.
void set_context(nb::handle exc, nb::handle context);

// set_context(exc, context), unless `context` already stands somewhere in
// exc's __context__ chain (or is exc): an error raised inside an except block
// that chained through an inner one keeps that chain, as in Python.
void set_context_unless_chained(nb::handle exc, nb::handle context);

// While alive, `exc` is the exception being handled on this thread, as in
// the `except` or `finally` block of Python code that caught it:
// sys.exc_info() names it, and an error raised meanwhile takes it as its
// __context__.  An invalid handle changes nothing.
class HandledScope {
public:
    explicit HandledScope(nb::handle exc);
    ~HandledScope();
    HandledScope(const HandledScope &) = delete;
    HandledScope &operator=(const HandledScope &) = delete;

private:
    bool active_;
    PyObject *prev_ = nullptr;
};

// Runs `block` as the `except` block that handles `err`: see HandledScope.
// An error `block` raises reaches the caller with `err` in its __context__
// chain, as the interpreter would link it.
template <typename Block>
auto handling(const nb::python_error &err, Block &&block) -> decltype(block()) {
    HandledScope scope(err.value());
    try {
        return block();
    } catch (nb::python_error &later) {
        set_context_unless_chained(later.value(), err.value());
        throw;
    }
}

// Python's `try: return body()` / `except BaseException: recover(); raise`:
// `recover` runs only when body raised, as the block that handles body's
// error; an error of `recover` propagates in place of body's, with body's
// error in its __context__ chain.
template <typename Body, typename Recover>
auto on_error(Body &&body, Recover &&recover) -> decltype(body()) {
    try {
        return body();
    } catch (nb::python_error &err) {
        handling(err, recover);
        throw;
    } catch (...) {
        park_if_thread_ends();
        recover();
        throw;
    }
}

// Python's `try: return body()` / `finally: cleanup()`.  The clean-up runs on
// every way out of body.  After a normal end, an error of the clean-up
// propagates.  When body raised, the clean-up runs as the block that handles
// body's error, and an error of the clean-up is the one that propagates, with
// body's error in its __context__ chain; otherwise body's error goes on.
template <typename Body, typename Cleanup>
auto finally(Body &&body, Cleanup &&cleanup) -> decltype(body()) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        on_error(std::forward<Body>(body), cleanup);
        cleanup();
    } else {
        Result result = on_error(std::forward<Body>(body), cleanup);
        cleanup();
        return result;
    }
}

// `obj.<method>()` once `body()` has run, as a `with` block or `finally`
// would: see finally() for which error propagates when both fail.
template <typename Body>
auto closing(nb::handle obj, const char *method, Body &&body) -> decltype(body()) {
    return finally(std::forward<Body>(body), [&] { obj.attr(method)(); });
}

// ---------------------------------------------------------- common idioms

// `hasattr(obj, name)`: only an AttributeError means "no"; any other error
// of the lookup propagates.
bool has_attr(nb::handle obj, const char *name);

// `first, second = value`, as the interpreter unpacks: at most three items
// are taken from the iterator, with the interpreter's own error texts.
std::pair<nb::object, nb::object> unpack_two(nb::handle value);

// The builtin `name` as the interpreter holds it at the moment of the call
// (NameError, as Python words it, when it is missing).
nb::object builtin(const char *name);

// print(*args, **kwargs) through the interpreter's print, looked up at each
// call, so it writes to the sys.stdout of the moment:
// print(text), print(), print(text, "end"_a = "", "flush"_a = true).
template <typename... Args>
void print(Args &&...args) {
    builtin("print")(std::forward<Args>(args)...);
}

// A class made as a `class` statement at the top level of a module makes it:
// the metaclass is the most derived of the bases' types (or the "metaclass"
// keyword), its __prepare__ gives the namespace, which starts with
// __module__, __qualname__ and, when `doc` is not None, __doc__.  The caller
// fills the namespace (the class body), then create() calls the metaclass
// with the name, the bases, the namespace and the keywords.
class ClassStatement {
public:
    ClassStatement(nb::handle module_name, const char *name, nb::handle bases,
                   nb::handle doc = nb::none(), nb::dict keywords = nb::dict());
    // The namespace: assign with ns()[key] = value (it may be a mapping of the
    // metaclass's own, such as an enum's).
    nb::handle ns() const { return ns_; }
    nb::object create() const;

private:
    nb::object name_;
    nb::object bases_;
    nb::object meta_;
    nb::object ns_;
    nb::dict keywords_;
};

// The class `class <name>(*bases): __doc__ = doc` of module `module_name`,
// with an empty body.
nb::object new_class(nb::handle module_name, const char *name, nb::handle bases,
                     nb::handle doc = nb::none());

// `with open(file, "r", encoding=encoding) as f: return json.load(f)`, with
// `json` the JSON module the caller reads at call time; a null encoding opens
// in the locale's encoding.  A failed close after a failed parse propagates,
// with the parse error as its context, as the `with` block would have it.
nb::object load_json(nb::handle json, nb::handle file, const char *encoding = nullptr);

}  // namespace ravik

// RAVIK_MODULE repeats the module-init steps of NB_MODULE as nanobind 3.1
// defines them (internals set-up, backend init, multi-phase module
// definition); another nanobind version may have changed them.
static_assert(NB_VERSION_MAJOR == 3 && NB_VERSION_MINOR == 1,
              "RAVIK_MODULE mirrors nanobind 3.1's NB_MODULE; review it for nanobind "
              NB_TOSTRING(NB_VERSION_MAJOR) "." NB_TOSTRING(NB_VERSION_MINOR));

// RAVIK_MODULE(name, m) { ... } defines an extension module like NB_MODULE,
// with one difference: an exception raised while the module body runs
// reaches the importer unchanged (NB_MODULE wraps it in an ImportError), so
// a failed import says what really failed, as it would for a Python module.
// The body runs in the module's exec step, when __name__, __file__ and
// __spec__ are already set.
#define RAVIK_MODULE(name, variable)                                             \
    static void ravik_##name##_body(nanobind::module_);                          \
    static int ravik_##name##_exec(PyObject *m) {                                \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m); \
        if (!nanobind::detail::internals)                                        \
            return -1;                                                           \
        try {                                                                    \
            ravik::park_threads_ended_in_bound_functions();                      \
            ravik_##name##_body(nanobind::borrow<nanobind::module_>(m));         \
            return 0;                                                            \
        } catch (nanobind::python_error &e) {                                    \
            e.restore();                                                         \
        } catch (const std::exception &e) {                                      \
            PyErr_SetString(PyExc_ImportError, e.what());                        \
        }                                                                        \
        return -1;                                                               \
    }                                                                            \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);         \
    extern "C" PyObject *PyInit_##name(void) {                                   \
        static PyObject *def = nullptr;                                          \
        nanobind::detail::init_singletons();                                     \
        if (!nanobind::detail::nb_backend_init(#name))                           \
            return nullptr;                                                      \
        if (!def)                                                                \
            def = NB_CALL(module_new)(#name, nullptr,                            \
                                      reinterpret_cast<void *>(ravik_##name##_exec), \
                                      NB_ABI_MINOR_TAG);                         \
        return def;                                                              \
    }                                                                            \
    void ravik_##name##_body(nanobind::module_ variable)

// A second import name for the same module file (for example "__main__", so
// the file can be loaded as the main module); the body sees that name.
#define RAVIK_MODULE_ALIAS(name, alias)                                          \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##alias(void);        \
    extern "C" PyObject *PyInit_##alias(void) { return PyInit_##name(); }
