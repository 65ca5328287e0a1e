"""Benchmark of utils.scanpass.decode_qrcode_from_path on login screenshots.

    RAVIK_PKG_DIR=build/<dir>/pkg python bench/bench_scanpass.py [--quick] [--large]

A login page's QR screenshot is a PNG of 300 to 600 pixels a side.  The
module decodes it in a process of its own (forked by its decoding server);
the reference is the same work in the caller's process: imread, then
OpenCV's plain QR detector, and its ArUco-based one when the first reads
nothing.  Both sides decode the same images, in a warm process (the server
started and one call made first), interleaved: each pair runs the reference
and the module on one image, the order alternating from pair to pair.

Reported: the module's seconds a call (median [quartiles] (min..max)), the
reference's, and the per-pair ratios module / reference.  Target: at most
0.5 s a call for the module.  Also shown: the first call of a fresh
interpreter, which starts the server.

With --large: the largest ordinary image (a QR code on an 8000 x 5000 PNG)
decoded by fresh interpreters alone, two at once on one processor, and
under 8 busy processes: each call's seconds, the processor seconds of its
decoding process, and the peak memory of the caller and its decoding
processes together (two of them at once count twice), beside the bounds
the tests hold them to (the same image decoded in the caller on one
thread: 1.25 times its memory, max(10 s, 3 times its processor time)).
"""
import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import time

from benchenv import ROOT, package_dir, show_spread, spread, use_package

use_package(with_tests=True)

import cv2  # noqa: E402
import segno  # noqa: E402

from utils.scanpass import decode_qrcode_from_path  # noqa: E402


def screenshots(folder):
    """Login codes at the sizes pages show them: 300 to 600 pixels a side."""
    paths = []
    for i, (scale, border) in enumerate([(7, 4), (8, 4), (9, 2), (10, 4), (11, 3), (12, 4)]):
        path = folder / f"code{i}.png"
        content = f"https://login.example.test/qr?token=bench-{i:04d}-abcdefghijklmnop"
        segno.make(content, micro=False).save(str(path), kind="png", scale=scale, border=border)
        side = cv2.imread(str(path)).shape[0]
        assert 280 <= side <= 650, side
        paths.append((path, content))
    return paths


def in_caller(path):
    image = cv2.imread(str(path))
    return cv2.QRCodeDetector().detectAndDecode(image)[0] or cv2.QRCodeDetectorAruco().detectAndDecode(image)[0]


def timed(call, path):
    start = time.perf_counter()
    text = call(path)
    return time.perf_counter() - start, text


def first_call(path):
    """The first call of a fresh interpreter, server start included."""
    code = ("import json, pathlib, sys, time\n"
            "from utils.scanpass import decode_qrcode_from_path\n"
            "start = time.perf_counter()\n"
            "text = decode_qrcode_from_path(pathlib.Path(sys.argv[1]))\n"
            "print(json.dumps([time.perf_counter() - start, text]))\n")
    env = {"PYTHONPATH": str(package_dir()), "HOME": tempfile.mkdtemp(prefix="ravik-bench-home-"),
           "PATH": "/usr/bin:/bin"}
    out = subprocess.run([sys.executable, "-c", code, str(path)], env=env, capture_output=True,
                         text=True, check=True, cwd=ROOT).stdout
    return json.loads(out)[0]


# Decodes the file named by its argument `{count}` times at once (threads),
# on the processors `{cores}` (None: all), and reports as decode_cost expects.
_AT_ONCE = """
import json, os, pathlib, sys, threading, time
if {cores} is not None:
    os.sched_setaffinity(0, {cores})
from utils.scanpass import decode_qrcode_from_path
calls = []
def call():
    start = time.perf_counter()
    text = decode_qrcode_from_path(pathlib.Path(sys.argv[1]))
    calls.append((time.perf_counter() - start, text))
threads = [threading.Thread(target=call) for _ in range({count})]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
texts = sorted(set(str(text) for _, text in calls))
print(json.dumps({{"text": texts, "seconds": max(s for s, _ in calls), "peak_kib": peak_kib()}}))
"""


def large(folder, rounds):
    from scanpass_support import CHILD_PEAK_KIB, ORDINARY_TEXT, decode_cost, ordinary_png, reference_bounds

    image = ordinary_png(folder / "large.png")
    bounds = reference_bounds(folder)
    home = folder / "home"
    print("largest ordinary image: QR code on 8000 x 5000 PNG; bounds "
          f"{bounds['max_kib'] / 1024:.0f} MiB, {bounds['max_seconds']:.1f} s")
    for name, count, cores, busy in [("alone", 1, None, 0), ("two at once on one processor", 2, {0}, 0),
                                     ("under 8 busy processes", 1, None, 8)]:
        spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(busy)]
        try:
            costs = [decode_cost(image, home, code=CHILD_PEAK_KIB + _AT_ONCE.format(count=count, cores=cores))
                     for _ in range(rounds)]
        finally:
            for spinner in spinners:
                spinner.kill()
                spinner.wait()
        for cost in costs:
            assert cost["text"] == [ORDINARY_TEXT], cost
        seconds = spread([c["seconds"] for c in costs])
        processor = spread([c["child_seconds"] for c in costs])
        memory = spread([(c["peak_kib"] + count * c["child_peak_kib"]) / 1024 for c in costs])
        print(f"  {name:30} call s {show_spread(seconds, 2)}  decoding processor s {show_spread(processor, 2)}"
              f"  caller + decoding MiB {show_spread(memory, 0)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--large", action="store_true")
    args = parser.parse_args()
    if args.large:
        with tempfile.TemporaryDirectory() as folder:
            large(pathlib.Path(folder), 2 if args.quick else 4)
        return
    pairs = 30 if args.quick else 120
    with tempfile.TemporaryDirectory() as folder:
        images = screenshots(pathlib.Path(folder))
        # Warm: the server started, each side's first use done.
        for path, content in images:
            assert decode_qrcode_from_path(path) == content
            assert in_caller(path) == content
        module, reference, ratios = [], [], []
        for i in range(pairs):
            path, content = images[i % len(images)]
            order = [(decode_qrcode_from_path, module), (in_caller, reference)]
            if i % 2:
                order.reverse()
            seconds = {}
            for call, sink in order:
                took, text = timed(call, path)
                assert text == content, (path, text)
                sink.append(took)
                seconds[call] = took
            ratios.append(seconds[decode_qrcode_from_path] / seconds[in_caller])
        firsts = [first_call(images[0][0]) for _ in range(3 if args.quick else 5)]
    print(f"screenshots 300-600 px, {pairs} interleaved pairs")
    print(f"  module (own process)  s/call  {show_spread(spread(module), 4)}")
    print(f"  in the caller         s/call  {show_spread(spread(reference), 4)}")
    print(f"  ratio module / caller         {show_spread(spread(ratios), 2)}")
    print(f"  first call of a fresh interpreter (server start)  s  {show_spread(spread(firsts), 3)}")
    print(f"  target: module at most 0.5 s a call: {'met' if max(module) <= 0.5 else 'NOT met'}"
          f" (largest {max(module):.3f} s)")


if __name__ == "__main__":
    main()
