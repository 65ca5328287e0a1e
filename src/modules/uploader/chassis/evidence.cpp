// uploader.chassis: what a page proves about the stored login.
//
// A page proves that the login has expired (a login marker in the host or
// path of its address, or a visible first match of a login-form selector),
// proves the login (it is the upload page and the login has completed), or
// proves neither. Only explicit evidence counts as expiry: the upload-page
// check raises LoginCheckError("page") for an undecided page rather than
// taking it for a lost login.
#include "chassis.hpp"

namespace ravik::chassis {

using namespace nb::literals;

nb::object page_url(nb::handle page) {
    nb::object url = nb::getattr(page, "url", nb::none());
    if (!truthy(url))
        return nb::str("");
    return url;
}

namespace {

// The text before the first "?", without its trailing "/" characters.
nb::object comparison_form(nb::handle url) {
    return url.attr("partition")("?")[0].attr("rstrip")("/");
}

// The network location followed by the path, in lower case.
nb::object location_of(nb::handle url) {
    nb::object parts = G.get("urlsplit")(url);
    return (parts.attr("netloc") + parts.attr("path")).attr("lower")();
}

// True when one of the class's login markers, lower-cased, occurs in `text`.
bool carries_login_marker(nb::handle cls, nb::handle text) {
    nb::object markers = cls.attr("LOGIN_MARKERS");
    for (nb::handle marker : markers) {
        int found = PySequence_Contains(text.ptr(), marker.attr("lower")().ptr());
        if (found < 0)
            throw nb::python_error();
        if (found)
            return true;
    }
    return false;
}

bool is_zero(nb::handle count) {
    int equal = PyObject_RichCompareBool(count.ptr(), nb::int_(0).ptr(), Py_EQ);
    if (equal < 0)
        throw nb::python_error();
    return equal != 0;
}

Coro is_login_completed(nb::object cls, nb::object page) {
    nb::object address = page_url(page).attr("lower")();
    co_return !carries_login_marker(cls, address);
}

Coro extract_qrcode_src(nb::object, nb::object) { co_return nb::none(); }

Coro is_login_required(nb::object cls, nb::object page) {
    if (carries_login_marker(cls, location_of(page_url(page))))
        co_return true;
    nb::object selectors = steal_or_throw(PySequence_Tuple(cls.attr("LOGIN_SELECTORS").ptr()));
    auto keep = co_await ravik::keep(selectors);
    const Py_ssize_t n = PyTuple_GET_SIZE(selectors.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object first = page.attr("locator")(nb::handle(PyTuple_GET_ITEM(selectors.ptr(), i)))
                               .attr("first");
        nb::object count = co_await first.attr("count")();
        if (is_zero(count))
            continue;
        nb::object visible = co_await first.attr("is_visible")();
        if (truthy(visible))
            co_return true;
    }
    co_return false;
}

Coro check_upload_page(nb::object cls, nb::object page) {
    nb::object required = co_await cls.attr("is_login_required")(page);
    if (truthy(required))
        co_return false;
    if (same_address(cls.attr("UPLOAD_URL"), page_url(page))) {
        nb::object completed = co_await cls.attr("is_login_completed")(page);
        if (truthy(completed))
            co_return true;
    }
    raise_undecided_page();
}

Coro probe_upload_page(nb::object cls, nb::object page) {
    co_await goto_page(page, cls.attr("UPLOAD_URL"));
    co_await page.attr("wait_for_timeout")(kSettleMs);
    nb::object verdict = co_await cls.attr("check_upload_page")(page);
    co_return verdict;
}

}  // namespace

bool same_address(nb::handle a, nb::handle b) {
    int equal = PyObject_RichCompareBool(comparison_form(a).ptr(), comparison_form(b).ptr(), Py_EQ);
    if (equal < 0)
        throw nb::python_error();
    return equal != 0;
}

nb::object goto_page(nb::handle page, nb::handle url) {
    return page.attr("goto")(url, "timeout"_a = kNavigationTimeoutMs,
                             "wait_until"_a = "domcontentloaded");
}

void raise_undecided_page() {
    raise(G.get("LoginCheckError")("page"));
}

nb::object login_message(nb::handle owner, const char *text) {
    return text_of(owner.attr("PLATFORM_NAME")) + nb::str(text);
}

void add_evidence_methods(const ClassBody &body) {
    struct Judge {
        const char *name;
        Coro (*fn)(nb::object, nb::object);
        const char *sig;
        const char *doc;
    };
    const Judge judges[] = {
        {"is_login_completed", &is_login_completed,
         "def is_login_completed(cls, page: Page) -> bool",
         "True when the page's address carries none of the login markers."},
        {"extract_qrcode_src", &extract_qrcode_src,
         "def extract_qrcode_src(cls, page: Page) -> Optional[str]",
         "The source of the login page's QR image; platforms implement it."},
        {"is_login_required", &is_login_required,
         "def is_login_required(cls, page: Page) -> bool",
         "True on explicit evidence that the login has expired."},
        {"check_upload_page", &check_upload_page,
         "def check_upload_page(cls, page: Page) -> bool",
         "Verdict of a page sent to the upload page: false for proven expiry, "
         "true for a proven login, LoginCheckError('page') otherwise."},
        {"_probe_upload_page", &probe_upload_page,
         "def _probe_upload_page(cls, page: Page) -> bool",
         "Send the page to the upload page, let it settle and judge it."},
    };
    for (const Judge &j : judges)
        body.put_classmethod(j.name, body.coroutine(j.name, j.fn, "cls"_a.none(), "page"_a.none(),
                                                    nb::sig(j.sig), j.doc));
}

}  // namespace ravik::chassis
