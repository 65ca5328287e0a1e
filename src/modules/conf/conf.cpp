// conf: the per-user data directory ~/.ravik and the settings of config.json.
//
// Everything is resolved once, when the module is first imported; the values
// are plain module attributes fixed for the life of the process.
#include <ravik/py.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

ravik::Globals G;

// The settings, in the order they are read: attribute, config.json key, default.
struct Setting {
    const char *attr;
    const char *key;
};
constexpr Setting kSettings[] = {
    {"LOCAL_CHROME_HEADLESS", "chrome_headless"},
    {"LOCAL_CHROME_PATH", "chrome_path"},
    {"DEBUG_MODE", "debug"},
    {"ZHIPU_API_KEY", "zhipu_api_key"},
    {"ZHIPU_VISION_MODEL", "zhipu_vision_model"},
};

nb::object setting_default(const char *attr) {
    std::string_view name(attr);
    if (name == "LOCAL_CHROME_HEADLESS" || name == "DEBUG_MODE")
        return nb::bool_(false);
    if (name == "ZHIPU_VISION_MODEL")
        return nb::str("glm-4v-plus");
    return nb::str("");
}

// ~/.ravik, absolute, with symbolic links resolved (HOME, else the user
// database, as the platform decides).
nb::object detect_mode() {
    nb::object path_type = G.get("Path");
    nb::object base = path_type.attr("home")().attr("joinpath")(".ravik");
    return base.attr("resolve")();
}

// The parsed top-level object of config.json, or a new empty dict when the
// file is missing, unreadable, undecodable, not JSON or not a JSON object.
nb::object load_config() {
    try {
        nb::object file = G.get("BASE_DIR").attr("joinpath")("config.json");
        if (!nb::cast<bool>(file.attr("exists")()))
            return nb::dict();
        // Decoded in the locale's encoding, like a bare open().
        nb::object data = ravik::load_json(G.get("json"), file);
        if (PyDict_Check(data.ptr()))
            return data;
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, PyExc_Exception))
            throw;
    }
    return nb::dict();
}

// Creates `path` through ensure_dir, owner-only from the creating mkdir on:
// the data directory holds the accounts' login cookies, and a folder open to
// others for a moment lets another user put a link of theirs in it.  A
// directory this call creates is then set to exactly 0700, in case the umask
// took rights of the owner's own; a file system that refuses the mode change
// keeps the directory as made.
void ensure_private_dir(nb::handle path) {
    bool existed = nb::cast<bool>(path.attr("exists")());
    G.get("ensure_dir")(path, "parents"_a = true, "mode"_a = 0700);
    if (existed || !nb::cast<bool>(path.attr("is_dir")()))
        return;
    try {
        path.attr("chmod")(0700);
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, PyExc_OSError))
            throw;
    }
}

}  // namespace

RAVIK_MODULE(conf, m) {
    G.bind(m);
    m.attr("json") = ravik::import("json");
    m.attr("Path") = ravik::import_from("pathlib", "Path");
    m.attr("ensure_dir") = ravik::import_from("utils.fs", "ensure_dir");

    m.def("_detect_mode", &detect_mode, "Return the data directory ~/.ravik, resolved.");
    m.def("_load_config", &load_config, "Read config.json of the data directory once.");

    nb::object base_dir = detect_mode();
    m.attr("BASE_DIR") = base_dir;

    try {
        ensure_private_dir(base_dir);
        ensure_private_dir(base_dir.attr("joinpath")("cookies"));
    } catch (nb::python_error &err) {
        // A data directory that cannot be created is not fatal here: whoever
        // writes into it later meets the error there.
        if (!ravik::matches(err, PyExc_OSError))
            throw;
    }

    nb::object config = load_config();
    m.attr("_config") = config;
    for (const Setting &s : kSettings) {
        nb::object key = nb::str(s.key);
        PyObject *value = PyDict_GetItemWithError(config.ptr(), key.ptr());
        if (!value && PyErr_Occurred())
            throw nb::python_error();
        m.attr(s.attr) = value ? nb::borrow(value) : setting_default(s.attr);
    }
}
