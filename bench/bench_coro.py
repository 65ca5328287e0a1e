"""Speed and size of the C++ coroutine bridge against the same coroutines in Python.

Success paths:
  sleep(0) loop     one coroutine awaiting ``asyncio.sleep(0)`` N times, run as a task;
  create+run+finish N coroutines created, run and finished, each awaited from a
                    Python driver (without and with an argument).
Exception paths (the coroutine awaits one future and does not catch):
  throw Cancelled   ``coro.throw(CancelledError)`` into a coroutine suspended at the await;
  failed future     the exception of an already failed future passes through the coroutine;
  task cancelled    tasks running the coroutine, started, cancelled and run to their end.
Memory:
  suspended         bytes per suspended coroutine (tracemalloc, and the RSS delta), with
                    100,000 of them awaiting one shared future.

Both sides do the same work in one process, in interleaved rounds.  Each line
prints the best round of each side (ns per operation), the ratio of the best
rounds and the median of the per-round ratios C++ time / Python time (the
figure that counts: <= 1.0 on the success paths, <= 2.0 on the exception paths).

Run it from the checkout against a build tree (the workloads live in the
test-only module), with the checkout's environment that `tools/bootstrap.sh`
makes:

    .venv/bin/cmake -S . -B build/bridge -G Ninja -DPython_EXECUTABLE=$PWD/.venv/bin/python
    .venv/bin/cmake --build build/bridge --target ravik_test_modules
    RAVIK_TEST_NATIVE_DIR=build/bridge/testpkg .venv/bin/python bench/bench_coro.py [--rounds 15]

(or put the folder that holds _corotest on PYTHONPATH).
"""
import argparse
import asyncio
import gc
import os
import statistics
import sys
import time
import tracemalloc

if os.environ.get("RAVIK_TEST_NATIVE_DIR"):
    sys.path.insert(0, os.environ["RAVIK_TEST_NATIVE_DIR"])

import _corotest as m  # noqa: E402

CancelledError = asyncio.CancelledError


async def py_sleep_loop(sleep, n):
    for _ in range(n):
        await sleep(0)
    return n


async def py_noop():
    return None


async def py_ret(x):
    return x


async def py_await_one(aw):
    return await aw


# ---- success paths -----------------------------------------------------------


async def drive_noarg(f, n):
    for _ in range(n):
        await f()


async def drive_arg(f, n):
    for i in range(n):
        await f(i)


# ---- exception paths ---------------------------------------------------------


async def throw_cancelled(f, n):
    """f(fut) suspended at `await fut`, then CancelledError thrown in."""
    loop = asyncio.get_running_loop()
    for _ in range(n):
        c = f(loop.create_future())
        c.send(None)
        try:
            c.throw(CancelledError)
        except CancelledError:
            pass


async def await_failed(f, n):
    """f(fut) awaiting a future that has already failed."""
    loop = asyncio.get_running_loop()
    error = ValueError("failed")
    for _ in range(n):
        fut = loop.create_future()
        fut.set_exception(error)
        try:
            await f(fut)
        except ValueError:
            pass


async def cancel_tasks(f, n, batch=500):
    """Tasks running f(fut): started, cancelled, awaited to their end."""
    loop = asyncio.get_running_loop()
    for _ in range(n // batch):
        tasks = [loop.create_task(f(loop.create_future())) for _ in range(batch)]
        await asyncio.sleep(0)
        for t in tasks:
            t.cancel()
        for t in tasks:
            try:
                await t
            except CancelledError:
                pass


async def timed(coro):
    t0 = time.perf_counter()
    await coro
    return time.perf_counter() - t0


def cases(args):
    n_sleep, n_create, n_exc = args.sleep_n, args.create_n, args.exc_n
    return {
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
        "throw CancelledError at an await": (
            lambda: throw_cancelled(m.await_one, n_exc),
            lambda: throw_cancelled(py_await_one, n_exc),
            n_exc,
        ),
        "failed future passing through": (
            lambda: await_failed(m.await_one, n_exc),
            lambda: await_failed(py_await_one, n_exc),
            n_exc,
        ),
        "task cancelled at an await": (
            lambda: cancel_tasks(m.await_one, n_exc),
            lambda: cancel_tasks(py_await_one, n_exc),
            n_exc,
        ),
    }


async def measure(args, selected):
    table = {name: case for name, case in cases(args).items() if name in selected}
    times = {name: ([], []) for name in table}
    for r in range(args.rounds):
        for name, (cpp, py, _) in table.items():
            # Alternate which side goes first, so neither always runs warm.
            order = ((0, cpp), (1, py)) if r % 2 == 0 else ((1, py), (0, cpp))
            for side, make in order:
                times[name][side].append(await timed(make()))
    return {name: (times[name], table[name][2]) for name in table}


# ---- memory ------------------------------------------------------------------


def suspended_bytes(f, n):
    """tracemalloc bytes and RSS bytes per coroutine for n of f(fut) suspended at `await fut`."""
    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        held = [None] * n  # allocated before the measurement
        gc.collect()
        rss0 = rss_bytes()
        tracemalloc.start()
        traced0 = tracemalloc.get_traced_memory()[0]
        for i in range(n):
            c = f(fut)
            c.send(None)
            fut._asyncio_future_blocking = False  # as a task would leave it
            held[i] = c
        traced = tracemalloc.get_traced_memory()[0] - traced0
        tracemalloc.stop()
        rss = rss_bytes() - rss0
        for c in held:
            c.close()
        del held, c
        fut.cancel()
    finally:
        loop.close()
    gc.collect()
    return traced / n, rss / n


def rss_bytes():
    with open(f"/proc/{os.getpid()}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory(rounds, n):
    got = {"cpp": ([], []), "py": ([], [])}
    for r in range(rounds):
        order = (("cpp", m.await_one), ("py", py_await_one))
        for side, f in order if r % 2 == 0 else reversed(order):
            traced, rss = suspended_bytes(f, n)
            got[side][0].append(traced)
            got[side][1].append(rss)
    return got


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--sleep-n", type=int, default=20_000)
    parser.add_argument("--create-n", type=int, default=100_000)
    parser.add_argument("--exc-n", type=int, default=50_000)
    parser.add_argument("--memory-n", type=int, default=100_000)
    parser.add_argument("--memory-rounds", type=int, default=3)
    parser.add_argument("--only", default="", help="comma-separated words: run the cases containing one")
    args = parser.parse_args()

    names = list(cases(args))
    if args.only:
        words = args.only.split(",")
        names = [n for n in names if any(w in n for w in words)]
    results = asyncio.run(measure(args, names))
    print(f"{'workload':34} {'C++ ns/op':>10} {'Py ns/op':>10} {'ratio':>7} {'median':>7}")
    for name, ((cpp, py), n) in results.items():
        best_c, best_p = min(cpp), min(py)
        med = statistics.median(c / p for c, p in zip(cpp, py))
        print(f"{name:34} {best_c / n * 1e9:10.1f} {best_p / n * 1e9:10.1f} "
              f"{best_c / best_p:7.3f} {med:7.3f}")

    if not args.only or "memory" in args.only:
        got = memory(args.memory_rounds, args.memory_n)
        c_traced, c_rss = (statistics.median(v) for v in got["cpp"])
        p_traced, p_rss = (statistics.median(v) for v in got["py"])
        print(f"{'suspended coroutine, bytes each':34} {'C++':>10} {'Py':>10} {'ratio':>7}")
        print(f"{'  tracemalloc':34} {c_traced:10.1f} {p_traced:10.1f} {c_traced / p_traced:7.3f}")
        print(f"{'  RSS':34} {c_rss:10.1f} {p_rss:10.1f} {c_rss / p_rss:7.3f}")


if __name__ == "__main__":
    main()
