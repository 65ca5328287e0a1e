"""The 40-million-pixel limit of decode_qrcode_from_path against files made
to pass it (headers the decoders read otherwise than a plain reading), and
searches through large files.  Each file is decoded through a fresh
interpreter, whose memory (and its decoding process's) and bytes read are
reported back."""
import json
import struct
import zlib

import cv2
import numpy as np
import pytest

from support import run_python
from scanpass_support import (
    CHILD_PEAK_KIB,
    _box,
    av1_sequence_header,
    avif_header,
    decode_cost,
    j2k_codestream,
    make_symbol,
    tiff_file,
    write_matrix_png,
)

from utils.scanpass import decode_qrcode_from_path

# The interpreter counts the bytes it reads itself (rchar) while decoding.
_DECODE_IN_CHILD = CHILD_PEAK_KIB + """
import json, pathlib
from utils.scanpass import decode_qrcode_from_path

def bytes_read():
    with open("/proc/self/io") as io:
        return next(int(line.split()[1]) for line in io if line.startswith("rchar:"))

before = bytes_read()
text = decode_qrcode_from_path(pathlib.Path({path!r}))
read = bytes_read() - before
print(json.dumps({{"text": text, "bytes_read": read, "peak_kib": peak_kib()}}))
"""


def decode_in_child(path, home):
    result = run_python(_DECODE_IN_CHILD.format(path=str(path)), home, timeout=240)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


# ------------------------------------------------------------ crafted files

def _grey_tiff(size_entries, width, height, rows=100):
    """A deflate-compressed 8-bit grey TIFF of `width` x `height` black pixels
    in strips of `rows` rows, every strip the same compressed bytes (so the
    file stays small); `size_entries` state its size."""
    strips = -(-height // rows)
    strip = zlib.compress(bytes(width * min(rows, height)), 9)
    return tiff_file(size_entries + [
        (258, 3, [8]), (259, 3, [8]), (262, 3, [1]),
        (273, 4, ["DATA"] * strips), (277, 3, [1]), (278, 4, [rows]),
        (279, 4, [len(strip)] * strips)], strip)


def _tiff_size_twice(first_type):
    # The size written twice: first 20000 x 10000, then 1 x 1 as SHORT.
    return _grey_tiff([(256, first_type, [20000]), (256, 3, [1]),
                       (257, first_type, [10000]), (257, 3, [1])], 20000, 10000)


def _tiff_rows_beyond_the_image():
    # 16 x 1 pixels in one strip of 16 million rows: the decoder's strip
    # buffer holds all of them.
    return _grey_tiff([(256, 3, [16]), (257, 3, [1])], 16, 1, rows=16_000_000)


def _pnm(magic, width_text, rest, data):
    return magic + b"\n" + width_text + rest + data


LONG_NUMBER = b"0" * 60 + b"20000"  # 65 characters: 20000 to the decoder

# A QR image of these sizes would be refused on its header; each of these
# files reads as 60 million pixels or more to OpenCV.
CRAFTED = [
    pytest.param(lambda: _tiff_size_twice(4), id="tiff, size as LONG then as SHORT"),
    pytest.param(lambda: _tiff_size_twice(9), id="tiff, size as SLONG then as SHORT"),
    pytest.param(_tiff_rows_beyond_the_image, id="tiff, rows per strip beyond the image"),
    pytest.param(lambda: _pnm(b"P4", LONG_NUMBER, b" 3000\n", bytes(2500 * 3000)),
                 id="pbm, width of 65 characters"),
    pytest.param(lambda: _pnm(b"P5", LONG_NUMBER, b" 3000\n255\n", bytes(4096)),
                 id="pgm, width of 65 characters"),
    pytest.param(lambda: _pnm(b"Pf", LONG_NUMBER, b" 3000\n-1.0\n", bytes(4096)),
                 id="pfm, width of 65 characters"),
    # OpenCV takes the byte after a number with it: "#3000" is no comment.
    pytest.param(lambda: b"P5\n20000#3000\n1\n" + bytes(4096), id="pgm, comment sign ending a number"),
    pytest.param(lambda: (b"P7\nWIDTH 20000\nHEIGHT 3000\nDEPTH 1\nMAXVAL 255\n"
                          b"TUPLTYPE WIDTH 1\nENDHDR\n" + bytes(4096)),
                 id="pam, a keyword inside a value"),
    pytest.param(lambda: (b"P7\nWIDTH 64\nHEIGHT 64\nDEPTH 40000\nMAXVAL 255\nENDHDR\n" + bytes(4096)),
                 id="pam, forty thousand samples a pixel"),
    # "\r\n" is no empty line to OpenCV, a chunk of 127 bytes ends its line.
    pytest.param(lambda: (b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\r\n-Y 1 +X 1\n\n"
                          b"-Y 3000 +X 20000\n" + bytes(4096)),
                 id="radiance, carriage return line"),
    pytest.param(lambda: (b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n" + b"A" * 127 + b"\n"
                          b"-Y 3000 +X 20000\n\n-Y 1 +X 1\n" + bytes(4096)),
                 id="radiance, line of 128 bytes"),
    pytest.param(lambda: avif_header(64, 64, av1=av1_sequence_header(8000, 8000)),
                 id="avif, AV1 frame larger than its image extents"),
    # Each frame may state its own size in the header's 16 bits.
    pytest.param(lambda: avif_header(64, 64, av1=av1_sequence_header(64, 64, reduced=False, size_bits=16)),
                 id="avif, AV1 frames free to state 65536 x 65536"),
    pytest.param(lambda: avif_header(64, 64) + _box(b"moov", _box(b"trak", b"")),
                 id="avif image sequence"),
    pytest.param(lambda: j2k_codestream(64, 64, components=5), id="jpeg 2000 of five components"),
    # A sequence header of no bytes: nothing to read a size from.
    pytest.param(lambda: avif_header(64, 64, av1=b"\x0a\x00"), id="avif, AV1 sequence header of size 0"),
]


@pytest.mark.parametrize("build", CRAFTED)
def test_crafted_headers_cost_no_more_than_the_largest_image(tmp_path, fresh_home, reference, build):
    path = tmp_path / "code.img"
    path.write_bytes(build())
    assert path.stat().st_size < 8_000_000
    cost = decode_cost(path, fresh_home)
    assert cost["text"] is None
    assert cost["peak_kib"] + cost["child_peak_kib"] <= reference["max_kib"], (cost, reference)
    assert cost["child_seconds"] <= reference["max_seconds"], (cost, reference)


def test_the_crafted_tiff_is_what_the_decoder_reads(tmp_path):
    # The same writer with one size: OpenCV decodes it whole.
    path = tmp_path / "small.tiff"
    path.write_bytes(_grey_tiff([(256, 4, [300]), (257, 4, [200])], 300, 200, rows=16))
    image = cv2.imread(str(path))
    assert image.shape == (200, 300, 3) and not image.any()


# ------------------------------------------------------ searching large files

_FILL = 256 << 20  # bytes of filler, four times the searched part


def _write_filled(path, head, unit, tail):
    chunk = unit * ((1 << 20) // len(unit))
    with open(path, "wb") as out:
        out.write(head)
        for _ in range(_FILL // len(chunk)):
            out.write(chunk)
        out.write(tail)
    return path


@pytest.mark.parametrize("head, unit, tail", [
    # Fill bytes after the start of image, then a frame header.
    pytest.param(b"\xff\xd8", b"\xff", b"\xc0\x00\x0b\x08\x00\x10\x00\x10\x01\x01\x11\x00\xff\xd9",
                 id="jpeg fill bytes"),
    # A comment of one-byte sub-blocks, then a 16 x 16 image.
    pytest.param(b"GIF89a" + struct.pack("<HHBBB", 16, 16, 0, 0, 0) + b"\x21\xfe", b"\x01a",
                 b"\x00\x2c" + struct.pack("<HHHHB", 0, 0, 16, 16, 0) + b"\x02\x02\x44\x01\x00\x3b",
                 id="gif sub-blocks"),
])
def test_a_header_search_stops_after_64_mib(tmp_path, fresh_home, head, unit, tail):
    # The caller's own reading: what the decoding process reads is bounded
    # by its limits.
    path = _write_filled(tmp_path / "code.img", head, unit, tail)
    report = decode_in_child(path, fresh_home)
    assert report["text"] is None
    assert report["bytes_read"] < (64 + 2) << 20


def test_a_small_image_with_a_huge_tail_is_read(tmp_path, fresh_home):
    # A QR image followed by 600 MiB (a hole: nothing on disk): the decoder
    # stops at the end of the image, and the caller reads only its header.
    path = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    with open(path, "r+b") as f:
        f.truncate(600 << 20)
    report = decode_in_child(path, fresh_home)
    assert report["text"] == "abc"
    assert report["bytes_read"] < 1 << 20


# ------------------------------------------------------- what still decodes

def test_an_image_with_exif_orientation_is_read(tmp_path):
    # A wide QR image stored with EXIF orientation 6 (turn clockwise): read
    # as imread reads it, turned.
    PIL_Image = pytest.importorskip("PIL.Image")
    wide = tmp_path / "wide.png"
    write_matrix_png(make_symbol("abc").matrix, wide, scale=6)
    grey = cv2.imread(str(wide), cv2.IMREAD_GRAYSCALE)
    grey = np.hstack([grey, np.full((grey.shape[0], 60), 255, np.uint8)])
    picture = PIL_Image.fromarray(grey)
    exif = picture.getexif()
    exif[0x0112] = 6
    path = tmp_path / "turned.jpg"
    picture.save(path, quality=95, exif=exif)
    assert decode_qrcode_from_path(path) == "abc"
