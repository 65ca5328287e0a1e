"""100,000 C++ coroutines awaited, failed, cancelled, dropped: nothing is left."""
import asyncio
import gc
import os
import tracemalloc
import types

import _corotest as m


@types.coroutine
def forever():
    while True:
        yield


async def py_ret(x):
    return x


async def py_noop():
    pass


async def workload(n):
    """n coroutines in five ways of ending."""
    loop = asyncio.get_running_loop()
    part = n // 5
    for i in range(part):  # awaited to their end
        await m.nested(py_ret(i))
    for i in range(part):  # failing, caught outside
        try:
            await m.await_then_raise(py_ret(i), ValueError(i))
        except ValueError:
            pass
    for _ in range(part // 1000):  # cancelled while awaiting a future
        futs = [loop.create_future() for _ in range(1000)]
        tasks = [loop.create_task(m.await_one(f)) for f in futs]
        await asyncio.sleep(0)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
    for _ in range(part):  # suspended, then dropped
        c = m.await_one(forever())
        c.send(None)
        del c
    for i in range(part // 2):  # async context manager generators, with an error inside
        try:
            async with m.gen_cm([], i, "cleanup", py_noop):
                raise KeyError(i)
        except KeyError:
            pass


def coroutine_objects():
    return sum(1 for o in gc.get_objects() if type(o).__name__ == "coroutine" and type(o).__module__ == "ravik")


def rss_bytes():
    with open(f"/proc/{os.getpid()}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_hundred_thousand_coroutines_leave_nothing_behind():
    gc.collect()
    frames, objects = m.live_frames(), coroutine_objects()
    asyncio.run(workload(100_000))  # warms every cache and free list
    gc.collect()
    assert m.live_frames() == frames
    assert coroutine_objects() == objects
    rss = rss_bytes()

    tracemalloc.start()
    try:
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0]
        asyncio.run(workload(100_000))
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - traced
    finally:
        tracemalloc.stop()
    assert m.live_frames() == frames
    assert grown < 256 * 1024, grown
    assert rss_bytes() - rss < 16 * 1024 * 1024
