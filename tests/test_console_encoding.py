"""The command under a standard output whose encoding is not UTF-8 (a legacy
locale, PYTHONIOENCODING): the JSON line is UTF-8 all the same, byte for
byte what a UTF-8 run writes; the console lines are written in the stream's
encoding, a character it cannot write replaced; the status is the run's
own, and nothing ends in a traceback."""
import json
import shutil
import subprocess

import pytest

from support import child_env, one_json_line, ravik_command

HANG_GUARD = 120  # seconds; only ever reached when a run hangs
TITLE = "标题一"

# A locale made for the tests (the system need not have it): (locale
# source, character map).
LOCALES = {"en_US.ISO-8859-1": ("en_US", "ISO-8859-1"), "zh_CN.GB18030": ("zh_CN", "GB18030")}


@pytest.fixture(scope="module")
def locale_dir(tmp_path_factory):
    """A folder of compiled legacy locales, for LOCPATH."""
    if shutil.which("localedef") is None:
        pytest.skip("no localedef")
    folder = tmp_path_factory.mktemp("locales")
    for name, (source, charmap) in LOCALES.items():
        made = subprocess.run(["localedef", "-i", source, "-f", charmap, str(folder / name)],
                              capture_output=True, text=True, timeout=HANG_GUARD)
        if not (folder / name).is_dir():
            pytest.skip(f"cannot make the locale {name}: {made.stderr.strip()}")
    return folder


def legacy_locale(name):
    return lambda folder: {"LOCPATH": str(folder), "LANG": name, "LC_ALL": name}


# name -> (environment given the locale folder, the encoding standard output then has)
ENCODINGS = {
    "iso-8859-1-locale": (legacy_locale("en_US.ISO-8859-1"), "iso-8859-1"),
    "ascii": (lambda folder: {"PYTHONIOENCODING": "ascii"}, "ascii"),
    "latin-1": (lambda folder: {"PYTHONIOENCODING": "latin-1"}, "latin-1"),
    "ascii:strict": (lambda folder: {"PYTHONIOENCODING": "ascii:strict"}, "ascii"),
    "gb18030-locale": (legacy_locale("zh_CN.GB18030"), "gb18030"),
    "utf-8": (lambda folder: {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}, "utf-8"),
}


@pytest.fixture
def clip(tmp_path):
    """A video whose title, in the JSON file beside it, is Chinese: it
    reaches the run the same under every locale (an argument would be
    decoded in the locale's encoding)."""
    video = tmp_path / "clip.mp4"
    video.write_bytes(b"x")
    (tmp_path / "clip.json").write_text(json.dumps({"title": TITLE, "desc": "描述"}),
                                        encoding="utf-8")
    return video


def run(home, env, args):
    return subprocess.run(ravik_command() + args, env=child_env(home, env),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG_GUARD)


def listing(clip, platform):
    return f"[AUTO] 使用视频配置文件: clip.json\n视频: {clip}\n  [{platform}] 标题: {TITLE}\n"


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_the_json_line_is_the_utf8_runs_line(fresh_home, locale_dir, clip, encoding):
    make_env, _ = ENCODINGS[encoding]
    args = ["--json", "--dry-run", str(clip)]
    reference = run(fresh_home, ENCODINGS["utf-8"][0](locale_dir), args)
    proc = run(fresh_home, make_env(locale_dir), args)
    err = proc.stderr.decode(errors="replace")
    assert proc.returncode == 0, err
    assert "Traceback" not in err
    assert proc.stdout == reference.stdout
    (planned,) = one_json_line(proc.stdout.decode("utf-8"))["planned"]  # strictly UTF-8
    assert planned["title"] == TITLE


# what is run -> (its arguments, its status, what it lists on standard output)
PLAIN = {
    "dry-run": (["--dry-run"], 0, "哔哩哔哩"),
    "publish": (["--platforms", "douyin"], 3, "抖音"),
    "no-video": (["--dry-run"], 1, None),
}


@pytest.mark.parametrize("case", PLAIN)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_a_plain_run_keeps_its_status_and_replaces_what_the_output_cannot_write(
        fresh_home, locale_dir, clip, encoding, case):
    make_env, stream_encoding = ENCODINGS[encoding]
    args, status, platform = PLAIN[case]
    target = clip if platform else clip.with_name("missing.mp4")
    proc = run(fresh_home, make_env(locale_dir), args + [str(target)])
    err = proc.stderr.decode(errors="replace")
    assert proc.returncode == status, err
    assert "Traceback" not in err
    # In the stream's encoding: a GB18030 terminal still shows the Chinese.
    expected = listing(clip, platform) if platform else ""
    assert proc.stdout == expected.encode(stream_encoding, "replace")
