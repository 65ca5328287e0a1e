// frontdoor: the entry shell of the command-line tool.
//
// It holds no logic of its own: loading it puts its own directory first on
// the module search path, then binds the public names of the publish
// package's modules as its attributes (the very objects, not wrappers).
// Loaded under the name "__main__" (the file run as a script), it then runs
// `main` and exits with its result.
#include <ravik/py.hpp>

namespace nb = nanobind;

namespace {

constexpr const char *kDoc =
    "向后兼容的薄壳：实际代码位于 publish 包中。\n"
    "\n"
    "保留本模块是为了：\n"
    "- 直接以脚本方式运行本文件；\n"
    "- 控制台命令 ravik（入口点 \"frontdoor:main\"）；\n"
    "- 通过 frontdoor 的属性访问包内名称的既有导入方。\n";

struct Source {
    const char *module;
    std::initializer_list<const char *> names;
};

// Bound in this order; a missing module or name stops the load at its step.
const Source kSources[] = {
    {"publish.config", {"PublishOverrides", "default_params_from_overrides"}},
    {"publish.content",
     {"fill_empty_content", "get_video_content", "get_video_files", "load_content_templates",
      "resolve_path", "truncate_title"}},
    {"publish.constants", {"PLATFORM_NAMES", "TITLE_LIMITS"}},
    {"publish.dispatch",
     {"ensure_account_login", "ensure_login", "platform_requires_account_login",
      "publish_to_baijiahao", "publish_to_bilibili", "publish_to_douyin", "publish_to_kuaishou",
      "publish_to_platform", "publish_to_tencent", "publish_to_tk", "publish_to_weibo",
      "publish_to_xiaohongshu"}},
    {"publish.orchestrator",
     {"build_parser", "main", "publish_one_item", "run_publish", "run_publish_sync",
      "run_publish_with_params"}},
    {"publish.reporter", {"print_header", "print_results"}},
    {"publish.runtime",
     {"install_patchright_chromium", "patchright_available", "patchright_chromium_installed",
      "playwright_browser_cache_dirs", "run_async_for_test", "runtime_preflight",
      "sync_python_dependencies"}},
};

void load(nb::handle m) {
    nb::setattr(m, "__doc__", nb::str(kDoc));

    // 1. The standard library names.
    nb::setattr(m, "os", ravik::import("os"));
    nb::setattr(m, "subprocess", ravik::import("subprocess"));
    nb::object sys = ravik::import("sys");
    nb::setattr(m, "sys", sys);
    nb::setattr(m, "datetime", ravik::import_from("datetime", "datetime"));
    nb::object path_type = ravik::import_from("pathlib", "Path");
    nb::setattr(m, "Path", path_type);

    // 2. This file's own (resolved) directory goes first on the search path,
    // unconditionally, before any module of the package is imported.
    nb::object here = path_type(nb::getattr(m, "__file__")).attr("resolve")().attr("parent");
    sys.attr("path").attr("insert")(0, nb::str(here));

    // 3. The package's public names.
    for (const Source &source : kSources) {
        ravik::import(source.module);
        for (const char *name : source.names)
            nb::setattr(m, name, ravik::import_from(source.module, name));
    }

    // 4. Run as a script: call main and exit with its result.
    if (nb::cast<std::string>(nb::getattr(m, "__name__")) == "__main__") {
        nb::object code = nb::getattr(m, "main")();
        ravik::raise(ravik::steal_or_throw(PyObject_CallOneArg(PyExc_SystemExit, code.ptr())));
    }
}

}  // namespace

RAVIK_MODULE(frontdoor, m) { load(m); }

// The same file loaded under the name "__main__" (an extension module has no
// code object that runpy could execute, so this is how it runs as a script).
RAVIK_MODULE_ALIAS(frontdoor, __main__)
