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
