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

// ----------------------------------------------------- image dimensions
//
// A QR image is small, but an image file can claim any size: a few kilobytes
// of compressed zeros make a decoder allocate gigabytes.  Before the decoder
// sees a file, its pixel count is read from the format's own header (reading
// only the bytes needed, never the image data), and a file that claims more
// than `kMaxPixels` is treated as unreadable.
//
// Pixels are not all that a file can make the decoding cost.  An image
// whose decoder holds more bytes a pixel than most (wider samples, more of
// them, several frames) counts for more pixels (`weighed`).  Where the
// decoder's memory or work grows with something else the file states (the
// chunk lengths of a PNG, the scans of a JPEG, the tiles, code-blocks and
// packets of a JPEG 2000 image), the reader follows the decoder that far as
// well, and a file that would cost more than an image at the limit is
// refused too.  What the QR detector makes of the decoded image is weighed
// once it is decoded (`detector_pixels`).
//
// The formats are those this system's image reader decodes, each recognised
// by the signature the reader itself checks: PNG, JPEG, GIF, BMP, WebP, TIFF
// (classic and BigTIFF, first directory), PBM/PGM/PPM, PAM, PFM, Sun raster,
// Radiance HDR, JPEG 2000 (JP2 file or bare codestream) and AVIF.  A file
// whose size cannot be read (an unknown signature, a header cut short or
// malformed) is not handed to the decoder either: it counts as unreadable,
// as it would be for the reader in all but exotic cases, and no file of
// unknown size can slip through.  Only a regular file is opened and read: a
// folder, a FIFO or a device counts as unreadable, unopened.
//
// The claim must never be smaller than what the decoder will allocate, so
// each header is read by the decoder's own rules (the first of duplicated
// TIFF tags, OpenCV's number readers for the text formats, the AV1 sequence
// header behind an AVIF image); where the decoder could read a header
// otherwise than this reader, the file is refused.  A search for a header
// stops after `kSearched` bytes, a walk through a file's segments after
// `kMaxSegments` of them.

constexpr std::uint64_t kMaxPixels = 40'000'000;
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
// How far into a file a header is looked for.
constexpr std::uint64_t kSearched = 64 << 20;
// How many segments (PNG chunks, JPEG and JPEG 2000 marker segments) a
// walk through a file goes through before it refuses the file: more than
// any image has, few enough to walk in milliseconds.
constexpr std::uint64_t kMaxSegments = std::uint64_t{1} << 20;
// The largest file read: a 40-million-pixel image stored raw (PFM floats,
// 16-bit TIFF) fits, a small image with gigabytes appended does not.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{512} << 20;

std::uint64_t area(std::uint64_t width, std::uint64_t height) {
    if (height != 0 && width > kNoLimit / height)
        return kNoLimit;
    return width * height;
}

// What a decoder holds depends on more than the pixel count.  The
// peak memory above the interpreter's, per pixel of an 8000 x 5000 image,
// is 6 to 16 bytes for the ordinary images of every format (the file in
// memory, the decoder's buffers, the colour image of 3 bytes a pixel it
// returns), and 13 for the QR detector after the decoder: `kMaxPixels` is
// the limit for images of `kHeldPerPixel` bytes a pixel.  The layouts in
// which a decoder holds more count for more pixels, in proportion
// (`weighed`); measured, in bytes a pixel:
//
//   PNG animation    three frames of the file's own samples, and the image
//     (more than     returned: 3 x channels x bytes a sample + 3 (16-bit RGB
//     one frame)     21, 16-bit RGBA or grey with alpha 27; 8-bit at most 15)
//   TIFF             the image returned, and the decoder's strip or tile of
//                    the bytes of a pixel's samples, three times over when
//                    uncompressed (in the file, as the TIFF library reads it,
//                    decoded): 3 + bytes, or 3 + 3 x bytes (16-bit RGBA 27)
//   PFM              three copies of the floats (in the file, decoded,
//                    scaled): 12 x channels (colour 36)
//   JPEG 2000        a 32-bit integer for every sample of each component,
//                    and the image returned: 4 x components + 3 (four 19)
//   AVIF             the image returned (3) and each AV1 image item decoded
//                    (13 for 8 bits, 16 for 10 or 12; one more for grey,
//                    two more unless chroma is halved both ways), and a BGRA
//                    copy (4) where an item beside the image gives its alpha
//                    (8-bit 4:2:0 16, 4:4:4 18, 10-bit 4:2:0 19, with alpha 34)
//
// Others stay within 16: a progressive CMYK JPEG holds 11 bytes a pixel, a
// GIF 12, a 16-bit RGBA PAM 14, a Radiance HDR 15.
constexpr std::uint64_t kHeldPerPixel = 16;

// The pixels of an image whose decoder holds `bytes` a pixel, counted as
// the pixels of an image that holds as much at `kHeldPerPixel` bytes a
// pixel; an image that holds less counts as its own pixels.
std::uint64_t weighed(std::uint64_t pixels, std::uint64_t bytes) {
    if (bytes <= kHeldPerPixel)
        return pixels;
    const std::uint64_t held = area(pixels, bytes);
    return held == kNoLimit ? kNoLimit : (held + kHeldPerPixel - 1) / kHeldPerPixel;
}

// The bytes of an image: an open regular file read at given offsets through
// one cached window (so that a walk over many small header records costs few
// system calls), or bytes already in memory.
class HeaderFile {
public:
    HeaderFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    HeaderFile(const unsigned char *data, std::uint64_t size) : data_(data), size_(size) {}
    HeaderFile(const HeaderFile &) = delete;
    HeaderFile &operator=(const HeaderFile &) = delete;

    std::uint64_t size() const { return size_; }

    // Bytes [offset, offset + n) into `out`; false when the file ends first
    // or cannot be read.  Reading no bytes succeeds up to the end of the
    // file and copies nothing: `out` may then be an empty buffer's null data.
    bool read(std::uint64_t offset, unsigned char *out, std::size_t n) {
        if (n == 0)
            return usable_ && offset <= size_;
        std::size_t got = n;
        const unsigned char *bytes = bytes_at(offset, got);
        if (bytes == nullptr || got < n)
            return false;
        std::memcpy(out, bytes, n);
        return true;
    }

    // The offset of the first byte in [from, until) that `wanted` takes, or
    // nullopt; the bytes are gone through a window at a time.
    template <typename Wanted>
    std::optional<std::uint64_t> first(std::uint64_t from, std::uint64_t until, Wanted &&wanted) {
        until = std::min(until, size_);
        while (from < until) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(until - from, kWindow));
            const unsigned char *bytes = bytes_at(from, n);
            if (bytes == nullptr)
                return std::nullopt;
            const unsigned char *hit = std::find_if(bytes, bytes + n, wanted);
            if (hit != bytes + n)
                return from + static_cast<std::uint64_t>(hit - bytes);
            from += n;
        }
        return std::nullopt;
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
        if (n > 8 || !read(offset, b, n))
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

    // Up to `n` bytes at `offset` in one piece: their start, with `n` cut
    // to those at hand (the rest of the file, or of the window); nullptr
    // when there are none.
    const unsigned char *bytes_at(std::uint64_t offset, std::size_t &n) {
        if (!usable_ || offset >= size_)
            return nullptr;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
        if (data_)
            return data_ + offset;
        n = std::min(n, kWindow);
        if (offset < start_ || offset + n > start_ + window_.size()) {
            if (!fill(offset))
                return nullptr;
            n = std::min(n, window_.size());
        }
        return n == 0 ? nullptr : window_.data() + (offset - start_);
    }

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
    const unsigned char *data_ = nullptr;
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

// PNG: the size in the header, and every chunk up to the end of the image
// within the file.  OpenCV's reader allocates the length a chunk states
// before it reads the chunk; the whole file is in memory by then, so a
// length running past its end is a lie that would cost gigabytes.  An
// animation (of more than one frame) is decoded in frames of the file's own
// samples: 8 or 16 bits of grey, RGB, or RGBA (grey with alpha, and RGB or
// a palette with a transparency chunk).
Pixels png_pixels(HeaderFile &f) {
    std::uint64_t w, h, depth, colour;
    if (!f.is(12, "IHDR") || !f.be32(16, w) || !f.be32(20, h) || !f.u8(24, depth) ||
        !f.u8(25, colour))
        return std::nullopt;
    std::uint64_t length = 0, chunks = 0, frames = 1, other = 0;
    bool transparency = false;
    // The length, the type and the checksum around a chunk's data: 12 bytes.
    for (std::uint64_t pos = 8; pos < f.size(); pos += length + 12) {
        if (++chunks > kMaxSegments || !f.be32(pos, length) || length + 12 > f.size() - pos)
            return std::nullopt;
        if (f.is(pos + 4, "IEND"))
            break;
        // Besides the image data, the decoder copies each chunk whole while
        // the file is held in memory: hundreds of megabytes of text would
        // cost more than the pixels themselves.  What a header holds is
        // looked for in `kSearched` bytes, and so much it may hold here.
        if (!f.is(pos + 4, "IDAT") && !f.is(pos + 4, "fdAT") && (other += length) > kSearched)
            return std::nullopt;
        if (f.is(pos + 4, "acTL")) {
            std::uint64_t stated;
            if (!f.be32(pos + 8, stated))
                return std::nullopt;
            frames = std::max(frames, stated);
        }
        transparency = transparency || f.is(pos + 4, "tRNS");
    }
    const std::uint64_t channels =
        colour == 0 ? 1 : colour == 4 || colour == 6 || transparency ? 4 : 3;
    const std::uint64_t frame = channels * (depth == 16 ? 2 : 1);
    return weighed(area(w, h), frames > 1 ? 3 * frame + 3 : 0);
}

bool is_sof(std::uint64_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// JPEG: the first frame header (SOFn) after the start of image, then its
// scans.  Bytes between segments, fill bytes included, are skipped as the
// decoder skips them.  The decoder goes over every block of a scan's
// components in each scan, however little data the scan holds (a scan takes
// a few bytes), so all scans together may cover `kScanSamples` samples: tens
// of passes over an image at the limit, thousands over a small one.  They
// are counted up to the end of the image, or to a second frame header,
// where the decoder stops.
constexpr std::uint64_t kScanSamples = 64 * kMaxPixels;

// The samples a scan covers of one component of a frame: whole blocks of
// 8 x 8 in whole MCUs.
struct JpegComponent {
    std::uint64_t id, samples;
};

Pixels jpeg_pixels(HeaderFile &f) {
    Pixels pixels;
    std::vector<JpegComponent> components;
    std::uint64_t scanned = 0;
    std::uint64_t pos = 2;
    for (std::uint64_t segments = 0; segments < kMaxSegments; ++segments) {
        // The frame header is looked for in the searched bytes, scans to the end.
        const std::uint64_t until = pixels ? f.size() : kSearched;
        auto at = f.first(pos, until, [](unsigned char b) { return b == 0xFF; });
        if (at)
            at = f.first(*at, until, [](unsigned char b) { return b != 0xFF; });
        std::uint64_t marker;
        if (!at || !f.u8(*at, marker))
            return pixels;
        pos = *at + 1;
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
            continue;  // no segment follows
        if (marker == 0xD9 || (is_sof(marker) && pixels))
            return pixels;  // the end, where the frame header must have come
        std::uint64_t length;
        if (!f.be16(pos, length) || length < 2)
            return pixels;
        if (is_sof(marker)) {
            std::uint64_t h, w, count, most_h = 1, most_v = 1;
            if (length < 8 || !f.be16(pos + 3, h) || !f.be16(pos + 5, w) || !f.u8(pos + 7, count) ||
                h == 0 || count == 0 || length < 8 + 3 * count)
                return std::nullopt;
            std::vector<std::uint64_t> factors;  // horizontal << 4 | vertical, by component
            for (std::uint64_t i = 0; i < count; ++i) {
                std::uint64_t id, hv;
                if (!f.u8(pos + 8 + 3 * i, id) || !f.u8(pos + 9 + 3 * i, hv))
                    return std::nullopt;
                const std::uint64_t fh = hv >> 4, fv = hv & 15;
                if (fh < 1 || fh > 4 || fv < 1 || fv > 4)
                    return std::nullopt;  // sampling factors the decoder refuses
                components.push_back({id, 0});
                factors.push_back(hv);
                most_h = std::max(most_h, fh);
                most_v = std::max(most_v, fv);
            }
            const std::uint64_t mcu_columns = (w + 8 * most_h - 1) / (8 * most_h);
            const std::uint64_t mcu_rows = (h + 8 * most_v - 1) / (8 * most_v);
            for (std::size_t i = 0; i < components.size(); ++i)
                components[i].samples =
                    64 * mcu_columns * (factors[i] >> 4) * mcu_rows * (factors[i] & 15);
            pixels = area(w, h);
        } else if (marker == 0xDA) {
            std::uint64_t count, id;
            if (!pixels)
                return std::nullopt;  // image data before any frame header
            if (!f.u8(pos + 2, count))
                return pixels;
            for (std::uint64_t i = 0; i < count && f.u8(pos + 3 + 2 * i, id); ++i) {
                for (const JpegComponent &c : components)
                    scanned += c.id == id ? c.samples : 0;
            }
            if (scanned > kScanSamples)
                return std::nullopt;
            // The scan's data, in one pass: it runs up to a marker other
            // than a restart marker (0xFF is followed by 0 in the data).
            bool after_ff = false;
            at = f.first(pos + length, f.size(), [&after_ff](unsigned char b) {
                const bool ends = after_ff && b != 0x00 && b != 0xFF && (b < 0xD0 || b > 0xD7);
                after_ff = b == 0xFF;
                return ends;
            });
            if (!at)
                return pixels;
            pos = *at - 1;
            continue;
        }
        pos += length;
    }
    return std::nullopt;
}

// The logical screen and the first image in it.  A file whose first image
// is not found within the searched bytes is refused: the extension blocks
// before it are walked byte by byte.
Pixels gif_pixels(HeaderFile &f) {
    std::uint64_t w, h, flags;
    if (!f.le16(6, w) || !f.le16(8, h) || !f.u8(10, flags))
        return std::nullopt;
    Pixels pixels = area(w, h);
    std::uint64_t pos = 13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0);
    for (int blocks = 0; blocks < 4096; ++blocks) {
        std::uint64_t kind;
        if (pos >= kSearched)
            return std::nullopt;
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
            if (pos >= kSearched)
                return std::nullopt;
            if (!f.u8(pos++, length))
                return pixels;
        }
    }
    return std::nullopt;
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

// The first image directory: its size, its tile size when tiled (a tile is
// decoded whole, whatever the image size), and the rows of a strip times the
// width (the decoder's buffer holds one strip of the stated rows, even past
// the image's end), weighed by the bytes of a pixel's samples and whether
// they are compressed.  The TIFF library keeps the first of duplicated tags
// and takes sizes of several integer types; a directory holding one of these
// tags twice, of another type or with another count than one is refused, so
// that both readers see one value.  (The bits of a sample are given for
// each sample, alike for the library: the first is read.)  So is one of the
// SGI depth tags, which this reader does not weigh.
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
    // The TIFF library itself refuses directories of more entries.
    if (count == 0 || count > 4096)
        return std::nullopt;
    const std::uint64_t first = dir + (big ? 8 : 2);
    const std::uint64_t entry = big ? 20 : 12;
    const std::uint64_t value_at = big ? 12 : 8;
    enum { kWidth, kHeight, kTileWidth, kTileHeight, kRowsPerStrip, kBits, kSamples, kCompression,
           kFields };
    std::optional<std::uint64_t> field[kFields];
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t at = first + i * entry, tag, type, n;
        if (!get(at, 2, tag) || !get(at + 2, 2, type) || !get(at + 4, big ? 8 : 4, n))
            return std::nullopt;
        int which;
        switch (tag) {
        case 256: which = kWidth; break;
        case 257: which = kHeight; break;
        case 322: which = kTileWidth; break;
        case 323: which = kTileHeight; break;
        case 278: which = kRowsPerStrip; break;
        case 258: which = kBits; break;
        case 277: which = kSamples; break;
        case 259: which = kCompression; break;
        case 32997:  // ImageDepth
        case 32998:  // TileDepth
            return std::nullopt;
        default: continue;
        }
        std::size_t bytes = type == 3 ? 2 : type == 4 ? 4 : type == 16 && big ? 8 : 0;
        if (bytes == 0 || n == 0 || (n != 1 && which != kBits) || field[which])
            return std::nullopt;
        // Values longer than the entry's field are stored at an offset.
        std::uint64_t value_offset = at + value_at, value;
        if (n > (big ? 8 : 4) / bytes && !get(at + value_at, big ? 8 : 4, value_offset))
            return std::nullopt;
        if (!get(value_offset, bytes, value))
            return std::nullopt;
        field[which] = value;
    }
    if (!field[kWidth] || !field[kHeight] || *field[kWidth] == 0 || *field[kHeight] == 0)
        return std::nullopt;
    const std::uint64_t width = *field[kWidth], height = *field[kHeight];
    if (field[kTileWidth].has_value() != field[kTileHeight].has_value())
        return std::nullopt;
    std::uint64_t pixels = area(width, height);
    if (field[kTileWidth])
        pixels = std::max(pixels, area(*field[kTileWidth], *field[kTileHeight]));
    else if (field[kRowsPerStrip] && *field[kRowsPerStrip] != 0xFFFFFFFFu)
        pixels = std::max(pixels, area(width, *field[kRowsPerStrip]));
    // The library holds both in 16 bits, and refuses larger values.
    const std::uint64_t bits = field[kBits].value_or(1), samples = field[kSamples].value_or(1);
    if (bits > 0xFFFF || samples > 0xFFFF)
        return std::nullopt;
    const std::uint64_t pixel_bytes = (bits * samples + 7) / 8;
    const bool uncompressed = field[kCompression].value_or(1) == 1;
    return weighed(pixels, 3 + pixel_bytes * (uncompressed ? 3 : 1));
}

// Reading of the text headers (PNM, PAM, PFM, Radiance), within their first
// 64 KiB.  A header that runs past them is refused (`overrun`): the decoder
// would read on.
class HeaderText {
public:
    HeaderText(HeaderFile &f, std::uint64_t pos) : f_(f), pos_(pos) {}

    // The next byte, or -1 at the end of the file or of the searched bytes.
    int get() {
        std::uint64_t c;
        if (pos_ >= kLimit) {
            overrun_ = true;
            return -1;
        }
        if (!f_.u8(pos_, c))
            return -1;
        ++pos_;
        return static_cast<int>(c);
    }
    bool overrun() const { return overrun_; }

    // As the C library's fgets with a buffer of `size`: up to and with the
    // next line break, at most `size - 1` bytes; nullopt at the end.
    std::optional<std::string> chunk(std::size_t size) {
        std::string out;
        while (out.size() + 1 < size) {
            int c = get();
            if (c == -1)
                break;
            out += static_cast<char>(c);
            if (c == '\n')
                break;
        }
        if (out.empty())
            return std::nullopt;
        return out;
    }

    // In the "C" locale of the decoders.
    static bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    static bool is_digit(int c) { return c >= '0' && c <= '9'; }

    // A decimal number of plain digits as an `int` holds it; nullopt for
    // anything else.
    static std::optional<std::uint64_t> decimal(const std::string &w) {
        if (w.empty() || w.size() > 10)
            return std::nullopt;
        std::uint64_t v = 0;
        for (char c : w) {
            if (!is_digit(c))
                return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (v > 0x7FFFFFFF)
            return std::nullopt;
        return v;
    }

private:
    static constexpr std::uint64_t kLimit = 64 * 1024;
    HeaderFile &f_;
    std::uint64_t pos_;
    bool overrun_ = false;
};

// A number of a PBM/PGM/PPM header as OpenCV reads it: white space and `#`
// comments (to the end of their line) before it, then digits of any number
// of leading zeros, the byte after them taken with them.
std::optional<std::uint64_t> pxm_number(HeaderText &text) {
    int c = text.get();
    while (!HeaderText::is_digit(c)) {
        if (c == '#') {
            do {
                c = text.get();
            } while (c != -1 && c != '\n' && c != '\r');
            if (c == -1)
                return std::nullopt;
            c = text.get();
        } else if (HeaderText::is_space(c)) {
            while (HeaderText::is_space(c))
                c = text.get();
        } else {
            return std::nullopt;  // the end, or a byte the decoder stops at
        }
    }
    std::uint64_t v = 0;
    do {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0x7FFFFFFF)
            return std::nullopt;
        c = text.get();
        if (c == -1)
            return std::nullopt;
    } while (HeaderText::is_digit(c));
    return v;
}

// PBM/PGM/PPM: width and height follow the magic.
Pixels pnm_pixels(HeaderFile &f) {
    HeaderText text(f, 2);
    auto w = pxm_number(text);
    auto h = w ? pxm_number(text) : std::nullopt;
    if (!w || !h || text.overrun())
        return std::nullopt;
    return area(*w, *h);
}

// PFM: a line break right after the magic, then width and height, each the
// bytes up to white space (which is taken too).  OpenCV reads at most 2048
// of them and converts them as `atoi`; only plain digits are taken here.
// "PF" is a colour image, "Pf" a grey one.
Pixels pfm_pixels(HeaderFile &f) {
    std::uint64_t c, kind;
    if (!f.u8(1, kind) || !f.u8(2, c) || c != '\n')
        return std::nullopt;
    HeaderText text(f, 3);
    std::optional<std::uint64_t> size[2];
    for (auto &n : size) {
        std::string word;
        for (int b = text.get(); !HeaderText::is_space(b); b = text.get()) {
            if (b == -1 || word.size() == 2047)
                return std::nullopt;
            word += static_cast<char>(b);
        }
        // Leading zeros are read through; what is left must be an `int`.
        std::size_t zeros = word.find_first_not_of('0');
        n = HeaderText::decimal(zeros == std::string::npos ? std::string("0") : word.substr(zeros));
        if (!n)
            return std::nullopt;
    }
    if (text.overrun())
        return std::nullopt;
    return weighed(area(*size[0], *size[1]), 12 * (kind == 'F' ? 3 : 1));
}

// PAM: keyword lines up to ENDHDR, read line by line as OpenCV reads them:
// white space (line breaks too) and `#` comment lines before a keyword of at
// most eight bytes, its value the rest of the line.  OpenCV converts the
// value as `strtol` (any base, trailing bytes ignored); only plain decimal
// digits are taken here.  A repeated size keyword is refused, as OpenCV
// refuses it.
Pixels pam_pixels(HeaderFile &f) {
    std::uint64_t magic_end;
    if (!f.u8(2, magic_end) || (magic_end != '\n' && magic_end != '\r'))
        return std::nullopt;
    HeaderText text(f, 3);
    std::optional<std::uint64_t> w, h;
    for (;;) {
        int c = text.get();
        while (HeaderText::is_space(c))
            c = text.get();
        if (c == '#') {
            while (c != -1 && c != '\n' && c != '\r')
                c = text.get();
            if (c == -1)
                return std::nullopt;
            continue;
        }
        std::string key;
        for (; c >= 'A' && c <= 'Z' && key.size() < 8; c = text.get())
            key += static_cast<char>(c);
        if (!HeaderText::is_space(c))
            return std::nullopt;
        std::string value;
        if (c != '\n' && c != '\r') {
            do {
                c = text.get();
            } while (HeaderText::is_space(c));
            for (; c != -1 && c != '\n' && c != '\r'; c = text.get()) {
                if (value.size() == 255)
                    return std::nullopt;
                value += static_cast<char>(c);
            }
            if (c == -1)
                return std::nullopt;
            while (!value.empty() && HeaderText::is_space(static_cast<unsigned char>(value.back())))
                value.pop_back();
        }
        if (key == "ENDHDR")
            break;
        if (key == "WIDTH" || key == "HEIGHT") {
            auto &field = key == "WIDTH" ? w : h;
            if (field)
                return std::nullopt;
            // No leading zero: OpenCV would read the number in octal.
            if (value.size() > 1 && value[0] == '0')
                return std::nullopt;
            field = HeaderText::decimal(value);
            if (!field)
                return std::nullopt;
        } else if (key == "DEPTH") {
            // More samples per pixel than four would widen the decoder's rows.
            if (value.size() != 1 || value[0] < '1' || value[0] > '4')
                return std::nullopt;
        } else if (key != "MAXVAL" && key != "TUPLTYPE") {
            return std::nullopt;
        }
    }
    if (!w || !h || text.overrun())
        return std::nullopt;
    return area(*w, *h);
}

// Radiance: read as OpenCV reads it, in `fgets` chunks of at most 127 bytes.
// The header ends at a chunk that is a lone line break and must hold the
// exact FORMAT line; the next chunk is the resolution, which OpenCV reads
// with `sscanf("-Y %d +X %d")`.  Only that orientation with plain digits and
// white space between the fields is taken here.
Pixels hdr_pixels(HeaderFile &f) {
    constexpr std::size_t kBuffer = 128;
    HeaderText text(f, 0);
    if (!text.chunk(kBuffer))
        return std::nullopt;
    bool has_format = false;
    for (;;) {
        auto c = text.chunk(kBuffer);
        if (!c)
            return std::nullopt;
        if ((*c)[0] == '\n')
            break;
        if (*c == "FORMAT=32-bit_rle_rgbe\n")
            has_format = true;
    }
    auto line = text.chunk(kBuffer);
    if (!has_format || !line || text.overrun())
        return std::nullopt;
    const std::string &l = *line;
    std::size_t pos = 0;
    auto spaces = [&] {
        std::size_t from = pos;
        while (pos < l.size() && HeaderText::is_space(static_cast<unsigned char>(l[pos])))
            ++pos;
        return pos > from;
    };
    auto literal = [&](const char *s) {
        if (l.compare(pos, 2, s) != 0)
            return false;
        pos += 2;
        return true;
    };
    auto digits = [&]() -> std::optional<std::uint64_t> {
        std::size_t from = pos;
        while (pos < l.size() && HeaderText::is_digit(static_cast<unsigned char>(l[pos])))
            ++pos;
        return HeaderText::decimal(l.substr(from, pos - from));
    };
    if (!literal("-Y") || !spaces())
        return std::nullopt;
    auto rows = digits();
    if (!rows || !spaces() || !literal("+X") || !spaces())
        return std::nullopt;
    auto columns = digits();
    if (!columns)
        return std::nullopt;
    return area(*columns, *rows);
}

// JPEG 2000: the image size (SIZ, right after the start marker, as the
// decoder requires), and the coding parameters that the decoder's work
// grows with besides the pixels.  It keeps a record of some kilobytes for
// every tile, one of some hundred bytes for every code-block of a tile, and
// goes through every packet slot of a tile (quality layers x resolutions x
// components x precincts, once more for each progression order change)
// whether the file holds data for it or not: an 87 x 87 image of 65,535
// layers over 8 x 8 tiles takes seconds.  These are counted, by the
// standard's geometry, from the main header (COD, COC, POC) and bounded
// well above what encoders make of an image at the pixel limit.  Refused,
// rather than weighed: coding parameters in a tile-part header, a marker
// the decoder does not know (it would search on for one it knows, where
// this reader skips the segment), a second COD or COC for a component, a
// COC before the COD (which the decoder lets override it), and more than
// four components (the decoder holds every component at full size).
constexpr std::uint64_t kMaxTiles = 4096;
constexpr std::uint64_t kMaxCodeBlocks = std::uint64_t{1} << 17;
constexpr std::uint64_t kMaxPacketSlots = std::uint64_t{1} << 22;

// A component's coding style (COD or COC): its decomposition levels, and
// the code-block and precinct sizes as powers of two.
struct J2kStyle {
    std::uint64_t levels = 0;
    std::uint64_t block_w = 0, block_h = 0;
    std::uint64_t precinct_w[33] = {}, precinct_h[33] = {};  // by resolution
};

// The style fields at `at`, precinct sizes included where `precincts` says
// they are given; nullopt where the decoder refuses them.
std::optional<J2kStyle> j2k_style(HeaderFile &f, std::uint64_t at, bool precincts) {
    J2kStyle style;
    std::uint64_t w, h;
    if (!f.u8(at, style.levels) || !f.u8(at + 1, w) || !f.u8(at + 2, h) || style.levels > 32 ||
        w + h > 8)
        return std::nullopt;
    style.block_w = w + 2;
    style.block_h = h + 2;
    for (std::uint64_t r = 0; r <= style.levels; ++r) {
        std::uint64_t sizes = 0xFF;  // 2^15 either way when not given
        if (precincts && !f.u8(at + 5 + r, sizes))
            return std::nullopt;
        style.precinct_w[r] = sizes & 15;
        style.precinct_h[r] = sizes >> 4;
        if (r > 0 && (style.precinct_w[r] == 0 || style.precinct_h[r] == 0))
            return std::nullopt;
    }
    return style;
}

// ceil(a / 2^n).
std::uint64_t ceil_shift(std::uint64_t a, std::uint64_t n) {
    return (a + (std::uint64_t{1} << n) - 1) >> n;
}

// The cells of a grid of side 2^n from 0 that [a, b) meets.
std::uint64_t cells(std::uint64_t a, std::uint64_t b, std::uint64_t n) {
    return b > a ? ceil_shift(b, n) - (a >> n) : 0;
}

// The code-blocks the decoder sets up for one component of a tile,
// [x0, x1) x [y0, y1) on the component's own grid; `precincts` is raised to
// the largest precinct count of a resolution.
std::uint64_t j2k_code_blocks(const J2kStyle &style, std::uint64_t x0, std::uint64_t x1,
                              std::uint64_t y0, std::uint64_t y1, std::uint64_t &precincts) {
    std::uint64_t blocks = 0;
    for (std::uint64_t r = 0; r <= style.levels; ++r) {
        const std::uint64_t n = style.levels - r;
        const std::uint64_t pw = style.precinct_w[r], ph = style.precinct_h[r];
        precincts = std::max(precincts, area(cells(ceil_shift(x0, n), ceil_shift(x1, n), pw),
                                             cells(ceil_shift(y0, n), ceil_shift(y1, n), ph)));
        // A code-block stays within a precinct, which is halved in a band
        // of a resolution above the lowest.
        const std::uint64_t bw = std::min(style.block_w, r ? pw - 1 : pw);
        const std::uint64_t bh = std::min(style.block_h, r ? ph - 1 : ph);
        // The lowest resolution is one band; each higher one has three,
        // shifted by half a sample of the next lower resolution.
        const std::uint64_t shift = r ? n + 1 : n, half = r ? std::uint64_t{1} << n : 0;
        auto band = [&](std::uint64_t a, bool shifted) {
            const std::uint64_t by = shifted ? half : 0;
            return a > by ? ceil_shift(a - by, shift) : 0;
        };
        const int bands = r ? 3 : 1;
        for (int b = 0; b < bands; ++b) {
            const bool sx = r && b != 1, sy = r && b != 0;
            blocks += area(cells(band(x0, sx), band(x1, sx), bw), cells(band(y0, sy), band(y1, sy), bh));
        }
    }
    return blocks;
}

// Whether the tile-parts from `pos` to `end` keep to the main header's
// coding parameters: each starts where the previous one says it ends, and
// its header holds none of its own.  The walk ends at the end of the
// codestream or where the file does (a cut file decodes no further).
bool j2k_tile_parts_plain(HeaderFile &f, std::uint64_t pos, std::uint64_t end, std::uint64_t tiles) {
    std::uint64_t segments = 0;
    while (pos < end) {
        std::uint64_t marker, length, tile, part;
        if (++segments > kMaxSegments)
            return false;
        if (!f.be16(pos, marker) || marker == 0xFFD9)
            return true;
        if (marker != 0xFF90 || !f.be16(pos + 2, length) || length != 10 ||
            !f.be16(pos + 4, tile) || tile >= tiles || !f.be32(pos + 6, part) ||
            (part != 0 && part < 14))
            return false;
        for (std::uint64_t at = pos + 12;; at += 2 + length) {
            if (!f.be16(at, marker) || marker == 0xFF93)  // the start of data
                break;
            if (++segments > kMaxSegments)
                return false;
            // Quantization, region of interest, packet headers and lengths, comments.
            if ((marker != 0xFF5C && marker != 0xFF5D && marker != 0xFF5E && marker != 0xFF61 &&
                 marker != 0xFF58 && marker != 0xFF64) ||
                !f.be16(at + 2, length) || length < 2)
                return false;
        }
        if (part == 0)
            return true;  // the last tile-part: its data runs to the end
        pos += part;
    }
    return true;
}

Pixels j2k_pixels(HeaderFile &f, std::uint64_t at, std::uint64_t end) {
    std::uint64_t soc, siz, length, x, y, x0, y0, tile_w, tile_h, tile_x0, tile_y0, components;
    if (!f.be16(at, soc) || soc != 0xFF4F || !f.be16(at + 2, siz) || siz != 0xFF51 ||
        !f.be16(at + 4, length) || !f.be32(at + 8, x) || !f.be32(at + 12, y) ||
        !f.be32(at + 16, x0) || !f.be32(at + 20, y0) || !f.be32(at + 24, tile_w) ||
        !f.be32(at + 28, tile_h) || !f.be32(at + 32, tile_x0) || !f.be32(at + 36, tile_y0) ||
        !f.be16(at + 40, components) || components == 0 || components > 4 ||
        length != 38 + 3 * components)
        return std::nullopt;
    // The image, the tile grid over it and the components' sampling, as
    // the decoder takes them.
    if (x <= x0 || y <= y0 || tile_w == 0 || tile_h == 0 || tile_x0 > x0 || tile_y0 > y0 ||
        tile_x0 + tile_w <= x0 || tile_y0 + tile_h <= y0)
        return std::nullopt;
    const std::uint64_t columns = (x - tile_x0 + tile_w - 1) / tile_w;
    const std::uint64_t rows = (y - tile_y0 + tile_h - 1) / tile_h;
    if (area(columns, rows) > kMaxTiles)
        return std::nullopt;
    std::uint64_t dx[4], dy[4];
    for (std::uint64_t c = 0; c < components; ++c) {
        if (!f.u8(at + 43 + 3 * c, dx[c]) || !f.u8(at + 44 + 3 * c, dy[c]) || dx[c] == 0 || dy[c] == 0)
            return std::nullopt;
    }
    // The decoder holds a 32-bit integer for every sample of each component.
    const Pixels pixels = weighed(area(x - x0, y - y0), 4 * components + 3);

    // The main header, up to the first tile-part.
    std::optional<J2kStyle> coding, own[4];
    std::uint64_t layers = 0, orders = 1;
    std::uint64_t pos = at + 4 + length;
    for (std::uint64_t segments = 0;; pos += 2 + length) {
        std::uint64_t marker, flags, c;
        if (pos >= end || !f.be16(pos, marker) || marker == 0xFFD9)
            return pixels;  // no tile: nothing is decoded
        if (marker == 0xFF90)
            break;
        if (++segments > kMaxSegments)
            return std::nullopt;
        if (!f.be16(pos + 2, length) || length < 2)
            return std::nullopt;
        const std::uint64_t body = pos + 4;
        switch (marker) {
        case 0xFF52:  // COD
            if (coding || !f.u8(body, flags) || !f.be16(body + 2, layers) || layers == 0)
                return std::nullopt;
            coding = j2k_style(f, body + 5, flags & 1);
            if (!coding)
                return std::nullopt;
            break;
        case 0xFF53:  // COC (one byte names the component, for up to 256 of them)
            if (!coding || !f.u8(body, c) || c >= components || own[c] || !f.u8(body + 1, flags))
                return std::nullopt;
            own[c] = j2k_style(f, body + 2, flags & 1);
            if (!own[c])
                return std::nullopt;
            break;
        case 0xFF5F:  // POC: progression order changes of seven bytes
            orders += (length - 2) / 7;
            break;
        case 0xFF5C: case 0xFF5D: case 0xFF5E:  // QCD, QCC, RGN
        case 0xFF55: case 0xFF57: case 0xFF60:  // TLM, PLM, PPM
        case 0xFF63: case 0xFF64: case 0xFF50:  // CRG, COM, CAP
        case 0xFF59: case 0xFF74: case 0xFF75:  // CPF, MCT, MCC
        case 0xFF77: case 0xFF78:               // MCO, CBD
            break;
        default:
            return std::nullopt;
        }
    }
    if (!coding)
        return pixels;  // the decoder requires one
    if (!j2k_tile_parts_plain(f, pos, end, columns * rows))
        return std::nullopt;

    std::uint64_t blocks = 0, slots = 0;
    for (std::uint64_t row = 0; row < rows; ++row) {
        for (std::uint64_t column = 0; column < columns; ++column) {
            const std::uint64_t tx0 = std::max(tile_x0 + column * tile_w, x0);
            const std::uint64_t tx1 = std::min(tile_x0 + (column + 1) * tile_w, x);
            const std::uint64_t ty0 = std::max(tile_y0 + row * tile_h, y0);
            const std::uint64_t ty1 = std::min(tile_y0 + (row + 1) * tile_h, y);
            std::uint64_t precincts = 0, resolutions = 0;
            for (std::uint64_t c = 0; c < components; ++c) {
                const J2kStyle &style = own[c] ? *own[c] : *coding;
                resolutions = std::max(resolutions, style.levels + 1);
                blocks += j2k_code_blocks(style, (tx0 + dx[c] - 1) / dx[c], (tx1 + dx[c] - 1) / dx[c],
                                          (ty0 + dy[c] - 1) / dy[c], (ty1 + dy[c] - 1) / dy[c],
                                          precincts);
            }
            // The decoder's packet bookkeeping for the tile: a slot for
            // every layer (and one more), resolution, component and
            // precinct of the resolution with the most, for each order.
            const std::uint64_t tile_slots =
                area(area(orders * (layers + 1), resolutions * components), precincts);
            if (blocks > kMaxCodeBlocks || tile_slots > kMaxPacketSlots - slots)
                return std::nullopt;
            slots += tile_slots;
        }
    }
    return pixels;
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
            stream = j2k_pixels(f, begin, end);
        }
    });
    if (!stream)
        return std::nullopt;
    return larger(header, stream);
}

// Bits of a byte string, most significant first; reading past the end sets
// `short_`.
class BitReader {
public:
    explicit BitReader(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t take(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i, ++bit_) {
            if (bit_ / 8 >= bytes_.size()) {
                short_ = true;
                return 0;
            }
            v = (v << 1) | ((bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1u);
        }
        return v;
    }
    bool ended() const { return short_; }

private:
    std::vector<unsigned char> bytes_;
    std::size_t bit_ = 0;
    bool short_ = false;
};

// What an AV1 image item costs: its largest frame, and the bytes a pixel
// the decoder holds for it (see `kHeldPerPixel`).
struct Av1Frames {
    std::uint64_t pixels, held;
};

// The largest frame an AV1 sequence header allows.  A reduced still picture
// header fixes the frame at its maximum size; any other lets each frame
// state its own size in the header's number of bits, which the decoder does
// not hold to the maximum, so the bound is what those bits can express.
// The decoder holds 13 bytes a pixel of 8-bit samples, 16 of wider ones,
// one more for grey (which OpenCV copies), two more unless the profile
// halves chroma both ways (profile 0: 4:2:0).
std::optional<Av1Frames> av1_sequence_frames(HeaderFile &f, std::uint64_t begin, std::uint64_t end) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, 1024)));
    if (!f.read(begin, bytes.data(), bytes.size()))
        return std::nullopt;
    BitReader bits(std::move(bytes));
    const std::uint64_t profile = bits.take(3);
    bits.take(1);  // still picture
    const bool reduced = bits.take(1);
    if (reduced) {
        bits.take(5);  // level
    } else {
        bool decoder_model = false;
        std::uint64_t delay_bits = 0;
        if (bits.take(1)) {  // timing info
            bits.take(32);
            bits.take(32);
            if (bits.take(1)) {  // equal picture interval: uvlc
                int zeros = 0;
                while (!bits.ended() && !bits.take(1))
                    ++zeros;
                if (zeros < 32)
                    bits.take(zeros);
            }
            decoder_model = bits.take(1);
            if (decoder_model) {
                delay_bits = bits.take(5) + 1;
                bits.take(32);
                bits.take(5);
                bits.take(5);
            }
        }
        const bool display_delay = bits.take(1);
        const std::uint64_t points = bits.take(5) + 1;
        for (std::uint64_t i = 0; i < points && !bits.ended(); ++i) {
            bits.take(12);
            if (bits.take(5) > 7)
                bits.take(1);  // tier
            if (decoder_model && bits.take(1)) {
                bits.take(static_cast<int>(delay_bits));
                bits.take(static_cast<int>(delay_bits));
                bits.take(1);
            }
            if (display_delay && bits.take(1))
                bits.take(4);
        }
    }
    const int width_bits = static_cast<int>(bits.take(4)) + 1;
    const int height_bits = static_cast<int>(bits.take(4)) + 1;
    const std::uint64_t width = bits.take(width_bits) + 1;
    const std::uint64_t height = bits.take(height_bits) + 1;
    // The coding tools, up to the colour configuration.
    if (!reduced && bits.take(1))
        bits.take(7);  // frame id numbers: their lengths
    bits.take(3);      // 128 x 128 superblocks, filter intra, intra edge filter
    if (!reduced) {
        bits.take(4);  // inter-intra and masked compound, warped motion, dual filter
        const bool order_hint = bits.take(1);
        if (order_hint)
            bits.take(2);  // joint compound, reference frame motion vectors
        // Screen content tools and integer motion vectors: chosen by each
        // frame, or forced on or off.
        if ((bits.take(1) || bits.take(1)) && !bits.take(1))
            bits.take(1);
        if (order_hint)
            bits.take(3);  // its bits
    }
    bits.take(3);  // super-resolution, CDEF, loop restoration
    const bool wide = bits.take(1);
    if (profile == 2 && wide)
        bits.take(1);  // 12 bits rather than 10
    const bool grey = profile != 1 && bits.take(1);
    if (bits.ended())
        return std::nullopt;
    const std::uint64_t held = (wide ? 16u : 13u) + (grey ? 1u : profile == 0 ? 0u : 2u);
    if (reduced)
        return Av1Frames{area(width, height), held};
    return Av1Frames{area(std::uint64_t{1} << width_bits, std::uint64_t{1} << height_bits), held};
}

// The AV1 data of an image item, [begin, end): the largest frame of its
// sequence headers, and the most the decoder holds for one of them.  OBUs
// without a size run to the end, as for the decoder.
std::optional<Av1Frames> av1_item_frames(HeaderFile &f, std::uint64_t begin, std::uint64_t end) {
    std::optional<Av1Frames> item;
    std::uint64_t pos = begin;
    while (pos < end) {
        std::uint64_t header;
        if (!f.u8(pos++, header) || (header & 0x80))
            return std::nullopt;
        if (header & 0x04)
            ++pos;  // extension byte
        std::uint64_t size = 0;
        if (header & 0x02) {
            int i = 0;
            for (std::uint64_t byte = 0x80; byte & 0x80; ++i) {
                if (i == 8 || !f.u8(pos++, byte))
                    return std::nullopt;
                size |= (byte & 0x7F) << (7 * i);
            }
        } else {
            size = end > pos ? end - pos : 0;
        }
        if (pos > end || size > end - pos)
            return std::nullopt;
        if (((header >> 3) & 0x0F) == 1) {  // sequence header
            const std::optional<Av1Frames> frames = av1_sequence_frames(f, pos, pos + size);
            if (!frames)
                return std::nullopt;
            item = Av1Frames{std::max(frames->pixels, item ? item->pixels : 0),
                             std::max(frames->held, item ? item->held : 0)};
        }
        pos += size;
    }
    return item;
}

// AVIF: a still image, its size the largest of every image extent property
// and of every frame the AV1 data of its image items allows: the decoder
// allocates the frames the AV1 data states, whatever the extents say.  The
// items are found through the item information and location boxes; an
// image item of another kind than AV1 (a grid, an overlay, a gain map), one
// stored in other ways than one range of the file, and an image sequence
// (a movie box) are refused.  Every AV1 item is weighed as decoded: OpenCV
// decodes the image's own and its alpha, which it returns through a copy
// in BGRA.
Pixels avif_pixels(HeaderFile &f) {
    Pixels pixels;
    std::uint64_t held = 3, items = 0;  // the BGR image returned, then each item's
    bool refused = false;
    auto boxes = [&](std::uint64_t begin, std::uint64_t end, const char *want, auto &&then) {
        each_box(f, begin, end, [&](const char *type, std::uint64_t b, std::uint64_t e) {
            if (std::strcmp(type, want) == 0)
                then(b, e);
        });
    };
    const std::uint64_t end = f.size();
    int metas = 0;
    each_box(f, 0, end, [&](const char *type, std::uint64_t, std::uint64_t) {
        if (std::strcmp(type, "moov") == 0)
            refused = true;
        else if (std::strcmp(type, "meta") == 0)
            ++metas;
    });
    if (refused || metas != 1)
        return std::nullopt;
    std::uint64_t scanned = 0;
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
        // The AV1 image items, by their information entries.
        std::vector<std::uint64_t> av1_items;
        int infos = 0;
        boxes(b + 4, e, "iinf", [&](std::uint64_t b2, std::uint64_t e2) {
            ++infos;
            std::uint64_t version;
            if (!f.u8(b2, version)) {
                refused = true;
                return;
            }
            const std::uint64_t entries_at = b2 + 4 + (version == 0 ? 2 : 4);
            boxes(entries_at, e2, "infe", [&](std::uint64_t b3, std::uint64_t e3) {
                std::uint64_t v, id;
                if (!f.u8(b3, v) || v < 2 || v > 3 || !f.number(b3 + 4, v == 2 ? 2 : 4, false, id)) {
                    refused = true;
                    return;
                }
                const std::uint64_t type_at = b3 + 4 + (v == 2 ? 2 : 4) + 2;
                if (type_at + 4 > e3) {
                    refused = true;
                    return;
                }
                if (f.is(type_at, "av01"))
                    av1_items.push_back(id);
                else if (f.is(type_at, "grid") || f.is(type_at, "iovl") || f.is(type_at, "tmap"))
                    refused = true;
            });
        });
        if (infos != 1 || av1_items.empty()) {
            refused = true;
            return;
        }
        // Their data: one extent each, at a file offset.
        std::vector<std::uint64_t> located;
        int locations = 0;
        boxes(b + 4, e, "iloc", [&](std::uint64_t b2, std::uint64_t e2) {
            ++locations;
            std::uint64_t version, sizes, more;
            if (!f.u8(b2, version) || version > 2 || !f.u8(b2 + 4, sizes) || !f.u8(b2 + 5, more)) {
                refused = true;
                return;
            }
            const std::size_t offset_size = sizes >> 4, length_size = sizes & 15;
            const std::size_t base_size = more >> 4, index_size = version ? (more & 15) : 0;
            const std::size_t id_size = version < 2 ? 2 : 4;
            std::uint64_t pos = b2 + 6;
            // The next field of `n` bytes (0, 2, 4 or 8) within the box.
            auto next = [&](std::size_t n, std::uint64_t &v) {
                v = 0;
                if ((n != 0 && n != 2 && n != 4 && n != 8) || (n && !f.number(pos, n, false, v)))
                    return false;
                pos += n;
                return pos <= e2;
            };
            std::uint64_t count;
            if (!next(id_size, count)) {
                refused = true;
                return;
            }
            for (std::uint64_t i = 0; i < count && !refused; ++i) {
                std::uint64_t id, method = 0, reference, base, extents;
                if (!next(id_size, id) || (version && !next(2, method)) || !next(2, reference) ||
                    base_size == 2 || !next(base_size, base) || !next(2, extents)) {
                    refused = true;
                    return;
                }
                const bool wanted =
                    std::find(av1_items.begin(), av1_items.end(), id) != av1_items.end();
                if (wanted && ((method & 15) != 0 || reference != 0 || extents != 1)) {
                    refused = true;
                    return;
                }
                for (std::uint64_t x = 0; x < extents; ++x) {
                    std::uint64_t index, offset, length;
                    if (index_size == 2 || offset_size == 2 || length_size == 2 ||
                        !next(index_size, index) || !next(offset_size, offset) ||
                        !next(length_size, length)) {
                        refused = true;
                        return;
                    }
                    if (!wanted)
                        continue;
                    const std::uint64_t at = base + offset;
                    if (at < base || at > end || length == 0 || length > end - at ||
                        scanned + length > kSearched) {
                        refused = true;
                        return;
                    }
                    scanned += length;
                    const std::optional<Av1Frames> item = av1_item_frames(f, at, at + length);
                    if (!item) {
                        refused = true;
                        return;
                    }
                    pixels = larger(pixels, item->pixels);
                    held += item->held;
                    ++items;
                    located.push_back(id);
                }
            }
        });
        if (locations != 1)
            refused = true;
        for (std::uint64_t id : av1_items)
            if (std::find(located.begin(), located.end(), id) == located.end())
                refused = true;
    });
    if (refused || !pixels)
        return std::nullopt;
    return weighed(*pixels, held + (items > 1 ? 4 : 0));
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
        if (head[1] >= '1' && head[1] <= '6')
            return pnm_pixels(f);
        if (head[1] == 'F' || head[1] == 'f')
            return pfm_pixels(f);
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
        return j2k_pixels(f, 0, f.size());
    if (avif_brand(f))
        return avif_pixels(f);
    return std::nullopt;
}

// Whether the image's claimed size is known and within `kMaxPixels`.
bool fits_the_decoder(HeaderFile &f) {
    Pixels pixels = claimed_pixels(f);
    return pixels && *pixels <= kMaxPixels;
}

// The bytes of the image file at `path` (system-call bytes) as a `bytes`
// object, or None when it is no regular file, it is larger than
// `kMaxFileBytes`, or its header does not fit the decoder.  The file is
// opened once: it is checked on the descriptor before it is read whole, and
// again on the bytes read, which are the ones the decoder gets, so that a
// file changed in between is judged by what is decoded.
nb::object checked_image_bytes(const std::string &path) {
    int fd = ravik::open_regular_file(path);
    if (fd < 0)
        return nb::none();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return nb::none();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    {
        HeaderFile file(fd, size);
        if (size > kMaxFileBytes || !fits_the_decoder(file))
            return nb::none();
    }
    nb::object data = ravik::steal_or_throw(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    auto *buffer = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(data.ptr()));
    std::uint64_t got = 0;
    bool failed = false;
    {
        ravik::Unlocked unlocked;
        while (got < size) {
            ssize_t n = ::pread(fd, buffer + got, static_cast<std::size_t>(size - got),
                                static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failed = n < 0;
                break;
            }
            got += static_cast<std::uint64_t>(n);
        }
    }
    if (failed)
        return nb::none();
    if (got < size)  // the file shrank: what was read is what is judged
        data = nb::bytes(reinterpret_cast<const char *>(buffer), static_cast<std::size_t>(got));
    HeaderFile bytes(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data.ptr())), got);
    if (!fits_the_decoder(bytes))
        return nb::none();
    return data;
}

// The pixels OpenCV's plain QR detector works on for an image of
// `width` x `height`: it enlarges an image whose shorter side is under 512
// pixels until that side is 512, whatever the longer side becomes (a
// 24 x 65304 image becomes 512 x 1393152), and makes copies of that size.
std::uint64_t detector_pixels(std::uint64_t width, std::uint64_t height) {
    constexpr std::uint64_t kSide = 512;
    const std::uint64_t shorter = std::min(width, height), longer = std::max(width, height);
    if (shorter == 0 || shorter >= kSide)
        return area(width, height);
    return area(kSide, (longer * kSide + shorter - 1) / shorter);
}

// The text a detector reads in `image`, or None when it reads nothing.
nb::object detected_text(nb::object detector, nb::handle image) {
    nb::object result = detector.attr("detectAndDecode")(image);
    nb::object text = ravik::steal_or_throw(PySequence_GetItem(result.ptr(), 0));
    if (!truthy(text))
        return nb::none();
    return text;
}

// The image is decoded by OpenCV from the file's bytes once its header
// shows a size a QR image can have: the bytes checked are the bytes decoded
// (as `imread` decodes a path: in colour, turned by its EXIF orientation).
// OpenCV's plain detector goes first; it misses a small share of clean
// codes, which its ArUco-based detector reads, so that one is tried when the
// first reads nothing.  What the detector works on counts against the
// pixel limit as the decoded image does: an image it would enlarge past the
// limit (one over about 150 times as long as it is wide) is not looked at.
// A path holding a NUL is refused as Python's file functions refuse it: the
// C library would stop at the NUL and read another file.
nb::object decode_qrcode_from_path(nb::object qrcode_path) {
    nb::object cv2 = g.get("cv2");
    nb::str path_text(qrcode_path);
    nb::object data = checked_image_bytes(ravik::os_path(path_text));
    if (data.is_none())
        return nb::none();
    nb::object numpy = g.get("numpy");
    nb::object buffer = numpy.attr("frombuffer")(data, numpy.attr("uint8"));
    nb::object image = cv2.attr("imdecode")(buffer, cv2.attr("IMREAD_COLOR"));
    // The file's bytes are not needed past the decoding.
    buffer.reset();
    data.reset();
    if (image.is_none())
        return nb::none();
    nb::object shape = image.attr("shape");
    if (detector_pixels(nb::cast<std::uint64_t>(shape[1]), nb::cast<std::uint64_t>(shape[0])) >
        kMaxPixels)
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
    g.set("numpy", ravik::import("numpy"));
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
