import asyncio
import pathlib

import pytest

import utils.scanpass as scanpass
from utils.scanpass import session_qrcode

PAGE = object()
ACCOUNT = "cookies/acct.json"


class Recorder:
    """A caller's save callback: hands out the next info of `infos` and records its calls."""

    def __init__(self, *infos, error=None):
        self.infos = list(infos)
        self.calls = []
        self.error = error

    async def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.infos.pop(0)

    @property
    def previous(self):
        return [kwargs["previous_qrcode_path"] for _, kwargs in self.calls]


class Refresher:
    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    async def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answers.pop(0)


@pytest.fixture
def removals(monkeypatch):
    """Record every removal the session asks for, and still remove."""
    seen = []
    real = scanpass.remove_qrcode_file

    def spy(path):
        seen.append(path)
        return real(path)

    monkeypatch.setattr(scanpass, "remove_qrcode_file", spy)
    return seen


def image(tmp_path, name):
    path = tmp_path / name
    path.write_bytes(b"png")
    return path


def test_entry_poll_and_exit(tmp_path, removals):
    first, second = image(tmp_path, "a.png"), image(tmp_path, "b.png")
    save = Recorder({"image_path": str(first)}, {"image_path": second})
    refresh = Refresher(False, True)

    async def run():
        manager = session_qrcode(PAGE, ACCOUNT, save, refresh)
        assert save.calls == []  # nothing runs before entering
        async with manager as poll:
            assert callable(poll)
            assert save.calls == [((PAGE, ACCOUNT), {"previous_qrcode_path": None})]
            assert await poll() is None  # page unchanged: no save
            assert len(save.calls) == 1
            assert await poll() is None  # renewed code: saved again
            assert first.exists() and second.exists()
        return poll

    asyncio.run(run())
    assert refresh.calls == [((PAGE,), {}), ((PAGE,), {})]
    assert save.previous == [None, first]
    assert isinstance(save.previous[1], pathlib.Path)
    # Only the last kept image is removed; the first was the callback's business.
    assert removals == [second]
    assert first.exists() and not second.exists()


def test_keyword_arguments_and_no_refresh(tmp_path):
    first = image(tmp_path, "a.png")
    save = Recorder({"image_path": first})

    async def run():
        async with session_qrcode(page=PAGE, account_file=ACCOUNT, save_qrcode=save) as poll:
            for _ in range(3):
                assert await poll() is None

    asyncio.run(run())
    assert len(save.calls) == 1
    assert not first.exists()


@pytest.mark.parametrize("info", [{}, {"image_path": ""}, {"image_path": None}])
def test_save_without_image_forgets_previous_path(tmp_path, removals, info):
    first = image(tmp_path, "a.png")
    save = Recorder({"image_path": first}, info, info)

    async def run():
        async with session_qrcode(PAGE, ACCOUNT, save, Refresher(True, True)) as poll:
            await poll()
            await poll()

    asyncio.run(run())
    assert save.previous == [None, first, None]
    assert removals == [None]
    assert first.exists()  # forgotten, so left alone


def test_info_is_read_through_get_and_item_access(tmp_path):
    target = image(tmp_path, "a.png")
    reads = []

    class Info:
        def get(self, key, default=None):
            reads.append(("get", key))
            return str(target)

        def __getitem__(self, key):
            reads.append(("item", key))
            return str(target)

    async def run():
        async with session_qrcode(PAGE, ACCOUNT, Recorder(Info())):
            pass

    asyncio.run(run())
    assert reads == [("get", "image_path"), ("item", "image_path")]
    assert not target.exists()


def test_image_already_gone_on_exit(tmp_path):
    target = image(tmp_path, "a.png")

    async def run():
        async with session_qrcode(PAGE, ACCOUNT, Recorder({"image_path": target})):
            target.unlink()

    asyncio.run(run())


def test_removal_os_error_is_ignored_and_body_error_kept(tmp_path, monkeypatch):
    def refuse(path):
        raise PermissionError(13, "denied", str(path))

    monkeypatch.setattr(scanpass, "remove_qrcode_file", refuse)
    body_error = ValueError("body")

    async def clean():
        async with session_qrcode(PAGE, ACCOUNT, Recorder({"image_path": "a.png"})):
            pass

    async def failing():
        async with session_qrcode(PAGE, ACCOUNT, Recorder({"image_path": "a.png"})):
            raise body_error

    asyncio.run(clean())
    with pytest.raises(ValueError) as info:
        asyncio.run(failing())
    assert info.value is body_error


def test_other_removal_error_replaces_body_error(monkeypatch):
    def broken(path):
        raise RuntimeError("removal broke")

    monkeypatch.setattr(scanpass, "remove_qrcode_file", broken)

    async def run():
        async with session_qrcode(PAGE, ACCOUNT, Recorder({"image_path": "a.png"})):
            raise ValueError("body")

    with pytest.raises(RuntimeError, match="removal broke") as info:
        asyncio.run(run())
    assert isinstance(info.value.__context__, ValueError)


def test_body_error_removes_image_and_propagates(tmp_path):
    target = image(tmp_path, "a.png")
    error = ValueError("boom")

    async def run():
        async with session_qrcode(PAGE, ACCOUNT, Recorder({"image_path": target})):
            raise error

    with pytest.raises(ValueError) as info:
        asyncio.run(run())
    assert info.value is error
    assert not target.exists()


@pytest.mark.parametrize("make_save", [
    lambda: Recorder(error=ConnectionError("page gone")),
    lambda: Recorder(["no", "get"]),
    lambda: (lambda page, account_file, previous_qrcode_path: {"image_path": "x.png"}),
])
def test_failed_first_save_leaves_the_entry(removals, make_save):
    ran = []

    async def run():
        async with session_qrcode(PAGE, ACCOUNT, make_save()):
            ran.append(True)

    with pytest.raises((ConnectionError, AttributeError, TypeError)):
        asyncio.run(run())
    assert ran == []
    assert removals == [None]


def test_poll_errors_keep_the_kept_path(tmp_path, removals):
    first = image(tmp_path, "a.png")
    save = Recorder({"image_path": first})

    async def failing_refresh(page):
        raise LookupError("refresh broke")

    async def run():
        async with session_qrcode(PAGE, ACCOUNT, save, failing_refresh) as poll:
            with pytest.raises(LookupError):
                await poll()

    asyncio.run(run())
    assert len(save.calls) == 1  # the failing refresh ran no save
    assert removals == [first]


def test_failed_save_in_poll_keeps_previous_path(tmp_path, removals):
    first = image(tmp_path, "a.png")
    save = Recorder({"image_path": first})

    async def run():
        async with session_qrcode(PAGE, ACCOUNT, save, Refresher(True)) as poll:
            save.error = ConnectionError("save broke")
            with pytest.raises(ConnectionError):
                await poll()

    asyncio.run(run())
    assert save.previous == [None, first]
    assert removals == [first]


def test_cancellation_while_polling_removes_image(tmp_path):
    target = image(tmp_path, "a.png")
    started = []

    async def slow_refresh(page):
        started.append(True)
        await asyncio.sleep(3600)
        return False

    async def session():
        async with session_qrcode(PAGE, ACCOUNT, Recorder({"image_path": target}), slow_refresh) as poll:
            await poll()

    async def run():
        task = asyncio.create_task(session())
        while not started:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert not target.exists()


def test_poll_still_works_after_closing(tmp_path):
    first, late = image(tmp_path, "a.png"), image(tmp_path, "late.png")
    save = Recorder({"image_path": first}, {"image_path": late})

    async def run():
        async with session_qrcode(PAGE, ACCOUNT, save, Refresher(True)) as poll:
            pass
        await poll()

    asyncio.run(run())
    assert save.previous == [None, first]
    assert not first.exists() and late.exists()


def test_poll_returns_a_fresh_coroutine_each_call(tmp_path):
    save = Recorder({"image_path": image(tmp_path, "a.png")})

    async def run():
        async with session_qrcode(PAGE, ACCOUNT, save) as poll:
            first, second = poll(), poll()
            assert first is not second
            assert asyncio.iscoroutine(first)
            assert await first is None and await second is None

    asyncio.run(run())


def test_poll_is_a_coroutine_function(tmp_path):
    save = Recorder({"image_path": image(tmp_path, "a.png")})

    async def run():
        async with session_qrcode(PAGE, ACCOUNT, save) as poll:
            assert asyncio.iscoroutinefunction(poll)
            assert poll.__name__ == "poll"

    asyncio.run(run())


def test_cycle_through_the_session_is_collected(tmp_path):
    import gc
    import weakref

    class Page:
        pass

    def one_session():
        page = Page()
        holder = {}

        async def save(page, account_file, previous_qrcode_path=None):
            holder.get("poll")  # the callback reaches the session's poll
            return {"image_path": str(image(tmp_path, "a.png"))}

        async def run():
            async with session_qrcode(page, ACCOUNT, save) as poll:
                holder["poll"] = poll  # holder -> poll -> session -> save -> holder

        asyncio.run(run())
        return weakref.ref(page), weakref.ref(holder["poll"])

    page_alive, poll_alive = one_session()
    assert poll_alive() is not None  # kept alive by the cycle alone
    gc.collect()
    assert page_alive() is None and poll_alive() is None
