"""Where the benchmarks find the package, and a HOME of their own.

The package is taken from RAVIK_PKG_DIR (a build tree's pkg folder) when set,
else from the installed ravik-modules directory.  Importing the package
creates its data directory under $HOME, so benchmarks that import it in
their own process run under a temporary HOME.
"""
import atexit
import os
import pathlib
import shutil
import sys
import sysconfig
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent


def package_dir() -> pathlib.Path:
    env = os.environ.get("RAVIK_PKG_DIR")
    if env:
        return pathlib.Path(env).resolve()
    return pathlib.Path(sysconfig.get_paths()["platlib"]) / "ravik-modules"


def use_package(with_tests: bool = False) -> pathlib.Path:
    """Put the package (and optionally tests/) first on sys.path under a temporary HOME."""
    home = tempfile.mkdtemp(prefix="ravik-bench-home-")
    os.environ["HOME"] = home
    atexit.register(shutil.rmtree, home, ignore_errors=True)
    pkg = package_dir()
    sys.path.insert(0, str(pkg))
    if with_tests:
        sys.path.insert(0, str(ROOT / "tests"))
    return pkg
