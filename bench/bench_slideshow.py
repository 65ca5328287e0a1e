"""Cost of utils.slideshow.images_to_video against the libraries it drives.

For 3 images of one size and for 3 images of mixed sizes, times
  * the module's images_to_video,
  * a plain Python function making the same Pillow and moviepy calls,
  * the ffmpeg command line making a comparable slideshow (for reference),
and prints the module/plain ratio (target: at most 1.05).

Usage:  RAVIK_PKG_DIR=build/<dir>/pkg python bench/bench_slideshow.py [--runs N]
                                      [--size WxH] [--duration S] [--fps N]
"""
import argparse
import contextlib
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchenv import use_package  # noqa: E402

PKG_DIR = use_package()

from PIL import Image  # noqa: E402
from moviepy import ImageClip, concatenate_videoclips  # noqa: E402
from moviepy.config import FFMPEG_BINARY  # noqa: E402

from utils import slideshow  # noqa: E402


def plain_images_to_video(image_paths, output_path, duration=5.0, fps=24):
    """The same library calls, written as a plain script would."""
    valid = []
    for p in image_paths:
        path = pathlib.Path(p)
        if path.exists():
            valid.append(str(path.absolute()))
        else:
            print(f"[WARN] 图片不存在，跳过: {p}")
    if not valid:
        raise ValueError("没有有效的图片文件")
    output = pathlib.Path(output_path)
    output.parent.mkdir(parents=True, exist_ok=True)
    with Image.open(valid[0]) as img:
        w, h = img.size
    w, h = w + w % 2, h + h % 2
    temp_dir = tempfile.mkdtemp()
    try:
        frames = []
        for i, p in enumerate(valid):
            with Image.open(p) as img:
                if img.size != (w, h):
                    canvas = Image.new("RGB", (w, h), (0, 0, 0))
                    img.thumbnail((w, h), Image.Resampling.LANCZOS)
                    canvas.paste(img, ((w - img.width) // 2, (h - img.height) // 2))
                    copy = os.path.join(temp_dir, f"resized_{i:04d}.jpg")
                    canvas.save(copy, "JPEG")
                    frames.append(copy)
                else:
                    frames.append(p)
        clips = [ImageClip(f, duration=duration) for f in frames]
        video = concatenate_videoclips(clips, method="compose")
        video.write_videofile(str(output), fps=fps, codec="libx264", audio=False, logger=None)
        video.close()
        print(f"[OK] 视频已生成: {output}")
        return str(output)
    finally:
        shutil.rmtree(temp_dir, ignore_errors=True)


def ffmpeg_slideshow(image_paths, output_path, duration, fps, size):
    """ffmpeg alone: each image looped for `duration`, fitted and padded onto
    the frame, concatenated and encoded with libx264."""
    w, h = size
    cmd = [FFMPEG_BINARY, "-y", "-loglevel", "error"]
    for p in image_paths:
        cmd += ["-loop", "1", "-t", str(duration), "-framerate", str(fps), "-i", p]
    parts = []
    for i in range(len(image_paths)):
        parts.append(f"[{i}:v]scale={w}:{h}:force_original_aspect_ratio=decrease,"
                     f"pad={w}:{h}:(ow-iw)/2:(oh-ih)/2,setsar=1,format=yuv420p[v{i}]")
    joined = "".join(f"[v{i}]" for i in range(len(image_paths)))
    parts.append(f"{joined}concat=n={len(image_paths)}:v=1:a=0[out]")
    cmd += ["-filter_complex", ";".join(parts), "-map", "[out]", "-r", str(fps),
            "-c:v", "libx264", "-preset", "medium", "-an", output_path]
    subprocess.run(cmd, check=True)


def make_images(folder, sizes):
    paths = []
    for i, (w, h) in enumerate(sizes):
        img = Image.new("RGB", (w, h))
        # Something to encode: a gradient and a block per image.
        img.putdata([((x * 7 + i * 40) % 256, (y * 5) % 256, (x + y + i * 90) % 256)
                     for y in range(h) for x in range(w)])
        path = folder / f"img{i}.{'png' if i % 2 == 0 else 'jpg'}"
        img.save(path)
        paths.append(str(path))
    return paths


def timed(fn):
    start = time.perf_counter()
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        fn()
    return time.perf_counter() - start


def bench_case(name, paths, frame, args, work):
    runners = {
        "module": lambda: slideshow.images_to_video(paths, str(work / "m.mp4"),
                                                    args.duration, args.fps),
        "plain": lambda: plain_images_to_video(paths, str(work / "p.mp4"),
                                               args.duration, args.fps),
        "ffmpeg": lambda: ffmpeg_slideshow(paths, str(work / "f.mp4"),
                                           args.duration, args.fps, frame),
    }
    for run in runners.values():  # warm-up: imports, caches
        timed(run)
    times = {k: [] for k in runners}
    for _ in range(args.runs):  # interleaved, so drift hits all three alike
        for key, run in runners.items():
            times[key].append(timed(run))
    med = {k: statistics.median(v) for k, v in times.items()}
    best = {k: min(v) for k, v in times.items()}
    print(f"{name}:")
    for key in runners:
        print(f"  {key:7s} median {med[key] * 1000:8.1f} ms   min {best[key] * 1000:8.1f} ms")
    ratio_med = med["module"] / med["plain"]
    ratio_min = best["module"] / best["plain"]
    verdict = "ok" if ratio_med <= 1.05 else "OVER TARGET"
    print(f"  module/plain ratio: median {ratio_med:.3f}, min {ratio_min:.3f} "
          f"(target <= 1.05: {verdict})")
    print(f"  module/ffmpeg-cli ratio (reference): median {med['module'] / med['ffmpeg']:.3f}")
    return ratio_med


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size", default="640x360")
    parser.add_argument("--duration", type=float, default=1.0)
    parser.add_argument("--fps", type=int, default=24)
    args = parser.parse_args()
    w, h = (int(v) for v in args.size.split("x"))

    work = pathlib.Path(tempfile.mkdtemp(prefix="ravik-bench-slideshow-"))
    try:
        (work / "same").mkdir()
        (work / "mixed").mkdir()
        same = make_images(work / "same", [(w, h)] * 3)
        mixed_sizes = [(w, h), (w * 3 // 2, h * 3 // 2), (h, w)]
        mixed = make_images(work / "mixed", mixed_sizes)
        print(f"ffmpeg: {FFMPEG_BINARY}")
        print(f"frame {w}x{h}, 3 images x {args.duration}s at {args.fps} fps, "
              f"{args.runs} interleaved runs")
        r1 = bench_case("3 images, one size", same, (w, h), args, work)
        r2 = bench_case(f"3 images, mixed sizes {mixed_sizes}", mixed, (w, h), args, work)
        return 0 if max(r1, r2) <= 1.05 else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
