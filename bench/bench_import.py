"""Load time of the configuration and utility modules, in fresh interpreters.

Each case is a fresh `python -c "import ..."` with the same environment as a
bare `python -c pass` (same sys.path, a temporary HOME whose data directory
already exists, as on every run after the first).  Cases are interleaved and
repeated; the median wall time of each is compared with the bare start.

Targets:
  * conf, utils.fs, utils.roster, utils.launchopts and utils.constant,
    imported together, add less than 20 ms over a bare start;
  * utils.log adds at most 10 ms more than importing loguru itself.

Usage:  RAVIK_PKG_DIR=build/<dir>/pkg python bench/bench_import.py [--runs N]
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchenv import package_dir  # noqa: E402

PKG_DIR = package_dir()

LIGHT = ["conf", "utils.fs", "utils.roster", "utils.launchopts", "utils.constant"]

# The same set-up as utils.log, written as a plain Python module would do it
# (for comparison: what the set-up itself costs through loguru).
PLAIN_LOG_SETUP = """
import sys
from pathlib import Path
from loguru import logger
from conf import BASE_DIR
from utils.fs import ensure_dir
for stream in (sys.stdout, sys.stderr):
    stream.reconfigure(encoding="utf-8", errors="replace")
logger.remove()
logger.add(lambda msg: sys.stderr.write(msg), colorize=False,
           format=lambda record: "{time:YYYY-MM-DD HH:mm:ss} | {level}: {message}\\n")
for name in ("douyin", "tencent", "xhs", "tiktok", "bilibili", "kuaishou",
             "baijiahao", "xiaohongshu", "weibo"):
    path = BASE_DIR / f"logs/{name}.log"
    ensure_dir(path.parent)
    logger.add(path, filter=lambda r, n=name: r["extra"].get("business_name") == n,
               level="INFO", rotation="10 MB", retention="10 days",
               backtrace=True, diagnose=False)
    globals()[name + "_logger"] = logger.bind(business_name=name)
"""

CASES = [
    ("bare start", "pass"),
    *[(name, f"import {name}") for name in LIGHT],
    ("the five together", "import " + ", ".join(LIGHT)),
    # What the five load of the standard library (json, pathlib, typing, enum):
    # the floor that any implementation of them pays.
    ("their stdlib alone", "import json, pathlib, typing, enum"),
    ("loguru", "import loguru"),
    ("loguru + conf", "import loguru, conf"),
    ("utils.log", "import utils.log"),
    ("log set-up in Python", PLAIN_LOG_SETUP),
]


def child_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["HOME"] = str(home)
    env["PYTHONPATH"] = str(PKG_DIR)
    env["PYTHONNOUSERSITE"] = "1"
    env.setdefault("LANG", "C.UTF-8")
    return env


def run_once(code, env):
    """Wall time and CPU time (user + system) of one child, in ms."""
    start = time.perf_counter()
    child = subprocess.Popen([sys.executable, "-c", code], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = (time.perf_counter() - start) * 1000.0
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"child failed ({child.returncode}): {code!r}")
    return wall, (usage.ru_utime + usage.ru_stime) * 1000.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20, help="repetitions per case (default 20)")
    args = parser.parse_args()
    if not PKG_DIR.is_dir():
        sys.exit(f"package directory not found: {PKG_DIR}")

    home = pathlib.Path(tempfile.mkdtemp(prefix="ravik-bench-home-"))
    try:
        env = child_env(home)
        # Warm-up: creates the data directory and the log files, fills the
        # page cache; not measured.
        for _, code in CASES:
            run_once(code, env)
        walls = {name: [] for name, _ in CASES}
        cpus = {name: [] for name, _ in CASES}
        for _ in range(args.runs):
            for name, code in CASES:
                wall, cpu = run_once(code, env)
                walls[name].append(wall)
                cpus[name].append(cpu)
    finally:
        shutil.rmtree(home, ignore_errors=True)

    median = {name: statistics.median(values) for name, values in walls.items()}
    cpu = {name: statistics.median(values) for name, values in cpus.items()}
    bare = median["bare start"]
    print(f"package: {PKG_DIR}")
    print(f"python:  {sys.executable} ({sys.version.split()[0]}), {args.runs} runs per case, medians")
    print(f"load average: {', '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print("(CPU = user + system time of the child; steadier than wall time on a busy machine)\n")
    print(f"{'case':<20} {'wall ms':>8} {'added':>7} {'ratio':>6} {'CPU ms':>8} {'added':>7}")
    for name, _ in CASES:
        print(f"{name:<20} {median[name]:>8.1f} {median[name] - bare:>7.1f} "
              f"{median[name] / bare:>6.2f} {cpu[name]:>8.1f} {cpu[name] - cpu['bare start']:>7.1f}")

    light_added = median["the five together"] - bare
    log_over_loguru = median["utils.log"] - median["loguru"]
    ok_light = light_added < 20.0
    ok_log = log_over_loguru <= 10.0
    print()
    print(f"five light modules together add {light_added:.1f} ms (target < 20 ms): "
          f"{'OK' if ok_light else 'MISSED'}")
    print(f"  of which the standard library they load: "
          f"{median['their stdlib alone'] - bare:.1f} ms, the modules themselves: "
          f"{median['the five together'] - median['their stdlib alone']:.1f} ms")
    print(f"utils.log costs {log_over_loguru:.1f} ms more than loguru alone (target <= 10 ms): "
          f"{'OK' if ok_log else 'MISSED'}")
    print(f"  utils.log over loguru + conf (which it loads): "
          f"{median['utils.log'] - median['loguru + conf']:.1f} ms; "
          f"over the same set-up in plain Python: "
          f"{median['utils.log'] - median['log set-up in Python']:+.1f} ms")
    return 0 if ok_light and ok_log else 1


if __name__ == "__main__":
    sys.exit(main())
