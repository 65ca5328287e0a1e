// utils.scanpass: presenting a platform's login QR code to the user.
//
// A QR image taken from a login page is saved beside the account's login
// file, can be decoded back to its text, and is printed in the terminal
// (compact half blocks, or ASCII where the terminal cannot show them).
// `session_qrcode` keeps a page's code saved for as long as a login lasts.
//
// Every library and helper the functions use is bound in the module
// namespace at load and read from there at each call, so a rebinding of the
// module attribute (a test's monkeypatch, say) takes effect at once.  The
// decoding of an image is the exception: OpenCV runs it in a process of its
// own (decoding.cpp), which reads nothing of the caller's namespace.
#include "scanpass.hpp"

#include <ravik/coro.hpp>
#include <ravik/py.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

ravik::Globals g;

using ravik::truthy;

using ravik::has_attr;

// ---------------------------------------------------------------- QR files

nb::object build_scanpass_path(nb::object account_file, nb::object suffix) {
    nb::object account_path = g.get("Path")(account_file);
    nb::object timestamp = g.get("datetime").attr("now")().attr("strftime")("%Y%m%d_%H%M%S");
    nb::object name =
        nb::str("{}_{}_{}.png").format(account_path.attr("stem"), suffix, timestamp);
    return account_path.attr("with_name")(name);
}

nb::object save_data_url_image(nb::object data_url, nb::object output_path) {
    if (!truthy(data_url.attr("startswith")("data:image/")))
        ravik::raise(PyExc_ValueError, "二维码地址不是 data:image 格式");

    auto [header, payload] = ravik::unpack_two(data_url.attr("split")(",", 1));

    int has_base64 = PySequence_Contains(header.ptr(), nb::str(";base64").ptr());
    if (has_base64 < 0)
        throw nb::python_error();
    if (!has_base64)
        ravik::raise(PyExc_ValueError, "二维码图片不是 base64 编码");

    // The folder first (owner-only as made: it holds login codes); the file
    // is written only once the payload decoded, so a bad payload never
    // clobbers an image already there.
    g.get("ensure_dir")(output_path.attr("parent"), "mode"_a = 0700);
    nb::object data = g.get("base64").attr("b64decode")(payload);

    // The image holds a login code that anyone who reads it can scan: it is
    // written to a new owner-only (0600) file made beside `output_path`,
    // which then replaces whatever stood at that name.  That entry is never
    // opened: a FIFO there cannot hold the login up, a link there is
    // replaced, not written through, and an older image that others could
    // read or that another user keeps a link to gets none of the new code.
    // An OSError names `output_path`, as the interpreter's own file
    // functions do.
    const std::string name = ravik::os_path(output_path);
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0)
        throw nb::python_error();
    int err;
    {
        ravik::Unlocked unlocked;
        err = ravik::write_private_file(name, bytes, static_cast<std::size_t>(size));
    }
    if (err != 0)
        ravik::raise_os_error(err, output_path);
    return output_path;
}

bool remove_qrcode_file(nb::object qrcode_path) {
    if (!truthy(qrcode_path))
        return false;
    if (!truthy(qrcode_path.attr("exists")()))
        return false;
    qrcode_path.attr("unlink")();
    return true;
}

// ---------------------------------------------------------------- decoding
//
// A QR image is small, but an image file can state any size, and a few
// kilobytes of compressed zeros make a decoder allocate gigabytes: a file
// whose header states more than `kMaxPixels` is refused at once, before any
// process is started (stated_size.cpp).  Any other file is decoded by
// OpenCV in a process of its own, under limits of memory and time
// (decoding.cpp), as `imread` decodes a path: in colour, turned by its
// EXIF orientation.  OpenCV's plain QR detector goes first; it misses a
// small share of clean codes, which its ArUco-based detector reads, so that
// one is tried when the first reads nothing.
//
// Only a regular file is opened (a folder, a FIFO or a device counts as
// unreadable, unopened), and the child reads the file opened here, so that
// the file checked is the file decoded, whatever its name is meanwhile.  A
// path holding a NUL is refused as Python's file functions refuse it: the C
// library would stop at the NUL and read another file.

constexpr std::uint64_t kMaxPixels = 40'000'000;

nb::object decode_qrcode_from_path(nb::object qrcode_path) {
    nb::str path_text(qrcode_path);
    const int fd = ravik::open_regular_file(ravik::os_path(path_text));
    if (fd < 0)
        return nb::none();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return nb::none();
    scanpass::Pixels pixels;
    {
        ravik::Unlocked unlocked;
        pixels = scanpass::stated_pixels(fd, static_cast<std::uint64_t>(st.st_size));
    }
    if (pixels && *pixels > kMaxPixels) {
        // A stated area past 64 bits reads as the largest number.
        const std::string stated =
            *pixels == ~std::uint64_t{0} ? std::string("超过 2^64") : std::to_string(*pixels);
        scanpass::warn(qrcode_path, "图片声明 " + stated + " 像素，超过上限 " +
                                        std::to_string(kMaxPixels) + " 像素");
        return nb::none();
    }
    return scanpass::decode_in_child(fd, qrcode_path);
}

// -------------------------------------------------------- terminal printing

void print_ascii_qrcode(nb::object qrcode) {
    nb::object print = g.lookup("print");
    nb::object matrix = qrcode.attr("matrix");
    nb::object first = ravik::steal_or_throw(PySequence_GetItem(matrix.ptr(), 0));
    Py_ssize_t width = PyObject_Length(first.ptr());
    if (width < 0)
        throw nb::python_error();
    nb::str blank(std::string(2 * static_cast<std::size_t>(width + 2), ' ').c_str());

    print(blank);
    for (nb::handle row : matrix) {
        std::string line = "  ";
        for (nb::handle module : row)
            line += truthy(module) ? "##" : "  ";
        line += "  ";
        print(nb::str(line.c_str()));
    }
    print(blank);
}

void print_terminal_qrcode(nb::object qrcode_content, nb::object qrcode_path,
                           nb::object app_name, nb::object compact, nb::object border) {
    nb::object print = g.lookup("print");
    // A line goes out as standard output can write it: a character its
    // encoding cannot take (an ascii or latin-1 stream, before anything has
    // switched it to UTF-8) is replaced, so that the code and the path are
    // still printed.
    auto say = [&](nb::handle text) {
        print(ravik::writable_text(g.get("sys").attr("stdout"), text));
    };
    print();
    say(nb::str("请使用{}扫描下方二维码登录：").format(app_name));

    // Always a full-size QR symbol: for short contents the encoder would
    // otherwise pick a Micro QR, which phone apps do not read.
    nb::object qrcode = g.get("segno").attr("make")(
        qrcode_content, "error"_a = "L", "boost_error"_a = false, "micro"_a = false);

    try {
        nb::object out = g.get("sys").attr("stdout");
        // Keep the "replace" handler: the encoding alone would reset it to
        // strict, and a later line with an undecodable file name would then
        // crash on this stream.
        if (has_attr(out, "reconfigure"))
            out.attr("reconfigure")("encoding"_a = "utf-8", "errors"_a = "replace");
        qrcode.attr("terminal")("compact"_a = compact, "border"_a = border);
    } catch (nb::python_error &err) {
        if (!ravik::matches(err, PyExc_UnicodeEncodeError) && !ravik::matches(err, PyExc_OSError))
            throw;
        say(nb::str("当前终端不支持 Unicode 二维码字符，已切换为 ASCII 打印："));
        g.get("_print_ascii_qrcode")(qrcode);
    }

    say(nb::str("在 Windows 下建议使用 Windows Terminal（支持 UTF-8，可完整显示二维码）"));
    say(nb::str("否则请打开 {} 扫码").format(qrcode_path));
    print();
}

// ------------------------------------------------------- live QR session
//
// One session's state is a namespace object: the caller's page, account file
// and callbacks, and the kept path of the last saved image (`qrcode_path`),
// which every completed save replaces and the exit step reads.  `poll` is
// the module's poll coroutine function bound to that namespace.

// Set at load and never released: it lives as long as the module.
nb::handle poll_function;

ravik::VoidCoro save_qrcode_image(nb::object state) {
    nb::object save = state.attr("save_qrcode");
    nb::object info = co_await save(state.attr("page"), state.attr("account_file"),
                                    "previous_qrcode_path"_a = state.attr("qrcode_path"));
    if (truthy(info.attr("get")("image_path")))
        nb::setattr(state, "qrcode_path", g.get("Path")(nb::object(info["image_path"])));
    else
        nb::setattr(state, "qrcode_path", nb::none());
}

ravik::Coro poll_qrcode(nb::object state) {
    nb::object refresh = state.attr("refresh_qrcode");
    if (!truthy(refresh))
        co_return nb::none();
    nb::object renewed = co_await refresh(state.attr("page"));
    if (truthy(renewed))
        co_await save_qrcode_image(state);
    co_return nb::none();
}

ravik::AsyncCM run_session(nb::object state, nb::object poll) {
    ravik::Error err;
    auto keep = co_await ravik::keep(err);
    nb::setattr(state, "qrcode_path", nb::none());
    try {
        co_await save_qrcode_image(state);
    } catch (nb::python_error &e) {
        err = e;
    }
    if (!err) {
        try {
            co_yield poll;
        } catch (nb::python_error &e) {
            err = e;  // the body's exception, or its cancellation
        }
    }
    {
        // Only the last kept image is removed; a removal that the file
        // system refuses must not hide how the login ended.
        auto handling = err.handling();
        try {
            g.get("remove_qrcode_file")(state.attr("qrcode_path"));
        } catch (nb::python_error &e) {
            if (!ravik::matches(e, PyExc_OSError))
                throw;
        }
    }
    err.rethrow_if();
}

nb::object session_qrcode(nb::object page, nb::object account_file, nb::object save_qrcode,
                          nb::object refresh_qrcode) {
    nb::object types = ravik::import("types");
    nb::object state = types.attr("SimpleNamespace")(
        "page"_a = page, "account_file"_a = account_file, "save_qrcode"_a = save_qrcode,
        "refresh_qrcode"_a = refresh_qrcode, "qrcode_path"_a = nb::none());
    nb::object poll = types.attr("MethodType")(poll_function, state);
    return run_session(state, poll);
}

}  // namespace

void scanpass::warn(nb::handle qrcode_path, const std::string &cause) {
    nb::object logger = ravik::import_from("utils.log", "logger");
    logger.attr("warning")(
        nb::str("二维码图片解码失败，已放弃: {} ({})").format(qrcode_path, nb::str(cause.c_str())));
}

RAVIK_MODULE(scanpass, m) {
    g.bind(m);
    m.doc() = "Login QR codes: image files, decoding, terminal printing and a live page session.";

    g.set("base64", ravik::import("base64"));
    g.set("sys", ravik::import("sys"));
    g.set("datetime", ravik::import_from("datetime", "datetime"));
    g.set("Path", ravik::import_from("pathlib", "Path"));
    g.set("cv2", ravik::import("cv2"));
    g.set("segno", ravik::import("segno"));
    g.set("ensure_dir", ravik::import_from("utils.fs", "ensure_dir"));
    scanpass::bind_decoding(m);

    m.def("build_scanpass_path", &build_scanpass_path, "account_file"_a, "suffix"_a.none() = "scanpass",
          nb::sig("def build_scanpass_path(account_file: str, suffix: str = 'scanpass') -> pathlib.Path"),
          "Path of a QR image beside ``account_file``: ``<stem>_<suffix>_<YYYYmmdd_HHMMSS>.png``.");
    m.def("save_data_url_image", &save_data_url_image, "data_url"_a, "output_path"_a,
          nb::sig("def save_data_url_image(data_url: str, output_path: pathlib.Path) -> pathlib.Path"),
          "Write the image of a Base64 ``data:image/...`` URL to ``output_path`` and return it.");
    m.def("remove_qrcode_file", &remove_qrcode_file, "qrcode_path"_a.none(),
          nb::sig("def remove_qrcode_file(qrcode_path: pathlib.Path | None) -> bool"),
          "Remove a QR image; false when there was nothing to remove.");
    m.def("decode_qrcode_from_path", &decode_qrcode_from_path, "qrcode_path"_a,
          nb::sig("def decode_qrcode_from_path(qrcode_path: pathlib.Path) -> str | None"),
          "The text carried by the QR code in an image, or None; an image of over 40 million "
          "pixels is not read.");
    m.def("print_terminal_qrcode", &print_terminal_qrcode, "qrcode_content"_a.none(),
          "qrcode_path"_a.none(), "app_name"_a.none(), "compact"_a.none() = true,
          "border"_a.none() = 0,
          nb::sig("def print_terminal_qrcode(qrcode_content: str, qrcode_path: pathlib.Path, "
                  "app_name: str, compact: bool = True, border: int = 0) -> None"),
          "Print a login QR code in the terminal, framed by its instruction lines.");
    m.def("_print_ascii_qrcode", &print_ascii_qrcode, "qrcode"_a,
          nb::sig("def _print_ascii_qrcode(qrcode: segno.QRCode) -> None"),
          "Draw a QR symbol with '##' and blanks, one module of quiet zone around it.");

    poll_function = ravik::coro_function("poll", &poll_qrcode, "state"_a).release();
    nb::setattr(poll_function, "__module__", m.attr("__name__"));
    nb::setattr(poll_function, "__qualname__", nb::str("session_qrcode.<locals>.poll"));
    m.def("session_qrcode", &session_qrcode, "page"_a.none(), "account_file"_a.none(),
          "save_qrcode"_a.none(), "refresh_qrcode"_a.none() = nb::none(),
          nb::sig("def session_qrcode(page: object, account_file: str, "
                  "save_qrcode: collections.abc.Callable[..., collections.abc.Awaitable[dict]], "
                  "refresh_qrcode: collections.abc.Callable[[object], collections.abc.Awaitable[bool]] | None = None"
                  ") -> contextlib.AbstractAsyncContextManager[collections.abc.Callable[[], "
                  "collections.abc.Coroutine[object, object, None]]]"),
          "Present and refresh an existing platform QR flow on its current page.");
}
