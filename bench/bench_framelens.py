"""Benchmarks of utils.framelens key-frame extraction.

    RAVIK_PKG_DIR=build/<dir>/pkg python bench/bench_framelens.py [--quick]

1. extract_frames on a 720p H.264 video against the ffmpeg command line taking
   the same three frames (one process, three seeking inputs).  Target: at most
   1.2 times the ffmpeg time.
2. extract_frames on a 10-minute and on a 1-minute video of the same kind.
   Target: ratio at most 1.2 (the video is sought, never read through).
3. extract_all_frames_parallel on 8 videos against a serial loop of
   extract_frames, pinned to two cores (taskset -c 0,1).  Target: at least
   1.7 times faster.  Judged on 720p MJPEG videos, which OpenCV decodes on one
   thread per video; 720p H.264 is shown for reference: its decoder already
   runs one thread per core, so the serial loop alone keeps both cores busy.
4. How long another Python thread is kept waiting (for the interpreter lock)
   while extract_frames runs in a loop, next to the same calls written in
   Python.

Videos are generated with ffmpeg once and cached under /tmp/ravik-bench-framelens.
HOME points at a temporary folder, so frame folders never land in the real home.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CACHE = pathlib.Path("/tmp/ravik-bench-framelens")
FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
from benchenv import use_package  # noqa: E402

PKG = use_package()

import cv2  # noqa: E402

from utils.framelens import extract_all_frames_parallel, extract_frames  # noqa: E402


def make_video(name, source, *extra):
    path = CACHE / name
    if not path.exists():
        CACHE.mkdir(parents=True, exist_ok=True)
        tmp = path.with_suffix(".part.mp4")
        subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", source, "-c:v", "libx264",
                        "-pix_fmt", "yuv420p", *extra, str(tmp)], check=True)
        tmp.rename(path)
    return str(path)


def hd_video():
    return make_video("hd720.mp4", "testsrc2=size=1280x720:rate=30:duration=10", "-preset", "veryfast")


def long_and_short():
    args = ("-preset", "ultrafast", "-g", "50", "-b:v", "100k")
    return (make_video("ten_minutes.mp4", "testsrc=size=640x360:rate=5:duration=600", *args),
            make_video("one_minute.mp4", "testsrc=size=640x360:rate=5:duration=60", *args))


def _once(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def timed(fn, repeat):
    fn()  # warm-up: page cache, lazy imports
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def ffmpeg_three_frames(video, out_dir):
    cap = cv2.VideoCapture(video)
    total = int(cap.get(cv2.CAP_PROP_FRAME_COUNT))
    fps = cap.get(cv2.CAP_PROP_FPS)
    cap.release()
    positions = (0, total // 2, total - 1)
    cmd = [FFMPEG, "-v", "error", "-y"]
    for pos in positions:
        cmd += ["-ss", f"{pos / fps:.6f}", "-i", video]
    for i in range(len(positions)):
        cmd += ["-map", f"{i}:v:0", "-frames:v", "1", "-q:v", "3", os.path.join(out_dir, f"frame_{i}.jpg")]

    def run():
        subprocess.run(cmd, check=True)
    return run


def bench_vs_ffmpeg(repeat):
    video = hd_video()
    with tempfile.TemporaryDirectory() as out:
        ours = timed(lambda: extract_frames(video), repeat)
        theirs = timed(ffmpeg_three_frames(video, out), repeat)
    ratio = ours / theirs
    print(f"720p H.264, 3 frames: extract_frames {ours * 1000:.1f} ms, ffmpeg CLI {theirs * 1000:.1f} ms, "
          f"ratio {ratio:.2f} (target <= 1.2) {'OK' if ratio <= 1.2 else 'MISSED'}")
    return ratio <= 1.2


def bench_long_vs_short(repeat):
    long_video, short_video = long_and_short()
    t_long = timed(lambda: extract_frames(long_video), repeat)
    t_short = timed(lambda: extract_frames(short_video), repeat)
    ratio = t_long / t_short
    print(f"10-minute vs 1-minute video: {t_long * 1000:.1f} ms vs {t_short * 1000:.1f} ms, "
          f"ratio {ratio:.2f} (target <= 1.2) {'OK' if ratio <= 1.2 else 'MISSED'}")
    return ratio <= 1.2


def mjpeg_video():
    path = CACHE / "hd720_mjpeg.avi"
    if not path.exists():
        CACHE.mkdir(parents=True, exist_ok=True)
        tmp = CACHE / "hd720_mjpeg.part.avi"
        subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1280x720:rate=30:duration=10", "-c:v", "mjpeg", "-q:v", "3",
                        "-pix_fmt", "yuvj420p", str(tmp)], check=True)
        tmp.rename(path)
    return str(path)


def batch_videos(source, tag):
    """Eight paths (eight frame folders) for one cached video."""
    folder = CACHE / f"batch-{tag}"
    folder.mkdir(exist_ok=True)
    paths = []
    for i in range(8):
        p = folder / f"clip{i}{os.path.splitext(source)[1]}"
        if not p.exists():
            p.symlink_to(source)
        paths.append(str(p))
    return paths


def bench_batch(repeat):
    """The pool against a serial loop.  Two workloads: H.264, which OpenCV's
    FFmpeg back end already decodes with one thread per core (so a serial
    loop keeps every core busy by itself), and MJPEG, decoded on one thread
    per video, where only the pool can use the second core."""
    cpus = sorted(os.sched_getaffinity(0))
    ok = True
    for label, source, judged in (("720p H.264", hd_video(), False), ("720p MJPEG", mjpeg_video(), True)):
        videos = batch_videos(source, label.split()[-1].lower().replace(".", ""))

        def serial():
            for v in videos:
                extract_frames(v)

        def cpu_of(fn):
            before = os.times()
            start = time.perf_counter()
            fn()
            after = os.times()
            return (after.user - before.user + after.system - before.system) / (time.perf_counter() - start)

        def parallel():
            extract_all_frames_parallel(videos)

        # Interleaved pairs, so that a burst of load elsewhere on a shared
        # machine hits both sides alike; the median pair ratio is reported.
        serial()
        parallel()
        pairs = []
        for _ in range(repeat):
            pairs.append((_once(serial), _once(parallel)))
        t_serial = statistics.median(p[0] for p in pairs)
        t_parallel = statistics.median(p[1] for p in pairs)
        speedup = statistics.median(a / b for a, b in pairs)
        busy_serial, busy_parallel = cpu_of(serial), cpu_of(parallel)
        verdict = ("OK" if speedup >= 1.7 else "MISSED") if judged else "for reference"
        print(f"8 videos, {label}, CPUs {cpus}: serial {t_serial * 1000:.0f} ms ({busy_serial:.2f} cores busy), "
              f"parallel {t_parallel * 1000:.0f} ms ({busy_parallel:.2f} cores busy), "
              f"speed-up {speedup:.2f}x (target >= 1.7 on 2 cores) {verdict}")
        if judged:
            ok &= speedup >= 1.7
    return ok


def python_reference(video):
    """The same extraction written as plain Python calls of cv2: what the lock
    costs when nothing but OpenCV's own bindings holds it."""
    import hashlib

    import conf

    folder = os.path.join(str(conf.BASE_DIR), "temp_frames", "ref-" + hashlib.md5(video.encode()).hexdigest()[:8])
    os.makedirs(folder, exist_ok=True)
    cap = cv2.VideoCapture(video)
    total = int(cap.get(cv2.CAP_PROP_FRAME_COUNT))
    for idx, pos in enumerate((0, total // 2, total - 1)):
        cap.set(cv2.CAP_PROP_POS_FRAMES, pos)
        ok, img = cap.read()
        if ok:
            cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, 85])[1].tofile(os.path.join(folder, f"frame_{idx}.jpg"))
    cap.release()


def bench_gil(seconds=1.0):
    """While an extraction runs in a loop on another thread, the main thread
    spins on the clock and adds up every gap longer than 0.2 ms: time it
    could not run, mostly waiting for the interpreter lock.  A lock held
    during decoding would block it for most of the time; the figure is also
    taken for the same calls written in Python, and with nothing running."""
    video = hd_video()

    def blocked(busy):
        stop = threading.Event()
        worker = None
        if busy:
            def loop():
                while not stop.is_set():
                    busy(video)
            worker = threading.Thread(target=loop)
            worker.start()
            time.sleep(0.2)
        clock = time.perf_counter
        start = last = clock()
        lost = 0.0
        while last - start < seconds:
            now = clock()
            if now - last > 0.0002:
                lost += now - last
            last = now
        stop.set()
        if worker:
            worker.join()
        return lost / (last - start)

    runs = {"idle": [], "ours": [], "reference": []}
    for _ in range(3):  # interleaved, against drift on a shared machine
        runs["idle"].append(blocked(None))
        runs["ours"].append(blocked(extract_frames))
        runs["reference"].append(blocked(python_reference))
    idle, ours, reference = (statistics.median(runs[k]) * 100 for k in ("idle", "ours", "reference"))
    print(f"another thread blocked while extract_frames loops: {ours:.1f}% of the time "
          f"(same calls from Python code: {reference:.1f}%, nothing running: {idle:.1f}%)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--batch-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    repeat = 3 if args.quick else 7

    if args.batch_only:
        sys.exit(0 if bench_batch(repeat) else 1)

    ok = bench_vs_ffmpeg(repeat)
    ok &= bench_long_vs_short(repeat)
    taskset = shutil.which("taskset")
    if taskset and len(os.sched_getaffinity(0)) > 2:
        cmd = [taskset, "-c", "0,1", sys.executable, __file__, "--batch-only"] + (["--quick"] if args.quick else [])
        ok &= subprocess.run(cmd, env=os.environ).returncode == 0
    else:
        ok &= bench_batch(repeat)
    bench_gil()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
