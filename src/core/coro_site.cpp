// Where a coroutine is, as Python shows it: frame objects with a code object
// named after the coroutine function, for its traceback entries (its C++
// source file and the line of the co_await where an error arrived) and for
// `cr_frame` and `cr_code` (the function alone: a suspended coroutine keeps
// no record of the co_await it is at, so that awaiting costs nothing more).
//
// One frame object stands for every coroutine at the same place of the same
// function: it holds no state of any one of them (no locals, no caller), and
// what a traceback entry needs of it is its code and line.  The frames are
// made when first needed and kept for the life of the process.
#include "coro_impl.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

namespace ravik::detail {

namespace {

struct SiteKey {
    const char *file;
    const char *function;
    unsigned line;
    unsigned column;
    PyObject *origin;  // the coroutine function, or null
    bool operator==(const SiteKey &o) const noexcept {
        return line == o.line && column == o.column && origin == o.origin &&
               (file == o.file || std::strcmp(file, o.file) == 0) &&
               (function == o.function || std::strcmp(function, o.function) == 0);
    }
};

struct SiteHash {
    std::size_t operator()(const SiteKey &k) const noexcept {
        std::size_t h = std::hash<unsigned>()(k.line * 131u + k.column);
        h ^= std::hash<const void *>()(k.origin) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return h;
    }
};

struct Site {
    PyObject *frame;       // owned, kept for the process
    PyObject *origin;      // the coroutine function, or null
    std::string function;  // its qualified name as the code shows it
    std::string file;
};

std::unordered_map<SiteKey, Site, SiteHash> g_sites;
std::unordered_map<PyObject *, const Site *> g_site_of_frame;
std::unordered_map<PyObject *, PyObject *> g_function_frames;  // by origin (held)
PyObject *g_globals = nullptr;  // the frames' (empty) globals

// The last sites looked up, by the address of their place in the source
// (each co_await has its own) and the coroutine function: errors come back
// through the same few places, and this spares them the table's lookup.
struct Recent {
    const void *place;
    PyObject *origin;
    const Site *site;
};
Recent g_recent[64];

const void *place_of(const Where &where) noexcept {
    const void *place;
    static_assert(sizeof where == sizeof place, "one pointer per place");
    std::memcpy(&place, &where, sizeof place);
    return place;
}

Recent &recent_slot(const void *place) noexcept {
    return g_recent[(reinterpret_cast<std::uintptr_t>(place) >> 4) % 64];
}

// "ravik::Coro {anonymous}::fetch(nanobind::object)" -> "fetch", qualified
// "fetch"; "ravik::Coro ravik::AsyncWith::exit(ravik::Error&)" -> "exit",
// qualified "ravik::AsyncWith::exit"; "init(nanobind::module_)::<lambda(...)>"
// -> "<lambda>", qualified "init::<lambda>".
void names_from_signature(const char *signature, std::string &name, std::string &qualname) {
    std::string s(signature);
    std::size_t end = s.size(), start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '<')
            ++depth;
        else if (c == '>')
            --depth;
        else if (c == '(' && depth == 0) {
            end = i;
            break;
        } else if (c == ' ' && depth == 0) {
            start = i + 1;
        }
    }
    qualname = s.substr(start, end - start);
    if (s.find(")::<lambda", end) != std::string::npos)
        qualname += "::<lambda>";  // a lambda's body: "f(int)::<lambda(int)>"
    const std::string anonymous = "{anonymous}::";
    for (std::size_t at; (at = qualname.find(anonymous)) != std::string::npos;)
        qualname.erase(at, anonymous.size());
    std::size_t last = qualname.rfind("::");
    name = last == std::string::npos ? qualname : qualname.substr(last + 2);
    if (name.empty())
        name = qualname = "coroutine";
}

// The names of the coroutine function: the ones it was defined under, else
// its C++ names (from `signature`, when given).
void names_of(CoroObject *self, const char *signature, std::string &name, std::string &qualname) {
    if (self->origin) {
        const char *n = PyUnicode_AsUTF8(function_name(self->origin, false));
        const char *q = PyUnicode_AsUTF8(function_name(self->origin, true));
        if (!n || !q)
            throw nb::python_error();
        name = n;
        qualname = q;
    } else if (signature) {
        names_from_signature(signature, name, qualname);
    } else {
        name = qualname = "coroutine";
    }
}

// A frame whose code has these names, file and line.
PyObject *make_frame(const std::string &name, const std::string &qualname, const char *file,
                     int line) {
    nb::object code = steal_or_throw(
        reinterpret_cast<PyObject *>(PyCode_NewEmpty(file, name.c_str(), line)));
    if (qualname != name)
        code = code.attr("replace")(nb::arg("co_qualname") = nb::str(qualname.c_str()));
    if (!g_globals)
        g_globals = steal_or_throw(PyDict_New()).release().ptr();
    PyObject *frame = reinterpret_cast<PyObject *>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.ptr()), g_globals, nullptr));
    if (!frame)
        throw nb::python_error();
    return frame;
}

// The site when it was looked up lately, else null.
const Site *recent_site(CoroObject *self, const Where &where) noexcept {
    const void *place = place_of(where);
    Recent &recent = recent_slot(place);
    return place && recent.place == place && recent.origin == self->origin ? recent.site : nullptr;
}

const Site *site_of(CoroObject *self, const Where &where) noexcept try {
    if (const Site *site = recent_site(self, where))
        return site;
    SiteKey key{where.file_name(), where.function_name(), where.line(), where.column(),
                self->origin};
    auto it = g_sites.find(key);
    if (it == g_sites.end()) {
        std::string name, qualname;
        names_of(self, where.function_name(), name, qualname);
        PyObject *frame = make_frame(name, qualname, where.file_name(), static_cast<int>(where.line()));
        Py_XINCREF(key.origin);  // the key holds it: a freed one's address is not reused
        it = g_sites.emplace(key, Site{frame, key.origin, qualname, where.file_name()}).first;
        g_site_of_frame.emplace(frame, &it->second);
    }
    recent_slot(place_of(where)) = {place_of(where), self->origin, &it->second};
    return &it->second;
} catch (const ThreadEnd &) {
    park_thread();
} catch (...) {
    raise_current_exception();
    return nullptr;
}

// Whether `frame` stands for a place in the same function as `site`.
bool same_function(PyObject *frame, const Site &site) noexcept {
    if (frame == site.frame)
        return true;
    auto it = g_site_of_frame.find(frame);
    if (it == g_site_of_frame.end())
        return false;
    const Site &other = *it->second;
    return other.origin == site.origin && other.function == site.function &&
           other.file == site.file;
}

}  // namespace

PyObject *function_frame(CoroObject *self) noexcept try {
    auto it = g_function_frames.find(self->origin);
    if (it != g_function_frames.end())
        return it->second;
    std::string name, qualname;
    names_of(self, nullptr, name, qualname);
    PyObject *frame = make_frame(name, qualname, "<C++>", 0);
    Py_XINCREF(self->origin);
    g_function_frames.emplace(self->origin, frame);
    return frame;
} catch (const ThreadEnd &) {
    park_thread();
} catch (...) {
    raise_current_exception();
    return nullptr;
}

void traceback_here(CoroObject *self, Where where) noexcept {
    const Site *site = recent_site(self, where);
    if (!site) {
        // Made or looked up with the error put aside (its making may fail:
        // the error then goes on without the entry).
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        site = site_of(self, where);
        if (!site)
            PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    if (site)
        PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(site->frame));
}

void traceback_here(CoroObject *self, PyObject *exc, Where where, bool unless_own) noexcept {
    const Site *site = site_of(self, where);
    if (!site) {
        PyErr_Clear();  // the error goes on without the entry
        return;
    }
    PyObject *tb = PyException_GetTraceback(exc);
    if (unless_own && tb &&
        same_function(reinterpret_cast<PyObject *>(
                          reinterpret_cast<PyTracebackObject *>(tb)->tb_frame),
                      *site)) {
        Py_DECREF(tb);  // it arrived at one of its co_awaits: already entered there
        return;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), Py_NewRef(exc), tb);
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(site->frame));
    PyObject *type, *value;
    PyErr_Fetch(&type, &value, &tb);
    if (tb) {
        PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
}

}  // namespace ravik::detail
