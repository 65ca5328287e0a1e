"""Speed of the C++ coroutine bridge against the same coroutines in Python.

(a) one coroutine awaiting ``asyncio.sleep(0)`` N times, run as a task;
(b) N coroutines created, run and finished, each awaited from a Python
    driver (without and with an argument).

Prints each figure and the ratio C++ time / Python time (target: <= 1.0).
Both sides run in one process, in alternating rounds; the best round counts.

Run it against a build tree (the workloads live in the test-only module):

    cmake -S . -B build/bridge -G Ninja -DPython_EXECUTABLE=/work/venv/bin/python
    cmake --build build/bridge --target ravik_test_modules
    PYTHONPATH=build/bridge/testpkg python bench/bench_coro.py [--rounds 15]

(or point RAVIK_TEST_NATIVE_DIR at the folder that holds _corotest).
"""
import argparse
import asyncio
import os
import statistics
import sys
import time

if os.environ.get("RAVIK_TEST_NATIVE_DIR"):
    sys.path.insert(0, os.environ["RAVIK_TEST_NATIVE_DIR"])

import _corotest as m  # noqa: E402


async def py_sleep_loop(sleep, n):
    for _ in range(n):
        await sleep(0)
    return n


async def py_noop():
    return None


async def py_ret(x):
    return x


async def drive_noarg(f, n):
    for _ in range(n):
        await f()


async def drive_arg(f, n):
    for i in range(n):
        await f(i)


async def timed(coro):
    t0 = time.perf_counter()
    await coro
    return time.perf_counter() - t0


async def measure(rounds, n_sleep, n_create):
    cases = {
        "sleep(0) loop": (
            lambda: asyncio.create_task(m.sleep_loop(asyncio.sleep, n_sleep)),
            lambda: asyncio.create_task(py_sleep_loop(asyncio.sleep, n_sleep)),
            n_sleep,
        ),
        "create+run+finish, no argument": (
            lambda: drive_noarg(m.noop, n_create),
            lambda: drive_noarg(py_noop, n_create),
            n_create,
        ),
        "create+run+finish, one argument": (
            lambda: drive_arg(m.ret, n_create),
            lambda: drive_arg(py_ret, n_create),
            n_create,
        ),
    }
    times = {name: ([], []) for name in cases}
    for _ in range(rounds):
        for name, (cpp, py, _) in cases.items():
            times[name][0].append(await timed(cpp()))
            times[name][1].append(await timed(py()))
    return {name: (times[name], cases[name][2]) for name in cases}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--sleep-n", type=int, default=20_000)
    parser.add_argument("--create-n", type=int, default=100_000)
    args = parser.parse_args()

    results = asyncio.run(measure(args.rounds, args.sleep_n, args.create_n))
    print(f"{'workload':34} {'C++ ns/op':>10} {'Py ns/op':>10} {'ratio':>7} {'median':>7}")
    for name, ((cpp, py), n) in results.items():
        best_c, best_p = min(cpp), min(py)
        med = statistics.median(c / p for c, p in zip(cpp, py))
        print(f"{name:34} {best_c / n * 1e9:10.1f} {best_p / n * 1e9:10.1f} "
              f"{best_c / best_p:7.3f} {med:7.3f}")


if __name__ == "__main__":
    main()
