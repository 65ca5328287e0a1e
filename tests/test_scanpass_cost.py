"""What decode_qrcode_from_path may cost: never more memory, nor much more
time, than the largest image it accepts (an ordinary 8000 x 5000 PNG)
decoded in the caller as it was before, whatever a file says.  Small files
made to cost more are decoded through a fresh interpreter, whose decoding
process is watched, and so is that reference image, in the same run."""
import subprocess
import shutil

import cv2
import numpy as np
import pytest

from scanpass_support import (
    decode_cost,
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


def within(cost, reference, seconds=True):
    """Whether a decoding's cost keeps to the reference's bounds."""
    memory = cost["peak_kib"] + cost["child_peak_kib"]
    return memory <= reference["max_kib"] and (not seconds or cost["child_seconds"] <= reference["max_seconds"])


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
    cost = decode_cost(path, fresh_home)
    assert cost["text"] is None
    assert within(cost, reference), (cost, reference)


def test_text_beside_the_largest_image_costs_no_more(tmp_path, fresh_home, reference):
    # 400 MB of text chunk (a hole on disk) before the image data of the
    # largest image accepted: the decoder copies the chunk while the whole
    # file is held.
    path = zero_png_with_text(tmp_path / "code.png", 8000, 5000, 400 << 20)
    try:
        cost = decode_cost(path, fresh_home)
    finally:
        path.unlink()
    assert cost["text"] is None
    assert within(cost, reference), (cost, reference)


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


# Ordinary images that encoders make at a photo's size (a code in a 4032 x
# 3024 picture) or that common tools write with settings of their own.
def _photo(folder):
    canvas = np.full((3024, 4032), 255, np.uint8)
    code = cv2.imread(str(write_matrix_png(make_symbol("abc").matrix, folder / "code.png", scale=24)),
                      cv2.IMREAD_GRAYSCALE)
    canvas[900:900 + code.shape[0], 1500:1500 + code.shape[1]] = code
    path = folder / "photo.png"
    assert cv2.imwrite(str(path), canvas)
    return path


def _tool(*command):
    if shutil.which(command[0]) is None:
        pytest.skip(f"{command[0]} is not installed")
    subprocess.run(command, check=True, capture_output=True)


def _strip_tiff(width, height, compression):
    # One strip, RowsPerStrip stated as 65535: the code `height` pixels
    # high on a white image `width` wide.
    def write(folder):
        plain = folder / "plain.tiff"
        code = cv2.imread(str(write_matrix_png(make_symbol("abc").matrix, folder / "code.png", scale=8)))
        image = np.full((height, width, 3), 255, np.uint8)
        image[:, :height] = cv2.resize(code, (height, height), interpolation=cv2.INTER_NEAREST)
        assert cv2.imwrite(str(plain), image)
        _tool("tiffcp", "-c", compression, "-r", "65535", str(plain), str(folder / "code.tiff"))
        return folder / "code.tiff"
    return write


def _webp_with_alpha(folder):
    # 8000 x 5000, lossy, its alpha a gradient across.
    PIL_Image = pytest.importorskip("PIL.Image")
    code = cv2.imread(str(write_matrix_png(make_symbol("abc").matrix, folder / "code.png", scale=60)),
                      cv2.IMREAD_GRAYSCALE)
    grey = np.full((5000, 8000), 255, np.uint8)
    grey[1000:1000 + code.shape[0], 2000:2000 + code.shape[1]] = code
    alpha = np.broadcast_to(np.linspace(128, 255, 8000).astype(np.uint8), grey.shape)
    PIL_Image.fromarray(np.dstack([grey, grey, grey, alpha])).save(folder / "code.webp", quality=80)
    return folder / "code.webp"


def _ffmpeg(suffix):
    def write(folder):
        out = folder / f"code{suffix}"
        _tool("ffmpeg", "-loglevel", "error", "-y", "-i", str(_photo(folder)), "-c:v", "jpeg2000", str(out))
        return out
    return write


def _opj(*options):
    def write(folder):
        photo = folder / "photo.ppm"
        assert cv2.imwrite(str(photo), cv2.imread(str(_photo(folder))))
        _tool("opj_compress", "-i", str(photo), "-o", str(folder / "code.jp2"), *options)
        return folder / "code.jp2"
    return write


def _pillow_blocks(folder):
    PIL_Image = pytest.importorskip("PIL.Image")
    out = folder / "code.jp2"
    PIL_Image.open(_photo(folder)).save(out, codeblock_size=(16, 16))
    return out


def _avif_grid(folder):
    out = folder / "code.avif"
    _tool("avifenc", "--grid", "2x2", "-s", "10", str(_photo(folder)), str(out))
    return out


@pytest.mark.parametrize("write", [
    pytest.param(_strip_tiff(1200, 1200, "lzw"), id="tiff, LZW, rows per strip 65535"),
    # A one-strip decoder reserves address space for the whole strip and
    # more; what it uses is what plain OpenCV uses.
    pytest.param(_strip_tiff(1920, 1080, "none"), id="tiff 1920 x 1080 in one strip"),
    pytest.param(_strip_tiff(1920, 1080, "lzw"), id="tiff 1920 x 1080 in one LZW strip"),
    pytest.param(_webp_with_alpha, id="lossy webp with alpha, 8000 x 5000"),
    pytest.param(_ffmpeg(".j2k"), id="ffmpeg jpeg 2000 codestream"),
    pytest.param(_ffmpeg(".jp2"), id="ffmpeg jp2"),
    pytest.param(_pillow_blocks, id="pillow jp2, code-blocks of 16 x 16"),
    pytest.param(_opj("-b", "16,16"), id="opj_compress, code-blocks of 16 x 16"),
    pytest.param(_opj("-b", "8,8"), id="opj_compress, code-blocks of 8 x 8"),
    pytest.param(_opj("-t", "64,64"), id="opj_compress, tiles of 64 x 64"),
    pytest.param(_opj("-c", "[128,128],[128,128]"), id="opj_compress, precincts"),
    pytest.param(_opj("-p", "RPCL"), id="opj_compress, RPCL progression"),
    pytest.param(_avif_grid, id="avifenc grid of 2 x 2"),
])
def test_ordinary_encodings_of_common_tools_decode(tmp_path, write):
    assert decode_qrcode_from_path(write(tmp_path)) == "abc"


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


def _decode_once(write, path, width, height, home):
    path = write(path, width, height)
    try:
        return decode_cost(path, home)
    finally:
        path.unlink()


@pytest.mark.parametrize("write, height", HEAVY)
def test_a_heavier_layout_of_the_largest_size_costs_no_more(tmp_path, fresh_home, reference, write, height):
    cost = _decode_once(write, tmp_path / "image", 8000, 5000, fresh_home)
    assert cost["text"] is None
    assert within(cost, reference), (cost, reference)
