import binascii
import datetime as real_datetime
import io
import json
import os
import pathlib
import random
import re
import string
import subprocess
import sys
import types

import cv2
import numpy as np
import pytest
import segno

from support import child_env, run_python
from scanpass_support import (
    CHILD_PEAK_KIB,
    CLAIMED_SIZE_FILES,
    EncodingStream,
    avif_header,
    jp2_header,
    jpeg_header,
    make_symbol,
    matrix_rows,
    parse_ascii,
    parse_compact,
    png_data_url,
    png_header,
    tiff_header,
    write_matrix_png,
    zero_png,
)

import utils.scanpass as scanpass
from utils.scanpass import (
    build_scanpass_path,
    decode_qrcode_from_path,
    print_terminal_qrcode,
    remove_qrcode_file,
    save_data_url_image,
)

HINT_WINDOWS = "在 Windows 下建议使用 Windows Terminal（支持 UTF-8，可完整显示二维码）"
FALLBACK = "当前终端不支持 Unicode 二维码字符，已切换为 ASCII 打印："


# ------------------------------------------------------------ image paths

class _FixedClock(real_datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2026, 1, 5, 9, 3, 7)


@pytest.fixture
def fixed_clock(monkeypatch):
    monkeypatch.setattr(scanpass, "datetime", _FixedClock)


@pytest.mark.parametrize("account, suffix, expected", [
    ("cookies/acct.json", None, "cookies/acct_scanpass_20260105_090307.png"),
    ("cookies/acct.json", "x", "cookies/acct_x_20260105_090307.png"),
    ("a.b.json", None, "a.b_scanpass_20260105_090307.png"),
    ("acct", None, "acct_scanpass_20260105_090307.png"),
    (".acct", None, ".acct_scanpass_20260105_090307.png"),
    ("/srv/cookies/acct.json", "login", "/srv/cookies/acct_login_20260105_090307.png"),
    ("acct.json", 7, "acct_7_20260105_090307.png"),
])
def test_build_scanpass_path(fixed_clock, tmp_path, monkeypatch, account, suffix, expected):
    monkeypatch.chdir(tmp_path)
    args = (account,) if suffix is None else (account, suffix)
    result = build_scanpass_path(*args)
    assert isinstance(result, pathlib.Path)
    assert result == pathlib.Path(expected)
    assert result.is_absolute() == account.startswith("/")
    assert list(tmp_path.iterdir()) == []


def test_build_scanpass_path_uses_the_local_clock():
    before = real_datetime.datetime.now().replace(microsecond=0)
    result = build_scanpass_path(account_file="acct.json", suffix="s")
    after = real_datetime.datetime.now()
    match = re.fullmatch(r"acct_s_(\d{8}_\d{6})\.png", result.name)
    assert match
    stamp = real_datetime.datetime.strptime(match.group(1), "%Y%m%d_%H%M%S")
    assert before <= stamp <= after


@pytest.mark.parametrize("suffix, word", [(None, "None"), (2.5, "2.5"), (True, "True")])
def test_build_scanpass_path_writes_any_suffix_as_text(fixed_clock, suffix, word):
    expected = pathlib.Path(f"cookies/acct_{word}_20260105_090307.png")
    assert build_scanpass_path("cookies/acct.json", suffix) == expected
    assert build_scanpass_path(account_file="cookies/acct.json", suffix=suffix) == expected


@pytest.mark.parametrize("account, suffix", [("", "scanpass"), ("/", "scanpass"), ("acct.json", "a/b")])
def test_build_scanpass_path_rejects_bad_names(account, suffix):
    with pytest.raises(ValueError):
        build_scanpass_path(account, suffix)


# ------------------------------------------------------- saving data URLs

@pytest.mark.parametrize("content", ["abc", "https://passport.example.com/qrcode/scan?token=Zx81-aa_09&t=1712"])
def test_data_url_round_trip(tmp_path, content):
    target = tmp_path / "cookies" / "acct_scanpass_20260105_090307.png"
    returned = save_data_url_image(png_data_url(content), target)
    assert returned is target
    assert decode_qrcode_from_path(target) == content


@pytest.mark.parametrize("url, data", [
    ("data:image/png;base64,QUJD", b"ABC"),
    ("data:image/svg+xml;base64,PHN2Zy8+", b"<svg/>"),
    ("data:image/png;charset=x;base64,QUJD", b"ABC"),
    ("data:image/;base64,QUJD", b"ABC"),
    ("data:image/png;base64,QU\nJD\r\n QUJD", b"ABCABC"),
    ("data:image/png;base64,QU%JD", b"ABC"),
    ("data:image/png;base64,QUJD,QUJD", b"ABCABC"),
])
def test_save_writes_decoded_bytes(tmp_path, url, data):
    target = tmp_path / "q.png"
    assert save_data_url_image(url, output_path=target) is target
    assert target.read_bytes() == data


def test_save_replaces_an_existing_file(tmp_path):
    target = tmp_path / "q.png"
    target.write_bytes(b"old content that is longer")
    save_data_url_image(data_url="data:image/png;base64,QUJD", output_path=target)
    assert target.read_bytes() == b"ABC"


@pytest.mark.parametrize("url, message, folder_made", [
    ("DATA:image/png;base64,QUJD", "二维码地址不是 data:image 格式", False),
    ("data:text/plain;base64,QUJD", "二维码地址不是 data:image 格式", False),
    ("data:image/png,AAAA", "二维码图片不是 base64 编码", False),
    ("data:image/png;BASE64,AAAA", "二维码图片不是 base64 编码", False),
    ("data:image/png;base64", None, False),
    ("data:image/png;base64,QUJ", None, True),
    ("data:image/png;base64,QUJDQ", None, True),
    ("data:image/png;base64,QUJD二维码", None, True),
])
def test_save_checks_in_order(tmp_path, url, message, folder_made):
    folder = tmp_path / "new" / "deeper"
    target = folder / "q.png"
    with pytest.raises(ValueError) as info:
        save_data_url_image(url, target)
    if message is not None:
        assert str(info.value) == message
        assert type(info.value) is ValueError
    assert folder.is_dir() == folder_made
    assert not target.exists()


def test_undecodable_payload_keeps_existing_file(tmp_path):
    target = tmp_path / "q.png"
    target.write_bytes(b"previous image")
    with pytest.raises(binascii.Error):
        save_data_url_image("data:image/png;base64,QUJ", target)
    assert target.read_bytes() == b"previous image"


def test_folder_is_made_through_ensure_dir_before_decoding(tmp_path, monkeypatch):
    calls = []

    def refusing_ensure_dir(path, *args, **kwargs):
        calls.append((path, args, kwargs))
        raise PermissionError(13, "denied", str(path))

    monkeypatch.setattr(scanpass, "ensure_dir", refusing_ensure_dir)
    target = tmp_path / "sub" / "q.png"
    # The payload is undecodable: the folder error must come first.
    with pytest.raises(PermissionError):
        save_data_url_image("data:image/png;base64,QUJ", target)
    assert calls == [(tmp_path / "sub", (), {"mode": 0o700})]  # owner-only as made
    assert not target.exists()


def test_unwritable_target_reports_os_error(tmp_path):
    target = tmp_path / "q.png"
    target.mkdir()
    with pytest.raises(IsADirectoryError):
        save_data_url_image("data:image/png;base64,QUJD", target)


# -------------------------------------------------------------- removing

def test_remove_qrcode_file(tmp_path):
    image = tmp_path / "q.png"
    image.write_bytes(b"x")
    assert remove_qrcode_file(image) is True
    assert not image.exists()
    assert remove_qrcode_file(image) is False
    assert remove_qrcode_file(None) is False
    assert remove_qrcode_file(qrcode_path="") is False


def test_remove_qrcode_file_dangling_link_is_nothing(tmp_path):
    link = tmp_path / "q.png"
    link.symlink_to(tmp_path / "gone.png")
    assert remove_qrcode_file(link) is False
    assert link.is_symlink()


def test_remove_qrcode_file_passes_errors_on(tmp_path):
    folder = tmp_path / "q.png"
    folder.mkdir()
    with pytest.raises(IsADirectoryError):
        remove_qrcode_file(folder)
    assert folder.is_dir()


# -------------------------------------------------------------- decoding

def test_decode_returns_none_without_a_code(tmp_path):
    text_file = tmp_path / "note.png"
    text_file.write_text("not an image")
    blank = tmp_path / "blank.png"
    cv2.imwrite(str(blank), np.full((120, 120, 3), 255, np.uint8))
    assert decode_qrcode_from_path(text_file) is None
    assert decode_qrcode_from_path(tmp_path / "missing.png") is None
    assert decode_qrcode_from_path(blank) is None


def test_decode_reads_a_file_whose_name_is_not_utf8(tmp_path):
    image = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    odd = pathlib.Path(os.fsdecode(bytes(tmp_path) + b"/code-\xff\xfe.png"))
    image.rename(odd)
    assert decode_qrcode_from_path(odd) == "abc"


def _write_qr_png(content, path, scale, border):
    segno.make(content, micro=False).save(str(path), kind="png", scale=scale, border=border)
    return path


# (scale, border) of the login images read back below.
LOGIN_IMAGE_SIZES = [(2, 4), (3, 4), (4, 2), (6, 4), (8, 1), (10, 4)]
TOKEN_ALPHABET = string.ascii_letters + string.digits + "-_"


@pytest.mark.parametrize("scale, border", LOGIN_IMAGE_SIZES)
def test_every_random_login_address_is_read(tmp_path, scale, border):
    rng = random.Random(f"login codes {scale}/{border}")
    unread = []
    for i in range(50):
        token = "".join(rng.choices(TOKEN_ALPHABET, k=rng.choice([11, 22, 32, 43])))
        content = f"https://login.example.test/qr?token={token}"
        if decode_qrcode_from_path(_write_qr_png(content, tmp_path / f"{i}.png", scale, border)) != content:
            unread.append(content)
    assert unread == []


# Clean codes that OpenCV's plain QR detector reads nothing in, at these sizes.
@pytest.mark.parametrize("token, scale, border", [
    ("nyUb9Uq_6WfukzbjkGlVJ2iVE0tV1cL3", 4, 2),
    ("nyUb9Uq_6WfukzbjkGlVJ2iVE0tV1cL3", 6, 4),
    ("1UnCTmghOtj9fwOGiwx-1Q", 6, 4),
    ("Pinaq1yrAoZ-P4vUMQNnZw", 8, 1),
    ("KKgRCrV3RkCo8KR4ot2GhUG4e9znL8Hv", 10, 4),
])
def test_codes_the_plain_detector_misses_are_read(tmp_path, token, scale, border):
    content = f"https://login.example.test/qr?token={token}"
    assert decode_qrcode_from_path(_write_qr_png(content, tmp_path / "q.png", scale, border)) == content


# 8000 x 5000 is 40 million pixels, the largest image that is decoded.  A
# file stating more is refused before any process is started; one at the
# limit goes to the decoding process (these files hold no image data, so it
# reads nothing).
_SIZE_DECIDES = """
import os, pathlib, sys
from utils.scanpass import decode_qrcode_from_path

def children():
    return open(f"/proc/self/task/{os.getpid()}/children").read().split()

folder = pathlib.Path(sys.argv[1])
for over in sorted(folder.glob("over-*")):
    assert decode_qrcode_from_path(over) is None, over
assert children() == [], children()
for at_limit in sorted(folder.glob("limit-*")):
    assert decode_qrcode_from_path(at_limit) is None, at_limit
assert len(children()) == 1, children()
print("ok")
"""


def test_the_size_in_the_header_decides_whether_a_process_decodes_it(tmp_path, fresh_home):
    for i, (name, build) in enumerate(CLAIMED_SIZE_FILES):
        (tmp_path / f"over-{i:02}").write_bytes(build(8000, 5001))
        (tmp_path / f"limit-{i:02}").write_bytes(build(8000, 5000))
    result = subprocess.run(
        [sys.executable, "-c", _SIZE_DECIDES, str(tmp_path)], env=child_env(fresh_home),
        capture_output=True, text=True, timeout=600)
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr[-3000:]


# Files whose size cannot be read from their start: OpenCV, in the decoding
# process, reads nothing in them.
@pytest.mark.parametrize("data", [
    pytest.param(b"", id="empty"),
    pytest.param(b"plain text, no image", id="text"),
    pytest.param(b"\x89PNG\r\n\x1a\n", id="png signature only"),
    pytest.param(png_header(64, 64)[:20], id="png cut in its header"),
    pytest.param(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xda\x00\x08",
                 id="jpeg scan before any frame header"),
    pytest.param(jpeg_header(64, 64)[:-8], id="jpeg cut in its frame header"),
    pytest.param(jpeg_header(64, 0), id="jpeg height left to a later marker"),
    pytest.param(b"GIF89a\x40", id="gif cut in its screen size"),
    pytest.param(b"BM\x00\x00\x00\x00\x00\x00\x00\x00\x1a\x00\x00\x00\x08\x00\x00\x00",
                 id="bmp header too short for a size"),
    pytest.param(b"RIFF\x20\x00\x00\x00WEBPVP8Z\x0a\x00\x00\x00" + bytes(10), id="webp unknown chunk"),
    pytest.param(tiff_header(64, 64)[:12], id="tiff cut in its directory"),
    pytest.param(b"II*\x00\x08\x00\x00\x00\x01\x00\x02\x01\x03\x00\x01\x00\x00\x00\x40\x00\x00\x00",
                 id="tiff without width"),
    pytest.param(b"P6\n# only a comment\n", id="ppm without size"),
    pytest.param(b"P6\nwide 64\n255\n", id="ppm width not a number"),
    pytest.param(b"P7\nWIDTH 64\nENDHDR\n", id="pam without height"),
    pytest.param(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", id="radiance header not ended"),
    pytest.param(b"#?RADIANCE\n\n-Y 64 +Z 64\n", id="radiance bad resolution line"),
    pytest.param(jp2_header(64, 64).split(b"jp2c")[0][:-4], id="jp2 without codestream"),
    pytest.param(avif_header(64, 64)[:32], id="avif without image extents"),
    pytest.param(b"\x00\x00\x00\x18ftypheic\x00\x00\x00\x00mif1heic", id="heic, unknown to the reader"),
])
def test_files_of_unknown_size_read_as_nothing(tmp_path, data):
    path = tmp_path / "image.png"
    path.write_bytes(data)
    assert decode_qrcode_from_path(path) is None


@pytest.mark.parametrize("kind", ["folder", "fifo"])
def test_only_regular_files_are_decoded(tmp_path, kind):
    path = tmp_path / "code.png"
    if kind == "folder":
        path.mkdir()
    else:
        os.mkfifo(path)  # nobody writes: a reader that opened it would wait
    assert decode_qrcode_from_path(path) is None


@pytest.mark.parametrize("suffix, kind", [
    ("png", "colour"), ("jpg", "colour"), ("bmp", "colour"), ("webp", "colour"), ("tiff", "colour"),
    ("pbm", "grey"), ("pgm", "grey"), ("ppm", "colour"), ("pam", "colour"), ("pfm", "float"),
    ("sr", "colour"), ("hdr", "float"), ("jp2", "colour"), ("avif", "colour"), ("gif", "colour"),
])
def test_qr_images_of_every_readable_format_are_decoded(tmp_path, suffix, kind):
    grey = write_matrix_png(make_symbol("abc").matrix, tmp_path / "grey.png", scale=6)
    image = cv2.imread(str(grey), cv2.IMREAD_GRAYSCALE)
    if kind != "grey":
        image = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
    if kind == "float":
        image = image.astype(np.float32)
    path = tmp_path / f"abc.{suffix}"
    assert cv2.imwrite(str(path), image)
    assert decode_qrcode_from_path(path) == "abc"


_PEAK_MEMORY = CHILD_PEAK_KIB + """
import json, pathlib
from utils.scanpass import decode_qrcode_from_path
text = decode_qrcode_from_path(pathlib.Path({path!r}))
print(json.dumps({{"text": text, "peak_kib": peak_kib()}}))
"""


# Decoding either image would take gigabytes (12000 x 12000 grey pixels make
# a 432 MB colour image before any QR work).
@pytest.mark.parametrize("side", [12000, 20000])
def test_a_decompression_bomb_is_not_decoded(tmp_path, fresh_home, side):
    bomb = zero_png(tmp_path / "bomb.png", side, side)
    assert bomb.stat().st_size < 2_000_000
    result = run_python(_PEAK_MEMORY.format(path=str(bomb)), fresh_home)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["text"] is None
    assert report["peak_kib"] < 300 * 1024


def test_the_bomb_generator_makes_a_valid_image(tmp_path):
    # The same writer at a small size gives an image OpenCV reads whole.
    image = cv2.imread(str(zero_png(tmp_path / "small.png", 300, 200)))
    assert image.shape == (200, 300, 3) and not image.any()


@pytest.mark.parametrize("tail", ["\0", "\0.txt", "\0/../abc.png"])
def test_a_path_holding_a_nul_is_refused_before_opencv(tmp_path, tail):
    # imread would stop at the NUL and read the real image beside.
    image = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        decode_qrcode_from_path(pathlib.Path(str(image) + tail))


# ---------------------------------------------------------- terminal output

def compact_lines(content, border=0):
    buf = io.StringIO()
    make_symbol(content).terminal(out=buf, compact=True, border=border)
    return buf.getvalue().splitlines()


def test_print_terminal_qrcode_lines(monkeypatch, tmp_path):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    assert print_terminal_qrcode("abc", pathlib.Path("/tmp/q.png"), "App") is None
    lines = out.getvalue().split("\n")
    assert lines[:2] == ["", "请使用App扫描下方二维码登录："]
    assert lines[-4:] == [HINT_WINDOWS, "否则请打开 /tmp/q.png 扫码", "", ""]
    body = lines[2:-4]
    assert body == compact_lines("abc")

    # The rendering is a full-size symbol (version 1: 21 modules, 11 lines)
    # and decodes back to the content.
    assert len(body) == 11 and all(len(line) == 21 for line in body)
    matrix = parse_compact(body)
    assert matrix == matrix_rows(make_symbol("abc").matrix)
    assert decode_qrcode_from_path(write_matrix_png(matrix, tmp_path / "term.png")) == "abc"


def test_shown_arguments_are_printed_in_text_form(monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    print_terminal_qrcode("abc", None, None)
    lines = out.getvalue().split("\n")
    assert lines[:2] == ["", "请使用None扫描下方二维码登录："]
    assert lines[-4:] == [HINT_WINDOWS, "否则请打开 None 扫码", "", ""]
    assert lines[2:-4] == compact_lines("abc")


def test_none_content_fails_in_the_encoder_after_two_lines(monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    with pytest.raises(Exception) as info:
        print_terminal_qrcode(None, pathlib.Path("q.png"), "App")
    assert "incompatible function arguments" not in str(info.value)
    assert out.getvalue() == "\n请使用App扫描下方二维码登录：\n"


def test_short_content_is_never_micro_qr(monkeypatch):
    made = []
    real_make = segno.make

    class SegnoSpy:
        @staticmethod
        def make(*args, **kwargs):
            made.append((args, kwargs))
            qrcode = real_make(*args, **kwargs)
            made.append(qrcode)
            return qrcode

    monkeypatch.setattr(scanpass, "segno", SegnoSpy)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    print_terminal_qrcode("1", "q.png", "App")
    (args, kwargs), qrcode = made
    assert args == ("1",)
    assert kwargs == {"error": "L", "boost_error": False, "micro": False}
    assert not qrcode.is_micro and qrcode.error == "L"


def test_compact_and_border_reach_the_rendering(monkeypatch):
    calls = []

    class Symbol:
        matrix = ((1,),)

        def terminal(self, *args, **kwargs):
            calls.append((args, kwargs))

    class FakeSegno:
        @staticmethod
        def make(*args, **kwargs):
            return Symbol()

    monkeypatch.setattr(scanpass, "segno", FakeSegno)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    print_terminal_qrcode("abc", "q.png", "App", compact=False, border=4)
    print_terminal_qrcode(qrcode_content="abc", qrcode_path="q.png", app_name="App")
    assert calls == [((), {"compact": False, "border": 4}), ((), {"compact": True, "border": 0})]


def test_reconfigure_keeps_the_replace_handler(monkeypatch, tmp_path):
    raw = io.BytesIO()
    stream = io.TextIOWrapper(raw, encoding="ascii", errors="replace")
    monkeypatch.setattr(sys, "stdout", stream)
    print_terminal_qrcode("abc", pathlib.Path("q.png"), "App")
    assert (stream.encoding, stream.errors) == ("utf-8", "replace")
    # A later line carrying an undecodable file name must not crash the run.
    print("否则请打开 bad\udcffname.png 扫码")
    stream.flush()
    text = raw.getvalue().decode("utf-8")
    assert FALLBACK not in text
    assert "bad?name.png" in text
    body = text.split("\n")[2:13]
    assert decode_qrcode_from_path(write_matrix_png(parse_compact(body), tmp_path / "t.png")) == "abc"


def _expected_fallback_output(content, path):
    return [
        "",
        "请使用App扫描下方二维码登录：",
        FALLBACK,
        *ascii_lines(content),
        HINT_WINDOWS,
        f"否则请打开 {path} 扫码",
        "",
        "",
    ]


def ascii_lines(content):
    width = len(make_symbol(content).matrix[0])
    blank = " " * (2 * (width + 2))
    lines = [blank]
    for row in make_symbol(content).matrix:
        lines.append("  " + "".join("##" if cell else "  " for cell in row) + "  ")
    lines.append(blank)
    return lines


def test_ascii_fallback_on_a_stream_without_half_blocks(monkeypatch, tmp_path):
    # Chinese encodes in GB2312, the half blocks do not, and the stream
    # cannot be switched to UTF-8.
    stream = EncodingStream("gb2312")
    monkeypatch.setattr(sys, "stdout", stream)
    print_terminal_qrcode("abc", pathlib.Path("/tmp/q.png"), "App")
    lines = stream.getvalue().split("\n")
    assert lines == _expected_fallback_output("abc", "/tmp/q.png")
    block = lines[3:-4]
    assert len(block) == 23 and all(len(line) == 46 for line in block)
    matrix = parse_ascii(block)
    assert matrix == matrix_rows(make_symbol("abc").matrix)
    assert decode_qrcode_from_path(write_matrix_png(matrix, tmp_path / "ascii.png")) == "abc"


@pytest.mark.parametrize("error", [OSError("stream detached"), UnicodeEncodeError("ascii", "x", 0, 1, "no")])
def test_ascii_fallback_when_reconfigure_fails(monkeypatch, error):
    class Stubborn(io.TextIOWrapper):
        def reconfigure(self, **kwargs):
            raise error

    raw = io.BytesIO()
    stream = Stubborn(raw, encoding="utf-8")
    monkeypatch.setattr(sys, "stdout", stream)
    print_terminal_qrcode("abc", "/tmp/q.png", "App")
    stream.flush()
    assert raw.getvalue().decode("utf-8").split("\n") == _expected_fallback_output("abc", "/tmp/q.png")


def test_partial_rendering_stays_before_the_fallback(monkeypatch):
    class Symbol:
        matrix = ((1, 0), (0, 1))

        def terminal(self, **kwargs):
            sys.stdout.write("partial\n")
            raise UnicodeEncodeError("cp437", "\u2580", 0, 1, "cannot")

    class FakeSegno:
        @staticmethod
        def make(*args, **kwargs):
            return Symbol()

    monkeypatch.setattr(scanpass, "segno", FakeSegno)
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    print_terminal_qrcode("abc", "q.png", "App")
    assert out.getvalue().split("\n") == [
        "", "请使用App扫描下方二维码登录：", "partial", FALLBACK,
        " " * 8, "  ##    ", "    ##  ", " " * 8,
        HINT_WINDOWS, "否则请打开 q.png 扫码", "", "",
    ]


def test_other_rendering_errors_pass_through(monkeypatch):
    class Symbol:
        matrix = ((1,),)

        def terminal(self, **kwargs):
            raise RuntimeError("renderer broke")

    class FakeSegno:
        @staticmethod
        def make(*args, **kwargs):
            return Symbol()

    monkeypatch.setattr(scanpass, "segno", FakeSegno)
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    with pytest.raises(RuntimeError, match="renderer broke"):
        print_terminal_qrcode("abc", "q.png", "App")
    assert out.getvalue() == "\n请使用App扫描下方二维码登录：\n"


def test_encoder_error_after_two_lines(monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    with pytest.raises(segno.DataOverflowError):
        print_terminal_qrcode("x" * 8000, "q.png", "App")
    assert out.getvalue() == "\n请使用App扫描下方二维码登录：\n"


@pytest.mark.parametrize("encoding", ["ascii", "latin-1"])
def test_a_stream_that_cannot_encode_the_lines_gets_them_replaced(monkeypatch, tmp_path, encoding):
    # Nor can it be switched: the ASCII picture, among lines whose Chinese
    # is replaced, the path as it is.
    stream = EncodingStream(encoding)
    monkeypatch.setattr(sys, "stdout", stream)
    print_terminal_qrcode("abc", pathlib.Path("/tmp/q\xe9.png"), "App")
    replaced = [line.encode(encoding, "replace").decode(encoding)
                for line in _expected_fallback_output("abc", "/tmp/q\xe9.png")]
    lines = stream.getvalue().split("\n")
    assert lines == replaced
    assert lines[1] == "???App" + "?" * 10
    assert ("/tmp/q\xe9.png" in lines[-3]) == (encoding == "latin-1")
    matrix = parse_ascii(lines[3:-4])
    assert decode_qrcode_from_path(write_matrix_png(matrix, tmp_path / "ascii.png")) == "abc"


@pytest.mark.parametrize("encoding", ["ascii", "latin-1"])
def test_an_interpreter_output_that_cannot_encode_chinese(fresh_home, tmp_path, encoding):
    # PYTHONIOENCODING, or a legacy locale, and nothing has switched the
    # stream yet: the instruction is replaced, then the stream is switched
    # to UTF-8 as always, and the code and the path follow.
    result = subprocess.run(
        [sys.executable, "-c", "import pathlib; from utils.scanpass import print_terminal_qrcode; "
                               "print_terminal_qrcode('abc', pathlib.Path('/tmp/q.png'), 'App')"],
        env=child_env(fresh_home, {"PYTHONIOENCODING": encoding}), capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    empty, instruction, rest = result.stdout.split(b"\n", 2)
    assert (empty, instruction) == (b"", b"???App" + b"?" * 10)
    lines = rest.decode("utf-8").split("\n")
    assert lines[-4:] == [HINT_WINDOWS, "否则请打开 /tmp/q.png 扫码", "", ""]
    matrix = parse_compact(lines[:-4])
    assert decode_qrcode_from_path(write_matrix_png(matrix, tmp_path / "t.png")) == "abc"


def test_ascii_rendering_of_a_tiny_matrix(monkeypatch):
    class Symbol:
        matrix = ((1, 0, 1), (0, 0, 0))

    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    scanpass._print_ascii_qrcode(Symbol())
    assert out.getvalue().split("\n") == [" " * 10, "  ##  ##  ", " " * 10, " " * 10, ""]


# ----------------------------------------------------------------- loading

@pytest.mark.parametrize("missing", ["cv2", "segno"])
def test_module_needs_opencv_and_segno(fresh_home, missing):
    result = run_python(f"""
        import sys
        sys.modules[{missing!r}] = None
        try:
            import utils.scanpass
        except ImportError as exc:
            cause = exc.__cause__ or exc
            print(type(cause).__name__, "|", cause)
        else:
            print("loaded")
    """, fresh_home)
    assert result.stdout.strip() == f"ModuleNotFoundError | import of {missing} halted; None in sys.modules", result.stderr
