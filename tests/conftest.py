"""Test set-up shared by the whole suite.

The suite never touches the real home directory: HOME points at a temporary
folder before any module of the package is imported.  The package is taken
from RAVIK_PKG_DIR (a build tree's ``pkg`` folder) when set, else from the
installed ``ravik-modules`` directory; it is put first on the module search
path, as the entry shell does.
"""
import os
import pathlib
import sys
import tempfile

from support import PKG_DIR, SESSION_HOME  # noqa: F401  (sets HOME, sys.path)

import pytest


@pytest.fixture
def pkg_dir():
    return PKG_DIR


@pytest.fixture
def fresh_home(tmp_path):
    """A home directory of its own, for tests that run a fresh interpreter."""
    home = tmp_path / "home"
    home.mkdir()
    return home


OTHER_FS = pathlib.Path("/dev/shm")


@pytest.fixture
def other_fs_dir():
    """A folder on another file system than the temporary folders (and so the
    test homes): a hard link from there to a home fails."""
    if not OTHER_FS.is_dir() or os.stat(OTHER_FS).st_dev == os.stat(tempfile.gettempdir()).st_dev:
        pytest.skip("no second file system at /dev/shm")
    d = pathlib.Path(tempfile.mkdtemp(dir=OTHER_FS, prefix="ravik-staging-"))
    yield d
    for p in sorted(d.rglob("*"), reverse=True):
        p.unlink() if not p.is_dir() else p.rmdir()
    d.rmdir()


@pytest.fixture(scope="session")
def reference(tmp_path_factory):
    """The bounds that the cost of QR decoding is held to, measured once."""
    from scanpass_support import reference_bounds

    return reference_bounds(tmp_path_factory.mktemp("reference"))


@pytest.fixture
def warnings():
    """The warnings the package logs during the test, one string each."""
    from utils.log import logger

    records = []
    sink = logger.add(lambda message: records.append(str(message)), level="WARNING", format="{message}")
    yield records
    logger.remove(sink)
