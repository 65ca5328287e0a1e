// utils.log: the logging set-up of the whole process, done once at import.
//
// All sinks hang off loguru's one global logger: a console sink that writes
// to whatever sys.stderr is at the time of each record, and one rotating file
// per platform under ~/.ravik/logs that takes only the records of the logger
// bound to that platform (extra key "business_name").
#include <ravik/py.hpp>

#include <string>
#include <string_view>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

ravik::Globals G;

struct LevelColour {
    std::string_view level;
    const char *colour;
};

constexpr LevelColour kLevelColours[] = {
    {"TRACE", "#cfe2f3"},   {"INFO", "#9cbfdd"},    {"DEBUG", "#8598ea"},
    {"WARNING", "#dcad5a"}, {"SUCCESS", "#3dd08d"}, {"ERROR", "#ae2c2c"},
};
constexpr const char *kOtherLevelColour = "#b3cfe7";

// Line layout of the log files: local time with milliseconds, the level
// padded to eight characters, where the record came from, and the message
// (loguru appends the traceback of a record that carries one).  Spelled out
// rather than left to loguru, whose own default has changed between releases.
constexpr const char *kFileFormat =
    "<green>{time:YYYY-MM-DD HH:mm:ss.SSS}</green> | "
    "<level>{level: <8}</level> | "
    "<cyan>{name}</cyan>:<cyan>{function}</cyan>:<cyan>{line}</cyan> - "
    "<level>{message}</level>";

// The platform loggers, in the order they are created: the exported name and
// the platform (business) name; the file is logs/<platform>.log.
struct PlatformLogger {
    const char *attr;
    const char *platform;
};

constexpr PlatformLogger kLoggers[] = {
    {"douyin_logger", "douyin"},     {"tencent_logger", "tencent"},
    {"xhs_logger", "xhs"},           {"tiktok_logger", "tiktok"},
    {"bilibili_logger", "bilibili"}, {"kuaishou_logger", "kuaishou"},
    {"baijiahao_logger", "baijiahao"}, {"xiaohongshu_logger", "xiaohongshu"},
    {"weibo_logger", "weibo"},
};

// Console template for one record: time, level (in its colour) and message.
// With colour off loguru strips the tags, leaving "time | LEVEL: message".
nb::str log_formatter(nb::handle record) {
    nb::object level = record[nb::str("level")].attr("name");
    const char *colour = kOtherLevelColour;
    if (PyUnicode_Check(level.ptr())) {
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(level.ptr(), &size);
        if (!text)
            throw nb::python_error();
        std::string_view name(text, static_cast<size_t>(size));
        for (const LevelColour &entry : kLevelColours) {
            if (entry.level == name) {
                colour = entry.colour;
                break;
            }
        }
    }
    std::string tmpl = "<fg #70acde>{time:YYYY-MM-DD HH:mm:ss}</fg #70acde> | <fg ";
    tmpl += colour;
    tmpl += ">{level}</fg ";
    tmpl += colour;
    tmpl += ">: <light-white>{message}</light-white>\n";
    return nb::str(tmpl.c_str(), tmpl.size());
}

// The console sink: looks sys.stderr up for every record, so a later
// redirection of the standard error is followed.
void write_console(nb::handle message) {
    G.get("sys").attr("stderr").attr("write")(message);
}

// Adds the file sink of one platform and returns the logger bound to it.
nb::object create_logger(nb::object log_name, nb::object file_path) {
    // Only records bound to this platform reach its file; a record without
    // the key never matches.
    nb::object filter_record = nb::cpp_function(
        [log_name](nb::handle record) -> bool {
            nb::object extra = record[nb::str("extra")];
            nb::object value = extra.attr("get")("business_name");
            int equal = PyObject_RichCompareBool(value.ptr(), log_name.ptr(), Py_EQ);
            if (equal < 0)
                throw nb::python_error();
            return equal != 0;
        },
        nb::name("filter_record"), "record"_a);

    nb::object path = ravik::steal_or_throw(
        PyNumber_TrueDivide(G.get("BASE_DIR").ptr(), file_path.ptr()));
    G.get("ensure_dir")(path.attr("parent"), "parents"_a = true);

    nb::object logger = G.get("logger");
    // Tracebacks in the files show the frames but never the values of their
    // variables: those would put login state and API keys into files that
    // are kept for days.  A message that is not valid Unicode (a path read
    // with surrogate escapes, say) is written escaped instead of being lost.
    logger.attr("add")(path,
                       "filter"_a = filter_record,
                       "level"_a = "INFO",
                       "format"_a = kFileFormat,
                       "rotation"_a = "10 MB",
                       "retention"_a = "10 days",
                       "backtrace"_a = true,
                       "diagnose"_a = false,
                       "errors"_a = "backslashreplace");
    return logger.attr("bind")("business_name"_a = log_name);
}

// Standard output and error write UTF-8, replacing what cannot be encoded;
// a stream object that cannot be reconfigured is left as it is.
void reconfigure_stream(nb::handle sys, const char *name) {
    nb::object stream = sys.attr(name);
    if (!nb::hasattr(stream, "reconfigure"))
        return;
    try {
        stream.attr("reconfigure")("encoding"_a = "utf-8", "errors"_a = "replace");
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, PyExc_Exception))
            throw;
    }
}

// For every sink it adds, loguru builds an exception formatter that works
// out the interpreter's library folders by expanding each sysconfig scheme,
// a few milliseconds each time.  While the load adds its ten sinks, that
// answer is computed once and shared; the library's own method is put back
// afterwards, also when an add fails.  Nothing is shared when the library
// does not have that method.
class SharedLibDirs {
public:
    SharedLibDirs() {
        PyObject *mod = PyImport_GetModule(nb::str("loguru._better_exceptions").ptr());
        if (!mod) {
            if (PyErr_Occurred())
                throw nb::python_error();
            return;
        }
        nb::object better = nb::steal(mod);
        if (!nb::hasattr(better, "ExceptionFormatter"))
            return;
        nb::object cls = better.attr("ExceptionFormatter");
        nb::object own = cls.attr("__dict__");
        nb::str key("_get_lib_dirs");
        if (!PyMapping_HasKey(own.ptr(), key.ptr()))
            return;
        nb::object original = own[key];
        nb::object dirs = cls.attr("_get_lib_dirs")();
        if (!PyList_Check(dirs.ptr()))
            return;
        nb::object shared = ravik::import("builtins").attr("staticmethod")(nb::cpp_function(
            [dirs]() { return nb::list(dirs); }, nb::name("_get_lib_dirs")));
        nb::setattr(cls, key, shared);
        cls_ = cls;
        original_ = original;
    }
    ~SharedLibDirs() {
        if (!cls_.is_valid())
            return;
        // Keep any error in flight; a failed restore leaves loguru's slower
        // but equivalent computation out, so it is not worth an exception.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (PyObject_SetAttrString(cls_.ptr(), "_get_lib_dirs", original_.ptr()) < 0)
            PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    SharedLibDirs(const SharedLibDirs &) = delete;
    SharedLibDirs &operator=(const SharedLibDirs &) = delete;

private:
    nb::object cls_;
    nb::object original_;
};

}  // namespace

RAVIK_MODULE(log, m) {
    G.bind(m);
    nb::object sys = ravik::import("sys");
    m.attr("sys") = sys;
    m.attr("Path") = ravik::import_from("pathlib", "Path");
    m.attr("logger") = ravik::import_from("loguru", "logger");
    m.attr("BASE_DIR") = ravik::import_from("conf", "BASE_DIR");
    m.attr("ensure_dir") = ravik::import_from("utils.fs", "ensure_dir");

    m.def("log_formatter", &log_formatter, "record"_a,
          nb::sig("def log_formatter(record: dict) -> str"),
          "Return the console format template for ``record``.");
    m.def("create_logger", &create_logger, "log_name"_a, "file_path"_a,
          nb::sig("def create_logger(log_name: str, file_path: str) -> loguru.Logger"),
          "Add the rotating log file ``BASE_DIR / file_path`` for the platform "
          "``log_name`` and return the logger bound to that platform.");

    reconfigure_stream(sys, "stdout");
    reconfigure_stream(sys, "stderr");

    nb::object logger = m.attr("logger");
    SharedLibDirs shared_lib_dirs;
    logger.attr("remove")();
    logger.attr("add")(nb::cpp_function(&write_console, nb::name("write_console"), "message"_a),
                       "colorize"_a = false,
                       "format"_a = m.attr("log_formatter"));

    for (const PlatformLogger &p : kLoggers) {
        nb::str name(p.platform);
        nb::object bound;
        try {
            bound = create_logger(name, nb::str("logs/{}.log").format(name));
        } catch (nb::python_error &err) {
            // No usable log folder or file (read-only home, a sandbox, a file
            // where the folder belongs): the platform logs to the console only.
            if (!ravik::matches(err, PyExc_OSError))
                throw;
            bound = logger.attr("bind")("business_name"_a = name);
        }
        m.attr(p.attr) = bound;
    }
}
