"""The .pyi stubs shipped beside the native modules.

They are checked against the modules with mypy's stubtest (allowlist in
tests/stubtest_allowlist.txt), must not depend on the machine that generated
them, and must serve a type checker reading a user's script.
"""
import ast
import importlib
import importlib.machinery
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from support import PKG_DIR, child_env

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALLOWLIST = os.path.join(REPO, "tests", "stubtest_allowlist.txt")
STUBFIX = os.path.join(REPO, "tools", "stubfix.py")


def _native_modules():
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    names = set()
    for path in PKG_DIR.rglob("*"):
        if path.name.endswith(suffixes):
            rel = path.relative_to(PKG_DIR)
            names.add(".".join(rel.parts[:-1] + (rel.name.partition(".")[0],)))
    return sorted(names)


NATIVE_MODULES = _native_modules()


def _stub_path(module):
    return PKG_DIR.joinpath(*module.split(".")).with_suffix(".pyi")


def _stub_tree(module):
    return ast.parse(_stub_path(module).read_text(encoding="utf-8"))


def _mypy_env(home, tmp_path):
    """Environment for mypy: the package's stubs and Python sources, copied.

    mypy refuses a MYPYPATH inside site-packages, where an installed package
    lives, and leaves its cache in its working folder: it reads a copy and
    runs in a folder of the test's own.  The modules themselves are imported
    from the package (PYTHONPATH)."""
    copy = tmp_path / "stubs"
    shutil.copytree(PKG_DIR, copy, ignore=lambda folder, names: [
        n for n in names
        if not (n.endswith((".pyi", ".py")) or os.path.isdir(os.path.join(folder, n)))
        or n == "__pycache__"])
    return child_env(home, {"MYPYPATH": str(copy)})


def test_every_native_module_ships_a_stub():
    assert len(NATIVE_MODULES) >= 15, NATIVE_MODULES
    missing = [m for m in NATIVE_MODULES if not _stub_path(m).is_file()]
    assert not missing


def test_stubtest_accepts_every_module(fresh_home, tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--allowlist", ALLOWLIST, *NATIVE_MODULES],
        cwd=tmp_path, env=_mypy_env(fresh_home, tmp_path),
        capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-3000:]


# ------------------------------------------------------------ allowlist


def _allowlist_entries():
    """(reason, regex) pairs; every entry must have its reason right above it."""
    entries = []
    previous = ""
    with open(ALLOWLIST, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if line and not line.startswith("#"):
                assert previous.startswith("#"), f"allowlist line {number} has no reason above it"
                entries.append((previous.lstrip("# "), line))
            previous = line
    return entries


def _stub_function_paths(module):
    paths = []
    for node in _stub_tree(module).body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            paths.append(f"{module}.{node.name}")
        elif isinstance(node, ast.ClassDef):
            paths.extend(f"{module}.{node.name}.{item.name}" for item in node.body
                         if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)))
    return paths


def _runtime_object(path):
    """The object at a dotted path, class members read from the class dict."""
    parts = path.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        for part in parts[cut:]:
            if isinstance(obj, type) and part in vars(obj):
                obj = vars(obj)[part]
            elif hasattr(obj, part):
                obj = getattr(obj, part)
            else:
                raise LookupError(path)
        return obj
    raise LookupError(path)


def _is_nanobind_function(obj):
    obj = obj.__func__ if isinstance(obj, (staticmethod, classmethod)) else obj
    return type(obj).__module__ == "nanobind" and type(obj).__name__ == "nb_func"


def test_allowlist_hides_only_nanobind_functions_that_exist():
    """A stale stub must not pass by its functions being allowlisted."""
    stub_paths = [p for m in NATIVE_MODULES for p in _stub_function_paths(m)]
    entries = _allowlist_entries()
    assert entries
    for reason, regex in entries:
        if not reason.startswith("nanobind functions"):
            _runtime_object(regex.replace("\\", ""))  # names something real
            continue
        matched = [p for p in stub_paths if re.fullmatch(regex, p)]
        assert matched, f"allowlist entry {regex} names no function of the stubs"
        for path in matched:
            try:
                obj = _runtime_object(path)
            except LookupError:
                pytest.fail(f"{path} is declared by its stub but absent from the module")
            assert _is_nanobind_function(obj), f"{path} is not a nanobind function"


# ------------------------------------------------------------ contents


def _enum_classes():
    for module in NATIVE_MODULES:
        for node in ast.walk(_stub_tree(module)):
            if isinstance(node, ast.ClassDef) and any(
                    "Enum" in ast.unparse(base) for base in node.bases):
                yield module, node


def test_enum_stubs_show_the_class_doc_once():
    seen = 0
    for module, node in _enum_classes():
        docs = [i for i, stmt in enumerate(node.body)
                if isinstance(stmt, ast.Expr) and isinstance(stmt.value, ast.Constant)
                and isinstance(stmt.value.value, str)]
        assert docs in ([], [0]), f"{module}.{node.name}: doc strings at statements {docs}"
        runtime = getattr(importlib.import_module(module), node.name)
        assert ast.get_docstring(node) == (inspect.cleandoc(runtime.__doc__)
                                           if "__doc__" in vars(runtime) and docs else None)
        members = [s for s in node.body if isinstance(s, ast.Assign)]
        assert len(members) == len(runtime.__members__)
        seen += bool(docs)
    assert seen, "no enum with a doc string among the stubs"


SETTINGS = {
    "chrome_path": "/opt/only-here/chrome",
    "chrome_headless": True,
    "debug": True,
    "zhipu_api_key": "key-of-this-machine",
    "zhipu_vision_model": "model-of-this-machine",
}

_REGENERATE = """
import json, os, sys
sys.path.insert(0, os.path.join({repo!r}, "tools"))
import stubfix
out = {{m: stubfix.generate(m) for m in {modules!r}}}
import conf
seen = {{k: getattr(conf, k) for k in ("LOCAL_CHROME_PATH", "LOCAL_CHROME_HEADLESS",
                                      "DEBUG_MODE", "ZHIPU_API_KEY", "ZHIPU_VISION_MODEL")}}
seen["BASE_DIR"] = str(conf.BASE_DIR)
print(json.dumps({{"stubs": out, "conf": seen}}))
"""


def test_stubs_do_not_depend_on_settings_or_home(tmp_path):
    """Generated under another HOME with its own settings, every stub is the same."""
    home = tmp_path / "someone"
    (home / ".ravik").mkdir(parents=True)
    (home / ".ravik" / "config.json").write_text(json.dumps(SETTINGS), encoding="utf-8")
    code = _REGENERATE.format(repo=REPO, modules=NATIVE_MODULES)
    result = subprocess.run([sys.executable, "-c", code], env=child_env(home),
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-4000:]
    data = json.loads(result.stdout.strip().splitlines()[-1])
    # The generating process did read those settings.
    assert data["conf"]["LOCAL_CHROME_PATH"] == SETTINGS["chrome_path"]
    assert data["conf"]["ZHIPU_API_KEY"] == SETTINGS["zhipu_api_key"]
    assert data["conf"]["BASE_DIR"].startswith(str(home))
    for module, text in data["stubs"].items():
        assert text == _stub_path(module).read_text(encoding="utf-8"), module
        for value in (SETTINGS["chrome_path"], SETTINGS["zhipu_api_key"],
                      SETTINGS["zhipu_vision_model"], str(home)):
            assert value not in text, (module, value)


def test_settings_are_declared_by_type_only():
    declared = {}
    for stmt in _stub_tree("conf").body:
        assert isinstance(stmt, (ast.AnnAssign, ast.Import, ast.ImportFrom, ast.Expr)), \
            ast.unparse(stmt)
        if isinstance(stmt, ast.AnnAssign):
            assert stmt.value is None, ast.unparse(stmt)
            declared[stmt.target.id] = ast.unparse(stmt.annotation)
    assert declared == {
        "BASE_DIR": "pathlib.Path",
        "LOCAL_CHROME_HEADLESS": "bool",
        "LOCAL_CHROME_PATH": "str",
        "DEBUG_MODE": "bool",
        "ZHIPU_API_KEY": "str",
        "ZHIPU_VISION_MODEL": "str",
    }


# ------------------------------------------------------------ a user's script

GOOD = """
import conf
from publish.output import JsonPlanEntry, JsonReport
from uploader.chassis import BaseBrowserUploader, PublishStrategy, build_login_expired_result
from utils.constant import VideoZoneTypes
from utils.fs import ensure_dir

headless: bool = conf.LOCAL_CHROME_HEADLESS
ensure_dir(conf.BASE_DIR / "x")
report = JsonReport(mode="dry-run", run_id=None)
position: int = report.next_position
entry: JsonPlanEntry = {"material": "a.mp4", "content_type": "video", "title": "t",
                        "platforms": ["douyin"], "publish_time": None,
                        "convert_to_video": False}
strategy: str = PublishStrategy.IMMEDIATE.value
zone: int = VideoZoneTypes.MAINPAGE.value
expired: bool = build_login_expired_result()["success"]


async def check(account_file: str) -> object:
    return await BaseBrowserUploader.cookie_auth(account_file)
"""

BAD = """
import conf
from publish.output import JsonPlanEntry, JsonReport
from uploader.chassis import BaseBrowserUploader
from utils.fs import ensure_dir

conf.LOCAL_CHROME_HEADLESS + "x"  # E
JsonReport(mode=3)  # E
entry: JsonPlanEntry = {"title": "t"}  # E
ensure_dir(42)  # E
conf.NO_SUCH_SETTING  # E


async def check() -> None:
    await BaseBrowserUploader.cookie_auth(1)  # E
"""


def test_a_user_script_is_checked_against_the_stubs(fresh_home, tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD), encoding="utf-8")
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD), encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", "--hide-error-context",
         "good.py", "bad.py"],
        cwd=tmp_path, env=_mypy_env(fresh_home, tmp_path),
        capture_output=True, text=True, timeout=600)
    report = result.stdout + result.stderr
    assert "good.py" not in report, report
    flagged = {int(m) for m in re.findall(r"^bad\.py:(\d+): error", report, re.M)}
    expected = {n for n, line in enumerate(textwrap.dedent(BAD).splitlines(), 1)
                if line.endswith("# E")}
    assert flagged == expected, report
