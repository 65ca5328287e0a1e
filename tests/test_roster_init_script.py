"""utils.roster.set_init_script: the set-up step of every new browser context."""
import asyncio
import inspect

import pytest

import utils.roster as roster


class Untouchable:
    """A context stand-in that records every attribute access made on it."""

    def __init__(self):
        object.__setattr__(self, "touched", [])

    def __getattribute__(self, name):
        if name not in ("touched", "__class__", "__dict__"):
            object.__getattribute__(self, "touched").append(name)
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("make", [object, Untouchable, lambda: None, dict],
                         ids=["bare object", "recording", "None", "dict"])
def test_awaiting_gives_the_same_object(make):
    context = make()
    assert asyncio.run(roster.set_init_script(context)) is context


def test_keyword_form():
    context = object()
    assert asyncio.run(roster.set_init_script(context=context)) is context


def test_nothing_is_read_from_the_context():
    context = Untouchable()
    coro = roster.set_init_script(context)
    assert asyncio.run(coro) is context
    assert object.__getattribute__(context, "touched") == []


def test_returns_a_coroutine_that_finishes_without_suspending():
    context = object()
    coro = roster.set_init_script(context)
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value is context


def test_each_call_makes_a_new_coroutine():
    first, second = roster.set_init_script(1), roster.set_init_script(2)
    assert first is not second
    assert asyncio.run(second) == 2 and asyncio.run(first) == 1


def test_awaited_inside_a_running_loop():
    async def main():
        contexts = [object() for _ in range(5)]
        results = await asyncio.gather(*(roster.set_init_script(c) for c in contexts))
        return contexts, results

    contexts, results = asyncio.run(main())
    assert all(a is b for a, b in zip(contexts, results))


def test_usable_as_a_coroutine_function():
    assert asyncio.iscoroutinefunction(roster.set_init_script)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1, 2), {}),
    ((), {"ctx": 1}),
    ((1,), {"context": 1}),
])
def test_argument_errors_at_the_call(args, kwargs):
    with pytest.raises(TypeError):
        roster.set_init_script(*args, **kwargs)
