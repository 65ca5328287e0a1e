"""What decode_qrcode_from_path may cost: never more memory, nor much more
time, than the largest image it accepts (an ordinary 8000 x 5000 PNG),
whatever a file says.  Small files made to cost more are decoded in a fresh
interpreter, and so is that reference image, in the same run; a child that
goes past the bounds is stopped there."""
import json
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np
import pytest

from support import child_env
from scanpass_support import (
    CHILD_PEAK_KIB,
    j2k_codestream,
    jpeg_scans,
    make_symbol,
    png_with_chunk_past_the_end,
    tiff_strip_header,
    write_matrix_png,
    zero_filled,
    zero_png,
    zero_png_animation,
    zero_png_with_text,
)

from utils.scanpass import decode_qrcode_from_path

# The child reports the shape of every image OpenCV decodes as well.
_DECODE = CHILD_PEAK_KIB + """
import json, pathlib, sys, time
import utils.scanpass as scanpass
cv2, decoded = scanpass.cv2, []

class Cv2:
    def __getattr__(self, name):
        return getattr(cv2, name)

    def imdecode(self, *args):
        image = cv2.imdecode(*args)
        decoded.append(None if image is None else list(image.shape))
        return image

scanpass.cv2 = Cv2()
start = time.perf_counter()
text = scanpass.decode_qrcode_from_path(pathlib.Path(sys.argv[1]))
print(json.dumps({"text": text, "seconds": time.perf_counter() - start, "decoded": decoded,
                  "peak_kib": peak_kib()}))
"""


def _peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    except (OSError, StopIteration):
        return 0


def decode_cost(path, home, max_kib=None, max_seconds=None):
    """Decodes `path` in a fresh interpreter: its text, the seconds the call
    took and the interpreter's peak memory (KiB, as it counts it itself).  A
    child whose peak passes `max_kib`, or which runs past `max_seconds`, is
    stopped there: its text is then "stopped", its seconds the time it ran
    and its peak the last one seen."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        start = time.monotonic()
        child = subprocess.Popen([sys.executable, "-c", _DECODE, str(path)], env=child_env(home),
                                 stdout=out, stderr=err, text=True)
        while child.poll() is None:
            peak = _peak_kib(child.pid)
            if (max_kib and peak > max_kib) or (
                    max_seconds and time.monotonic() - start > max_seconds):
                child.kill()
                child.wait()
                return {"text": "stopped", "seconds": time.monotonic() - start, "peak_kib": peak}
            time.sleep(0.02)
        out.seek(0)
        err.seek(0)
        assert child.returncode == 0, err.read()
        return json.loads(out.read().splitlines()[-1])


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The cost of the largest image accepted, and the bounds it sets."""
    folder = tmp_path_factory.mktemp("reference")
    home = folder / "home"
    home.mkdir()
    image = zero_png(folder / "reference.png", 8000, 5000)
    cost = decode_cost(image, home)
    assert cost["text"] is None and cost["decoded"] == [[5000, 8000, 3]]
    return {"max_kib": 1.25 * cost["peak_kib"], "max_seconds": max(3 * cost["seconds"], 4.0)}


def _write(data):
    return lambda path: path.write_bytes(data)


def _thin_gif(path):
    gif = path.with_suffix(".gif")
    assert cv2.imwrite(str(gif), np.zeros((65304, 24, 3), np.uint8))
    gif.rename(path)


# Each file is a few bytes to a few kilobytes.
COSTLY = [
    # A chunk length past the end of the file: OpenCV allocates it first.
    pytest.param(lambda path: path.write_bytes(png_with_chunk_past_the_end(b"tEXt", 1_900_000_000)),
                 id="png, text chunk of 1.9 GB"),
    pytest.param(lambda path: path.write_bytes(png_with_chunk_past_the_end(b"PLTE", 1_900_000_000)),
                 id="png, palette chunk of 1.9 GB"),
    pytest.param(lambda path: path.write_bytes(png_with_chunk_past_the_end(b"fdAT", 1_900_000_000)),
                 id="png, animation frame chunk of 1.9 GB"),
    # Thin images, which the QR detector enlarges to 512 pixels across.
    pytest.param(lambda path: zero_png(path, 24, 65304, level=9), id="png of 24 x 65304"),
    pytest.param(_thin_gif, id="gif of 24 x 65304"),
    pytest.param(_write(j2k_codestream(524312, 24, components=3, layers=1, tile_data=512)),
                 id="jpeg 2000 of 524312 x 24"),
    # Work that grows with coding parameters, not with pixels.
    pytest.param(_write(j2k_codestream(87, 87, components=3, tile=(8, 8), layers=65535, tile_data=1)),
                 id="jpeg 2000, 65535 layers over 8 x 8 tiles"),
    pytest.param(_write(j2k_codestream(87, 87, components=3, tile=(8, 8), layers=1, tile_layers=65535,
                                       tile_data=1)),
                 id="jpeg 2000, 65535 layers set by each tile-part"),
    pytest.param(_write(j2k_codestream(2040, 2040, components=3, tile=(8, 8), layers=1, levels=0,
                                       tile_parts=1, tile_data=4)),
                 id="jpeg 2000, 65025 tiles"),
    pytest.param(_write(j2k_codestream(8000, 5000, components=3, layers=1, block=(0, 0))),
                 id="jpeg 2000, code-blocks of 4 x 4"),
    pytest.param(_write(jpeg_scans(8000, 5000, 1500)), id="jpeg, 1500 progressive scans"),
]


@pytest.mark.parametrize("build", COSTLY)
def test_no_file_costs_more_than_the_largest_image(tmp_path, fresh_home, reference, build):
    path = tmp_path / "code.png"
    build(path)
    assert path.stat().st_size < 20_000
    cost = decode_cost(path, fresh_home, **reference)
    assert cost["text"] is None
    assert cost["peak_kib"] <= reference["max_kib"]
    assert cost["seconds"] <= reference["max_seconds"]


def test_text_beside_the_largest_image_costs_no_more(tmp_path, fresh_home, reference):
    # 400 MB of text chunk (a hole on disk) before the image data of the
    # largest image accepted: the decoder copies the chunk while the whole
    # file is held.
    path = zero_png_with_text(tmp_path / "code.png", 8000, 5000, 400 << 20)
    try:
        cost = decode_cost(path, fresh_home, **reference)
    finally:
        path.unlink()
    assert cost["text"] is None and cost["decoded"] == []
    assert cost["peak_kib"] <= reference["max_kib"]


# What encoders make with the same parameters in ordinary measure still
# decodes: a wide banner, progressive scans, JPEG 2000 tiles, layers and
# precincts.
def _banner(path, image):
    # The code on a white strip about 20 times as wide as it is high.
    banner = np.full((image.shape[0], image.shape[0] * 20), 255, np.uint8)
    banner[:, :image.shape[1]] = image
    assert cv2.imwrite(str(path.with_suffix(".png")), banner)
    return path.with_suffix(".png")


def _pillow(path, image, suffix, **options):
    PIL_Image = pytest.importorskip("PIL.Image")
    path = path.with_suffix(suffix)
    PIL_Image.fromarray(image).convert("RGB").save(path, **options)
    return path


@pytest.mark.parametrize("save", [
    pytest.param(_banner, id="png banner"),
    pytest.param(lambda p, i: _pillow(p, i, ".jpg", progressive=True, quality=95), id="progressive jpeg"),
    pytest.param(lambda p, i: _pillow(p, i, ".jp2", tile_size=(64, 64), quality_mode="rates",
                                      quality_layers=[20, 10, 1], num_resolutions=4,
                                      precinct_size=(64, 64)),
                 id="jpeg 2000 of tiles, layers and precincts"),
])
def test_ordinary_encodings_still_decode(tmp_path, save):
    grey = write_matrix_png(make_symbol("abc").matrix, tmp_path / "grey.png", scale=6)
    image = cv2.imread(str(grey), cv2.IMREAD_GRAYSCALE)
    assert decode_qrcode_from_path(save(tmp_path / "abc", image)) == "abc"


# Layouts whose decoder holds more per pixel than the largest image: each
# writer makes a file of width x height black pixels (the large uncompressed
# ones as holes, nothing on disk), with the largest height accepted at a
# width of 8000 (its bytes a pixel in the module's weights).
def _pfm_colour(path, width, height):
    return zero_filled(path, f"PF\n{width} {height}\n-1.0\n".encode(), 12 * width * height)


def _tiff_uncompressed(path, width, height):
    return zero_filled(path, tiff_strip_header(width, height, 16, 4, 1), 8 * width * height)


def _jpeg_2000(path, width, height):
    # Empty packets: the decoder builds the whole image all the same.
    path.write_bytes(j2k_codestream(width, height, components=4, layers=1))
    return path


def _avif(channels, depth):
    def write(path, width, height):
        path = path.with_suffix(".avif")
        image = np.zeros((height, width, channels), np.uint16 if depth > 8 else np.uint8)
        assert cv2.imwrite(str(path), image, [cv2.IMWRITE_AVIF_DEPTH, depth, cv2.IMWRITE_AVIF_SPEED, 10])
        return path
    return write


HEAVY = [
    pytest.param(lambda path, w, h: zero_png_animation(path, w, h, 16, 6), 2962,  # 27
                 id="png animation, 16-bit RGBA"),
    pytest.param(_pfm_colour, 2222, id="pfm colour"),  # 36
    pytest.param(_tiff_uncompressed, 2962, id="tiff, one uncompressed strip of 16-bit RGBA"),  # 27
    pytest.param(_jpeg_2000, 4210, id="jpeg 2000 of four components"),  # 19
    pytest.param(_avif(4, 8), 2352, id="avif with alpha"),  # 34
    pytest.param(_avif(3, 10), 4210, id="avif of 10 bits"),  # 19
]


def _decode_once(write, path, width, height, home, **bounds):
    path = write(path, width, height)
    try:
        return decode_cost(path, home, **bounds)
    finally:
        path.unlink()


@pytest.mark.parametrize("write, height", HEAVY)
def test_a_heavier_layout_of_the_largest_size_is_not_decoded(tmp_path, fresh_home, reference, write, height):
    cost = _decode_once(write, tmp_path / "image", 8000, 5000, fresh_home, **reference)
    assert cost["text"] is None and cost["decoded"] == []
    assert cost["peak_kib"] <= reference["max_kib"]
    assert cost["seconds"] <= reference["max_seconds"]


@pytest.mark.parametrize("write, height", HEAVY)
def test_the_largest_image_of_a_heavier_layout_costs_no_more(tmp_path, fresh_home, reference, write, height):
    # Memory only: the decoders' own speed is no part of the weights.
    cost = _decode_once(write, tmp_path / "image", 8000, height, fresh_home, max_kib=reference["max_kib"])
    assert cost["decoded"] == [[height, 8000, 3]]
    assert cost["peak_kib"] <= reference["max_kib"]
