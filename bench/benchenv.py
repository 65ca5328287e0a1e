"""Where the benchmarks find the package, and a HOME of their own.

The package is taken from RAVIK_PKG_DIR (a build tree's pkg folder) when set,
else from the installed ravik-modules directory.  Importing the package
creates its data directory under $HOME, so benchmarks that import it in
their own process run under a temporary HOME.

The local platform site and the plain browser round that browser benchmarks
take as their baseline live with the tests (tests/browser_support.py,
tests/site_round.py); `use_package(with_tests=True)` puts that folder on the
path.  Imports go from bench/ to tests/ only.
"""
import atexit
import os
import pathlib
import shutil
import statistics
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


def spread(values):
    """Median, quartiles and extremes of a list of figures (per-pair ratios, say)."""
    values = sorted(values)
    if len(values) >= 2:
        q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    else:
        q1 = q3 = values[0]
    return {"median": statistics.median(values), "q1": q1, "q3": q3,
            "min": values[0], "max": values[-1], "n": len(values)}


def show_spread(s, digits=3):
    """'median [q1 q3] (min..max)' of a `spread` result."""
    f = f"{{:.{digits}f}}"
    return (f"{f.format(s['median'])} [{f.format(s['q1'])} {f.format(s['q3'])}] "
            f"({f.format(s['min'])}..{f.format(s['max'])})")
