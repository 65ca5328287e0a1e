"""The set-up command's standard output is exactly what it runs at the end.

tools/bootstrap.sh is run for real, in a scratch checkout whose installers and
programs are small stand-ins that print to standard output the way apt-get,
pip and the sample maker do: only ravik's own line (or the test report) may
reach standard output; the rest goes to standard error.
"""
import os
import pathlib
import shutil
import stat
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

# A stand-in for every program the script calls.  The installers print noise
# to standard output, as apt-get and pip do (dpkg-query reports every system
# package missing, so apt-get runs); the final commands print their own line.
STAND_IN = """#!/bin/sh
name=$(basename "$0")
case "$name $1" in
  "dpkg-query "*) exit 0 ;;
  "ravik "*) echo '{"ravik": "own line"}'; exit 0 ;;
  python*" -c") exit 0 ;;
  "python tools/make_sample.py") echo build/sample/sample.mp4; exit 0 ;;
esac
if [ "$name $1 $2" = "python -m pytest" ]; then echo "pytest report"; exit 0; fi
echo "noise from $name $*"
"""


def _stand_in(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(STAND_IN)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


@pytest.fixture
def checkout(tmp_path):
    tree = tmp_path / "checkout"
    (tree / "tools").mkdir(parents=True)
    shutil.copy(ROOT / "tools" / "bootstrap.sh", tree / "tools" / "bootstrap.sh")
    for name in ("python", "ravik", "cmake"):
        _stand_in(tree / ".venv" / "bin" / name)
    bin_dir = tmp_path / "bin"
    for name in ("python3.11", "dpkg-query", "apt-get", "sudo"):
        _stand_in(bin_dir / name)
    env = {k: v for k, v in os.environ.items() if not k.startswith("RAVIK_")}
    env["PATH"] = f"{bin_dir}:/usr/bin:/bin"
    env["PYTHON"] = str(bin_dir / "python3.11")
    return tree, env


@pytest.mark.parametrize("args, own_line, installer_lines", [
    ([], '{"ravik": "own line"}', ["apt-get update", "python -m pip install --quiet ."]),
    (["--json", "--dry-run", "video.mp4"], '{"ravik": "own line"}', ["python -m pip install --quiet ."]),
    (["--test", "-q"], "pytest report", ["python -m pip install --quiet .[test]", "cmake --build"]),
])
def test_standard_output_holds_only_the_final_commands_output(checkout, args, own_line,
                                                               installer_lines):
    tree, env = checkout
    run = subprocess.run(["bash", str(tree / "tools" / "bootstrap.sh"), *args], cwd=tree,
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == own_line + "\n"
    # What the installers print stays visible, on standard error.
    for line in installer_lines:
        assert line in run.stderr, run.stderr
