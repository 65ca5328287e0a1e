// uploader.chassis: the base classes every platform uploader derives from,
// and the records and error types the uploaders and their callers exchange.
//
// See chassis.hpp for how the module is split across its source files.
#include "chassis.hpp"

namespace ravik::chassis {

using namespace nb::literals;

Globals G;

nb::object type_object(PyTypeObject *type) { return nb::borrow(reinterpret_cast<PyObject *>(type)); }

nb::object text_of(nb::handle value) {
    return steal_or_throw(PyObject_Format(value.ptr(), nullptr));
}

void raise_with(PyObject *type, nb::handle message) {
    raise(steal_or_throw(PyObject_CallOneArg(type, message.ptr())));
}

ClassBody::ClassBody(const char *name, nb::handle doc, nb::handle bases)
    : name_(name), statement_(nb::str(kModuleName), name, bases, doc),
      ns_(nb::borrow<nb::dict>(statement_.ns())) {
    // nanobind names a function after its scope (__qualname__, __module__)
    // and stores the function on it; a private namespace stands in for the
    // class, which does not exist yet. The functions refer to it without
    // owning it, so it is kept for the life of the process.
    scope_ = import("types").attr("SimpleNamespace")("__qualname__"_a = name,
                                                      "__module__"_a = kModuleName);
    scope_.inc_ref();
}

void ClassBody::annotate(const char *name, nb::handle type) const {
    nb::object key = nb::str("__annotations__");
    if (!ns_.contains(key))
        ns_[key] = nb::dict();
    ns_[key][name] = type;
}

void ClassBody::name_function(nb::handle fn, const char *name) const {
    fn.attr("__qualname__") = nb::str("{}.{}").format(name_, name);
    fn.attr("__module__") = kModuleName;
}

void ClassBody::put_classmethod(const char *name, nb::handle fn) const {
    ns_[name] = steal_or_throw(PyClassMethod_New(fn.ptr()));
}

void ClassBody::put_staticmethod(const char *name, nb::handle fn) const {
    ns_[name] = steal_or_throw(PyStaticMethod_New(fn.ptr()));
}

void ClassBody::put_login_checked_classmethod(const char *name, nb::handle fn) const {
    put_classmethod(name, G.get("login_check")(fn));
}

void ClassBody::put_login_checked(const char *name, nb::handle fn) const {
    ns_[name] = G.get("login_check")(fn);
}

namespace {


// The load-time bindings, in order; a failing import aborts the load.
void import_names(nb::module_ &m) {
    for (const char *name : {"asyncio", "inspect", "os", "time"})
        m.attr(name) = import(name);
    m.attr("asynccontextmanager") = import_from("contextlib", "asynccontextmanager");
    m.attr("datetime") = import_from("datetime", "datetime");
    m.attr("timedelta") = import_from("datetime", "timedelta");
    m.attr("Enum") = import_from("enum", "Enum");
    m.attr("Path") = import_from("pathlib", "Path");
    m.attr("Optional") = import_from("typing", "Optional");
    m.attr("TypedDict") = import_from("typing", "TypedDict");
    m.attr("urlsplit") = import_from("urllib.parse", "urlsplit");

    for (const char *name : {"Page", "Playwright", "async_playwright"})
        m.attr(name) = import_from("patchright.async_api", name);

    m.attr("LOCAL_CHROME_PATH") = import_from("conf", "LOCAL_CHROME_PATH");

    for (const char *name : {"LoginCheckError", "LoginTimeoutError", "classify_login_exception",
                             "login_check", "warn_qr_login_pending"})
        m.attr(name) = import_from("publish.auth", name);

    m.attr("IMAGE_EXTENSIONS") = import_from("publish.constants", "IMAGE_EXTENSIONS");
    m.attr("VIDEO_EXTENSIONS") = import_from("publish.constants", "VIDEO_EXTENSIONS");

    m.attr("set_init_script") = import_from("utils.roster", "set_init_script");
    m.attr("ensure_dir") = import_from("utils.fs", "ensure_dir");
}

constexpr const char *kBrowserDoc =
    "浏览器平台上传基类。\n"
    "\n"
    "提供模板方法 cookie_auth / setup / cookie_gen 与上下文管理器 _browser_session。\n"
    "子类必须定义 PLATFORM_NAME、UPLOAD_URL、LOGIN_URL、LOGIN_MARKERS、PUBLISH_MARKERS，\n"
    "可覆盖 extract_qrcode_src、is_login_completed、cookie_gen、_launch_browser。\n";

constexpr const char *kCliDoc =
    "CLI 平台基类(如 bilibili 走 biliup subprocess)。子类实现 cookie_auth/setup/upload。";

nb::object make_platform_base() {
    ClassBody body("BasePlatformUploader", nb::none(), nb::make_tuple(type_object(&PyBaseObject_Type)));
    body.put("SUPPORTED_VIDEO_EXTENSIONS", G.get("VIDEO_EXTENSIONS"));
    body.put("SUPPORTED_IMAGE_EXTENSIONS", G.get("IMAGE_EXTENSIONS"));
    body.put("MIN_SCHEDULE_LEAD_TIME", G.get("timedelta")("hours"_a = 2));
    add_validators(body);
    return body.create();
}

nb::object make_browser_base(nb::handle platform_base) {
    ClassBody body("BaseBrowserUploader", nb::str(kBrowserDoc), nb::make_tuple(platform_base));
    nb::object str_type = type_object(&PyUnicode_Type);
    struct Attribute {
        const char *name;
        nb::object type;
        nb::object value;
    };
    const Attribute attributes[] = {
        {"PLATFORM_NAME", str_type, nb::str("")},
        {"UPLOAD_URL", str_type, nb::str("")},
        {"LOGIN_URL", str_type, nb::str("")},
        {"LOGIN_MARKERS", type_object(&PyList_Type), nb::list()},
        {"PUBLISH_MARKERS", type_object(&PyList_Type), nb::list()},
        {"LOGIN_SELECTORS", type_object(&PyTuple_Type), nb::tuple()},
    };
    for (const Attribute &a : attributes) {
        body.annotate(a.name, a.type);
        body.put(a.name, a.value);
    }
    // The browser flows, in the order of the operation table.
    add_launch_methods(body);
    add_evidence_methods(body);
    add_cookie_methods(body);
    add_qrlogin_methods(body);
    add_pagelogin_methods(body);
    add_teardown_methods(body);
    add_session_methods(body);
    return body.create();
}

nb::object make_cli_base(nb::handle platform_base) {
    ClassBody body("BaseCliUploader", nb::str(kCliDoc), nb::make_tuple(platform_base));
    add_cli_methods(body);
    return body.create();
}

}  // namespace

}  // namespace ravik::chassis

RAVIK_MODULE(chassis, m) {
    using namespace ravik::chassis;
    G.bind(m);
    import_names(m);

    // How long a teardown waits for one browser to close, in seconds; read
    // by name at each bounded wait.
    m.attr("_BROWSER_CLOSE_TIMEOUT") = 15.0;
    // How long a page of a flow's browser may leave a question unanswered
    // before the browser is ended, in seconds (see pagewatch.cpp); read by
    // name at each look. A renderer that gets back to its event loop at all
    // answers within a second or two, even on a loaded machine.
    m.attr("_PAGE_SILENCE_TIMEOUT") = 30.0;
    // How long a login save waits for the lock of a login file that another
    // process is storing into, in seconds; read by name at each save that
    // waits.  A store holds that lock only to write, flush and close a file
    // of a few kilobytes to a few megabytes: well under a second on a local
    // disk, a second or two where the flush goes to a slow or network disk.
    // A holder that has not let go after this long has stopped (a saver in
    // another container suspended mid-save, a hung file server) and may
    // never let go: the save then fails, the old login kept, rather than
    // holding its program up with it.
    m.attr("_LOGIN_LOCK_TIMEOUT") = 5.0;

    add_records(m);
    add_launch_functions(m);
    add_teardown_functions(m);
    add_qrlogin_functions(m);

    nb::object platform_base = make_platform_base();
    m.attr("BasePlatformUploader") = platform_base;
    m.attr("BaseBrowserUploader") = make_browser_base(platform_base);
    m.attr("BaseCliUploader") = make_cli_base(platform_base);
}
