"""Helpers for the QR tests: images of QR symbols and readers of terminal renderings."""
import base64
import io
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np
import cv2
import segno

from procs import stat_fields
from support import child_env

# segno's compact rendering draws the light modules (a dark terminal's
# foreground): each character stands for one module of two rows.
_HALF_BLOCKS = {
    " ": (1, 1),
    "\u2580": (0, 1),  # upper half drawn: top light, bottom dark
    "\u2584": (1, 0),  # lower half drawn: top dark, bottom light
    "\u2588": (0, 0),
}


def make_symbol(content):
    """A full-size QR symbol the way the tests expect the module to make one."""
    return segno.make(content, error="L", boost_error=False, micro=False)


def png_data_url(content, subtype="png", scale=6):
    """A Base64 data URL of a PNG of the QR code for `content`."""
    buf = io.BytesIO()
    make_symbol(content).save(buf, kind="png", scale=scale, border=4)
    return f"data:image/{subtype};base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def matrix_rows(matrix):
    return [[1 if cell else 0 for cell in row] for row in matrix]


def write_matrix_png(matrix, path, scale=8, border=4):
    """Draw a module matrix (dark = 1) as a black-on-white PNG with a quiet zone."""
    rows = matrix_rows(matrix)
    height, width = len(rows), len(rows[0])
    image = np.full(((height + 2 * border) * scale, (width + 2 * border) * scale), 255, np.uint8)
    for y, row in enumerate(rows):
        for x, dark in enumerate(row):
            if dark:
                y0, x0 = (y + border) * scale, (x + border) * scale
                image[y0:y0 + scale, x0:x0 + scale] = 0
    assert cv2.imwrite(str(path), image)
    return path


def parse_compact(lines):
    """Module matrix of a compact rendering without quiet zone (a square symbol)."""
    rows = []
    for line in lines:
        pairs = [_HALF_BLOCKS[ch] for ch in line]
        rows.append([top for top, _ in pairs])
        rows.append([bottom for _, bottom in pairs])
    width = len(lines[0])
    return rows[:width]


def parse_ascii(lines):
    """Module matrix of the ASCII rendering ("##" dark, two blanks light, one module of margin)."""
    inner = lines[1:-1]
    rows = []
    for line in inner:
        cells = [line[i:i + 2] for i in range(0, len(line), 2)][1:-1]
        assert set(cells) <= {"##", "  "}, line
        rows.append([1 if cell == "##" else 0 for cell in cells])
    return rows


class EncodingStream:
    """A text stream without `reconfigure` that encodes every write strictly.

    It stands for a console whose encoding cannot be switched (a legacy code
    page, say): what the codec cannot encode raises UnicodeEncodeError and is
    not written.
    """

    def __init__(self, encoding):
        self.encoding = encoding
        self.errors = "strict"
        self.data = b""

    def write(self, text):
        self.data += text.encode(self.encoding)
        return len(text)

    def flush(self):
        pass

    def getvalue(self):
        return self.data.decode(self.encoding)


# ----------------------------------------------------- image file headers
#
# The smallest files of each image format that state a given size in their
# header: the image data after it is missing or a token, since only the
# header is meant to be read.

def _png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png_header(width, height, depth=8, colour=0, chunks=b""):
    """A PNG of `depth` bits of colour type `colour`, `chunks` after its header."""
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", ihdr) + chunks + _png_chunk(b"IEND", b"")


def _animation_control(frames):
    return _png_chunk(b"acTL", struct.pack(">II", frames, 0))


def _frame_control(sequence, width, height):
    return _png_chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, width, height, 0, 0, 1, 10, 0, 0))


def png_animation_header(width, height, depth, colour, transparency=False):
    """The header of a PNG animation of two frames, without its image data."""
    chunks = _png_chunk(b"tRNS", bytes(6)) if transparency else b""
    return png_header(width, height, depth, colour, chunks + _animation_control(2))


def _jpeg_segment(marker, data):
    return bytes([0xFF, marker]) + struct.pack(">H", len(data) + 2) + data


def jpeg_header(width, height, sof=0xC0, app_bytes=0):
    """SOI, an APP0, `app_bytes` of further APP segments (each at most 64 KiB),
    a comment and fill bytes, then the frame header."""
    out = b"\xff\xd8" + _jpeg_segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    while app_bytes > 0:
        size = min(app_bytes, 65000)
        out += _jpeg_segment(0xE1, bytes(size))
        app_bytes -= size
    out += _jpeg_segment(0xFE, b"note") + b"\xff\xff"
    out += _jpeg_segment(sof, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    return out + b"\xff\xd9"


def gif_header(width, height, frame=None):
    """A GIF of the screen size given; its first image `frame` (w, h) or the screen."""
    fw, fh = frame or (width, height)
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + bytes(6)
    out += b"\x21\xf9\x04\x00\x00\x00\x00\x00"  # graphic control extension
    out += b"\x21\xfe\x03abc\x00"  # comment extension
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, fw, fh, 0) + b"\x02\x02\x44\x01\x00\x3b"
    return out


def jpeg_scans(width, height, scans):
    """A grey progressive JPEG of `width` x `height` made of `scans` scans
    without data (a dozen bytes each): one of the DC coefficients, then
    scans of the AC coefficients over and over."""
    out = b"\xff\xd8" + _jpeg_segment(0xDB, bytes(1) + bytes([1]) * 64)
    out += _jpeg_segment(0xC2, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    for table in (0x00, 0x10):  # a DC and an AC table of one code each
        out += _jpeg_segment(0xC4, bytes([table, 1]) + bytes(15) + bytes(1))
    out += _jpeg_segment(0xDA, b"\x01\x01\x00\x00\x00\x00")
    out += _jpeg_segment(0xDA, b"\x01\x01\x00\x01\x3f\x00") * (scans - 1)
    return out + b"\xff\xd9"


def bmp_header(width, height, core=False):
    if core:
        dib = struct.pack("<IHHHH", 12, width, abs(height), 1, 24)
    else:
        dib = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(dib) + 4, 0, 0, 14 + len(dib)) + dib + bytes(4)


def webp_header(width, height, kind="VP8 "):
    if kind == "VP8 ":
        data = b"\x10\x02\x00\x9d\x01\x2a" + struct.pack("<HH", width, height) + bytes(8)
    elif kind == "VP8L":
        data = b"\x2f" + struct.pack("<I", (width - 1) | (height - 1) << 14) + bytes(5)
    else:
        data = b"\x00\x00\x00\x00" + (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    chunk = kind.encode() + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def tiff_header(width, height, order="<", big=False, tile=None, short=False):
    """A TIFF whose first directory states the size (SHORT or LONG fields) and
    optionally a tile size (w, h)."""
    entries = [(256, width), (257, height), (258, 8), (259, 1)]
    if tile:
        entries += [(322, tile[0]), (323, tile[1])]
    magic = b"II" if order == "<" else b"MM"
    if big:
        out = magic + struct.pack(order + "HHHQ", 43, 8, 0, 16) + struct.pack(order + "Q", len(entries))
        for tag, value in entries:
            out += struct.pack(order + "HHQQ", tag, 16, 1, value)
        return out + bytes(8)
    out = magic + struct.pack(order + "HI", 42, 8) + struct.pack(order + "H", len(entries))
    for tag, value in entries:
        if short and value < 65536:
            out += struct.pack(order + "HHIHH", tag, 3, 1, value, 0)
        else:
            out += struct.pack(order + "HHII", tag, 4, 1, value)
    return out + bytes(4)


_TIFF_TYPES = {1: "B", 3: "H", 4: "I", 8: "h", 9: "i", 16: "Q"}


def tiff_file(entries, data=b"", order="<"):
    """A classic TIFF of one directory holding `entries` (tag, type, values)
    in the order given, `data` after it; a value of the string "DATA" is
    the offset of `data`."""
    count = len(entries)
    head = 8 + 2 + 12 * count + 4
    arrays, body = {}, b""
    for i, (tag, kind, values) in enumerate(entries):
        size = struct.calcsize(order + _TIFF_TYPES[kind]) * len(values)
        if size > 4:
            arrays[i] = head + len(body)
            body += bytes(size)  # placeholder, filled below
    data_at = head + len(body)
    out = (b"II" if order == "<" else b"MM") + struct.pack(order + "HI", 42, 8) + struct.pack(order + "H", count)
    body = b""
    for i, (tag, kind, values) in enumerate(entries):
        values = [data_at if v == "DATA" else v for v in values]
        packed = struct.pack(order + _TIFF_TYPES[kind] * len(values), *values)
        if i in arrays:
            out += struct.pack(order + "HHII", tag, kind, len(values), arrays[i])
            body += packed
        else:
            out += struct.pack(order + "HHI", tag, kind, len(values)) + packed.ljust(4, b"\0")
    return out + bytes(4) + body + data


def tiff_strip_header(width, height, bits, samples, compression):
    """A TIFF of one strip of RGB (three samples) or RGBA (four), `bits` a
    sample, its `compression` stated; its data follow the header."""
    entries = [(256, 4, [width]), (257, 4, [height]), (258, 3, [bits] * samples), (259, 3, [compression]),
               (262, 3, [2]), (273, 4, ["DATA"]), (277, 3, [samples]), (278, 4, [height]),
               (279, 4, [width * height * samples * bits // 8])]
    return tiff_file(entries + ([(338, 3, [2])] if samples == 4 else []))


def sunraster_header(width, height):
    return struct.pack(">8I", 0x59A66A95, width, height, 8, 0, 1, 0, 0)


def radiance_header(width, height):
    return f"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nEXPOSURE=1.0\n\n-Y {height} +X {width}\n".encode() + bytes(4)


def _box(kind, data):
    return struct.pack(">I", 8 + len(data)) + kind + data


def _j2k_segment(marker, data):
    return struct.pack(">HH", marker, len(data) + 2) + data


def j2k_codestream(width, height, offset=(0, 0), components=1, tile=None, layers=None,
                   levels=5, block=(4, 4), tile_parts=None, tile_data=64, tile_layers=None):
    """A JPEG 2000 codestream of `width` x `height` in tiles of `tile` (w, h;
    one tile by default).  With `layers`, a coding style follows (`levels`
    decomposition levels, code-blocks of 2**(b + 2) samples), then a
    tile-part of `tile_data` zero bytes (empty packets) for each of the first
    `tile_parts` tiles (all of them by default), its header restating the
    style with `tile_layers` layers if given."""
    x0, y0 = offset
    tw, th = tile or (width + x0, height + y0)
    siz = struct.pack(">HIIIIIIIIH", 0, width + x0, height + y0, x0, y0, tw, th,
                      0, 0, components) + b"\x07\x01\x01" * components

    def cod(count):
        return _j2k_segment(0xFF52, struct.pack(">BBHBBBBBB", 0, 0, count, 0, levels, *block, 0, 1))

    out = b"\xff\x4f" + _j2k_segment(0xFF51, siz)
    if layers is not None:
        out += cod(layers) + _j2k_segment(0xFF5C, b"\x40" + bytes([8 << 3]) * (3 * levels + 1))
        header = b"" if tile_layers is None else cod(tile_layers)
        tiles = -(-(width + x0) // tw) * -(-(height + y0) // th)
        for index in range(tiles if tile_parts is None else tile_parts):
            out += struct.pack(">HHHIBB", 0xFF90, 10, index, 14 + len(header) + tile_data, 0, 1)
            out += header + b"\xff\x93" + bytes(tile_data)
    return out + b"\xff\xd9"


def jp2_header(width, height, image_header=None):
    """A JP2 file; its image header box may state another size (w, h) than its codestream."""
    hw, hh = image_header or (width, height)
    ihdr = _box(b"ihdr", struct.pack(">IIHBBBB", hh, hw, 1, 7, 7, 0, 0))
    return (b"\x00\x00\x00\x0cjP  \r\n\x87\n" + _box(b"ftyp", b"jp2 \x00\x00\x00\x00jp2 ")
            + _box(b"jp2h", ihdr) + _box(b"jp2c", j2k_codestream(width, height)))


def _full_box(kind, data, version=0):
    return _box(kind, bytes([version, 0, 0, 0]) + data)


def av1_sequence_header(width, height, reduced=True, size_bits=None, profile=0, wide=False, grey=False):
    """An AV1 sequence header OBU whose largest frame is `width` x `height`
    (a reduced still picture header, or a full one of a single operating
    point), its frame size fields `size_bits` wide or as narrow as the size
    allows; of `profile`, in samples of 10 bits where `wide`, of grey
    alone where `grey`."""
    bits = []

    def put(value, n):
        bits.extend((value >> (n - 1 - i)) & 1 for i in range(n))

    put(profile, 3)
    put(1, 1)  # still picture
    put(int(reduced), 1)
    if reduced:
        put(0, 5)  # level
    else:
        put(0, 1)  # no timing info
        put(0, 1)  # no initial display delay
        put(0, 5)  # one operating point:
        put(0, 12)  # its layers
        put(0, 5)  # its level
    width_bits = size_bits or max((width - 1).bit_length(), 1)
    height_bits = size_bits or max((height - 1).bit_length(), 1)
    put(width_bits - 1, 4)
    put(height_bits - 1, 4)
    put(width - 1, width_bits)
    put(height - 1, height_bits)
    put(0, 6 if reduced else 14)  # the coding tools: all off
    put(int(wide), 1)
    if profile != 1:
        put(int(grey), 1)
    bits += [0] * (8 + (-len(bits)) % 8)  # the rest of the colour configuration: all off
    payload = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
    return bytes([0x0A, len(payload)]) + payload  # OBU type 1, with its size


def avif_header(width, height, av1=None, alpha=None):
    """An AVIF still image: one AV1 image item whose image extent property
    states `width` x `height`, its data (`av1`, by default a sequence header
    of the same size) in the media data box; with `alpha`, the data of a
    second AV1 item, the image's alpha."""
    items = [av1_sequence_header(width, height) if av1 is None else av1] + ([alpha] if alpha else [])
    ftyp = _box(b"ftyp", b"avif" + bytes(4) + b"avifmif1miaf")
    hdlr = _full_box(b"hdlr", bytes(4) + b"pict" + bytes(12) + b"\0")
    pitm = _full_box(b"pitm", struct.pack(">H", 1))
    iinf = _full_box(b"iinf", struct.pack(">H", len(items)) + b"".join(
        _full_box(b"infe", struct.pack(">HH", item, 0) + b"av01\0", 2) for item in range(1, len(items) + 1)))
    iref = _full_box(b"iref", _box(b"auxl", struct.pack(">HHH", 2, 1, 1))) if alpha else b""
    ispe = _full_box(b"ispe", struct.pack(">II", width, height))
    auxc = _full_box(b"auxC", b"urn:mpeg:mpegB:cicp:systems:auxiliary:alpha\0") if alpha else b""
    ipma = b"".join(struct.pack(">HB", item, 1) + bytes([0x81 if item == 1 else 0x82])
                    for item in range(1, len(items) + 1))
    iprp = _box(b"iprp", _box(b"ipco", ispe + auxc) + _full_box(b"ipma", struct.pack(">I", len(items)) + ipma))

    def meta(offset):
        locations = b""
        for item, data in enumerate(items, 1):
            locations += struct.pack(">HHHII", item, 0, 1, offset, len(data))
            offset += len(data)
        iloc = _full_box(b"iloc", b"\x44\x00" + struct.pack(">H", len(items)) + locations)
        return _full_box(b"meta", hdlr + pitm + iloc + iinf + iref + iprp)

    head = ftyp + meta(0)
    return ftyp + meta(len(head) + 8) + _box(b"mdat", b"".join(items))


# (name, builder of a file that states width x height)
CLAIMED_SIZE_FILES = [
    ("png", png_header),
    ("png animation, 8-bit RGBA", lambda w, h: png_animation_header(w, h, 8, 6)),
    ("png animation, 16-bit grey", lambda w, h: png_animation_header(w, h, 16, 0)),
    ("jpeg baseline", jpeg_header),
    ("jpeg progressive after 130 KB of APP segments",
     lambda w, h: jpeg_header(w, h, sof=0xC2, app_bytes=130_000)),
    ("gif", gif_header),
    ("bmp", bmp_header),
    ("bmp top-down", lambda w, h: bmp_header(w, -h)),
    ("bmp core header", lambda w, h: bmp_header(w, h, core=True)),
    ("webp lossy", webp_header),
    ("webp lossless", lambda w, h: webp_header(w, h, "VP8L")),
    ("webp extended", lambda w, h: webp_header(w, h, "VP8X")),
    ("tiff little-endian", tiff_header),
    ("tiff big-endian, short fields", lambda w, h: tiff_header(w, h, ">", short=True)),
    ("bigtiff", lambda w, h: tiff_header(w, h, big=True)),
    ("bigtiff big-endian", lambda w, h: tiff_header(w, h, ">", big=True)),
    # The heaviest layouts still at the limit: 15 and 11 bytes a pixel.
    ("tiff, one uncompressed strip of 8-bit RGBA", lambda w, h: tiff_strip_header(w, h, 8, 4, 1)),
    ("tiff, one deflated strip of 16-bit RGBA", lambda w, h: tiff_strip_header(w, h, 16, 4, 8)),
    ("tiff in strips", lambda w, h: tiff_file([
        (256, 4, [w]), (257, 4, [h]), (258, 3, [8]), (259, 3, [1]), (262, 3, [1]),
        (273, 4, ["DATA"]), (277, 3, [1]), (278, 3, [16]), (279, 4, [16])], bytes(16))),
    ("pbm with a comment", lambda w, h: f"P4\n# made by hand\n{w} {h}\n".encode() + bytes(8)),
    ("pbm, leading zeros and a comment ending in a carriage return",
     lambda w, h: f"P4 #c\r000{w}\t{h}\n".encode() + bytes(8)),
    ("pgm", lambda w, h: f"P5 {w}\n{h}\n255\n".encode() + bytes(8)),
    ("pgm, a comment between its numbers", lambda w, h: f"P5\n{w}\n# note\n{h} 255\n".encode() + bytes(8)),
    ("ppm plain", lambda w, h: f"P3\t{w}  {h} 255\n0 0 0\n".encode()),
    ("pam", lambda w, h: f"P7\nWIDTH {w}\nHEIGHT {h}\nDEPTH 1\nMAXVAL 255\nENDHDR\n".encode() + bytes(8)),
    ("pam, comments and a tuple type", lambda w, h: (
        f"P7\n# made by hand\nHEIGHT {h}\n\n  WIDTH   {w}  \nDEPTH 3\nMAXVAL 255\n"
        "TUPLTYPE RGB\nENDHDR\n").encode() + bytes(8)),
    ("pfm", lambda w, h: f"Pf\n{w} {h}\n-1.0\n".encode() + bytes(8)),
    ("sun raster", sunraster_header),
    ("radiance", radiance_header),
    ("radiance, a comment and a long line", lambda w, h: (
        "#?RGBE\n# made by hand\nSOFTWARE=" + "x" * 300 + "\nFORMAT=32-bit_rle_rgbe\n\n"
        f"-Y {h}  +X\t{w}\n").encode() + bytes(4)),
    ("jpeg 2000 codestream", lambda w, h: j2k_codestream(w, h, offset=(100, 7))),
    ("jpeg 2000 codestream of three components", lambda w, h: j2k_codestream(w, h, components=3)),
    ("jp2", jp2_header),
    ("jp2, codestream larger than its image header", lambda w, h: jp2_header(w, h, image_header=(16, 16))),
    ("avif", avif_header),
    ("avif, full AV1 sequence header", lambda w, h: avif_header(
        w, h, av1=av1_sequence_header(4096, 4096, reduced=False))),
]


# Layouts whose decoder holds more than 16 bytes a pixel (see the module's
# weights): (name, builder of a file of width x height, the largest height
# accepted at a width of 8000, where 8000 x height x bytes a pixel is at
# most the 40 million x 16 bytes of an image at the limit).
WEIGHED_SIZE_FILES = [
    ("pfm colour, leading zeros", lambda w, h: f"PF\n00{w}\n{h}\n-1.0\n".encode() + bytes(8), 2222),  # 36
    ("png animation, 16-bit RGB", lambda w, h: png_animation_header(w, h, 16, 2), 3809),  # 21
    ("png animation, 16-bit RGB with a transparency chunk",
     lambda w, h: png_animation_header(w, h, 16, 2, transparency=True), 2962),  # 27
    ("png animation, 16-bit grey with alpha", lambda w, h: png_animation_header(w, h, 16, 4), 2962),  # 27
    ("tiff, one uncompressed strip of 16-bit RGBA", lambda w, h: tiff_strip_header(w, h, 16, 4, 1), 2962),  # 27
    ("jpeg 2000 codestream of four components", lambda w, h: j2k_codestream(w, h, components=4), 4210),  # 19
    ("avif 4:4:4", lambda w, h: avif_header(w, h, av1=av1_sequence_header(w, h, profile=1)), 4444),  # 18
    ("avif grey", lambda w, h: avif_header(w, h, av1=av1_sequence_header(w, h, grey=True)), 4705),  # 17
    ("avif of 10 bits", lambda w, h: avif_header(w, h, av1=av1_sequence_header(w, h, wide=True)), 4210),  # 19
    ("avif with alpha", lambda w, h: avif_header(w, h, alpha=av1_sequence_header(w, h, grey=True)), 2352),  # 34
]


def png_with_chunk_past_the_end(kind, length):
    """A 16 x 16 grey PNG whose chunk `kind`, before the image data, states
    `length` bytes: the rest of the file (its image data) is far shorter."""
    ihdr = struct.pack(">IIBBBBB", 16, 16, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", ihdr) + struct.pack(">I", length) + kind
            + b"Comment\x00made by hand" + _png_chunk(b"IDAT", zlib.compress(bytes(16 * 17)))
            + _png_chunk(b"IEND", b""))


def zero_png_with_text(path, width, height, text_bytes):
    """zero_png with a text chunk of `text_bytes` zero bytes before its image
    data, written as a hole: nothing of them on disk."""
    head = png_header(width, height)[:-12] + struct.pack(">I", text_bytes) + b"tEXt"
    crc = zlib.crc32(b"tEXt")
    block = bytes(1 << 22)
    for start in range(0, text_bytes, len(block)):
        crc = zlib.crc32(block[:text_bytes - start], crc)
    with open(path, "wb") as out:
        out.write(head)
        out.seek(text_bytes, os.SEEK_CUR)
        out.write(struct.pack(">I", crc) + _png_chunk(b"IDAT", _zero_image_data(width, height))
                  + _png_chunk(b"IEND", b""))
    return path


def _zero_image_data(row_bytes, height, level=1):
    """The compressed image data of a PNG of `height` rows of `row_bytes`
    zero bytes, compressed as a stream."""
    packer = zlib.compressobj(level)
    chunk = bytes(1 << 22)
    left = height * (row_bytes + 1)  # a filter byte and the pixels of each row
    parts = []
    while left > 0:
        parts.append(packer.compress(memoryview(chunk)[:min(left, len(chunk))]))
        left -= len(chunk)
    parts.append(packer.flush())
    return b"".join(parts)


# For a child interpreter's code: its peak memory (KiB) as its own pages
# count it, the high-water mark of its address space (VmHWM), which starts
# afresh at exec.  ru_maxrss would keep the peak of the test process that
# started it, since the child is forked from it.
CHILD_PEAK_KIB = """
def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
"""


def status_kib(pid, field="VmHWM"):
    """A size field of /proc/<pid>/status in KiB; 0 once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))
    except (OSError, StopIteration, ValueError):
        return 0


def processor_seconds(pid):
    """The processor time (user and system) that `pid` has spent; 0 once it is gone."""
    fields = stat_fields(pid)
    if fields is None:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def child_pids(pid):
    """The processes whose parent is `pid` (any of its threads)."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as children:
                found += [int(p) for p in children.read().split()]
        except OSError:
            pass
    return found


def decoding_children(pid):
    """The decoding children of the decoding servers of `pid`."""
    return [child for server in child_pids(pid) if is_decoding_server(server) for child in child_pids(server)]


def process_state(pid):
    """The state letter of a process ("R", "S", "T", "Z", ...); None once it is gone."""
    fields = stat_fields(pid)
    return None if fields is None else fields[0]


def wait_for(condition, seconds=30):
    """The first true value of `condition()`, polled for up to `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("timed out")


def is_decoding_server(pid):
    """Whether `pid` is the module's decoding server (a spawned interpreter)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return b"--multiprocessing-fork" in cmdline.read()
    except OSError:
        return False


# The caller: decodes the file named by its argument, then reports the text,
# the seconds the call took and its own peak memory.  Warnings go to its
# standard error.
_DECODE = CHILD_PEAK_KIB + """
import json, pathlib, sys, time
from utils.scanpass import decode_qrcode_from_path
start = time.perf_counter()
text = decode_qrcode_from_path(pathlib.Path(sys.argv[1]))
print(json.dumps({"text": text, "seconds": time.perf_counter() - start, "peak_kib": peak_kib()}))
"""

# The decoding as it was, in the caller's own process on one thread: the
# cost that bounds the new one, whatever the number of processors; its time
# is its processor time, which load does not stretch.
REFERENCE_DECODE = CHILD_PEAK_KIB + """
import json, sys, time
import cv2
cv2.setNumThreads(1)
start, processor = time.perf_counter(), time.process_time()
image = cv2.imread(sys.argv[1])
text = cv2.QRCodeDetector().detectAndDecode(image)[0] or cv2.QRCodeDetectorAruco().detectAndDecode(image)[0]
print(json.dumps({"text": text or None, "seconds": time.perf_counter() - start,
                  "processor_seconds": time.process_time() - processor, "peak_kib": peak_kib()}))
"""


def decode_cost(path, home, code=_DECODE, timeout=300):
    """Decodes `path` in a fresh interpreter (`code`, by default through
    decode_qrcode_from_path) and watches its processes meanwhile: the text,
    the call's seconds, the interpreter's peak memory (KiB, as it counts it
    itself), the largest peak seen of a decoding child (a child of the
    decoding server), the largest processor time seen of one
    (`child_seconds`: what its time limit counts, and a loaded machine does
    not stretch), the server's peak, and the interpreter's standard error."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        caller = subprocess.Popen([sys.executable, "-c", code, str(path)], env=child_env(home),
                                  stdout=out, stderr=err, text=True)
        child_peak = server_peak = child_seconds = 0
        deadline = time.monotonic() + timeout
        while caller.poll() is None and time.monotonic() < deadline:
            for server in filter(is_decoding_server, child_pids(caller.pid)):
                server_peak = max(server_peak, status_kib(server))
                for child in child_pids(server):
                    child_peak = max(child_peak, status_kib(child))
                    child_seconds = max(child_seconds, processor_seconds(child))
            time.sleep(0.005)
        if caller.poll() is None:
            caller.kill()
        caller.wait()
        out.seek(0)
        err.seek(0)
        stderr = err.read()
        assert caller.returncode == 0, stderr
        report = json.loads(out.read().splitlines()[-1])
        report.update(child_peak_kib=child_peak, child_seconds=child_seconds, server_peak_kib=server_peak,
                      stderr=stderr)
        return report


ORDINARY_TEXT = "https://login.example.test/qr?token=ordinary-8000x5000"


def ordinary_png(path):
    """The largest ordinary image accepted: a QR code of `ORDINARY_TEXT`,
    2220 pixels a side, on a white 8000 x 5000 PNG."""
    code = cv2.imread(str(write_matrix_png(make_symbol(ORDINARY_TEXT).matrix, path.with_suffix(".code.png"),
                                           scale=60)), cv2.IMREAD_GRAYSCALE)
    canvas = np.full((5000, 8000), 255, np.uint8)
    canvas[1000:1000 + code.shape[0], 2000:2000 + code.shape[1]] = code
    assert cv2.imwrite(str(path), canvas)
    return path


def reference_bounds(folder):
    """The cost of the largest image accepted, an ordinary 8000 x 5000 QR
    PNG, decoded as it was in the caller's own process on one thread (in
    `folder`), and the bounds it sets: the caller and its decoding process
    together at most 1.25 times its memory, a call at most the greater of
    10 s and three times its (processor) time."""
    home = folder / "home"
    home.mkdir()
    cost = decode_cost(ordinary_png(folder / "reference.png"), home, code=REFERENCE_DECODE)
    assert cost["text"] == ORDINARY_TEXT
    return {"max_kib": 1.25 * cost["peak_kib"], "max_seconds": max(10.0, 3 * cost["processor_seconds"])}


def jp2_palette(path, width, height, columns=255):
    """A one-component JPEG 2000 file (JP2) of black pixels whose palette box
    has `columns` columns, every one mapped by its component-mapping box: the
    decoder expands the component into that many full-size planes."""
    from PIL import Image as PIL_Image

    buf = io.BytesIO()
    PIL_Image.fromarray(np.zeros((height, width), np.uint8)).save(buf, "JPEG2000")
    data = buf.getvalue()
    at = data.index(b"jp2h") - 4
    size = struct.unpack(">I", data[at:at + 4])[0]
    entries = 2
    pclr = _box(b"pclr", struct.pack(">HB", entries, columns) + bytes([7]) * columns
                + bytes(entries * columns))
    cmap = _box(b"cmap", b"".join(struct.pack(">HBB", 0, 1, i) for i in range(columns)))
    path.write_bytes(data[:at] + _box(b"jp2h", data[at + 8:at + size] + pclr + cmap) + data[at + size:])
    return path


def damaged_animation(path, seed, width=64, height=64):
    """An animated RGB PNG whose default image is not part of the animation
    (its image data come before the first frame control), then one frame
    whose compressed data have a few bits flipped."""
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, 256, (height, width * 3), np.uint8)
    raw = b"".join(b"\0" + row.tobytes() for row in rows)
    frame = bytearray(zlib.compress(raw, 9))
    for at in rng.integers(2, len(frame), 3):
        frame[at] ^= 1 << int(rng.integers(0, 8))
    control = struct.pack(">IIIIIHHBB", 0, width, height, 0, 0, 1, 10, 0, 0)
    path.write_bytes(png_header(width, height, 8, 2)[:-12] + _animation_control(1)
                     + _png_chunk(b"IDAT", zlib.compress(raw, 9)) + _png_chunk(b"fcTL", control)
                     + _png_chunk(b"fdAT", struct.pack(">I", 1) + bytes(frame)) + _png_chunk(b"IEND", b""))
    return path


def finder_tiles(path, side, module=2):
    """A `side` x `side` PNG tiled with QR finder-like patterns of `module`
    pixels a module, a module apart: no code, but the ArUco-based detector
    goes through every pattern with every other."""
    finder = np.ones((7, 7), np.uint8)
    finder[1:6, 1:6] = 0
    finder[2:5, 2:5] = 1
    tile = np.zeros((8, 8), np.uint8)
    tile[:7, :7] = finder
    modules = -(-side // module)
    grid = np.tile(tile, (-(-modules // 8), -(-modules // 8)))[:modules, :modules]
    image = np.where(np.kron(grid, np.ones((module, module), np.uint8)) > 0, 0, 255).astype(np.uint8)
    assert cv2.imwrite(str(path), image[:side, :side])
    return path


def zero_png(path, width, height, level=1):
    """A valid 8-bit grey PNG of `width` x `height` black pixels, written as a
    stream: it is small on disk whatever its size in memory."""
    data = png_header(width, height)[:-12] + _png_chunk(b"IDAT", _zero_image_data(width, height, level))
    path.write_bytes(data + _png_chunk(b"IEND", b""))
    return path


def zero_png_animation(path, width, height, depth, colour):
    """A valid PNG animation of `width` x `height` black pixels, `depth` bits
    a sample of colour type `colour` (RGB, RGBA or grey): its first frame
    the whole image, its second one pixel."""
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    pixel = channels * depth // 8
    data = (png_header(width, height, depth, colour)[:-12] + _animation_control(2)
            + _frame_control(0, width, height) + _png_chunk(b"IDAT", _zero_image_data(width * pixel, height))
            + _frame_control(1, 1, 1) + _png_chunk(b"fdAT", struct.pack(">I", 2) + _zero_image_data(pixel, 1)))
    path.write_bytes(data + _png_chunk(b"IEND", b""))
    return path


def zero_filled(path, head, size):
    """`head`, then `size` zero bytes as a hole: nothing of them on disk."""
    with open(path, "wb") as out:
        out.write(head)
        out.truncate(len(head) + size)
    return path


def read_qr_data_url(data_url):
    """The text of the QR code in a Base64 data-URL image, or None.

    Read with the package's own reader (`utils.scanpass`), which reads every
    clean code: a test that decodes a randomly made code cannot fail by the
    chance of one detector missing it.
    """
    from utils.scanpass import decode_qrcode_from_path, save_data_url_image

    with tempfile.TemporaryDirectory() as folder:
        image = save_data_url_image(data_url, pathlib.Path(folder) / "code.png")
        return decode_qrcode_from_path(image)


class Cv2Spy:
    """OpenCV as a module sees it, with the functions given replaced."""

    def __init__(self, real, **replaced):
        self._real = real
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(self._real, name)
