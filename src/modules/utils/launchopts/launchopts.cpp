// utils.launchopts: Chromium launch options built from the browser settings
// of conf.
//
// The two settings are copied into this module's namespace when it loads;
// every call reads those bindings afresh and builds a new dict.
#include <ravik/py.hpp>

namespace nb = nanobind;

namespace {

ravik::Globals G;

// Launch switches, in the order they are passed to the browser.
constexpr const char *kLaunchSwitches[] = {
    "--disable-blink-features=AutomationControlled",
    "--lang=zh-CN",
    "--disable-infobars",
    "--start-maximized",
};

nb::dict get_browser_options() {
    nb::dict options;
    // Taken as configured: no conversion to bool.
    options["headless"] = G.get("LOCAL_CHROME_HEADLESS");
    nb::list args;
    for (const char *flag : kLaunchSwitches)
        args.append(nb::str(flag));
    options["args"] = args;
    nb::object chrome_path = G.get("LOCAL_CHROME_PATH");
    if (ravik::truthy(chrome_path))
        options["executable_path"] = chrome_path;
    return options;
}

}  // namespace

RAVIK_MODULE(launchopts, m) {
    G.bind(m);
    m.attr("LOCAL_CHROME_HEADLESS") = ravik::import_from("conf", "LOCAL_CHROME_HEADLESS");
    m.attr("LOCAL_CHROME_PATH") = ravik::import_from("conf", "LOCAL_CHROME_PATH");

    m.def("get_browser_options", &get_browser_options,
          nb::sig("def get_browser_options() -> dict"),
          "Return new keyword options for launching Chromium: headless mode, "
          "the launch switches and, when one is configured, the executable.");
}
