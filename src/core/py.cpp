#include "ravik/py.hpp"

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

nb::object Globals::get(const char *name) const {
    PyObject *value = PyDict_GetItemString(dict_, name);  // borrowed
    if (!value) {
        if (PyErr_Occurred())
            throw nb::python_error();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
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

nb::object load_json(nb::handle json, nb::handle file, const char *encoding) {
    nb::object open = import_from("io", "open");
    nb::object stream = encoding ? open(file, "r", nb::arg("encoding") = encoding) : open(file, "r");
    return closing(stream, "close", [&] { return json.attr("load")(stream); });
}

void print(nb::handle text) {
    // Looked up at each call, as Python code would.
    PyObject *builtin_print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
    if (!builtin_print)
        raise(PyExc_NameError, "name 'print' is not defined");
    steal_or_throw(PyObject_CallOneArg(builtin_print, text.ptr()));
}

}  // namespace ravik
