"""The C++ coroutine bridge against asyncio itself.

Each C++ coroutine of the test module ``_corotest`` has a Python ``async def``
counterpart here; both run the same scenario and must give the same results,
exceptions (identity, chaining, tracebacks) and cancellation behaviour.
"""
import asyncio
import collections.abc
import contextlib
import gc
import inspect
import os
import subprocess
import sys
import types
import warnings
import weakref

import pytest

import _corotest as m


# ---------------------------------------------------------------------------
# Python counterparts of the C++ coroutines


async def py_ret(x):
    return x


async def py_ret_none(aw):
    await aw


async def py_await_one(aw):
    return await aw


async def py_await_all(aws):
    return [await aw for aw in aws]


async def py_nested(aw):
    inner = await py_await_one(aw)
    again = await py_ret(inner)
    return (inner, again)


async def py_outcome_of(aw):
    try:
        return (True, await aw)
    except BaseException as e:
        return (False, e)


async def py_chain(n, leaf, levels=None):
    if n == 0:
        return await leaf
    nxt = py_chain(n - 1, leaf, levels)
    if levels is not None:
        levels.append(nxt)
    return await nxt


async def py_await_then_raise(aw, exc):
    await aw
    raise exc


async def py_cleanup_reraise(work, cleanup, log=None):
    try:
        return await work
    except BaseException:
        try:
            await cleanup
        except BaseException as e:  # noted as it arrives, with its context
            if log is not None:
                log.append((type(e).__name__, e.__context__))
            raise
        raise


async def py_catch_continue(fut, after, log):
    err = None
    try:
        await fut
    except BaseException as e:
        err = e
        log.append(type(e).__name__)
    r = await after
    log.append(r)
    if err is not None:
        raise err
    return r


async def py_drain(cleanup):
    task = asyncio.ensure_future(cleanup)
    interrupted = False
    own = None
    while not task.done():
        try:
            await asyncio.shield(task)
        except asyncio.CancelledError:
            interrupted = True
        except BaseException as e:
            own = e
            break
    if interrupted:
        if own is not None:
            try:
                raise own
            except BaseException:
                raise asyncio.CancelledError
        raise asyncio.CancelledError
    return task.result()


async def py_chain_await(first, second):
    try:
        await first
    except Exception:
        await second


async def py_chain_raise(first, how):
    try:
        await first
    except BaseException as e:
        if how == "context":
            raise KeyError("k")
        if how == "from_none":
            raise KeyError("k") from None
        if how == "from":
            raise KeyError("k") from e
        raise


async def py_close_probe(aw, log):
    try:
        try:
            await aw
        except BaseException as e:
            log.append(type(e).__name__)
            raise
    finally:
        log.append("destroyed")


async def py_ignore_exit(first, second):
    try:
        await first
    except BaseException:
        pass
    await second


async def py_with_manual(cm, exc):
    async with cm as value:
        if exc is not None:
            raise exc
    return value


async def py_with_helper(cm, body):
    async with cm as value:
        return await body(value)


@contextlib.asynccontextmanager
async def py_gen_cm(log, value, mode, aw):
    log.append("enter")
    await aw()
    if mode == "noyield":
        return
    if mode == "raise_before":
        raise ValueError("before")
    if mode == "plain":
        yield value
        log.append("exit")
        return
    if mode == "twice":
        yield value
        yield value
        return
    try:
        yield value
    except BaseException as e:
        log.append(type(e).__name__)
        if mode == "swallow":
            return
        if mode == "replace":
            raise KeyError("replaced")
        if mode == "cleanup":
            await aw()
            log.append("cleaned")
            raise
    else:
        if mode == "swallow":
            return
        if mode == "replace":
            raise KeyError("replaced")
        if mode == "cleanup":
            await aw()
            log.append("cleaned")
            return
    await aw()  # replace_after_await
    raise KeyError("replaced")


PAIRS = {
    "ret": (m.ret, py_ret),
    "ret_none": (m.ret_none, py_ret_none),
    "await_one": (m.await_one, py_await_one),
    "await_all": (m.await_all, py_await_all),
    "nested": (m.nested, py_nested),
    "outcome_of": (m.outcome_of, py_outcome_of),
    "chain": (m.chain, py_chain),
    "await_then_raise": (m.await_then_raise, py_await_then_raise),
    "cleanup_reraise_catch": (m.cleanup_reraise_catch, py_cleanup_reraise),
    "cleanup_reraise_outcome": (m.cleanup_reraise_outcome, py_cleanup_reraise),
    "catch_continue": (m.catch_continue, py_catch_continue),
    "drain": (m.drain, py_drain),
    "chain_await": (m.chain_await, py_chain_await),
    "chain_raise": (m.chain_raise, py_chain_raise),
    "close_probe": (m.close_probe, py_close_probe),
    "ignore_exit": (m.ignore_exit, py_ignore_exit),
    "with_manual": (m.with_manual, py_with_manual),
    "with_helper": (m.with_helper, py_with_helper),
    "gen_cm": (m.gen_cm, py_gen_cm),
}


def pick(name, impl):
    return PAIRS[name][0 if impl == "cpp" else 1]


# ---------------------------------------------------------------------------
# Helpers


def brief(exc):
    """Type and arguments of an exception (None stays None)."""
    if exc is None:
        return None
    return (type(exc).__name__, exc.args)


def describe(exc):
    """What Python shows of an exception: itself, its context and cause."""
    return brief(exc) + (brief(exc.__context__), brief(exc.__cause__), exc.__suppress_context__)


def run(make, *args):
    """Run make(*args) in a new loop: ("ok", value) or ("raise", description)."""

    async def main():
        try:
            return ("ok", await make(*args))
        except BaseException as e:  # noqa: BLE001 - compared as data
            return ("raise",) + describe(e)

    return asyncio.run(main())


def compare(name, scenario):
    """Run `scenario(fn)` (a coroutine function) with both implementations."""
    cpp, py = PAIRS[name]
    got = asyncio.run(scenario(cpp))
    want = asyncio.run(scenario(py))
    assert got == want
    return got


def fresh(arg):
    """A new exception like `arg` (the tables are shared between runs)."""
    return type(arg)(*arg.args) if isinstance(arg, BaseException) else arg


def script(coro, actions):
    """Drive a coroutine by hand; returns what each step gave."""
    out = []
    for action, *args in actions:
        args = [fresh(a) for a in args]
        try:
            if action == "send":
                r = coro.send(*args)
            elif action == "throw":
                r = coro.throw(*args)
            else:
                r = coro.close()
            out.append(("value", r))
        except StopIteration as e:
            out.append(("stop", e.value))
        except BaseException as e:  # noqa: BLE001
            out.append(("raise", type(e).__name__, e.args))
    return out


@types.coroutine
def gen_awaitable(log):
    """A generator-based awaitable with its own handling of throw()."""
    try:
        x = yield "first"
        log.append(("sent", x))
        y = yield "second"
        return ("done", y)
    except ValueError as e:
        log.append(("caught", e.args))
        z = yield "after-catch"
        return ("recovered", z)
    finally:
        log.append("finally")


@types.coroutine
def forever():
    while True:
        yield


class Iterable:
    """Awaitable whose iterator has neither throw() nor close()."""

    def __init__(self, items):
        self.items = items

    def __await__(self):
        return iter(self.items)


class Catcher:
    """Awaitable whose iterator answers throw() with a return value and logs close()."""

    def __init__(self, log):
        self.log = log

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "waiting"

    def send(self, value):
        return "waiting"

    def throw(self, *args):
        self.log.append(("throw", len(args), type(args[-1] if len(args) > 1 else args[0]).__name__))
        raise StopIteration("caught")

    def close(self):
        self.log.append("close")


async def raiser(exc, store=None):
    await asyncio.sleep(0)
    try:
        raise exc
    except BaseException as e:
        if store is not None:
            store.append(e.__traceback__)
        raise


def soon(value):
    fut = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(fut.set_result, value)
    return fut


# ---------------------------------------------------------------------------
# Recognition by asyncio


def test_is_a_coroutine_for_asyncio():
    c = m.ret(1)
    assert asyncio.iscoroutine(c)
    assert isinstance(c, collections.abc.Coroutine)
    assert inspect.isawaitable(c)
    assert c.__name__ == "ret" and c.__qualname__ == "ret"
    assert c.cr_running is False and c.cr_await is None
    c.close()


def test_asyncio_entry_points_accept_it():
    async def main():
        loop = asyncio.get_running_loop()
        t = asyncio.create_task(m.ret(1))
        assert "ret()" in repr(t)
        f = asyncio.ensure_future(m.ret(2))
        assert isinstance(f, asyncio.Task)
        shielded = await asyncio.shield(m.await_one(asyncio.sleep(0, 3)))
        waited = await asyncio.wait_for(m.await_one(asyncio.sleep(0, 4)), timeout=5)
        gathered = await asyncio.gather(
            m.await_then_raise(asyncio.sleep(0), ValueError("v")),
            m.ret(5),
            m.await_one(soon(6)),
            return_exceptions=True,
        )
        fut = asyncio.run_coroutine_threadsafe(m.ret(7), loop)
        threaded = await asyncio.wrap_future(fut)
        return await t, await f, shielded, waited, [brief(g) if isinstance(g, Exception) else g for g in gathered], threaded

    assert asyncio.run(main()) == (1, 2, 3, 4, [("ValueError", ("v",)), 5, 6], 7)


# ---------------------------------------------------------------------------
# Awaiting: results and exceptions, C++ against Python


def _awaitables():
    log = []
    return [asyncio.sleep(0, "s"), soon("f"), py_ret("p"), m.ret("c"), Iterable(["x", "y"]), gen_awaitable(log)]


class BadAwait:
    def __init__(self, result):
        self.result = result

    def __await__(self):
        return self.result


AWAIT_CASES = {
    "ret": ("ret", lambda: (42,)),
    "ret_none": ("ret_none", lambda: (asyncio.sleep(0, "ignored"),)),
    "sleep": ("await_one", lambda: (asyncio.sleep(0.001, "v"),)),
    "future": ("await_one", lambda: (soon("fv"),)),
    "python_coroutine": ("await_one", lambda: (py_ret("pc"),)),
    "cpp_coroutine": ("await_one", lambda: (m.ret("cc"),)),
    "iterable": ("await_one", lambda: (Iterable([1, 2]),)),
    "many": ("await_all", lambda: (_awaitables()[:5],)),
    "nested": ("nested", lambda: (asyncio.sleep(0, "n"),)),
    "outcome_ok": ("outcome_of", lambda: (soon(1),)),
    "outcome_error": ("outcome_of", lambda: (raiser(ValueError("e")),)),
    "raise_after_await": ("await_then_raise", lambda: (asyncio.sleep(0), KeyError("kk"))),
    "not_awaitable": ("await_one", lambda: (1,)),
    "await_returns_non_iterator": ("await_one", lambda: (BadAwait(5),)),
    "awaited_error": ("await_one", lambda: (raiser(OSError(2, "gone")),)),
    "stop_iteration_inside": ("await_then_raise", lambda: (asyncio.sleep(0), StopIteration("s"))),
}


@pytest.mark.parametrize("case", sorted(AWAIT_CASES))
def test_await_table(case):
    name, make_args = AWAIT_CASES[case]
    cpp, py = PAIRS[name]

    async def with_args(fn):
        return await fn(*make_args())

    got, want = run(with_args, cpp), run(with_args, py)
    if case == "outcome_error":  # the exception objects differ between runs
        got = (got[0], (got[1][0], brief(got[1][1])))
        want = (want[0], (want[1][0], brief(want[1][1])))
    assert got == want


def test_await_returning_a_coroutine_is_a_type_error():
    inner = py_ret(1)
    got = run(m.await_one, BadAwait(inner))
    inner.close()
    assert got == ("raise", "TypeError", ("__await__() returned a coroutine",), None, None, False)


@pytest.mark.parametrize("kind, want", [
    ("runtime", ("RuntimeError", ("boom",))),
    ("value", ("ValueError", ("bad value",))),
    ("stop", ("RuntimeError", ("coroutine raised StopIteration",))),
])
def test_cpp_exceptions_are_translated(kind, want):
    got = run(m.throw_cpp, asyncio.sleep(0), kind)
    assert got[1:3] == want
    if kind == "stop":
        assert got[3] == got[4] == ("StopIteration", ("stop",))


def test_reraised_exception_is_the_same_object_with_its_traceback():
    async def main(fn):
        store = []
        exc = ValueError("same")
        try:
            await fn(raiser(exc, store), asyncio.sleep(0))
        except ValueError as e:
            tb, chain = e.__traceback__, []
            while tb is not None:
                chain.append(tb)
                tb = tb.tb_next
            return e is exc, any(t is store[0] for t in chain)

    for fn in (m.cleanup_reraise_catch, m.cleanup_reraise_outcome, py_cleanup_reraise):
        assert asyncio.run(main(fn)) == (True, True)


# ---------------------------------------------------------------------------
# Driving by hand: send, throw, close, re-entry


SCRIPTS = {
    "throw_caught_by_awaitable": [("send", None), ("throw", ValueError("v")), ("send", 5)],
    "send_values_through": [("send", None), ("send", 1), ("send", 2)],
    "throw_three_args": [("send", None), ("throw", ValueError, ValueError("t"), None), ("send", 7)],
    "throw_class_only": [("send", None), ("throw", ValueError), ("send", 8)],
    "throw_uncaught": [("send", None), ("throw", KeyError("k")), ("send", None)],
    "close": [("send", None), ("close",), ("send", None)],
    "bad_throw_args": [("send", None), ("throw", 1), ("throw", ValueError("x"), 1)],
    "send_non_none_first": [("send", 1), ("send", None)],
}


@pytest.mark.parametrize("case", sorted(SCRIPTS))
def test_script_with_generator_awaitable(case):
    results = []
    for fn in (m.await_one, py_await_one):
        log = []
        c = fn(gen_awaitable(log))
        results.append((script(c, SCRIPTS[case]), log))
        c.close()
    assert results[0] == results[1]


@pytest.mark.parametrize("actions", [
    [("send", None), ("throw", ValueError("v"))],
    [("send", None), ("throw", ValueError, ValueError("v"), None)],
    [("send", None), ("close",)],
])
def test_throw_and_close_reach_a_custom_iterator(actions):
    results = []
    for fn in (m.await_one, py_await_one):
        log = []
        c = fn(Catcher(log))
        results.append((script(c, actions), log))
    assert results[0] == results[1]


def test_iterator_without_throw_gets_the_exception_in_the_frame():
    results = []
    for fn in (m.await_one, py_await_one):
        c = fn(Iterable(["a", "b"]))
        results.append(script(c, [("send", None), ("throw", KeyError("k")), ("send", None)]))
    assert results[0] == results[1]
    assert results[0][1] == ("raise", "KeyError", ("k",))


def test_protocol_errors_match_python():
    results = []
    for fn in (m.ret, py_ret):
        done = fn(1)
        unstarted = fn(2)
        thrown = fn(3)
        results.append((
            script(done, [("send", None), ("send", None), ("throw", ValueError("late")), ("close",)]),
            script(unstarted, [("close",), ("send", None)]),
            script(thrown, [("throw", KeyError("early")), ("send", None)]),
        ))
    assert results[0] == results[1]
    assert results[0][0][1] == ("raise", "RuntimeError", ("cannot reuse already awaited coroutine",))


class Reenter:
    """An awaitable whose step re-enters the coroutine awaiting it."""

    def __init__(self, how):
        self.how, self.target, self.seen = how, None, None

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        try:
            if self.how == "send":
                self.target.send(None)
            elif self.how == "throw":
                self.target.throw(KeyError("x"))
            else:
                self.target.close()
        except BaseException as e:  # noqa: BLE001
            self.seen = brief(e)
        raise StopIteration("back")


@pytest.mark.parametrize("how", ["send", "throw", "close"])
def test_reentry_is_coroutine_already_executing(how):
    results = []
    for fn in (m.await_one, py_await_one):
        r = Reenter(how)
        c = fn(r)
        r.target = c
        results.append((script(c, [("send", None)]), r.seen))
    assert results[0] == results[1]
    assert results[0][1] == ("ValueError", ("coroutine already executing",))


def test_awaiting_a_coroutine_twice():
    async def main(fn):
        c = fn(forever())
        c.send(None)
        try:
            await c
        except RuntimeError as e:
            return str(e)
        finally:
            c.close()

    assert asyncio.run(main(m.await_one)) == asyncio.run(main(py_await_one)) == (
        "coroutine is being awaited already")


# ---------------------------------------------------------------------------
# close(), finalisation and the clean-up of the C++ frame


@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_close_delivers_generator_exit_and_runs_cleanup(impl):
    fn = pick("close_probe", impl)
    log, inner_log = [], []
    c = fn(gen_awaitable(inner_log), log)
    assert c.send(None) == "first"
    assert c.close() is None
    assert inner_log == ["finally"]
    assert log == ["GeneratorExit", "destroyed"]
    assert script(c, [("send", None)]) == [("raise", "RuntimeError", ("cannot reuse already awaited coroutine",))]


def test_close_ignoring_generator_exit_is_a_runtime_error():
    results = []
    for fn in (m.ignore_exit, py_ignore_exit):
        first_log, second_log = [], []
        c = fn(gen_awaitable(first_log), gen_awaitable(second_log))
        results.append((script(c, [("send", None), ("close",), ("throw", KeyError("end"))]), first_log,
                        second_log))
    assert results[0] == results[1]
    assert results[0][0][1] == ("raise", "RuntimeError", ("coroutine ignored GeneratorExit",))


def test_dropping_a_suspended_coroutine_closes_it():
    before = m.live_frames()
    log, inner_log = [], []
    c = m.close_probe(gen_awaitable(inner_log), log)
    c.send(None)
    assert m.live_frames() == before + 1
    del c
    assert log == ["GeneratorExit", "destroyed"] and inner_log == ["finally"]
    assert m.live_frames() == before


def test_never_awaited_warns_like_python():
    messages = []
    for fn in (m.ret, py_ret):
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            fn(1)
            gc.collect()
        messages.append([str(x.message) for x in w if x.category is RuntimeWarning])
    assert messages == [["coroutine 'ret' was never awaited"], ["coroutine 'py_ret' was never awaited"]]


# ---------------------------------------------------------------------------
# Depth: a chain of coroutines awaiting one another counts against the
# recursion limit as Python frames do


def run_fresh(code, *args):
    """Run `code` in a new interpreter that imports the test module; returns its stdout.

    A crash shows as a failing return code rather than a dead test run.
    """
    folder = os.path.dirname(m.__file__)
    proc = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, env={**os.environ, "PYTHONPATH": folder}, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


def finished(c):
    """True when the coroutine has finished (a send can no longer run it)."""
    try:
        c.send(None)
    except RuntimeError as e:
        return str(e) == "cannot reuse already awaited coroutine"
    return False


DEEP_AWAIT = """
import asyncio, sys, warnings
import _corotest as m
""" + inspect.getsource(py_chain) + """

""" + inspect.getsource(finished) + """
warnings.simplefilter("ignore", RuntimeWarning)  # the leaf is never reached
chain = m.chain if sys.argv[1] == "cpp" else py_chain
before = m.live_frames()
levels = []
try:
    asyncio.run(chain(int(sys.argv[2]), asyncio.sleep(0), levels))
except RecursionError as e:
    print("RecursionError", str(e).startswith("maximum recursion depth exceeded"))
print("reached", len(levels) > 500)
print("all finished", all(finished(c) for c in levels))
del levels
# The interpreter goes on: a shallow chain still works.
print("after", asyncio.run(chain(10, asyncio.sleep(0, result="ok"))))
print("frames left", m.live_frames() - before)
"""


@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_too_deep_await_chain_raises_recursion_error(impl):
    out = run_fresh(DEEP_AWAIT, impl, 100_000).splitlines()
    assert out == ["RecursionError True", "reached True",
                   "all finished True", "after ok", "frames left 0"]


@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_moderately_deep_await_chain_works(impl):
    chain = pick("chain", impl)
    assert asyncio.run(chain(500, asyncio.sleep(0, result="leaf"))) == "leaf"
    # The depth counted while the chain runs is given back: no drift.
    for _ in range(3):
        assert asyncio.run(chain(500, asyncio.sleep(0, result="leaf"))) == "leaf"


# A chain deeper than the limit can only be built with a higher limit (and a
# large stack, here a thread's); driven from the main thread under the
# default limit, every way in stops at the limit instead of overflowing.
DEEP_SUSPENDED = """
import sys, threading, types
import _corotest as m

@types.coroutine
def forever():
    while True:
        yield "waiting"

""" + inspect.getsource(finished) + """
action, n = sys.argv[1], int(sys.argv[2])
before = m.live_frames()
limit = sys.getrecursionlimit()
levels, built = [], []

def build():
    sys.setrecursionlimit(n + 10_000)
    outer = m.chain(n, forever(), levels)
    built.append(outer.send(None))
    built.append(outer)
    sys.setrecursionlimit(limit)

threading.stack_size(1 << 30)
t = threading.Thread(target=build)
t.start()
t.join()
value, outer = built
print("suspended", value, len(levels) == n)
try:
    if action == "send":
        outer.send(None)
    elif action == "throw":
        outer.throw(ValueError("thrown"))
    else:
        outer.close()
except RecursionError as e:
    print("RecursionError", str(e).startswith("maximum recursion depth exceeded"))
# The outer part of the chain finished with the error; the rest is still
# suspended and closes normally, innermost first.
print("outer finished", finished(outer), finished(levels[0]))
print("inner suspended", levels[-1].cr_await is not None)
for c in reversed(levels):
    c.close()
del outer, levels, built
print("frames left", m.live_frames() - before)
"""


@pytest.mark.parametrize("action", ["send", "throw", "close"])
def test_send_throw_close_through_a_too_deep_chain(action):
    out = run_fresh(DEEP_SUSPENDED, action, 200_000).splitlines()
    assert out == ["suspended waiting True", "RecursionError True",
                   "outer finished True True", "inner suspended True", "frames left 0"]


# ---------------------------------------------------------------------------
# Cancellation


def test_cancel_catch_continue_reraise():
    async def scenario(fn):
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        done = []

        async def cleanup():
            await asyncio.sleep(0.01)
            done.append("cleanup")
            return "cleaned"

        ctask = asyncio.ensure_future(cleanup())
        log = []
        task = asyncio.create_task(fn(fut, asyncio.shield(ctask), log))
        await asyncio.sleep(0)
        task.cancel("stop")
        try:
            await task
            out = "finished"
        except asyncio.CancelledError as e:
            out = ("cancelled", e.args)
        return log, out, done, task.cancelled(), fut.cancelled()

    got = compare("catch_continue", scenario)
    assert got == (["CancelledError", "cleaned"], ("cancelled", ("stop",)), ["cleanup"], True, True)


@pytest.mark.parametrize("name", ["cleanup_reraise_catch", "cleanup_reraise_outcome"])
def test_cancelled_work_cleans_up_with_awaits_then_cancels(name):
    cpp = PAIRS[name][0]

    async def scenario(fn):
        loop = asyncio.get_running_loop()
        steps = []

        async def cleanup():
            steps.append("start")
            await asyncio.sleep(0.01)
            steps.append("end")

        ctask = asyncio.ensure_future(cleanup())
        task = asyncio.create_task(fn(loop.create_future(), asyncio.shield(ctask)))
        await asyncio.sleep(0)
        task.cancel()
        await asyncio.sleep(0)
        task.cancel()  # a second cancellation reaches the clean-up's await
        try:
            await task
        except asyncio.CancelledError:
            pass
        await asyncio.sleep(0.02)
        return steps, task.cancelled()

    assert asyncio.run(scenario(cpp)) == asyncio.run(scenario(py_cleanup_reraise)) == (["start", "end"], True)


def test_drain_runs_cleanup_to_the_end_and_cancels_once():
    async def scenario(fn):
        steps = []

        async def cleanup():
            for i in range(3):
                await asyncio.sleep(0.005)
                steps.append(i)
            return "result"

        task = asyncio.create_task(fn(cleanup()))
        for _ in range(3):
            await asyncio.sleep(0.002)
            task.cancel()
        try:
            await task
            out = "finished"
        except asyncio.CancelledError as e:
            out = ("cancelled", e.args)
        return steps, out

    assert compare("drain", scenario) == ([0, 1, 2], ("cancelled", ()))

    async def uncancelled(fn):
        async def failing():
            await asyncio.sleep(0)
            raise OSError("cleanup failed")

        a = await fn(py_ret("fine"))
        try:
            await fn(failing())
        except OSError as e:
            return a, brief(e)

    assert compare("drain", uncancelled) == ("fine", ("OSError", ("cleanup failed",)))


def test_wait_for_timeout_cancels_and_cleans_up():
    async def scenario(fn):
        log = []
        try:
            await asyncio.wait_for(fn(asyncio.get_running_loop().create_future(), log), 0.01)
        except asyncio.TimeoutError:
            log.append("timeout")
        return log

    assert compare("close_probe", scenario) == ["CancelledError", "destroyed", "timeout"]


def test_shield_keeps_the_inner_coroutine_running():
    async def scenario(fn):
        inner = asyncio.ensure_future(fn(asyncio.sleep(0.01, "inner")))
        outer = asyncio.create_task(py_await_one(asyncio.shield(inner)))
        await asyncio.sleep(0)
        outer.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await outer
        return outer.cancelled(), await inner

    assert compare("await_one", scenario) == (True, "inner")


# ---------------------------------------------------------------------------
# Exception chaining


def test_error_in_cleanup_gets_the_handled_error_as_context():
    async def scenario(fn):
        first = ValueError("first")
        try:
            await fn(raiser(first), raiser(KeyError("second")))
        except KeyError as e:
            return brief(e), e.__context__ is first

    assert compare("chain_await", scenario) == (("KeyError", ("second",)), True)

    async def reraise_then(fn):
        first = ValueError("first")
        try:
            await fn(raiser(first), raiser(KeyError("second")))
        except KeyError as e:
            return e.__context__ is first

    for name in ("cleanup_reraise_catch", "cleanup_reraise_outcome"):
        assert asyncio.run(reraise_then(PAIRS[name][0])) is True
    assert asyncio.run(reraise_then(py_cleanup_reraise)) is True


@pytest.mark.parametrize("how", ["context", "from_none", "from", "reraise"])
def test_raise_in_handler_chains_like_python(how):
    async def scenario(fn):
        first = ValueError("first")
        try:
            await fn(raiser(first), how)
        except BaseException as e:
            return (describe(e), e is first, e.__context__ is first if e is not first else None,
                    e.__cause__ is first)

    compare("chain_raise", scenario)


def test_handled_exception_does_not_leak_out_of_the_coroutine():
    async def main():
        await m.chain_await(raiser(ValueError("a")), asyncio.sleep(0))
        try:
            raise KeyError("after")
        except KeyError as e:
            return e.__context__

    assert asyncio.run(main()) is None


# ---------------------------------------------------------------------------
# async with


class Manager:
    def __init__(self, log, result=False, exit_raises=None, value="v"):
        self.log, self.result, self.exit_raises, self.value = log, result, exit_raises, value

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.log.append("aenter")
        return self.value

    async def __aexit__(self, typ, exc, tb):
        await asyncio.sleep(0)
        self.log.append(("aexit", typ.__name__ if typ else None, exc is not None and tb is exc.__traceback__))
        if self.exit_raises is not None:
            raise self.exit_raises
        return self.result


@pytest.mark.parametrize("result", [False, True, None])
@pytest.mark.parametrize("body_exc", [None, "ValueError"])
@pytest.mark.parametrize("exit_raises", [None, "KeyError"])
def test_async_with_manual(result, body_exc, exit_raises):
    async def scenario(fn):
        log = []
        exc = ValueError("body") if body_exc else None
        cm = Manager(log, result, KeyError("exit") if exit_raises else None)
        try:
            out = ("ok", await fn(cm, exc))
        except BaseException as e:
            out = ("raise",) + describe(e) + (e is exc,)
        return log, out

    compare("with_manual", scenario)


@pytest.mark.parametrize("manager, message", [
    (object(), "'object' object does not support the asynchronous context manager protocol"),
    (types.SimpleNamespace(), "'types.SimpleNamespace' object does not support the asynchronous context manager protocol"),
])
def test_async_with_rejects_non_managers(manager, message):
    for fn in (m.with_manual, py_with_manual):
        assert run(fn, manager, None)[1:3] == ("TypeError", (message,))


class NoAexit:
    async def __aenter__(self):
        return 1


class SyncEnter:
    def __aenter__(self):
        return 1

    async def __aexit__(self, *args):
        return False


@pytest.mark.parametrize("manager", [NoAexit(), SyncEnter()])
def test_async_with_protocol_errors_match_python(manager):
    assert run(m.with_manual, manager, None) == run(py_with_manual, manager, None)


@pytest.mark.parametrize("body_raises", [False, True])
def test_async_with_helper(body_raises):
    async def scenario(fn):
        log = []

        async def body(value):
            await asyncio.sleep(0)
            log.append(("body", value))
            if body_raises:
                raise OSError("body")
            return value * 2

        try:
            out = ("ok", await fn(Manager(log, value=21), body))
        except OSError as e:
            out = ("raise", brief(e))
        return log, out

    compare("with_helper", scenario)


def test_cpp_class_is_an_async_context_manager():
    async def main():
        log = []
        async with m.Resource(log) as r:
            log.append(type(r).__name__)
        with contextlib.suppress(ValueError):
            async with m.Resource(log):
                raise ValueError
        return log

    assert asyncio.run(main()) == ["aenter", "Resource", "aexit", "aenter", "ValueError"]


# ---------------------------------------------------------------------------
# The async context manager generator against contextlib.asynccontextmanager

GEN_MODES = ["plain", "cleanup", "swallow", "twice", "noyield", "raise_before", "replace",
             "replace_after_await"]


async def use_gen_cm(factory, mode, body):
    log = []

    async def aw():
        await asyncio.sleep(0)

    exc = ValueError("body") if body == "raise" else None
    try:
        async with factory(log, "V", mode, aw) as v:
            log.append(("body", v))
            if body == "cancel":
                asyncio.current_task().cancel()
                await asyncio.sleep(0)
            if exc is not None:
                raise exc
        out = ("ok",)
    except BaseException as e:
        out = describe(e) + (e is exc, e.__context__ is exc if exc is not None else None)
    return log, out


@pytest.mark.parametrize("mode", GEN_MODES)
@pytest.mark.parametrize("body", ["ok", "raise", "cancel"])
def test_async_cm_generator_matches_contextlib(mode, body):
    got = asyncio.run(use_gen_cm(m.gen_cm, mode, body))
    want = asyncio.run(use_gen_cm(py_gen_cm, mode, body))
    assert got == want


@pytest.mark.parametrize("mode", ["plain", "cleanup", "swallow", "replace"])
def test_async_cm_generator_through_async_with_helper(mode):
    async def scenario(factory):
        log = []

        async def aw():
            await asyncio.sleep(0)

        exc = ValueError("body")
        try:
            out = ("ok", await m.with_manual(factory(log, "V", mode, aw), exc))
        except BaseException as e:
            out = describe(e) + (e is exc,)
        return log, out

    assert asyncio.run(scenario(m.gen_cm)) == asyncio.run(scenario(py_gen_cm))


def test_async_cm_cancelled_during_its_cleanup():
    async def scenario(factory):
        log, calls = [], []

        async def aw():
            calls.append(1)
            if len(calls) == 2:  # the clean-up's await
                asyncio.current_task().cancel()
            await asyncio.sleep(0)

        exc = ValueError("body")
        try:
            async with factory(log, "V", "cleanup", aw):
                raise exc
        except BaseException as e:
            return log, describe(e), e.__context__ is exc

    got = asyncio.run(scenario(m.gen_cm))
    assert got == asyncio.run(scenario(py_gen_cm))
    assert got[1][0] == "CancelledError" and got[2] is True


def test_async_cm_traceback_of_reraised_body_error_is_kept():
    async def main(factory):
        async def aw():
            pass

        exc = ValueError("body")
        try:
            async with factory([], "V", "cleanup", aw):
                raise exc
        except ValueError as e:
            tb, n = e.__traceback__, 0
            while tb is not None:
                n += 1
                tb = tb.tb_next
            return e is exc, n

    assert asyncio.run(main(m.gen_cm)) == asyncio.run(main(py_gen_cm))


# ---------------------------------------------------------------------------
# Coroutine functions


def test_coroutine_function_marker_and_metadata():
    assert asyncio.iscoroutinefunction(m.ret)
    assert not asyncio.iscoroutinefunction(m.plain_ret)
    # The interpreter's own test only knows Python functions on 3.11.
    assert not inspect.iscoroutinefunction(m.ret)
    assert (m.ret.__name__, m.ret.__qualname__, m.ret.__module__) == ("ret", "ret", "_corotest")
    assert "Return x." in m.ret.__doc__
    assert m.ret.__wrapped__ is not None
    assert asyncio.run(m.ret(x=3)) == 3


def test_coroutine_functions_bind_in_classes():
    W = m.make_class()
    w = W()

    async def main():
        return await w.run(1), await W.run(w, 2), await W.make(3), await w.make(4), await W.util(5), await w.util(6)

    assert asyncio.run(main()) == ((w, 1), (w, 2), (W, 3), (W, 4), 5, 6)
    for f in (W.run, w.run, W.make, w.make, W.util, W.__dict__["run"]):
        assert asyncio.iscoroutinefunction(f)
    assert W.run.__qualname__ == "Widget.run"
    c = w.run(1)
    assert c.__qualname__ == "Widget.run"
    c.close()


def test_coroutine_function_signature():
    assert str(inspect.signature(m.ret)) == "(x: 'object | None') -> 'object'"
    assert inspect.signature(m.ret_none).return_annotation == "None"
    sig = inspect.signature(m.with_defaults)
    assert [(p.name, p.kind.name, p.default) for p in sig.parameters.values()] == [
        ("a", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
        ("b", "POSITIONAL_OR_KEYWORD", 2),
        ("c", "KEYWORD_ONLY", None),
    ]
    assert asyncio.run(m.with_defaults(1)) == (1, 2, None)
    assert asyncio.run(m.with_defaults(1, c=3)) == (1, 2, 3)
    W = m.make_class()
    assert list(inspect.signature(W().run).parameters) == ["x"]
    # None is refused where the parameter does not accept it, as nanobind does.
    assert asyncio.run(m.ret(None)) is None
    with pytest.raises(TypeError, match="incompatible function arguments"):
        m.await_then_raise(None, ValueError())


def test_stub_generator_writes_async_defs(tmp_path):
    """The build runs nanobind's stubgen on every module: it must cope."""
    import nanobind

    stubgen = os.path.join(os.path.dirname(nanobind.__file__), "stubgen.py")
    out = tmp_path / "_corotest.pyi"
    folder = os.path.dirname(m.__file__)
    subprocess.run([sys.executable, stubgen, "-q", "-i", folder, "-m", "_corotest", "-o", str(out)],
                   check=True, env={**os.environ, "PYTHONPATH": folder})
    text = out.read_text()
    assert 'async def ret(x: object | None) -> object:\n    """Return x."""' in text
    assert "async def ret_none(aw: object) -> None: ..." in text
    assert "async def with_defaults(a: object, b: object = 2, *, c: object | None = None) -> object: ..." in text


@pytest.mark.parametrize("call", [
    lambda: m.ret(),
    lambda: m.ret(1, 2),
    lambda: m.ret(y=1),
    lambda: m.ret_int("x"),
    lambda: m.make_class()().run(),
    lambda: m.await_then_raise(None, None),
    lambda: m.noop(1),
])
def test_bad_arguments_fail_at_the_call(call):
    before = m.live_frames()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError):
            call()
        gc.collect()
    assert m.live_frames() == before


# ---------------------------------------------------------------------------
# Garbage collection


class Holder:
    pass


@pytest.mark.parametrize("impl", ["cpp", "py"])
@pytest.mark.parametrize("through", ["parameter", "local", "awaited"])
def test_cycle_through_suspended_coroutine_is_collected(impl, through):
    gc.collect()
    before = m.live_frames()
    log = []
    h = Holder()
    wr = weakref.ref(h)
    if through == "parameter":
        c = (m.hold if impl == "cpp" else py_hold)(h, forever(), log)
    elif through == "local":
        box = [h]
        c = (m.hold_local if impl == "cpp" else py_hold_local)(box.pop, forever(), log)
    else:
        c = pick("close_probe", impl)(holding(h), log)
    h.coro = c
    c.send(None)
    del h, c
    gc.collect()
    assert wr() is None
    assert "destroyed" in log
    assert m.live_frames() == before


async def py_hold(holder, fut, log):
    try:
        await fut
    finally:
        log.append("destroyed")


async def py_hold_local(factory, fut, log):
    try:
        local = factory()  # noqa: F841 - held across the await
        factory = None
        await fut
    finally:
        log.append("destroyed")


@types.coroutine
def holding(obj):
    while True:
        yield obj and None


class CycleManager:
    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return False


@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_cycle_through_async_with_is_collected(impl):
    gc.collect()
    before = m.live_frames()
    manager = CycleManager()
    wr = weakref.ref(manager)

    async def body(value):
        await forever()

    c = pick("with_helper", impl)(manager, body)
    manager.coro = c
    c.send(None)
    del manager, c
    gc.collect()
    assert wr() is None
    assert m.live_frames() == before


@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_cycle_through_async_cm_in_its_cleanup_is_collected(impl):
    gc.collect()
    before = m.live_frames()
    h = Holder()
    wr = weakref.ref(h)
    calls = []

    def aw():
        calls.append(1)
        return forever() if len(calls) == 2 else asyncio.sleep(0)

    cm = pick("gen_cm", impl)([], h, "cleanup", aw)
    h.cm = cm
    enter = cm.__aenter__()
    assert script(enter, [("send", None), ("send", None)])[-1] == ("stop", h)
    # The error thrown in also holds `h`: whichever part the collector closes
    # first, nothing dies while another part is still running.
    h.exit = cm.__aexit__(ValueError, ValueError(h), None)
    h.exit.send(None)  # now suspended in the generator's clean-up
    del h, cm, enter
    gc.collect()
    assert wr() is None
    assert m.live_frames() == before


def test_traversal_while_the_frame_tears_down():
    """The collector may look at a coroutine whose parameters are being destroyed."""
    seen = []

    class Last:
        def __del__(self):
            seen.append(sorted(type(r).__name__ for r in gc.get_referents(coro)))

    coro = m.hold(Last(), forever(), [])
    coro.send(None)
    coro.close()  # the frame ends: its parameters go, `Last` last
    assert seen and "list" not in seen[0]


@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_cycle_through_the_handled_exception_is_collected(impl):
    """Suspended in its clean-up: the error being handled leads back to it."""
    gc.collect()
    before = m.live_frames()
    h = Holder()
    wr = weakref.ref(h)

    async def failing(holder):
        raise ValueError  # its traceback keeps this frame, and so `holder`

    c = pick("cleanup_reraise_catch", impl)(failing(h), forever())
    h.coro = c
    c.send(None)
    del h, c
    gc.collect()
    assert wr() is None
    assert m.live_frames() == before
