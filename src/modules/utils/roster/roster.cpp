// utils.roster: the platform identifiers, the command-line action words and
// the set-up step every new browser context passes through.
//
// The platform constants are module attributes; the functions read them from
// the module namespace at each call, so a rebinding is seen by the next call.
#include <ravik/coro.hpp>
#include <ravik/py.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

ravik::Globals G;

struct Platform {
    const char *attr;
    const char *id;
};

constexpr Platform kPlatforms[] = {
    {"SOCIAL_MEDIA_DOUYIN", "douyin"},
    {"SOCIAL_MEDIA_TENCENT", "tencent"},
    {"SOCIAL_MEDIA_TIKTOK", "tiktok"},
    {"SOCIAL_MEDIA_BILIBILI", "bilibili"},
    {"SOCIAL_MEDIA_KUAISHOU", "kuaishou"},
};

// The platforms reported as supported (bilibili is uploaded through its
// command-line tool and is not listed).
constexpr const char *kSupported[] = {
    "SOCIAL_MEDIA_DOUYIN",
    "SOCIAL_MEDIA_TENCENT",
    "SOCIAL_MEDIA_TIKTOK",
    "SOCIAL_MEDIA_KUAISHOU",
};

constexpr const char *kCliActions[] = {"upload", "login", "watch"};

nb::list get_supported_social_media() {
    nb::list result;
    for (const char *attr : kSupported)
        result.append(G.get(attr));
    return result;
}

nb::list get_cli_action() {
    nb::list result;
    for (const char *action : kCliActions)
        result.append(nb::str(action));
    return result;
}

// Every browser context the uploaders create passes through here before it
// is used.  No init script is needed at present: the context comes back
// untouched, at once, without suspending.
ravik::Coro set_init_script(nb::object context) {
    co_return context;
}

}  // namespace

RAVIK_MODULE(roster, m) {
    G.bind(m);
    m.attr("Path") = ravik::import_from("pathlib", "Path");
    m.attr("List") = ravik::import_from("typing", "List");
    m.attr("BASE_DIR") = ravik::import_from("conf", "BASE_DIR");

    for (const Platform &p : kPlatforms)
        m.attr(p.attr) = nb::str(p.id);

    m.def("get_supported_social_media", &get_supported_social_media,
          nb::sig("def get_supported_social_media() -> typing.List[str]"),
          "Return a new list of the supported platform identifiers.");
    m.def("get_cli_action", &get_cli_action,
          nb::sig("def get_cli_action() -> typing.List[str]"),
          "Return a new list of the command-line action words.");
    ravik::def_coro(m, "set_init_script", &set_init_script, "context"_a.none(),
                    nb::sig("def set_init_script(context) -> collections.abc.Coroutine"),
                    "Prepare a new browser context; awaited, gives the same context back.");
}
