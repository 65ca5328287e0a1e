"""decode_qrcode_from_path decodes in a process of its own, under limits of
memory and time: no file crashes, stalls or exhausts the caller, nothing the
call started outlives it, and an interrupt still reaches the caller."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

from support import child_env
from scanpass_support import (
    damaged_animation,
    child_pids,
    decode_cost,
    decoding_children,
    finder_tiles,
    is_decoding_server,
    jp2_palette,
    make_symbol,
    png_header,
    wait_for,
    write_matrix_png,
    zero_png,
)

import utils.scanpass as scanpass
from utils.scanpass import decode_qrcode_from_path


def _noise_jpeg(path):
    rng = np.random.default_rng(7)
    assert cv2.imwrite(str(path), rng.integers(0, 256, (5000, 8000, 3), np.uint8),
                       [cv2.IMWRITE_JPEG_QUALITY, 90])
    return path


# Small files (the noise photo aside) that cost gigabytes or minutes when
# decoded in the caller: (writer, the cause the warning names, if any).
COSTLY = [
    # OpenJPEG expands the palette into 255 planes of 32-bit samples: about
    # 1 GB here.  The allocation past the child's budget fails, and the
    # decoder reads nothing: the warning names the limit.
    pytest.param(lambda path: jp2_palette(path.with_suffix(".jp2"), 1000, 1000), "内存超过上限",
                 id="jpeg 2000 palette of 255 columns"),
    # The plain detector finds nothing; the ArUco-based one runs close to a
    # minute (700 x 700: about three).
    pytest.param(lambda path: finder_tiles(path, 500), "超过", id="tiled finder patterns"),
    pytest.param(lambda path: _noise_jpeg(path.with_suffix(".jpg")), "超过",
                 id="8000 x 5000 photo of noise"),
]


@pytest.mark.parametrize("write, cause", COSTLY)
def test_no_file_costs_more_than_the_largest_image(tmp_path, fresh_home, reference, write, cause):
    path = write(tmp_path / "code.png")
    cost = decode_cost(path, fresh_home)
    assert cost["text"] is None
    assert cost["peak_kib"] + cost["child_peak_kib"] <= reference["max_kib"], cost
    assert cost["child_seconds"] <= reference["max_seconds"], cost
    if cause:
        warning = [line for line in cost["stderr"].splitlines() if "WARNING" in line]
        assert len(warning) == 1 and str(path) in warning[0] and cause in warning[0], cost["stderr"]


def test_the_largest_image_costs_no_more_than_in_the_caller(tmp_path, fresh_home, reference):
    image = zero_png(tmp_path / "reference.png", 8000, 5000)
    cost = decode_cost(image, fresh_home)
    assert cost["text"] is None
    assert cost["peak_kib"] + cost["child_peak_kib"] <= reference["max_kib"], cost
    assert cost["child_seconds"] <= reference["max_seconds"], cost


def test_the_palette_file_is_what_the_decoder_expands(tmp_path):
    # The same writer with a palette of three columns: OpenCV reads it whole.
    image = cv2.imread(str(jp2_palette(tmp_path / "small.jp2", 300, 200, columns=3)))
    assert image.shape == (200, 300, 3)


# ------------------------------------------------------ crashes and signals

@pytest.mark.parametrize("seed", range(4))
def test_a_damaged_animation_frame_leaves_the_caller_standing(tmp_path, fresh_home, seed):
    # Decoded through a fresh interpreter: where OpenCV's PNG reader crashes
    # on such a frame, only the decoding process goes down.
    cost = decode_cost(damaged_animation(tmp_path / "code.png", seed), fresh_home)
    assert cost["text"] is None


@pytest.mark.parametrize("sig, name", [(signal.SIGSEGV, "SIGSEGV"), (signal.SIGKILL, "SIGKILL"),
                                       (signal.SIGABRT, "SIGABRT")])
def test_a_child_killed_by_a_signal_gives_none_and_a_warning(tmp_path, warnings, sig, name):
    path = finder_tiles(tmp_path / "slow.png", 500)
    result = []
    caller = threading.Thread(target=lambda: result.append(decode_qrcode_from_path(path)))
    caller.start()
    child = wait_for(lambda: decoding_children(os.getpid()))[0]
    os.kill(child, sig)
    caller.join(30)
    assert result == [None]
    assert len(warnings) == 1 and str(path) in warnings[0] and name in warnings[0], warnings
    # The caller goes on decoding.
    image = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    assert decode_qrcode_from_path(image) == "abc"


def test_a_stated_size_over_the_limit_is_refused_with_one_warning(tmp_path, warnings):
    path = tmp_path / "login.png"
    path.write_bytes(png_header(8001, 5000))
    assert decode_qrcode_from_path(path) is None
    assert len(warnings) == 1, warnings
    assert warnings[0].startswith(f"二维码图片解码失败，已放弃: {path} (")
    assert "40005000" in warnings[0] and "40000000" in warnings[0], warnings


def test_an_opencv_error_propagates_with_its_message(tmp_path):
    path = tmp_path / "zero.pfm"
    path.write_bytes(b"Pf\n0 10\n-1.0\n" + bytes(40))
    with pytest.raises(cv2.error, match="size.width > 0"):
        decode_qrcode_from_path(path)


def test_the_decoding_processes_hold_no_standard_output(tmp_path):
    image = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    assert decode_qrcode_from_path(image) == "abc"
    servers = [pid for pid in child_pids(os.getpid()) if is_decoding_server(pid)]
    assert servers
    for pid in servers:
        assert os.readlink(f"/proc/{pid}/fd/1") == "/dev/null"
        assert os.readlink(f"/proc/{pid}/fd/0") == "/dev/null"


# A caller that decodes a slow file and reports, after an interrupt, what is
# left of its processes.
_INTERRUPTED = """
import json, os, pathlib, sys, time
sys.path.insert(0, sys.argv[2])
from scanpass_support import child_pids, is_decoding_server
from utils.scanpass import decode_qrcode_from_path
try:
    decode_qrcode_from_path(pathlib.Path(sys.argv[1]))
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
servers = [p for p in child_pids(os.getpid()) if is_decoding_server(p)]
print(json.dumps({"outcome": outcome, "children": [c for s in servers for c in child_pids(s)]}))
"""


def test_an_interrupt_kills_the_child_and_reaches_the_caller(tmp_path, fresh_home):
    path = finder_tiles(tmp_path / "slow.png", 500)
    caller = subprocess.Popen([sys.executable, "-c", _INTERRUPTED, str(path), str(pathlib.Path(__file__).parent)],
                              env=child_env(fresh_home), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    child = wait_for(lambda: decoding_children(caller.pid))[0]
    start = time.monotonic()
    caller.send_signal(signal.SIGINT)
    out, err = caller.communicate(timeout=30)
    assert caller.returncode == 0, err
    report = json.loads(out)
    assert report == {"outcome": "interrupted", "children": []}
    assert time.monotonic() - start < 5
    assert not os.path.exists(f"/proc/{child}")


@pytest.mark.parametrize("end", ["SIGKILL", "exit"])
def test_nothing_outlives_its_caller(tmp_path, fresh_home, end):
    path = finder_tiles(tmp_path / "slow.png", 500)
    code = ("import pathlib, sys, threading\n"
            "from utils.scanpass import decode_qrcode_from_path\n"
            "threading.Thread(target=decode_qrcode_from_path, args=(pathlib.Path(sys.argv[1]),), daemon=True).start()\n"
            "sys.stdin.read()\n")
    caller = subprocess.Popen([sys.executable, "-c", code, str(path)], env=child_env(fresh_home),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    child = wait_for(lambda: decoding_children(caller.pid))[0]
    server = next(pid for pid in child_pids(caller.pid) if is_decoding_server(pid))
    if end == "SIGKILL":
        caller.kill()
    else:
        caller.stdin.close()
    caller.wait(30)
    # The caller's standard output ends with it: nothing else holds it.
    assert caller.stdout.read() == b""
    wait_for(lambda: not os.path.exists(f"/proc/{child}") and not os.path.exists(f"/proc/{server}"), 10)


def test_the_server_is_started_again_when_it_ended(tmp_path):
    image = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    assert decode_qrcode_from_path(image) == "abc"
    for pid in child_pids(os.getpid()):
        if is_decoding_server(pid):
            os.kill(pid, signal.SIGKILL)
    assert decode_qrcode_from_path(image) == "abc"


def test_an_image_stating_too_many_pixels_starts_no_process(tmp_path, fresh_home):
    bomb = zero_png(tmp_path / "bomb.png", 8000, 5001)
    code = ("import os, pathlib, sys\n"
            "from utils.scanpass import decode_qrcode_from_path\n"
            "assert decode_qrcode_from_path(pathlib.Path(sys.argv[1])) is None\n"
            "print(os.listdir('/proc/self/task'), open(f'/proc/self/task/{os.getpid()}/children').read())\n")
    result = subprocess.run([sys.executable, "-c", code, str(bomb)], env=child_env(fresh_home),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("]")[1].strip() == ""
    assert scanpass  # the module under test is the one loaded here
