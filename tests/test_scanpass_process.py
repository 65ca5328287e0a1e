"""decode_qrcode_from_path under what its user and machine set: few
descriptors, core dumps switched on, one busy processor.  Each caller is a
fresh interpreter started through a shell that sets the limit, as a user's
`ulimit` or `taskset` does; its decoding server and processes inherit it."""
import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

from support import child_env
from scanpass_support import ORDINARY_TEXT, finder_tiles, make_symbol, ordinary_png, write_matrix_png

_TESTS = str(pathlib.Path(__file__).parent)


def _run_limited(shell, code, args, home, cwd=None, timeout=120):
    """Runs `code` in a fresh interpreter through `sh -c '<shell> python ...'`;
    its last line of output, JSON."""
    command = ["sh", "-c", shell + ' "$@"', "sh", sys.executable, "-c", code, *args]
    result = subprocess.run(command, env=child_env(home), capture_output=True, text=True, timeout=timeout,
                            cwd=cwd)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


_CALLS = """
import json, pathlib, sys
from utils.scanpass import decode_qrcode_from_path
print(json.dumps([decode_qrcode_from_path(pathlib.Path(sys.argv[1])) for _ in range(3)]))
"""


@pytest.mark.parametrize("limit", [16, 24, 65])
def test_a_low_descriptor_limit_still_decodes(tmp_path, fresh_home, limit):
    # The first call (which starts the server) and later ones.
    image = write_matrix_png(make_symbol("abc").matrix, tmp_path / "abc.png")
    assert _run_limited(f"ulimit -n {limit} && exec", _CALLS, [str(image)], fresh_home) == ["abc"] * 3


# A caller that decodes a slow file in a thread, and crashes its decoding
# process with `signal` once it is decoding (it has spent a tenth of a
# second): what the call gave, and the core file size limit that the
# decoding process had.
_CRASHED = """
import json, os, pathlib, sys, threading, time
sys.path.insert(0, sys.argv[3])
from scanpass_support import decoding_children, processor_seconds
from utils.scanpass import decode_qrcode_from_path
result = []
caller = threading.Thread(target=lambda: result.append(decode_qrcode_from_path(pathlib.Path(sys.argv[1]))))
caller.start()
while not (children := decoding_children(os.getpid())) or processor_seconds(children[0]) < 0.1:
    time.sleep(0.01)
with open(f"/proc/{children[0]}/limits") as limits:
    core = next(line.split()[4] for line in limits if line.startswith("Max core file size"))
os.kill(children[0], int(sys.argv[2]))
caller.join()
print(json.dumps({"result": result, "core_limit": core}))
"""


def _core_folder(cwd):
    """Where the kernel writes a core file of a process working in `cwd`;
    None where it hands cores to a program."""
    with open("/proc/sys/kernel/core_pattern") as pattern:
        pattern = pattern.read().strip()
    if pattern.startswith("|"):
        return None
    return pathlib.Path(pattern).parent if pattern.startswith("/") else cwd


@pytest.mark.parametrize("sig", [signal.SIGSEGV, signal.SIGABRT], ids=["SIGSEGV", "SIGABRT"])
def test_a_crashing_decoding_writes_no_core_file(tmp_path, fresh_home, sig):
    image = finder_tiles(tmp_path / "slow.png", 500)
    work = tmp_path / "work"
    work.mkdir()
    folder = _core_folder(work)
    before = set(os.listdir(folder)) if folder else set()
    report = _run_limited("ulimit -c unlimited && exec", _CRASHED, [str(image), str(int(sig)), _TESTS], fresh_home,
                          cwd=work)
    assert report == {"result": [None], "core_limit": "0"}
    if folder:
        assert set(os.listdir(folder)) == before


_AT_ONCE = """
import json, pathlib, sys, threading
from utils.scanpass import decode_qrcode_from_path
results = []
calls = [threading.Thread(target=lambda: results.append(decode_qrcode_from_path(pathlib.Path(sys.argv[1]))))
         for _ in range(int(sys.argv[2]))]
for call in calls:
    call.start()
for call in calls:
    call.join()
print(json.dumps(results))
"""


@pytest.mark.parametrize("count", [2, 3])
def test_large_images_at_once_on_one_processor_are_read(tmp_path, fresh_home, count):
    # The largest ordinary image, decoded `count` times at once on one
    # processor: each call takes about `count` times its time alone.
    image = ordinary_png(tmp_path / "large.png")
    results = _run_limited("exec taskset -c 0", _AT_ONCE, [str(image), str(count)], fresh_home, timeout=300)
    assert results == [ORDINARY_TEXT] * count
