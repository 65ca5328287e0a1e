"""The coroutine sources hold none of the statement forms GCC 12 miscompiles
(tools/coro_forms.py), and the checker tells those forms from the safe ones."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOL = ROOT / "tools" / "coro_forms.py"

sys.path.insert(0, str(TOOL.parent))
import coro_forms  # noqa: E402

sys.path.pop(0)


def test_the_sources_hold_no_miscompiled_form():
    result = subprocess.run([sys.executable, str(TOOL)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("body, forms", [
    # the forms that release objects twice
    ("co_await f(ok ? a : nb::none());", ["conditional"]),
    ("co_await self.attr(\"x\")(c, b,\n    started ? driver : nb::none());", ["conditional"]),
    ("nb::object r = co_await f(pick(ok ? a : b));", ["conditional"]),
    ("co_yield ok ? a : b;", ["conditional"]),
    ("if (truthy(co_await f(x))) return;", ["nested"]),
    ("g(co_await f(x));", ["nested"]),
    ("nb::object r = wrap(co_await f(x));", ["nested"]),
    ("co_await async_with(m, [&](nb::object p) { return body(p); });", ["closure"]),
    ("co_await run([=] { return 1; });", ["closure"]),
    # safe forms
    ("co_await f(x);", []),
    ("nb::object started = ok ? a : nb::none();\nco_await f(started);", []),
    ("nb::object r = co_await f(x);", []),
    ("result.value = co_await cm.enter();", []),
    ("slot[0] = co_await f(x);", []),
    ("auto keep = co_await ravik::keep(a, b);", []),
    ("co_return co_await std::move(aw);", []),
    ("if (ok)\n    co_await f(x);\nelse\n    co_await g(x);", []),
    ("for (int i = 0; i < n; ++i)\n    co_await sleep(zero);", []),
    ("auto body = [&](nb::object p) { return g(p); };\nco_await async_with(m, body);", []),
    ("co_await f(slot[0]);", []),
    ("co_await f(\"a ? b : c\");  // why? it is text", []),
    ("/* co_await g(co_await f(x)); */ co_await f(x);", []),
    ("bool ok = a && b ? true : false;", []),
])
def test_forms_are_told_apart(body, forms):
    found = coro_forms.check_text("Coro f() {\n" + body + "\n}\n")
    assert [form for _, form, _ in found] == forms


def test_a_finding_names_file_line_and_form(tmp_path):
    source = tmp_path / "flow.cpp"
    source.write_text("VoidCoro f(bool ok) {\n    nb::object a;\n"
                      "    co_await g(ok ? a : nb::none());\n}\n", encoding="utf-8")
    result = subprocess.run([sys.executable, str(TOOL), str(tmp_path)],
                            capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stdout.startswith(f"{source}:3: conditional: co_await g(ok ? a : nb::none())")
