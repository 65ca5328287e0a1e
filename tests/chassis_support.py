"""Scripted stand-ins for the browser automation objects a teardown closes,
and an event-loop runner that collects what the loop reports.

Each fake records its steps in a shared log and follows one mode:
  "ok"         closes at once;
  "fail"       raises an ordinary error at once;
  "closed"     raises the library's error for an object already closed;
  "hang"       waits until released (then returns, or raises if `late_error`);
  "base"       raises a non-ordinary exception (Abort, a BaseException) at once.
"""
import asyncio
import gc


class Abort(BaseException):
    """An exception that is not an ordinary error (not derived from Exception)."""


class Step:
    """One close operation of a fake: its mode, its log entry, its hang gate."""

    def __init__(self, name, log, mode="ok", late_error=False):
        self.name = name
        self.log = log
        self.mode = mode
        self.late_error = late_error
        self.started = 0
        self.finished = False
        self.cancelled = False
        self._release = None

    def release(self):
        if self._release is None:
            self._release = asyncio.Event()
        self._release.set()

    async def run(self, *args):
        self.started += 1
        self.log.append(self.name if not args else (self.name, args))
        if self.mode == "fail":
            raise RuntimeError(f"{self.name} failed")
        if self.mode == "closed":
            raise RuntimeError(f"{self.name}: Target page, context or browser has been closed")
        if self.mode == "base":
            raise Abort(self.name)
        if self.mode == "hang":
            if self._release is None:
                self._release = asyncio.Event()
            try:
                await self._release.wait()
            except asyncio.CancelledError:
                self.cancelled = True
                raise
            if self.late_error:
                raise RuntimeError(f"{self.name} failed late")
        self.finished = True


class FakeClosable:
    """A browser or a context: `close()` returns a coroutine."""

    def __init__(self, name, log, mode="ok", late_error=False):
        self.step = Step(f"{name}.close", log, mode, late_error)

    def close(self):
        return self.step.run()


class FakeDriver:
    """A started driver handle: `__aexit__(None, None, None)` stops it."""

    def __init__(self, log, mode="ok", late_error=False):
        self.step = Step("driver.exit", log, mode, late_error)

    async def __aenter__(self):
        return self

    def __aexit__(self, *exc_info):
        return self.step.run(*exc_info)


class NoClose:
    """An object without a usable close."""


class SyncClose:
    """A close that returns something that cannot be awaited."""

    def __init__(self, log):
        self.log = log

    def close(self):
        self.log.append("sync.close")
        return None


def run(main, *, timeout=10.0):
    """Run `main()` on a fresh loop; return (result, reports of the loop).

    The loop's exception handler collects every report (such as "Task
    exception was never retrieved"); garbage is collected before the loop
    closes so abandoned tasks are judged while the handler is installed.
    """
    reports = []

    async def wrapper():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda _loop, context: reports.append(context))
        try:
            return await asyncio.wait_for(main(), timeout)
        finally:
            await asyncio.sleep(0)
            gc.collect()
            await asyncio.sleep(0)

    result = asyncio.run(wrapper())
    gc.collect()
    return result, reports


def never_retrieved(reports):
    return [r for r in reports if "never retrieved" in str(r.get("message", ""))]
