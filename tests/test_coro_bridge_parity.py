"""The C++ coroutine bridge in the corners where a Python coroutine shows
itself: the exception context set when an error arrives while another is
being handled, inspect's view of its state, iteration outside `await`, and
its entry in tracebacks.

Each scenario runs with a C++ coroutine of the test module ``_corotest`` and
with its Python ``async def`` counterpart, and both must give the same.
"""
import asyncio
import collections.abc
import inspect
import sys
import traceback
import types

import pytest

import _corotest as m
from test_coro_bridge import PAIRS, Catcher, brief, forever, pick, py_cleanup_reraise


async def failing(exc):
    raise exc


# ---------------------------------------------------------------------------
# The exception context of an error that arrives while the coroutine awaits
# its clean-up (the work's error being handled)


class Passer(Catcher):
    """Awaitable whose iterator waits for ever; its throw() notes the
    exception being handled as it sees it, and raises what it is given (or
    `instead`); its close() raises `on_close` when given."""

    def __init__(self, log, instead=None, on_close=None):
        super().__init__(log)
        self.instead, self.on_close = instead, on_close

    def throw(self, *args):
        self.log.append(("throw sees", brief(sys.exc_info()[1])))
        raise self.instead if self.instead is not None else args[-1] if len(args) > 1 else args[0]

    def close(self):
        self.log.append("close")
        if self.on_close is not None:
            raise self.on_close


class NoThrow:
    """Awaitable whose iterator has neither throw() nor close()."""

    def __await__(self):
        return iter([None] * 10)


async def py_sleeper():
    await forever()


def handled_then(action):
    """Drives fn(failing(work error), clean-up) by hand: the work fails at
    once, the clean-up is awaited with its error being handled, then `action`
    (the clean-up, the coroutine) acts; gives what escapes, its context, and
    the log."""

    def scenario(fn, log):
        first = ValueError("work")
        cleanup = CLEANUPS[action[0]](log)
        c = fn(failing(first), cleanup)
        c.send(None)  # the work fails; the clean-up is awaited
        try:
            action[1](c)
        except BaseException as e:  # noqa: BLE001 - compared as data
            return (brief(e), "context is the work's error" if e.__context__ is first
                    else brief(e.__context__), log)
        return ("nothing escaped", log)

    return scenario


CLEANUPS = {
    "passer": lambda log: Passer(log),
    "passer_replacing": lambda log: Passer(log, instead=KeyError("replaced")),
    "passer_close_raises": lambda log: Passer(log, on_close=KeyError("close")),
    "generator_close_raises": lambda log: raises_as_it_closes(),
    "no_throw": lambda log: NoThrow(),
    "python_coroutine": lambda log: py_sleeper(),
    "cpp_coroutine": lambda log: m.await_one(forever()),
}

HANDLED_CASES = {
    "throw into an iterator with throw()": ("passer", lambda c: c.throw(KeyError("k"))),
    "throw answered by another error": ("passer_replacing", lambda c: c.throw(KeyError("k"))),
    "throw, old signature": ("passer", lambda c: c.throw(KeyError, KeyError("k"), None)),
    "throw into an iterator without throw()": ("no_throw", lambda c: c.throw(KeyError("k"))),
    "throw into a Python coroutine": ("python_coroutine", lambda c: c.throw(KeyError("k"))),
    "throw into a C++ coroutine": ("cpp_coroutine", lambda c: c.throw(KeyError("k"))),
    "close, the iterator's close() raises": ("passer_close_raises", lambda c: c.close()),
    "close, the awaited generator raises": ("generator_close_raises", lambda c: c.close()),
}


@pytest.mark.parametrize("name", ["cleanup_reraise_catch", "cleanup_reraise_outcome"])
@pytest.mark.parametrize("case", sorted(HANDLED_CASES))
def test_error_arriving_in_a_clean_up_has_the_handled_error_as_context(case, name):
    scenario = handled_then(HANDLED_CASES[case])
    got = scenario(PAIRS[name][0], [])
    want = scenario(py_cleanup_reraise, [])
    assert got == want
    assert got[1] == "context is the work's error"


@types.coroutine
def raises_as_it_closes():
    try:
        while True:
            yield
    finally:
        raise KeyError("closing")  # its context: the GeneratorExit


@pytest.mark.parametrize("cleanup", ["plain", "raising as it closes"])
def test_close_in_a_clean_up_delivers_with_the_handled_error_as_context(cleanup):
    got = []
    for fn in PAIRS["cleanup_reraise_catch"]:
        log = []
        first = ValueError("work")
        c = fn(failing(first), raises_as_it_closes() if cleanup != "plain" else forever(), log)
        c.send(None)
        try:
            c.close()
        except KeyError as e:
            log.append(("escaped", e.__context__ is first))
        got.append([(name, context is first) if name != "escaped" else (name, context)
                    for name, context in log])
    assert got[0] == got[1]
    assert got[0][0][1] is True


async def cancelled_in_clean_up(fn, how):
    """The task running fn(work, clean-up) fails its work, then its clean-up
    is cancelled, fails, or is cancelled inside a task of its own."""
    loop = asyncio.get_running_loop()
    first = ValueError("work")
    fut = loop.create_future()
    if how == "future fails":
        cleanup = fut
    elif how == "awaited sleep":
        cleanup = asyncio.sleep(3600)
    else:
        cleanup = fut
    task = asyncio.ensure_future(fn(failing(first), cleanup))
    for _ in range(3):
        await asyncio.sleep(0)
    if how == "future fails":
        fut.set_exception(KeyError("clean-up"))
    else:
        task.cancel()
    try:
        await task
    except BaseException as e:  # noqa: BLE001
        return brief(e), e.__context__ is first, brief(e.__context__)
    return "nothing escaped"


@pytest.mark.parametrize("name", ["cleanup_reraise_catch", "cleanup_reraise_outcome"])
@pytest.mark.parametrize("how", ["task cancelled", "future fails", "awaited sleep"])
def test_task_cancelled_or_failed_in_a_clean_up_has_the_handled_error_as_context(how, name):
    got = asyncio.run(cancelled_in_clean_up(PAIRS[name][0], how))
    want = asyncio.run(cancelled_in_clean_up(py_cleanup_reraise, how))
    assert got == want
    assert got[1] is True


class SlowExit:
    """An async context manager whose __aexit__ waits (to be cancelled there)."""

    async def __aenter__(self):
        return "v"

    async def __aexit__(self, typ, exc, tb):
        await asyncio.sleep(3600)


@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_aexit_cancelled_after_the_body_raised_has_the_body_error_as_context(impl):
    async def main():
        body = ValueError("body")
        task = asyncio.ensure_future(pick("with_manual", impl)(SlowExit(), body))
        for _ in range(3):
            await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError as e:
            return e.__context__ is body

    assert asyncio.run(main()) is True


@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_throw_passed_down_sees_no_handled_exception(impl):
    # Only the frame that handles the error sees it: the awaited iterator's
    # throw() runs outside it.
    log = []
    c = pick("cleanup_reraise_catch", impl)(failing(ValueError("work")), Passer(log))
    c.send(None)
    with pytest.raises(KeyError):
        c.throw(KeyError("k"))
    assert log == [("throw sees", None)]


@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_error_thrown_in_with_nothing_handled_has_no_context(impl):
    c = pick("await_one", impl)(Passer([]))
    c.send(None)
    try:
        raise OSError("outside")
    except OSError:
        with pytest.raises(KeyError) as info:
            c.throw(KeyError("k"))
    # the caller's handled error, as Python's throw() sets it
    assert brief(info.value.__context__) == ("OSError", ("outside",))


# ---------------------------------------------------------------------------
# inspect's view


class Look:
    """Awaitable that notes the state of `self.coro` while it is awaited."""

    def __init__(self, seen):
        self.seen, self.coro = seen, None

    def __await__(self):
        self.seen.append(inspect.getcoroutinestate(self.coro))
        yield


@pytest.mark.parametrize("impl", ["cpp", "py"])
@pytest.mark.parametrize("end", ["close", "finish", "raise"])
def test_inspect_reads_the_four_states(impl, end):
    seen = []
    look = Look(seen)
    c = look.coro = pick("await_one", impl)(look)
    seen.append(inspect.getcoroutinestate(c))
    c.send(None)
    seen.append(inspect.getcoroutinestate(c))
    if end == "close":
        c.close()
    elif end == "finish":
        with pytest.raises(StopIteration):
            c.send(None)
    else:
        with pytest.raises(KeyError):
            c.throw(KeyError("k"))
    seen.append(inspect.getcoroutinestate(c))
    assert seen == ["CORO_CREATED", "CORO_RUNNING", "CORO_SUSPENDED", "CORO_CLOSED"]


@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_frame_and_code_are_there_until_it_is_closed(impl):
    fn = pick("await_one", impl)
    c = fn(forever())
    for step in ("created", "suspended"):
        assert isinstance(c.cr_frame, types.FrameType), step
        assert isinstance(c.cr_code, types.CodeType), step
        assert c.cr_frame.f_code is c.cr_code
        assert c.cr_code.co_name == fn.__name__
        c.send(None)
    c.close()
    assert (c.cr_frame, c.cr_suspended, c.cr_running) == (None, False, False)


# ---------------------------------------------------------------------------
# Iteration outside `await`


def yield_from(c):
    def gen():
        return (yield from c)

    return list(gen())


ITERATIONS = {
    "iter": iter,
    "list": list,
    "for": lambda c: [x for x in c],
    "tuple": tuple,
    "yield from in a generator": yield_from,
}


@pytest.mark.parametrize("impl", ["cpp", "py"])
@pytest.mark.parametrize("form", sorted(ITERATIONS))
def test_iteration_is_refused_and_runs_nothing(impl, form):
    c = pick("ret", impl)(5)
    with pytest.raises(TypeError):
        ITERATIONS[form](c)
    assert inspect.getcoroutinestate(c) == "CORO_CREATED"
    with pytest.raises(StopIteration) as stop:  # the result is still there
        c.send(None)
    assert stop.value.value == 5


@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_it_is_no_iterator_to_collections_abc(impl):
    c = pick("ret", impl)(5)
    abc = collections.abc
    assert [isinstance(c, t) for t in (abc.Iterable, abc.Iterator, abc.Generator)] == [False] * 3
    assert [isinstance(c, t) for t in (abc.Awaitable, abc.Coroutine)] == [True] * 2
    assert not hasattr(c, "__iter__")
    c.close()


@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_awaited_from_python_with_a_trace_function_set(impl):
    # While tracing, the interpreter steps an awaited iterator with next().
    fn = pick("await_one", impl)

    async def main():
        return await fn(asyncio.sleep(0, "slept"))

    calls = []

    def tracer(frame, event, arg):
        calls.append(event)
        return tracer

    sys.settrace(tracer)
    try:
        got = asyncio.run(main())
    finally:
        sys.settrace(None)
    assert got == "slept" and calls


@pytest.mark.parametrize("impl", ["cpp", "py"])
def test_yield_from_in_a_generator_based_coroutine(impl):
    @types.coroutine
    def legacy():
        return (yield from pick("await_one", impl)(asyncio.sleep(0, "slept")))

    async def main():
        return await legacy()

    assert asyncio.run(main()) == "slept"


# ---------------------------------------------------------------------------
# Tracebacks


async def raiser():
    await asyncio.sleep(0)
    raise KeyError("k")


def entries(fn, *args):
    """The functions a KeyError raised under fn(*args) passes, caller first
    (fn itself as "fn")."""

    async def caller():
        try:
            await fn(*args)
        except KeyError as e:
            return ["fn" if f.name == fn.__name__ else f.name
                    for f in traceback.extract_tb(e.__traceback__)]

    return asyncio.run(caller())


TRACEBACKS = {
    "one level": ("await_one", lambda: (raiser(),)),
    "four levels": ("chain", lambda: (3, raiser())),
    "raised in the coroutine": ("await_then_raise", lambda: (asyncio.sleep(0), KeyError("k"))),
    "re-raised after a clean-up": ("cleanup_reraise_catch", lambda: (raiser(), asyncio.sleep(0))),
    "re-raised from an outcome": ("cleanup_reraise_outcome", lambda: (raiser(), asyncio.sleep(0))),
}


@pytest.mark.parametrize("case", sorted(TRACEBACKS))
def test_traceback_has_an_entry_for_each_coroutine(case):
    name, args = TRACEBACKS[case]
    cpp, py = PAIRS[name]
    got, want = entries(cpp, *args()), entries(py, *args())
    assert got == want
    assert "fn" in got


def test_traceback_entry_names_the_source_file_and_line():
    async def caller():
        try:
            await m.await_one(raiser())
        except KeyError as e:
            return traceback.extract_tb(e.__traceback__)[1]

    entry = asyncio.run(caller())
    assert entry.name == "await_one"
    assert entry.filename.endswith("corotest.cpp") and entry.lineno > 0
    # the line of the co_await the error came through
    assert "co_await" in entry.line
