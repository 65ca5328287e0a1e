"""Helpers for tests: package location, temporary HOME, fresh interpreters."""
import atexit
import json
import os
import shutil
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import textwrap

_env_dir = os.environ.get("RAVIK_PKG_DIR")
if _env_dir:
    PKG_DIR = pathlib.Path(_env_dir).resolve()
else:
    PKG_DIR = pathlib.Path(sysconfig.get_paths()["platlib"]) / "ravik-modules"
if not PKG_DIR.is_dir():
    raise RuntimeError(f"ravik package directory not found: {PKG_DIR}")

# Test-only extension modules (built by the target ravik_test_modules).
_native = os.environ.get("RAVIK_TEST_NATIVE_DIR")
if _native:
    TEST_NATIVE_DIR = pathlib.Path(_native).resolve()
elif _env_dir:
    TEST_NATIVE_DIR = PKG_DIR.parent / "testpkg"
else:
    TEST_NATIVE_DIR = pathlib.Path(__file__).resolve().parent.parent / "build" / "tests" / "testpkg"
if TEST_NATIVE_DIR.is_dir():
    sys.path.insert(0, str(TEST_NATIVE_DIR))

SESSION_HOME = pathlib.Path(tempfile.mkdtemp(prefix="ravik-test-home-"))
atexit.register(shutil.rmtree, SESSION_HOME, ignore_errors=True)
os.environ["HOME"] = str(SESSION_HOME)
sys.path.insert(0, str(PKG_DIR))


def child_env(home, extra=None):
    """Environment for a fresh interpreter running the package under `home`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["HOME"] = str(home)
    env["PYTHONPATH"] = os.pathsep.join(
        str(p) for p in (PKG_DIR, TEST_NATIVE_DIR) if p.is_dir())
    env["PYTHONNOUSERSITE"] = "1"
    env.setdefault("LANG", "C.UTF-8")
    if extra:
        env.update(extra)
    return env


# A console script of the "frontdoor:main" entry point, as installers write it.
CONSOLE_SCRIPT = """\
import sys
from frontdoor import main
if __name__ == "__main__":
    sys.exit(main())
"""


def ravik_command():
    """The argument list that runs the `ravik` command of the package under test."""
    script = pathlib.Path(sys.executable).with_name("ravik")
    if script.exists():
        return [str(script)]
    # A build tree has no console script: one like it, by the same name (the
    # command knows its script by that name).
    script = SESSION_HOME.parent / (SESSION_HOME.name + "-bin") / "ravik"
    if not script.exists():
        script.parent.mkdir(exist_ok=True)
        atexit.register(shutil.rmtree, script.parent, ignore_errors=True)
        script.write_text(CONSOLE_SCRIPT)
    return [sys.executable, str(script)]


def one_json_line(stdout):
    """The report of a JSON run: standard output holds exactly one JSON line."""
    lines = stdout.splitlines()
    assert len(lines) == 1, stdout
    return json.loads(lines[0])


def run_python(code, home, *, env=None, timeout=120, check=False, input=None, cwd=None):
    """Run `code` in a fresh interpreter with HOME=`home`; returns the CompletedProcess."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=child_env(home, env),
        capture_output=True,
        text=True,
        timeout=timeout,
        check=check,
        input=input,
        cwd=cwd,
    )


def context_chain(exc):
    """The type names along an exception's __context__ chain, outermost first."""
    names = []
    while exc is not None:
        names.append(type(exc).__name__)
        exc = exc.__context__
    return names
