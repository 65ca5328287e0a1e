// The size an image file states, read from its header.
//
// A QR image is small; a file stating more than 40 million pixels is
// refused at once, before any process is started to decode it.  That is all
// this reader decides: it reads the width and height a format's header
// states (the larger one where a file states two), and nothing of what a
// decoder makes of the rest.  What a decoding costs is bounded by the limits
// of the process that decodes (decoding.cpp), which hold whatever a file
// says, so a file whose size this reader cannot tell (an unknown format, a
// header cut short, or one found further in than `kSearched` bytes) is
// simply left to that process.
#include "scanpass.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace scanpass {

namespace {

// How far into a file a header is looked for.
constexpr std::uint64_t kSearched = 64 << 20;

std::uint64_t area(std::uint64_t width, std::uint64_t height) {
    if (height != 0 && width > ~std::uint64_t{0} / height)
        return ~std::uint64_t{0};
    return width * height;
}

// The bytes of an open file, read at given offsets through one cached
// window, so that a walk over many small header records costs few system
// calls.
class HeaderFile {
public:
    HeaderFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    HeaderFile(const HeaderFile &) = delete;
    HeaderFile &operator=(const HeaderFile &) = delete;

    std::uint64_t size() const { return size_; }

    // Bytes [offset, offset + n) into `out`; false when the file ends first
    // or cannot be read.
    bool read(std::uint64_t offset, unsigned char *out, std::size_t n) {
        while (n > 0) {
            if (offset >= size_ || !load(offset))
                return false;
            const std::size_t got =
                std::min<std::size_t>(n, static_cast<std::size_t>(start_ + window_.size() - offset));
            std::memcpy(out, window_.data() + (offset - start_), got);
            out += got;
            offset += got;
            n -= got;
        }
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
        if (n > 8 || !read(offset, b, n))
            return false;
        v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v = (v << 8) | b[little ? n - 1 - i : i];
        return true;
    }
    // Whether the bytes at `offset` are `tag` (its length in bytes).
    bool is(std::uint64_t offset, const char *tag) {
        unsigned char b[16];
        const std::size_t n = std::strlen(tag);
        return n <= sizeof b && read(offset, b, n) && std::memcmp(b, tag, n) == 0;
    }

private:
    static constexpr std::size_t kWindow = 64 * 1024;

    // Makes the window hold the byte at `offset`.
    bool load(std::uint64_t offset) {
        if (offset >= start_ && offset < start_ + window_.size())
            return true;
        window_.resize(kWindow);
        std::size_t got = 0;
        while (got < kWindow) {
            ssize_t n = ::pread(fd_, window_.data() + got, kWindow - got,
                                static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        window_.resize(got);
        start_ = offset;
        return got > 0;
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::vector<unsigned char> window_;
};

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

// JPEG: the first frame header, found by walking the segments before it
// (fill bytes between them skipped).
Pixels jpeg_pixels(HeaderFile &f) {
    std::uint64_t pos = 2;
    while (pos < kSearched) {
        std::uint64_t byte, marker, length;
        if (!f.u8(pos, byte) || byte != 0xFF)
            return std::nullopt;
        do {
            if (++pos >= kSearched || !f.u8(pos, marker))
                return std::nullopt;
        } while (marker == 0xFF);
        ++pos;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;  // no segment follows
        if (marker == 0xD9 || marker == 0xDA || !f.be16(pos, length) || length < 2)
            return std::nullopt;  // no frame header before the image data
        if (is_sof(marker)) {
            std::uint64_t h, w;
            if (!f.be16(pos + 3, h) || !f.be16(pos + 5, w))
                return std::nullopt;
            return area(w, h);
        }
        pos += length;
    }
    return std::nullopt;
}

// GIF: the logical screen.
Pixels gif_pixels(HeaderFile &f) {
    std::uint64_t w, h;
    if (!f.le16(6, w) || !f.le16(8, h))
        return std::nullopt;
    return area(w, h);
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
    auto magnitude = [](std::uint64_t v) { return v & 0x80000000u ? 0x100000000u - v : v; };
    return area(magnitude(w), magnitude(h));
}

Pixels webp_pixels(HeaderFile &f) {
    std::uint64_t w, h;
    if (f.is(12, "VP8 ")) {
        if (!f.le16(26, w) || !f.le16(28, h))
            return std::nullopt;
        return area(w & 0x3FFF, h & 0x3FFF);
    }
    if (f.is(12, "VP8L")) {
        std::uint64_t bits;
        if (!f.le32(21, bits))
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

// TIFF (classic or BigTIFF): width and height in the first directory.
Pixels tiff_pixels(HeaderFile &f, bool little, bool big) {
    auto get = [&](std::uint64_t offset, std::size_t n, std::uint64_t &v) {
        return f.number(offset, n, little, v);
    };
    std::uint64_t dir, count;
    if (big ? !get(8, 8, dir) || !get(dir, 8, count) : !get(4, 4, dir) || !get(dir, 2, count))
        return std::nullopt;
    const std::uint64_t entry = big ? 20 : 12;
    std::optional<std::uint64_t> width, height;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(count, 4096); ++i) {
        const std::uint64_t at = dir + (big ? 8 : 2) + i * entry;
        std::uint64_t tag, type, value;
        if (!get(at, 2, tag) || !get(at + 2, 2, type))
            return std::nullopt;
        if (tag != 256 && tag != 257)
            continue;
        const std::size_t bytes = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
        if (bytes == 0 || !get(at + (big ? 12 : 8), bytes, value))
            return std::nullopt;
        (tag == 256 ? width : height) = value;
    }
    if (!width || !height)
        return std::nullopt;
    return area(*width, *height);
}

// The text headers (PNM, PAM, PFM, Radiance): their first bytes as text.
std::string header_text(HeaderFile &f) {
    std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(f.size(), 4096)), '\0');
    if (!f.read(0, reinterpret_cast<unsigned char *>(text.data()), text.size()))
        text.clear();
    return text;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at `pos` (moved past it); nullopt when none is there.
std::optional<std::uint64_t> decimal(const std::string &text, std::size_t &pos) {
    if (pos >= text.size() || !is_digit(text[pos]))
        return std::nullopt;
    std::uint64_t v = 0;
    for (; pos < text.size() && is_digit(text[pos]); ++pos)
        v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(text[pos] - '0'), 1ull << 40);
    return v;
}

// PBM/PGM/PPM and PFM: width and height after the magic, with white space
// and (PNM) comments before each.
Pixels pnm_pixels(HeaderFile &f) {
    const std::string text = header_text(f);
    std::size_t pos = 2;
    std::optional<std::uint64_t> size[2];
    for (auto &n : size) {
        while (pos < text.size() && (is_space(text[pos]) || text[pos] == '#')) {
            if (text[pos] == '#')
                pos = text.find_first_of("\r\n", pos);
            else
                ++pos;
        }
        n = decimal(text, pos);
        if (!n)
            return std::nullopt;
    }
    return area(*size[0], *size[1]);
}

// PAM: the WIDTH and HEIGHT lines before ENDHDR.
Pixels pam_pixels(HeaderFile &f) {
    const std::string text = header_text(f);
    std::optional<std::uint64_t> w, h;
    std::size_t line = text.find('\n');
    while (line != std::string::npos && line + 1 < text.size()) {
        std::size_t pos = line + 1;
        while (pos < text.size() && is_space(text[pos]))
            ++pos;
        if (text.compare(pos, 6, "ENDHDR") == 0)
            break;
        for (auto [key, field] : {std::pair{"WIDTH", &w}, std::pair{"HEIGHT", &h}}) {
            const std::size_t n = std::strlen(key);
            if (text.compare(pos, n, key) == 0 && pos + n < text.size() && is_space(text[pos + n])) {
                std::size_t at = pos + n;
                while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
                    ++at;
                *field = decimal(text, at);
            }
        }
        line = text.find('\n', pos);
    }
    if (!w || !h)
        return std::nullopt;
    return area(*w, *h);
}

// Radiance: the resolution line after the empty line ending the header.
Pixels hdr_pixels(HeaderFile &f) {
    const std::string text = header_text(f);
    const std::size_t end = text.find("\n\n");
    if (end == std::string::npos)
        return std::nullopt;
    std::size_t pos = end + 2;
    std::optional<std::uint64_t> size[2];  // the rows, then the columns
    for (const char *axis : {"Y", "X"}) {
        while (pos < text.size() && is_space(text[pos]) && text[pos] != '\n')
            ++pos;
        if (pos + 2 > text.size() || (text[pos] != '-' && text[pos] != '+') || text[pos + 1] != *axis)
            return std::nullopt;
        pos += 2;
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        auto &n = size[*axis == 'Y' ? 0 : 1];
        n = decimal(text, pos);
        if (!n)
            return std::nullopt;
    }
    return area(*size[1], *size[0]);
}

// JPEG 2000 codestream: the image size in SIZ, right after the start.
Pixels j2k_pixels(HeaderFile &f, std::uint64_t at) {
    std::uint64_t x, y, x0, y0;
    if (!f.is(at, "\xff\x4f\xff\x51") || !f.be32(at + 8, x) || !f.be32(at + 12, y) ||
        !f.be32(at + 16, x0) || !f.be32(at + 20, y0) || x < x0 || y < y0)
        return std::nullopt;
    return area(x - x0, y - y0);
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
    Pixels pixels;
    each_box(f, 0, f.size(), [&](const char *type, std::uint64_t begin, std::uint64_t end) {
        if (std::strcmp(type, "jp2h") == 0) {
            each_box(f, begin, end, [&](const char *t, std::uint64_t b, std::uint64_t) {
                std::uint64_t h, w;
                if (std::strcmp(t, "ihdr") == 0 && f.be32(b, h) && f.be32(b + 4, w))
                    pixels = larger(pixels, area(w, h));
            });
        } else if (std::strcmp(type, "jp2c") == 0) {
            pixels = larger(pixels, j2k_pixels(f, begin));
        }
    });
    return pixels;
}

// AVIF (and HEIF brands alike): the largest image extent property.
Pixels isobmff_pixels(HeaderFile &f) {
    Pixels pixels;
    auto inside = [&](std::uint64_t begin, std::uint64_t end, const char *want, auto &&then) {
        each_box(f, begin, end, [&](const char *type, std::uint64_t b, std::uint64_t e) {
            if (std::strcmp(type, want) == 0)
                then(b, e);
        });
    };
    inside(0, f.size(), "meta", [&](std::uint64_t b, std::uint64_t e) {
        inside(b + 4, e, "iprp", [&](std::uint64_t b2, std::uint64_t e2) {
            inside(b2, e2, "ipco", [&](std::uint64_t b3, std::uint64_t e3) {
                inside(b3, e3, "ispe", [&](std::uint64_t b4, std::uint64_t) {
                    std::uint64_t w, h;
                    if (f.be32(b4 + 4, w) && f.be32(b4 + 8, h))
                        pixels = larger(pixels, area(w, h));
                });
            });
        });
    });
    return pixels;
}

}  // namespace

Pixels stated_pixels(int fd, std::uint64_t size) {
    HeaderFile f(fd, size);
    unsigned char head[12] = {};
    std::size_t n = std::min<std::uint64_t>(sizeof head, size);
    if (!f.read(0, head, n))
        return std::nullopt;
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
    if (n >= 3 && head[0] == 'P' && is_space(static_cast<char>(head[2]))) {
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
    if (starts("#?", 2))
        return hdr_pixels(f);
    if (starts("\0\0\0\x0cjP  \r\n\x87\n", 12))
        return jp2_pixels(f);
    if (starts("\xff\x4f\xff\x51", 4))
        return j2k_pixels(f, 0);
    if (n >= 8 && std::memcmp(head + 4, "ftyp", 4) == 0)
        return isobmff_pixels(f);
    return std::nullopt;
}

}  // namespace scanpass
