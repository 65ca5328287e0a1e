// Coroutine functions: a callable around a nanobind function that carries
// asyncio's coroutine-function marker, binds like a Python function when it
// sits in a class, and names the coroutine objects it creates after itself.
#include "coro_impl.hpp"

#include <string>
#include <vector>

using namespace nanobind::literals;

namespace ravik {
namespace detail {

namespace {

// Wraps a nanobind function in a Python callable that hands out coroutine objects and describes
// itself to asyncio, inspect and the stub generator. A call takes a direct C++ path when the
// arguments allow it and goes through nanobind otherwise, and a returned coroutine is given the
// function as its origin. The signature and the stub are both computed on request from nanobind's
// `__nb_signature__`, and give None unless there is exactly one overload. `make_coro_function`
// fills every field before the collector may see the object. After a collector clear `func` is
// null, while the names remain.
struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *func;  // the nanobind function
    // The wrapped function's own vectorcall entry, looked up once at creation; null if it has
    // none.
    vectorcallfunc func_call;
    // Shortcut past nanobind's dispatch, usable for one exact positional count.
    DirectCall direct;
    PyObject *name;
    PyObject *qualname;
    PyObject *doc;   // nullptr: the nanobind function's
    PyObject *dict;  // holds __module__ (a type attribute would hide the
                     // type's own __module__ from tools such as stubgen)
    PyObject *weakrefs;
};

PyTypeObject *g_func_type = nullptr;

FuncObject *as_func(PyObject *op) noexcept { return reinterpret_cast<FuncObject *>(op); }

PyObject *func_vectorcall(PyObject *op, PyObject *const *args, std::size_t nargsf,
                          PyObject *kwnames) {
    FuncObject *self = as_func(op);
    if (!self->func) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine function was cleared");
        return nullptr;
    }
    PyObject *r = nullptr;
    bool done = false;
    // The count is taken with `PyVectorcall_NARGS` because `nargsf` can carry a flag bit besides
    // the number.
    if (self->direct.call && !kwnames && PyVectorcall_NARGS(nargsf) == self->direct.nargs) {
        done = true;
        for (Py_ssize_t i = 0; i < self->direct.nargs; ++i) {
            // Bit i of the mask permits None for argument i. With a mask of 2, None is fine as the
            // second argument, but as the first it sends the call to nanobind.
            if (args[i] == Py_None && !(self->direct.none_mask & (1u << i))) {
                done = false;  // nanobind raises the TypeError
                break;
            }
        }
        if (done)
            r = self->direct.call(self->direct.fn, args);
    }
    // `done` stays true when the direct call fails with null, so a call that raised is not run a
    // second time through nanobind.
    if (!done)
        r = self->func_call ? self->func_call(self->func, args, nargsf, kwnames)
                            : PyObject_Vectorcall(self->func, args, nargsf, kwnames);
    // Only an exact coroutine object has the `origin` field; other results pass through untouched.
    // An origin that is already set is kept.
    if (r && Py_TYPE(r) == coro_type()) {
        CoroObject *c = as_coro(r);
        if (!c->origin)
            c->origin = Py_NewRef(op);
    }
    return r;
}

// Access through the class gives the function itself, and access through an instance gives a bound
// method, as for a Python function.
PyObject *func_descr_get(PyObject *op, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None)
        return Py_NewRef(op);
    return PyMethod_New(op, obj);
}

PyObject *func_repr(PyObject *op) {
    return PyUnicode_FromFormat("<coroutine function %U at %p>", as_func(op)->qualname, op);
}

int func_traverse(PyObject *op, visitproc visit, void *arg) {
    FuncObject *self = as_func(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->func);
    Py_VISIT(self->doc);
    Py_VISIT(self->dict);
    return 0;
}

// The names are kept, so `__repr__` and the name getters still work on a cleared object;
// `func_dealloc` releases them.
int func_clear(PyObject *op) {
    FuncObject *self = as_func(op);
    Py_CLEAR(self->func);
    Py_CLEAR(self->doc);
    Py_CLEAR(self->dict);
    return 0;
}

// Also runs for an object that was never tracked, when `make_coro_function` fails half way;
// untracking such an object does nothing.
void func_dealloc(PyObject *op) {
    FuncObject *self = as_func(op);
    PyObject_GC_UnTrack(op);
    if (self->weakrefs)
        PyObject_ClearWeakRefs(op);
    func_clear(op);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_Del(op);
    Py_DECREF(tp);
}

// A docstring that was set wins over the nanobind function's own, and a cleared function without
// one gives None.
PyObject *get_doc(PyObject *op, void *) {
    FuncObject *self = as_func(op);
    if (self->doc)
        return Py_NewRef(self->doc);
    return self->func ? PyObject_GetAttrString(self->func, "__doc__") : Py_NewRef(Py_None);
}

int set_doc(PyObject *op, PyObject *value, void *) {
    // Deleting the docstring stores None instead of null, so the nanobind text does not reappear.
    Py_XSETREF(as_func(op)->doc, Py_XNewRef(value ? value : Py_None));
    return 0;
}

// A null `value` means deletion and is refused like a non-string, so `name` and `qualname` never
// become null and their getters need no check.
int set_string(PyObject *&slot, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}

PyObject *get_name(PyObject *op, void *) { return Py_NewRef(as_func(op)->name); }
int set_name(PyObject *op, PyObject *value, void *) {
    return set_string(as_func(op)->name, value, "__name__");
}
PyObject *get_qualname(PyObject *op, void *) { return Py_NewRef(as_func(op)->qualname); }
int set_qualname(PyObject *op, PyObject *value, void *) {
    return set_string(as_func(op)->qualname, value, "__qualname__");
}

// asyncio.coroutines._is_coroutine, imported when first asked for.
PyObject *get_is_coroutine(PyObject *, void *) {
    // asyncio compares the marker by identity, so it has to be asyncio's own object. A failed
    // import leaves the pointer null, and the next access tries again.
    static PyObject *marker = nullptr;
    if (!marker) {
        PyObject *mod = PyImport_ImportModule("asyncio.coroutines");
        if (!mod)
            return nullptr;
        marker = PyObject_GetAttrString(mod, "_is_coroutine");
        Py_DECREF(mod);
        if (!marker)
            return nullptr;
    }
    return Py_NewRef(marker);
}

PyObject *get_wrapped(PyObject *op, void *) { return Py_NewRef(as_func(op)->func); }

std::string trim(const std::string &t) {
    // Only spaces are stripped. Text that is empty or all spaces gives an empty string, because
    // the first search then finds nothing.
    std::size_t a = t.find_first_not_of(' '), b = t.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

// The parameter list of a nanobind signature, split at its top-level commas.
std::vector<std::string> split_params(const std::string &sig, std::string &returns) {
    // For `f(x: dict[str, int], y: int = 3) -> object` the pieces are `x: dict[str, int]` and ` y:
    // int = 3`, not yet trimmed, and `returns` becomes `object`. The comma inside the brackets is
    // at depth 1 and does not split.
    std::vector<std::string> out;
    std::size_t open = sig.find('(');
    if (open == std::string::npos)
        return out;
    int depth = 0;
    char quote = 0;
    std::string cur;
    std::size_t i = open + 1;
    for (; i < sig.size(); ++i) {
        char c = sig[i];
        // Inside quotes, brackets and commas are plain text, so a default such as `','` stays in
        // one piece.
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            // A closing bracket at depth 0 is the one that ends the parameter list.
            if (depth == 0)
                break;
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    // Keeps `f()` from producing one empty parameter.
    if (!cur.empty())
        out.push_back(cur);
    // The search starts where the parameter list ended, so an arrow inside an annotation is not
    // taken for the return type.
    std::size_t arrow = sig.find("->", i);
    returns = arrow == std::string::npos ? std::string() : sig.substr(arrow + 2);
    returns = trim(returns);
    return out;
}

// inspect.Signature built from the nanobind function's own signature (one
// overload only): parameter names, kinds, defaults, annotations as text.
// The value of a default written out in a signature text: None, True, False,
// a number or a quoted string; anything else stands as its text.
nb::object written_default(const std::string &text) {
    if (text == "None")
        return nb::none();
    if (text == "True" || text == "False")
        return nb::bool_(text == "True");
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
        return nb::str(text.substr(1, text.size() - 2).c_str());
    nb::str as_text(text.c_str());
    // Integers are tried before floats, so `3` becomes an int and `2.5` a float. Each failed
    // attempt leaves a Python error that must be cleared before going on.
    if (PyObject *number = PyLong_FromUnicodeObject(as_text.ptr(), 10))
        return nb::steal(number);
    PyErr_Clear();
    if (PyObject *number = PyFloat_FromString(as_text.ptr()))
        return nb::steal(number);
    PyErr_Clear();
    return as_text;
}

nb::object build_signature(nb::handle func) {
    nb::object sigs = nb::getattr(func, "__nb_signature__", nb::none());
    // With several overloads there is no single parameter list to report, so the result is None.
    if (!PyTuple_Check(sigs.ptr()) || PyTuple_GET_SIZE(sigs.ptr()) != 1)
        return nb::none();
    nb::handle entry = PyTuple_GET_ITEM(sigs.ptr(), 0);
    std::string text = nb::cast<std::string>(entry[0]);
    nb::object defaults = entry[2];
    std::string returns;
    std::vector<std::string> pieces = split_params(text, returns);

    nb::object inspect = import("inspect");
    nb::object Parameter = inspect.attr("Parameter");
    nb::object empty = Parameter.attr("empty");
    // Parameters are gathered here first because a later `/` still changes the kind of those
    // before it, which a finished `Parameter` would not allow in place.
    struct Spec {
        std::string name;
        const char *kind;
        nb::object deflt, annotation;
    };
    std::vector<Spec> specs;
    // The kind for the parameters that follow. In `a, /, b, *, c`, `a` becomes positional-only,
    // `b` keeps this kind and `c` is keyword-only.
    const char *kind = "POSITIONAL_OR_KEYWORD";
    for (const std::string &raw : pieces) {
        std::string piece = trim(raw);
        if (piece == "/") {
            for (Spec &spec : specs)
                spec.kind = "POSITIONAL_ONLY";
            continue;
        }
        if (piece == "*") {
            kind = "KEYWORD_ONLY";
            continue;
        }
        const char *this_kind = kind;
        // `**` has to be tested before `*`, since it begins with the same character.
        if (piece.rfind("**", 0) == 0) {
            this_kind = "VAR_KEYWORD";
            piece = piece.substr(2);
        } else if (piece.rfind("*", 0) == 0) {
            this_kind = "VAR_POSITIONAL";
            piece = piece.substr(1);
            // Whatever comes after `*args` can only be passed by keyword.
            kind = "KEYWORD_ONLY";
        }
        nb::object deflt = empty;
        // nanobind writes a default as a backslash and an index into `defaults`. In `x: int = \0`
        // the match is at 6, the digits start at 10, and `x: int` is left with `defaults[0]` as
        // its default.
        std::size_t eq = piece.find(" = \\");
        if (eq != std::string::npos) {
            deflt = defaults[nb::int_(std::stoul(piece.substr(eq + 4)))];
            piece = piece.substr(0, eq);
        } else if ((eq = piece.find('=')) != std::string::npos) {
            // A default written out in a custom signature text.
            deflt = written_default(trim(piece.substr(eq + 1)));
            piece = trim(piece.substr(0, eq));
        }
        nb::object annotation = empty;
        std::size_t colon = piece.find(':');
        if (colon != std::string::npos)
            annotation = nb::str(trim(piece.substr(colon + 1)).c_str());
        // Without a colon the position is `npos`, and `substr` then takes the whole piece as the
        // name.
        specs.push_back({trim(piece.substr(0, colon)), this_kind, deflt, annotation});
    }
    nb::list params;
    for (const Spec &spec : specs)
        params.append(Parameter(nb::str(spec.name.c_str()), Parameter.attr(spec.kind),
                                "default"_a = spec.deflt, "annotation"_a = spec.annotation));
    // What awaiting the coroutine gives: None for a VoidCoro, else any object.
    nb::object ret = nb::str(returns.find(", None]") != std::string::npos ? "None" : "object");
    // A return text of `Coroutine[Any, Any, None]` contains `, None]` and gives `"None"`; the
    // annotation is text, like those of the parameters.
    return inspect.attr("Signature")(params, "return_annotation"_a = ret);
}

// The declaration nanobind's stub generator writes for this function, as an
// `async def` (it emits a member's `__nb_signature__` string verbatim).
nb::object build_stub(FuncObject *self) {
    nb::object sigs = nb::getattr(self->func, "__nb_signature__", nb::none());
    if (!PyTuple_Check(sigs.ptr()) || PyTuple_GET_SIZE(sigs.ptr()) != 1)
        return nb::none();
    nb::handle entry = PyTuple_GET_ITEM(sigs.ptr(), 0);
    std::string text = nb::cast<std::string>(entry[0]);
    nb::object defaults = entry[2];
    // The last arrow is used, so one inside a parameter's annotation does not cut the list short.
    std::size_t open = text.find('('), arrow = text.rfind(" -> ");
    if (open == std::string::npos || arrow == std::string::npos || arrow < open)
        return nb::none();
    // Runs from the opening parenthesis up to the arrow, so both parentheses are included and can
    // go straight into the declaration.
    std::string params = text.substr(open, arrow - open);
    std::string returns = text.substr(arrow + 4);
    if (!defaults.is_none()) {
        std::size_t n = nb::len(defaults);
        for (std::size_t i = 0; i < n; ++i) {
            nb::object value = defaults[nb::int_(i)];
            std::string marker("\\="), repr;
            marker += std::to_string(i);
            std::size_t pos = params.find(marker);
            // Two placeholder forms exist. A string default marked `\=0` is pasted in as it
            // stands, while one marked `\0` is replaced by its repr: `(x: int = \0)` with 5
            // becomes `(x: int = 5)`.
            if (pos != std::string::npos && PyUnicode_Check(value.ptr())) {
                repr = nb::cast<std::string>(value);
            } else {
                marker.assign("\\");
                marker += std::to_string(i);
                pos = params.find(marker);
                repr = nb::cast<std::string>(nb::repr(value));
            }
            // A default without a placeholder gives no stub at all, rather than a declaration that
            // leaves it out.
            if (pos == std::string::npos)
                return nb::none();
            params = params.substr(0, pos) + repr + params.substr(pos + marker.size());
        }
    }
    // Types of the module itself are written without its name.
    PyObject *module = self->dict ? PyDict_GetItemString(self->dict, "__module__") : nullptr;
    // `__module__` is None when the function was made without a module, and then there is no
    // prefix to strip.
    if (module && PyUnicode_Check(module)) {
        std::string prefix = nb::cast<std::string>(nb::handle(module)) + ".";
        // Each pass removes one occurrence and searches again from the start. The prefix is never
        // empty, since it ends in a dot, so the text shrinks until none is left.
        for (std::size_t pos; (pos = params.find(prefix)) != std::string::npos;)
            params = params.substr(0, pos) + params.substr(pos + prefix.size());
    }
    std::string result = returns.find(", None]") != std::string::npos ? "None" : "object";
    std::string stub = "async def " + nb::cast<std::string>(nb::handle(self->name)) + params +
                       " -> " + result + ":";
    // A docstring set on this object goes before the one in nanobind's signature entry.
    nb::object doc = self->doc ? nb::borrow(self->doc) : nb::object(entry[1]);
    if (doc.is_valid() && PyUnicode_Check(doc.ptr()) && PyUnicode_GET_LENGTH(doc.ptr()) > 0) {
        nb::object lines = nb::str(doc).attr("splitlines")();
        stub += "\n    \"\"\"";
        bool first = true;
        for (nb::handle line : lines) {
            std::string l = nb::cast<std::string>(line);
            // Later lines are indented to sit inside the function body; empty ones get only the
            // line break, so no trailing spaces are written.
            if (!first)
                stub += l.empty() ? "\n" : "\n    ";
            stub += l;
            first = false;
        }
        stub += "\"\"\"";
    } else {
        // Without a docstring the declaration still needs a body.
        stub += " ...";
    }
    return nb::str(stub.c_str());
}

PyObject *get_stub(PyObject *op, void *) {
    return guarded([&] {
        FuncObject *self = as_func(op);
        return (self->func ? build_stub(self) : nb::none()).release().ptr();
    });
}

PyObject *get_signature(PyObject *op, void *) {
    return guarded([&] {
        FuncObject *self = as_func(op);
        // None has no `__nb_signature__`, so a cleared function gives None here without a separate
        // branch.
        return build_signature(self->func ? self->func : Py_None).release().ptr();
    });
}

// Placed in a class body (or type(...) dict): its qualified name follows the
// class, as a function defined there would have it.
PyObject *func_set_name(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    if (!_PyArg_CheckPositional("__set_name__", nargs, 2, 2))
        return nullptr;
    FuncObject *self = as_func(op);
    // `args[0]` is the owning class. The attribute name in `args[1]` is not used: the result is
    // built from the function's own name.
    PyObject *owner_qualname = PyObject_GetAttrString(args[0], "__qualname__");
    if (!owner_qualname)
        return nullptr;
    // In a class with the qualified name `A.B`, a function named `run` becomes `A.B.run`.
    PyObject *q = PyUnicode_FromFormat("%U.%U", owner_qualname, self->name);
    Py_DECREF(owner_qualname);
    if (!q)
        return nullptr;
    // Replaced only once the new string exists, so a failure above leaves the old name in place.
    Py_SETREF(self->qualname, q);
    Py_RETURN_NONE;
}

PyMethodDef func_methods[] = {
    {"__set_name__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(func_set_name)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Entries with a null setter are read-only from Python.
PyGetSetDef func_getset[] = {
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__nb_signature__", get_stub, nullptr, nullptr, nullptr},
    {"__wrapped__", get_wrapped, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `PyType_FromSpec` takes these three offsets from the members. Calls go through the pointer
// stored at the vectorcall offset, so it must be set in each instance.
PyMemberDef func_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *func_type() {
    if (g_func_type)
        return g_func_type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(func_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(func_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(func_clear)},
        {Py_tp_repr, reinterpret_cast<void *>(func_repr)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(func_descr_get)},
        {Py_tp_methods, func_methods},
        {Py_tp_getset, func_getset},
        {Py_tp_members, func_members},
        {0, nullptr},
    };
    // The method-descriptor flag lets the interpreter call the function with the instance put in
    // front of the arguments, without creating a bound method. It is valid because
    // `func_descr_get` binds in just that way.
    PyType_Spec spec = {
        "ravik.coroutine_function",
        static_cast<int>(sizeof(FuncObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject *tp = PyType_FromSpec(&spec);
    if (!tp)
        throw nb::python_error();
    g_func_type = reinterpret_cast<PyTypeObject *>(tp);
    return g_func_type;
}

}  // namespace

// The reference is borrowed from the function, so it lasts no longer than the function or the next
// change of that name. `func` is cast unchecked and must be an object of this type.
PyObject *function_name(PyObject *func, bool qualified) noexcept {
    return qualified ? as_func(func)->qualname : as_func(func)->name;
}

}  // namespace detail

nb::object make_coro_function(nb::object func, const char *name, nb::handle module,
                              const detail::DirectCall &direct) {
    // The type and the name string come before the allocation because either may throw, and there
    // is then no half-filled object to release.
    PyTypeObject *tp = detail::func_type();
    nb::str name_str(name);
    auto *self = PyObject_GC_New(detail::FuncObject, tp);
    if (!self)
        throw nb::python_error();
    // The memory is not zeroed, so every field needs a value before deallocation or the collector
    // can reach it.
    self->vectorcall = detail::func_vectorcall;
    // The reference held by `func` moves into the object.
    self->func = func.release().ptr();
    self->func_call = PyVectorcall_Function(self->func);
    self->direct = direct;
    self->name = Py_NewRef(name_str.ptr());
    self->qualname = Py_NewRef(name_str.ptr());
    // Null here and for the weak references must precede the dictionary step, whose failure path
    // runs `func_dealloc`.
    self->doc = nullptr;
    self->weakrefs = nullptr;
    self->dict = PyDict_New();
    if (!self->dict || PyDict_SetItemString(self->dict, "__module__",
                                            module.is_valid() ? module.ptr() : Py_None) < 0) {
        // Takes hold of the pending Python error first, since releasing the object can run other
        // code that would disturb it.
        nb::python_error err;
        Py_DECREF(self);
        throw err;
    }
    // Tracked last, once all the fields that `func_traverse` visits are valid.
    PyObject_GC_Track(self);
    return nb::steal(reinterpret_cast<PyObject *>(self));
}

}  // namespace ravik
