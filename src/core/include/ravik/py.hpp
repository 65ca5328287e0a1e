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

#include <string>
#include <string_view>
#include <type_traits>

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

// A path (str, bytes or os.PathLike) as the bytes handed to a system call,
// encoded as os.fsencode does.  Like Python's own file functions it refuses
// a path holding a NUL character with ValueError("embedded null byte"): the C
// library would stop at the NUL and act on another file.
std::string os_path(nb::handle path);

// `obj.<method>()` once `body()` has run, as a `with` block or `finally`
// would: when body raises, an error of the clean-up itself is dropped and
// body's error goes on; after a normal end, a clean-up error propagates.
template <typename Body>
auto closing(nb::handle obj, const char *method, Body &&body) -> decltype(body()) {
    using Result = decltype(body());
    auto quietly = [&] {
        try {
            obj.attr(method)();
        } catch (nb::python_error &) {
            // the body's own error is the one to report
        }
    };
    if constexpr (std::is_void_v<Result>) {
        try {
            body();
        } catch (...) {
            quietly();
            throw;
        }
        obj.attr(method)();
    } else {
        Result result;
        try {
            result = body();
        } catch (...) {
            quietly();
            throw;
        }
        obj.attr(method)();
        return result;
    }
}

// `with open(file, "r", encoding=encoding) as f: return json.load(f)`, with
// `json` the JSON module the caller reads at call time; a null encoding opens
// in the locale's encoding.  A failed close after a failed parse is ignored:
// the parse error is the one reported.
nb::object load_json(nb::handle json, nb::handle file, const char *encoding = nullptr);

// print(*args) through the interpreter's print, to the sys.stdout of the moment.
void print(nb::handle text);

}  // namespace ravik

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
