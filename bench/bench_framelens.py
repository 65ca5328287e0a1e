"""Benchmarks of utils.framelens key-frame extraction.

    RAVIK_PKG_DIR=build/<dir>/pkg python bench/bench_framelens.py [--quick]

The videos are what a user uploads: 1280x720, 30 fps, H.264 from libx264 with
the encoder's defaults (default preset, default key-frame spacing: here a key
frame every 250 frames), 1 minute and 10 minutes long.  They are generated
with ffmpeg once and cached under /tmp/ravik-bench-framelens.

1. Three ways of taking the three frames that extract_frames takes (frames 0,
   total // 2 and total - 1, written as JPEG files), on each video:
     extract_frames   the module;
     plain OpenCV     the same calls as plain Python in the same process:
                      VideoCapture, the frame count, a seek and a read per
                      position, imencode at JPEG quality 85, tofile;
     ffmpeg CLI       one ffmpeg process taking the same three frames, each
                      with an input seek (-ss before -i), counted as a whole
                      process.
   The runs are interleaved (the order of the three rotates, the two videos
   alternate), so that load elsewhere on a shared machine hits all alike.
   Reported: median times, the per-run ratios extract_frames / plain OpenCV
   and extract_frames / ffmpeg, and for each way the 10 min / 1 min ratio
   (per run, same iteration), as median [quartiles] (min..max).  Targets:
   extract_frames at most 1.2 times the ffmpeg time, and at most 1.2 times
   its 1-minute time on the 10-minute video.  Seeking an
   H.264 stream lands on the key frame before the position and decodes
   forward from there, so the cost follows the distance from each position
   back to its key frame, which differs between the two lengths.
2. extract_all_frames_parallel on 8 videos against a serial loop of
   extract_frames, pinned to two cores (taskset -c 0,1), on the 1-minute
   H.264 video and on a 720p MJPEG video.  Target: at least 1.7 times faster
   on MJPEG, which OpenCV decodes on one thread per video; H.264 is shown for
   reference: its decoder already runs one thread per core, so the serial
   loop alone keeps both cores busy.
3. How long another Python thread is kept waiting (for the interpreter lock)
   while extract_frames runs in a loop, next to the same calls written in
   Python.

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

from benchenv import show_spread, spread, use_package

CACHE = pathlib.Path("/tmp/ravik-bench-framelens")
FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
ENCODE_THREADS = "3"  # the machine is shared; the stream does not depend on it

PKG = use_package()

import cv2  # noqa: E402

from utils.framelens import extract_all_frames_parallel, extract_frames  # noqa: E402

JPEG_QUALITY = 85  # what extract_frames writes


# ---------------------------------------------------------------- videos

def _generate(path, args):
    if path.exists():
        return str(path)
    CACHE.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".part" + path.suffix)
    print(f"generating {path} ...", file=sys.stderr, flush=True)
    subprocess.run([FFMPEG, "-v", "error", "-y", *args, str(tmp)], check=True)
    tmp.rename(path)
    return str(path)


def h264_video(minutes):
    """720p, 30 fps, libx264 with its default preset and key-frame spacing."""
    return _generate(CACHE / f"h264-720p30-{minutes}min.mp4",
                     ["-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate=30:duration={60 * minutes}",
                      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-threads", ENCODE_THREADS])


def mjpeg_video():
    return _generate(CACHE / "hd720_mjpeg.avi",
                     ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10",
                      "-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p"])


def frame_positions(video):
    cap = cv2.VideoCapture(video)
    total = int(cap.get(cv2.CAP_PROP_FRAME_COUNT))
    fps = cap.get(cv2.CAP_PROP_FPS)
    cap.release()
    return (0, total // 2, total - 1), fps


# ---------------------------------------------------------------- the three ways

def opencv_frames(video, folder):
    """extract_frames written as plain Python calls of cv2."""
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name.startswith("frame_"):
            os.unlink(os.path.join(folder, name))
    cap = cv2.VideoCapture(video)
    try:
        if not cap.isOpened():
            raise RuntimeError(video)
        total = int(cap.get(cv2.CAP_PROP_FRAME_COUNT))
        for idx, pos in enumerate((0, total // 2, total - 1)):
            cap.set(cv2.CAP_PROP_POS_FRAMES, pos)
            ok, img = cap.read()
            if ok:
                cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY])[1].tofile(
                    os.path.join(folder, f"frame_{idx}.jpg"))
    finally:
        cap.release()
    return folder


def ffmpeg_command(video, folder):
    """One ffmpeg process taking the three frames, each through an input seek."""
    positions, fps = frame_positions(video)
    cmd = [FFMPEG, "-v", "error", "-y"]
    for pos in positions:
        cmd += ["-ss", f"{pos / fps:.6f}", "-i", video]
    for i in range(len(positions)):
        cmd += ["-map", f"{i}:v:0", "-frames:v", "1", "-q:v", "3",
                os.path.join(folder, f"frame_{i}.jpg")]
    return cmd


def _once(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def _frames_in(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("frame_"))


def bench_three_ways(repeat, out):
    videos = {"1 min": h264_video(1), "10 min": h264_video(10)}
    ways = {}
    for label, video in videos.items():
        ref_dir = os.path.join(out, f"opencv-{label.replace(' ', '')}")
        ff_dir = os.path.join(out, f"ffmpeg-{label.replace(' ', '')}")
        os.makedirs(ff_dir, exist_ok=True)
        cmd = ffmpeg_command(video, ff_dir)
        ways[label] = {
            "extract_frames": lambda v=video: extract_frames(v),
            "plain OpenCV": lambda v=video, d=ref_dir: opencv_frames(v, d),
            "ffmpeg CLI": lambda c=cmd: subprocess.run(c, check=True),
        }
        # warm-up (page cache, lazy set-up), and every way really takes three frames
        got = [_frames_in(ways[label]["extract_frames"]()), _frames_in(ways[label]["plain OpenCV"]())]
        ways[label]["ffmpeg CLI"]()
        got.append(_frames_in(ff_dir))
        assert got == [["frame_0.jpg", "frame_1.jpg", "frame_2.jpg"]] * 3, (label, got)

    names = list(ways["1 min"])
    ok = True
    times = {(label, name): [] for label in videos for name in names}
    for i in range(repeat):
        labels = list(videos) if i % 2 == 0 else list(videos)[::-1]
        for label in labels:
            order = names[i % 3:] + names[:i % 3]
            for name in order:
                times[label, name].append(_once(ways[label][name]))

    print(f"720p30 H.264 (libx264 defaults, key frame every 250 frames), 3 frames, {repeat} interleaved runs")
    for label in videos:
        med = {name: statistics.median(times[label, name]) * 1000 for name in names}
        print(f"  {label:>6}: " + ", ".join(f"{name} {med[name]:.0f} ms" for name in names))
        ours = times[label, "extract_frames"]
        for other in names[1:]:
            ratios = spread([a / b for a, b in zip(ours, times[label, other])])
            note = ""
            if other == "ffmpeg CLI":
                ok &= ratios["median"] <= 1.2
                note = f"  (target <= 1.2) {'OK' if ratios['median'] <= 1.2 else 'MISSED'}"
            print(f"          extract_frames / {other:<13} {show_spread(ratios, 2)}{note}")
    print("  10 min / 1 min, per run:")
    for name in names:
        ratios = spread([a / b for a, b in zip(times["10 min", name], times["1 min", name])])
        note = ""
        if name == "extract_frames":
            ok &= ratios["median"] <= 1.2
            note = f"  (target <= 1.2) {'OK' if ratios['median'] <= 1.2 else 'MISSED'}"
        print(f"          {name:<15} {show_spread(ratios, 2)}{note}")
    return ok


# ---------------------------------------------------------------- batch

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
    """The pool against a serial loop, as interleaved pairs."""
    cpus = sorted(os.sched_getaffinity(0))
    ok = True
    for label, source, tag, judged in (("720p30 H.264 1 min", h264_video(1), "h264-1min", False),
                                       ("720p MJPEG", mjpeg_video(), "mjpeg", True)):
        videos = batch_videos(source, tag)

        def serial():
            for v in videos:
                extract_frames(v)

        def parallel():
            extract_all_frames_parallel(videos)

        def cpu_of(fn):
            before = os.times()
            start = time.perf_counter()
            fn()
            after = os.times()
            return (after.user - before.user + after.system - before.system) / (time.perf_counter() - start)

        serial()
        parallel()
        pairs = []
        for i in range(repeat):
            if i % 2:
                t_parallel = _once(parallel)
                t_serial = _once(serial)
            else:
                t_serial = _once(serial)
                t_parallel = _once(parallel)
            pairs.append((t_serial, t_parallel))
        t_serial = statistics.median(p[0] for p in pairs)
        t_parallel = statistics.median(p[1] for p in pairs)
        speedup = spread([a / b for a, b in pairs])
        busy_serial, busy_parallel = cpu_of(serial), cpu_of(parallel)
        verdict = ("OK" if speedup["median"] >= 1.7 else "MISSED") if judged else "for reference"
        print(f"8 videos, {label}, CPUs {cpus}: serial {t_serial * 1000:.0f} ms "
              f"({busy_serial:.2f} cores busy), parallel {t_parallel * 1000:.0f} ms "
              f"({busy_parallel:.2f} cores busy)\n"
              f"    speed-up per pair {show_spread(speedup, 2)} (target >= 1.7 on 2 cores) {verdict}")
        if judged:
            ok &= speedup["median"] >= 1.7
    return ok


# ---------------------------------------------------------------- interpreter lock

def bench_gil(seconds=1.0):
    """While an extraction runs in a loop on another thread, the main thread
    spins on the clock and adds up every gap longer than 0.2 ms: time it
    could not run, mostly waiting for the interpreter lock.  A lock held
    during decoding would block it for most of the time; the figure is also
    taken for the same calls written in Python, and with nothing running."""
    video = h264_video(1)
    ref_dir = tempfile.mkdtemp(prefix="ravik-bench-frames-")

    def blocked(busy):
        stop = threading.Event()
        worker = None
        if busy:
            def loop():
                while not stop.is_set():
                    busy()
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
    try:
        for _ in range(3):  # interleaved, against drift on a shared machine
            runs["idle"].append(blocked(None))
            runs["ours"].append(blocked(lambda: extract_frames(video)))
            runs["reference"].append(blocked(lambda: opencv_frames(video, ref_dir)))
    finally:
        shutil.rmtree(ref_dir, ignore_errors=True)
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

    with tempfile.TemporaryDirectory(prefix="ravik-bench-frames-") as out:
        ok = bench_three_ways(repeat if args.quick else 2 * repeat + 1, out)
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
