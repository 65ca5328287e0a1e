// uploader.chassis: BaseCliUploader, the base of the platforms published
// through a command-line tool run as a child process. It fixes the three
// operations such a platform provides; each is a coroutine function whose
// body, in the base, raises NotImplementedError (no message) when awaited.
#include "chassis.hpp"

namespace ravik::chassis {

using namespace nb::literals;

namespace {

[[noreturn]] void not_implemented() { raise(nb::handle(PyExc_NotImplementedError)); }

VoidCoro cookie_auth(nb::object, nb::object) {
    not_implemented();
    co_return;
}

VoidCoro setup(nb::object, nb::object, nb::object, nb::object, nb::object, nb::object) {
    not_implemented();
    co_return;
}

VoidCoro upload(nb::object) {
    not_implemented();
    co_return;
}

}  // namespace

void add_cli_methods(const ClassBody &body) {
    body.put_classmethod(
        "cookie_auth",
        body.coroutine("cookie_auth", &cookie_auth, "cls"_a.none(), "account_file"_a.none(),
                       nb::sig("def cookie_auth(cls, account_file: str) -> bool")));
    body.put_classmethod(
        "setup",
        body.coroutine("setup", &setup, "cls"_a.none(), "account_file"_a.none(),
                       "handle"_a.none() = false, "return_detail"_a.none() = false,
                       "qrcode_callback"_a.none() = nb::none(), "headless"_a.none() = false,
                       nb::sig("def setup(cls, account_file, handle=False, return_detail=False, "
                               "qrcode_callback=None, headless=False)")));
    body.put("upload", body.coroutine("upload", &upload, "self"_a.none(),
                                      nb::sig("def upload(self) -> PlatformResultExtras")));
}

}  // namespace ravik::chassis
