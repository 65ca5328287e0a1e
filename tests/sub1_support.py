"""Helpers for the tests of conf, utils.log, utils.roster and utils.launchopts.

Import-time behaviour is checked in a fresh interpreter per case: the child
prints one JSON document on its last stdout line, which `run_json` returns.
"""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from support import child_env, run_python

# Capabilities that let root ignore file permissions.  Dropping them makes a
# root process meet the permission bits like any other user, so read-only
# folders can be tested in a container that runs everything as root.
DAC_CAPS = ("dac_override", "dac_read_search")


def write_config(home, data):
    """Write ~/.ravik/config.json under `home` as raw bytes (or JSON-encode `data`)."""
    base = home / ".ravik"
    base.mkdir(exist_ok=True)
    raw = data if isinstance(data, bytes) else json.dumps(data).encode("utf-8")
    (base / "config.json").write_bytes(raw)
    return base / "config.json"


def run_json(code, home, *, env=None, restricted=False):
    """Run `code` in a fresh interpreter; return (parsed last stdout line, CompletedProcess)."""
    if restricted:
        proc = run_restricted(code, home, env=env)
    else:
        proc = run_python(code, home, env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert lines, proc.stderr
    return json.loads(lines[-1]), proc


def run_restricted(code, home, *, env=None, timeout=120, drop=DAC_CAPS):
    """Like run_python, but the child cannot bypass file permissions.

    As an ordinary user nothing changes.  As root the child runs without the
    capabilities named in `drop` (by default those that override permission
    bits; add "fowner" to keep it from changing the mode of others' files),
    through setpriv; the test is skipped where that is not possible.
    """
    cmd = [sys.executable, "-c", textwrap.dedent(code)]
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if not setpriv:
            pytest.skip("running as root without setpriv: permissions cannot be enforced")
        caps = ",".join("-" + cap for cap in drop)
        cmd = [setpriv, f"--inh-caps={caps}", f"--bounding-set={caps}", "--"] + cmd
    proc = subprocess.run(cmd, env=child_env(home, env), capture_output=True,
                          text=True, timeout=timeout)
    if os.geteuid() == 0 and proc.returncode != 0 and "setpriv" in proc.stderr:
        pytest.skip(f"setpriv failed: {proc.stderr.strip()}")
    return proc


def permissions_enforced(home):
    """True when a restricted child really is refused writing into a 0o555 folder."""
    probe = home / "probe"
    probe.mkdir()
    probe.chmod(0o555)
    try:
        proc = run_restricted(
            "import os, sys\n"
            f"try:\n    os.mkdir({str(probe / 'x')!r})\nexcept PermissionError:\n    sys.exit(3)\n",
            home)
        return proc.returncode == 3
    finally:
        probe.chmod(0o755)
        shutil.rmtree(probe)


# Child code that prints the settings of conf as one JSON line.
DUMP_CONF = """
import json, conf
print(json.dumps({
    "BASE_DIR": str(conf.BASE_DIR),
    "is_path": type(conf.BASE_DIR).__module__ == "pathlib",
    "LOCAL_CHROME_HEADLESS": conf.LOCAL_CHROME_HEADLESS,
    "LOCAL_CHROME_PATH": conf.LOCAL_CHROME_PATH,
    "DEBUG_MODE": conf.DEBUG_MODE,
    "ZHIPU_API_KEY": conf.ZHIPU_API_KEY,
    "ZHIPU_VISION_MODEL": conf.ZHIPU_VISION_MODEL,
    "_config": conf._config,
}, ensure_ascii=False))
"""

DEFAULTS = {
    "LOCAL_CHROME_HEADLESS": False,
    "LOCAL_CHROME_PATH": "",
    "DEBUG_MODE": False,
    "ZHIPU_API_KEY": "",
    "ZHIPU_VISION_MODEL": "glm-4v-plus",
}
