// utils.scanpass: presenting a platform's login QR code to the user.
//
// A QR image taken from a login page is saved beside the account's login
// file, can be decoded back to its text, and is printed in the terminal
// (compact half blocks, or ASCII where the terminal cannot show them).
// `session_qrcode` keeps a page's code saved for as long as a login lasts.
//
// Every library and helper the functions use is bound in the module
// namespace at load and read from there at each call, so a rebinding of the
// module attribute (a test's monkeypatch, say) takes effect at once.
#include <ravik/coro.hpp>
#include <ravik/py.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// Writes `data` (bytes) to `path`.  A QR image holds a login code that anyone
// who reads it can scan: a new file is owner-only (0600) from the creating
// open on, and an existing one is made so before anything is written into
// it, or not written at all (it belongs to another user, say).  An OSError
// names `path`, as the interpreter's own file functions do.
void write_private_file(nb::handle path, nb::handle data) {
    const std::string name = ravik::os_path(path);
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0)
        throw nb::python_error();
    int err = 0;
    {
        nb::gil_scoped_release unlocked;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0) {
            err = errno;
        } else {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                err = errno;
            } else if (S_ISREG(st.st_mode)) {
                if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
                    err = errno;
                else if (::ftruncate(fd, 0) != 0)
                    err = errno;
            }
            const char *p = bytes;
            Py_ssize_t left = size;
            while (err == 0 && left > 0) {
                const ssize_t n = ::write(fd, p, static_cast<std::size_t>(left));
                if (n < 0) {
                    if (errno != EINTR)
                        err = errno;
                    continue;
                }
                p += n;
                left -= n;
            }
            if (::close(fd) != 0 && err == 0)
                err = errno;
        }
    }
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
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
    // is opened only once the payload decoded, so a bad payload never
    // clobbers an image already there.
    g.get("ensure_dir")(output_path.attr("parent"), "mode"_a = 0700);
    nb::object data = g.get("base64").attr("b64decode")(payload);
    write_private_file(output_path, data);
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

// ----------------------------------------------------- image dimensions
//
// A QR image is small, but an image file can claim any size: a few kilobytes
// of compressed zeros make a decoder allocate gigabytes.  Before the decoder
// sees a file, its pixel count is read from the format's own header (reading
// only the bytes needed, never the whole file), and a file that claims more
// than `kMaxPixels` is treated as unreadable.
//
// The formats are those this system's image reader decodes, each recognised
// by the signature the reader itself checks: PNG, JPEG, GIF, BMP, WebP, TIFF
// (classic and BigTIFF, first directory), PBM/PGM/PPM, PAM, PFM, Sun raster,
// Radiance HDR, JPEG 2000 (JP2 file or bare codestream) and AVIF.  A file
// whose size cannot be read (an unknown signature, a header cut short or
// malformed) is not handed to the decoder either: it counts as unreadable,
// as it would be for the reader in all but exotic cases, and no file of
// unknown size can slip through.  Only a regular file is read: a folder or
// a FIFO counts as unreadable.  For AVIF the size is the largest one its
// container states (image extents, track headers).

constexpr std::uint64_t kMaxPixels = 40'000'000;
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

std::uint64_t area(std::uint64_t width, std::uint64_t height) {
    if (height != 0 && width > kNoLimit / height)
        return kNoLimit;
    return width * height;
}

// A regular file read at given offsets through one cached window, so that a
// walk over many small header records costs few system calls.
class HeaderFile {
public:
    explicit HeaderFile(const std::string &path) {
        // Non-blocking: opening a FIFO must not wait for a writer.  Only a
        // regular file is read, where the flag changes nothing.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
            size_ = static_cast<std::uint64_t>(st.st_size);
        else
            usable_ = false;
    }
    ~HeaderFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HeaderFile(const HeaderFile &) = delete;
    HeaderFile &operator=(const HeaderFile &) = delete;

    bool usable() const { return usable_; }
    std::uint64_t size() const { return size_; }

    // Bytes [offset, offset + n) into `out`; false when the file ends first
    // or cannot be read.
    bool read(std::uint64_t offset, unsigned char *out, std::size_t n) {
        if (!usable_ || n > kWindow || offset > size_ || n > size_ - offset)
            return false;
        if (offset < start_ || offset + n > start_ + window_.size()) {
            if (!fill(offset) || n > window_.size())
                return false;
        }
        std::memcpy(out, window_.data() + (offset - start_), n);
        return true;
    }

    bool u8(std::uint64_t offset, std::uint64_t &v) { return number(offset, 1, false, v); }
    bool be16(std::uint64_t offset, std::uint64_t &v) { return number(offset, 2, false, v); }
    bool be24(std::uint64_t offset, std::uint64_t &v) { return number(offset, 3, false, v); }
    bool be32(std::uint64_t offset, std::uint64_t &v) { return number(offset, 4, false, v); }
    bool be64(std::uint64_t offset, std::uint64_t &v) { return number(offset, 8, false, v); }
    bool le16(std::uint64_t offset, std::uint64_t &v) { return number(offset, 2, true, v); }
    bool le24(std::uint64_t offset, std::uint64_t &v) { return number(offset, 3, true, v); }
    bool le32(std::uint64_t offset, std::uint64_t &v) { return number(offset, 4, true, v); }
    bool number(std::uint64_t offset, std::size_t n, bool little, std::uint64_t &v) {
        unsigned char b[8];
        if (!read(offset, b, n))
            return false;
        v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v = (v << 8) | b[little ? n - 1 - i : i];
        return true;
    }
    // Whether the four bytes at `offset` are `tag`.
    bool is(std::uint64_t offset, const char *tag) {
        unsigned char b[4];
        return read(offset, b, 4) && std::memcmp(b, tag, 4) == 0;
    }

private:
    static constexpr std::size_t kWindow = 64 * 1024;

    bool fill(std::uint64_t offset) {
        window_.resize(kWindow);
        std::size_t got = 0;
        while (got < kWindow) {
            ssize_t n = ::pread(fd_, window_.data() + got, kWindow - got,
                                static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                usable_ = false;
                window_.clear();
                return false;
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        window_.resize(got);
        start_ = offset;
        return true;
    }

    int fd_ = -1;
    bool usable_ = true;
    std::uint64_t size_ = 0;
    std::uint64_t start_ = 0;
    std::vector<unsigned char> window_;
};

using Pixels = std::optional<std::uint64_t>;

Pixels larger(Pixels a, Pixels b) {
    if (!a)
        return b;
    if (!b)
        return a;
    return std::max(*a, *b);
}

Pixels png_pixels(HeaderFile &f) {
    std::uint64_t w, h;
    if (!f.is(12, "IHDR") || !f.be32(16, w) || !f.be32(20, h))
        return std::nullopt;
    return area(w, h);
}

bool is_sof(std::uint64_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The first frame header (SOFn) after the start of image; bytes between
// segments are skipped as the decoder skips them.  The frame header must
// come within the first 64 MiB, which bounds the work on any file.
Pixels jpeg_pixels(HeaderFile &f) {
    constexpr std::uint64_t kSearched = 64 << 20;
    std::uint64_t pos = 2, byte = 0;
    while (pos < kSearched) {
        do {
            if (pos >= kSearched || !f.u8(pos++, byte))
                return std::nullopt;
        } while (byte != 0xFF);
        std::uint64_t marker = 0xFF;
        while (marker == 0xFF) {
            if (!f.u8(pos++, marker))
                return std::nullopt;
        }
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
            continue;  // no segment follows
        if (marker == 0xD9 || marker == 0xDA)
            return std::nullopt;  // image data or its end before any frame header
        std::uint64_t length;
        if (!f.be16(pos, length) || length < 2)
            return std::nullopt;
        if (is_sof(marker)) {
            std::uint64_t h, w;
            if (length < 8 || !f.be16(pos + 3, h) || !f.be16(pos + 5, w) || h == 0)
                return std::nullopt;
            return area(w, h);
        }
        pos += length;
    }
    return std::nullopt;
}

// The logical screen and the first image in it.
Pixels gif_pixels(HeaderFile &f) {
    std::uint64_t w, h, flags;
    if (!f.le16(6, w) || !f.le16(8, h) || !f.u8(10, flags))
        return std::nullopt;
    Pixels pixels = area(w, h);
    std::uint64_t pos = 13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0);
    for (int blocks = 0; blocks < 4096; ++blocks) {
        std::uint64_t kind;
        if (!f.u8(pos, kind))
            return pixels;
        if (kind == 0x2C) {
            std::uint64_t fw, fh;
            if (f.le16(pos + 5, fw) && f.le16(pos + 7, fh))
                pixels = larger(pixels, area(fw, fh));
            return pixels;
        }
        if (kind != 0x21)
            return pixels;
        pos += 2;  // introducer and label, then data sub-blocks
        for (std::uint64_t length = 1; length != 0; pos += length) {
            if (!f.u8(pos++, length))
                return pixels;
        }
    }
    return pixels;
}

Pixels bmp_pixels(HeaderFile &f) {
    std::uint64_t header, w, h;
    if (!f.le32(14, header))
        return std::nullopt;
    if (header == 12) {
        if (!f.le16(18, w) || !f.le16(20, h))
            return std::nullopt;
        return area(w, h);
    }
    if (header < 16 || !f.le32(18, w) || !f.le32(22, h))
        return std::nullopt;
    // Signed 32-bit fields: a negative height is a top-down image.
    auto magnitude = [](std::uint64_t v) {
        return v & 0x80000000u ? 0x100000000u - v : v;
    };
    return area(magnitude(w), magnitude(h));
}

Pixels webp_pixels(HeaderFile &f) {
    std::uint64_t w, h;
    if (f.is(12, "VP8 ")) {
        std::uint64_t start;
        if (!f.be24(23, start) || start != 0x9D012A || !f.le16(26, w) || !f.le16(28, h))
            return std::nullopt;
        return area(w & 0x3FFF, h & 0x3FFF);
    }
    if (f.is(12, "VP8L")) {
        std::uint64_t signature, bits;
        if (!f.u8(20, signature) || signature != 0x2F || !f.le32(21, bits))
            return std::nullopt;
        return area((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (f.is(12, "VP8X")) {
        if (!f.le24(24, w) || !f.le24(27, h))
            return std::nullopt;
        return area(w + 1, h + 1);
    }
    return std::nullopt;
}

// The first image directory: its size, and its tile size when tiled (a
// tile is decoded whole, whatever the image size).
Pixels tiff_pixels(HeaderFile &f, bool little, bool big) {
    auto get = [&](std::uint64_t offset, std::size_t n, std::uint64_t &v) {
        return f.number(offset, n, little, v);
    };
    std::uint64_t dir, count, v;
    if (big) {
        if (!get(4, 2, v) || v != 8 || !get(8, 8, dir) || !get(dir, 8, count))
            return std::nullopt;
    } else if (!get(4, 4, dir) || !get(dir, 2, count)) {
        return std::nullopt;
    }
    const std::uint64_t first = dir + (big ? 8 : 2);
    const std::uint64_t entry = big ? 20 : 12;
    const std::uint64_t value_at = big ? 12 : 8;
    std::uint64_t width = 0, height = 0, tile_w = 0, tile_h = 0;
    for (std::uint64_t i = 0; i < count && i < 4096; ++i) {
        std::uint64_t at = first + i * entry, tag, type, value;
        if (!get(at, 2, tag) || !get(at + 2, 2, type))
            return std::nullopt;
        std::size_t n = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
        if (n == 0 || (tag != 256 && tag != 257 && tag != 322 && tag != 323))
            continue;
        if (!get(at + value_at, n, value))
            return std::nullopt;
        (tag == 256 ? width : tag == 257 ? height : tag == 322 ? tile_w : tile_h) = value;
    }
    if (width == 0 || height == 0)
        return std::nullopt;
    return std::max(area(width, height), area(tile_w, tile_h));
}

// Reading of the text headers (PNM, PAM, PFM, Radiance), within their first
// 64 KiB.
class HeaderText {
public:
    HeaderText(HeaderFile &f, std::uint64_t pos) : f_(f), pos_(pos) {}

    int get() {
        std::uint64_t c;
        if (pos_ >= kLimit || !f_.u8(pos_, c))
            return -1;
        ++pos_;
        return static_cast<int>(c);
    }
    int peek() {
        std::uint64_t c;
        return pos_ < kLimit && f_.u8(pos_, c) ? static_cast<int>(c) : -1;
    }
    // The next word, after white space and `#` comments; empty at the end.
    std::string word() {
        for (int c = peek(); c == '#' || is_space(c); c = peek()) {
            if (c == '#') {
                while (c != -1 && c != '\n' && c != '\r')
                    c = get();
            } else {
                get();
            }
        }
        std::string out;
        for (int c = peek(); c != -1 && c != '#' && !is_space(c) && out.size() < 64; c = peek())
            out += static_cast<char>(get());
        return out;
    }
    // The rest of the current line, without its line break.
    std::string line() {
        std::string out;
        for (int c = get(); c != -1 && c != '\n'; c = get())
            if (out.size() < 256)
                out += static_cast<char>(c);
        return out;
    }
    bool at_end() { return peek() == -1; }

    static bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

    // A decimal count; nullopt unless the word is all digits.  Values too
    // large to matter saturate.
    static std::optional<std::uint64_t> count(const std::string &w) {
        if (w.empty())
            return std::nullopt;
        std::uint64_t v = 0;
        for (char c : w) {
            if (c < '0' || c > '9')
                return std::nullopt;
            v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(c - '0'), kNoLimit / 16);
        }
        return v;
    }

private:
    static constexpr std::uint64_t kLimit = 64 * 1024;
    HeaderFile &f_;
    std::uint64_t pos_;
};

// PBM/PGM/PPM and PFM: width and height follow the magic.
Pixels pnm_pixels(HeaderFile &f) {
    HeaderText text(f, 2);
    auto w = HeaderText::count(text.word());
    auto h = HeaderText::count(text.word());
    if (!w || !h)
        return std::nullopt;
    return area(*w, *h);
}

// PAM: keyword lines up to ENDHDR.
Pixels pam_pixels(HeaderFile &f) {
    HeaderText text(f, 2);
    std::optional<std::uint64_t> w, h;
    for (std::string key = text.word(); !key.empty() && key != "ENDHDR"; key = text.word()) {
        if (key == "WIDTH")
            w = HeaderText::count(text.word());
        else if (key == "HEIGHT")
            h = HeaderText::count(text.word());
    }
    if (!w || !h)
        return std::nullopt;
    return area(*w, *h);
}

// Radiance: header lines up to an empty one, then the resolution line
// ("-Y <rows> +X <columns>" or another orientation of the same form).
Pixels hdr_pixels(HeaderFile &f) {
    HeaderText text(f, 0);
    text.line();
    for (;;) {
        if (text.at_end())
            return std::nullopt;
        std::string l = text.line();
        if (l.empty() || l == "\r")
            break;
    }
    std::uint64_t product = 1;
    for (int axis = 0; axis < 2; ++axis) {
        std::string name = text.word();
        if (name.size() != 2 || (name[0] != '+' && name[0] != '-') || (name[1] != 'X' && name[1] != 'Y'))
            return std::nullopt;
        auto n = HeaderText::count(text.word());
        if (!n)
            return std::nullopt;
        product = area(product, *n);
    }
    return product;
}

// A JPEG 2000 codestream's image size (SIZ, right after the start marker).
Pixels j2k_pixels(HeaderFile &f, std::uint64_t at) {
    std::uint64_t soc, siz, x, y, x0, y0;
    if (!f.be16(at, soc) || soc != 0xFF4F || !f.be16(at + 2, siz) || siz != 0xFF51 ||
        !f.be32(at + 8, x) || !f.be32(at + 12, y) || !f.be32(at + 16, x0) || !f.be32(at + 20, y0))
        return std::nullopt;
    return area(x > x0 ? x - x0 : 0, y > y0 ? y - y0 : 0);
}

// The boxes of an ISO base media file (also JP2) in [begin, end): `visit`
// gets each box's type, content start and end.  Malformed sizes end the walk.
template <typename Visit>
void each_box(HeaderFile &f, std::uint64_t begin, std::uint64_t end, Visit &&visit) {
    std::uint64_t pos = begin;
    for (int boxes = 0; boxes < 1024 && pos < end; ++boxes) {
        std::uint64_t size, header = 8;
        unsigned char type[5] = {};
        if (!f.be32(pos, size) || !f.read(pos + 4, type, 4))
            return;
        if (size == 1) {
            if (!f.be64(pos + 8, size))
                return;
            header = 16;
        } else if (size == 0) {
            size = end - pos;
        }
        if (size < header || size > end - pos)
            return;
        visit(reinterpret_cast<const char *>(type), pos + header, pos + size);
        pos += size;
    }
}

// JP2: the image header box and the codestream's own size, the larger one.
Pixels jp2_pixels(HeaderFile &f) {
    Pixels header, stream;
    each_box(f, 0, f.size(), [&](const char *type, std::uint64_t begin, std::uint64_t end) {
        if (std::strcmp(type, "jp2h") == 0) {
            each_box(f, begin, end, [&](const char *t, std::uint64_t b, std::uint64_t) {
                std::uint64_t h, w;
                if (std::strcmp(t, "ihdr") == 0 && f.be32(b, h) && f.be32(b + 4, w))
                    header = larger(header, area(w, h));
            });
        } else if (std::strcmp(type, "jp2c") == 0 && !stream) {
            stream = j2k_pixels(f, begin);
        }
    });
    if (!stream)
        return std::nullopt;
    return larger(header, stream);
}

// AVIF: every image extent property of the still image items and every
// track header of a sequence, the largest one.
Pixels avif_pixels(HeaderFile &f) {
    Pixels pixels;
    auto boxes = [&](std::uint64_t begin, std::uint64_t end, const char *want, auto &&then) {
        each_box(f, begin, end, [&](const char *type, std::uint64_t b, std::uint64_t e) {
            if (std::strcmp(type, want) == 0)
                then(b, e);
        });
    };
    const std::uint64_t end = f.size();
    boxes(0, end, "meta", [&](std::uint64_t b, std::uint64_t e) {
        boxes(b + 4, e, "iprp", [&](std::uint64_t b2, std::uint64_t e2) {
            boxes(b2, e2, "ipco", [&](std::uint64_t b3, std::uint64_t e3) {
                boxes(b3, e3, "ispe", [&](std::uint64_t b4, std::uint64_t) {
                    std::uint64_t w, h;
                    if (f.be32(b4 + 4, w) && f.be32(b4 + 8, h))
                        pixels = larger(pixels, area(w, h));
                });
            });
        });
    });
    boxes(0, end, "moov", [&](std::uint64_t b, std::uint64_t e) {
        boxes(b, e, "trak", [&](std::uint64_t b2, std::uint64_t e2) {
            boxes(b2, e2, "tkhd", [&](std::uint64_t b3, std::uint64_t) {
                std::uint64_t version, w, h;
                if (!f.u8(b3, version))
                    return;
                std::uint64_t at = b3 + (version == 1 ? 88 : 76);
                if (f.be32(at, w) && f.be32(at + 4, h))
                    pixels = larger(pixels, area(w >> 16, h >> 16));
            });
        });
    });
    return pixels;
}

bool avif_brand(HeaderFile &f) {
    std::uint64_t size;
    if (!f.be32(0, size) || size < 16 || size > 4096 || !f.is(4, "ftyp"))
        return false;
    if (f.is(8, "avif") || f.is(8, "avis"))
        return true;
    for (std::uint64_t at = 16; at + 4 <= size; at += 4)
        if (f.is(at, "avif") || f.is(at, "avis"))
            return true;
    return false;
}

// The pixel count an image file claims, or nullopt when it cannot be told.
Pixels claimed_pixels(HeaderFile &f) {
    unsigned char head[12] = {};
    std::size_t n = sizeof head;
    while (n > 0 && !f.read(0, head, n))
        --n;
    auto starts = [&](const char *magic, std::size_t len) {
        return n >= len && std::memcmp(head, magic, len) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8))
        return png_pixels(f);
    if (starts("\xff\xd8\xff", 3))
        return jpeg_pixels(f);
    if (starts("GIF87a", 6) || starts("GIF89a", 6))
        return gif_pixels(f);
    if (starts("BM", 2))
        return bmp_pixels(f);
    if (starts("RIFF", 4) && n >= 12 && std::memcmp(head + 8, "WEBP", 4) == 0)
        return webp_pixels(f);
    if (starts("II*\0", 4) || starts("MM\0*", 4))
        return tiff_pixels(f, head[0] == 'I', false);
    if (starts("II+\0", 4) || starts("MM\0+", 4))
        return tiff_pixels(f, head[0] == 'I', true);
    if (n >= 3 && head[0] == 'P' && HeaderText::is_space(head[2])) {
        if ((head[1] >= '1' && head[1] <= '6') || head[1] == 'F' || head[1] == 'f')
            return pnm_pixels(f);
        if (head[1] == '7')
            return pam_pixels(f);
    }
    if (starts("\x59\xa6\x6a\x95", 4)) {
        std::uint64_t w, h;
        if (!f.be32(4, w) || !f.be32(8, h))
            return std::nullopt;
        return area(w, h);
    }
    if (starts("#?RGBE", 6) || starts("#?RADIANCE", 10))
        return hdr_pixels(f);
    if (starts("\0\0\0\x0cjP  \r\n\x87\n", 12))
        return jp2_pixels(f);
    if (starts("\xff\x4f\xff\x51", 4))
        return j2k_pixels(f, 0);
    if (avif_brand(f))
        return avif_pixels(f);
    return std::nullopt;
}

// Whether the file at `path` (system-call bytes) is a regular file of a
// known image format whose claimed size is within `kMaxPixels`.
bool fits_the_decoder(const std::string &path) {
    HeaderFile f(path);
    if (!f.usable())
        return false;
    Pixels pixels = claimed_pixels(f);
    return pixels && *pixels <= kMaxPixels;
}

// The text a detector reads in `image`, or None when it reads nothing.
nb::object detected_text(nb::object detector, nb::handle image) {
    nb::object result = detector.attr("detectAndDecode")(image);
    nb::object text = ravik::steal_or_throw(PySequence_GetItem(result.ptr(), 0));
    if (!truthy(text))
        return nb::none();
    return text;
}

// The image is read by OpenCV, given the path's text form, once its header
// shows a size a QR image can have.  OpenCV's plain detector goes first; it
// misses a small share of clean codes, which its ArUco-based detector reads,
// so that one is tried when the first reads nothing.  A path holding a NUL
// is refused as Python's file functions refuse it: the C library would stop
// at the NUL and read another file.
nb::object decode_qrcode_from_path(nb::object qrcode_path) {
    nb::object cv2 = g.get("cv2");
    nb::str path_text(qrcode_path);
    if (!fits_the_decoder(ravik::os_path(path_text)))
        return nb::none();
    nb::object image = cv2.attr("imread")(path_text);
    if (image.is_none())
        return nb::none();
    nb::object text = detected_text(cv2.attr("QRCodeDetector")(), image);
    if (!text.is_none())
        return text;
    return detected_text(cv2.attr("QRCodeDetectorAruco")(), image);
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
    print();
    print(nb::str("请使用{}扫描下方二维码登录：").format(app_name));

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
        print("当前终端不支持 Unicode 二维码字符，已切换为 ASCII 打印：");
        g.get("_print_ascii_qrcode")(qrcode);
    }

    print("在 Windows 下建议使用 Windows Terminal（支持 UTF-8，可完整显示二维码）");
    print(nb::str("否则请打开 {} 扫码").format(qrcode_path));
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
