"""conf: the data directory ~/.ravik and the settings read from config.json.

Every case loads conf in a fresh interpreter with a HOME of its own, since the
module does all of its work once, when it is first imported.
"""
import json
import stat

import pytest

from sub1_support import (DEFAULTS, DUMP_CONF, permissions_enforced, run_json,
                          run_restricted, write_config)


def strict(value):
    """A form in which False and 0, or 1 and True, no longer compare equal."""
    return json.dumps(value, sort_keys=True, ensure_ascii=False)


def expect(result, **overrides):
    settings = {name: result[name] for name in DEFAULTS}
    assert strict(settings) == strict({**DEFAULTS, **overrides})


FULL = {
    "chrome_headless": True,
    "chrome_path": "/opt/chromium/chrome",
    "debug": True,
    "zhipu_api_key": "key-123",
    "zhipu_vision_model": "glm-4v",
}

# name -> (raw bytes of config.json or None for no file, expected settings
#          over the defaults, expected _config)
CASES = {
    "missing": (None, {}, {}),
    "empty object": (b"{}", {}, {}),
    "all keys": (json.dumps(FULL).encode(), {
        "LOCAL_CHROME_HEADLESS": True,
        "LOCAL_CHROME_PATH": "/opt/chromium/chrome",
        "DEBUG_MODE": True,
        "ZHIPU_API_KEY": "key-123",
        "ZHIPU_VISION_MODEL": "glm-4v",
    }, FULL),
    "unknown keys kept": (b'{"debug": 1, "other": [1, 2]}',
                          {"DEBUG_MODE": 1}, {"debug": 1, "other": [1, 2]}),
    "nulls stay null": (b'{"chrome_path": null, "zhipu_vision_model": null, "chrome_headless": null}',
                        {"LOCAL_CHROME_PATH": None, "ZHIPU_VISION_MODEL": None,
                         "LOCAL_CHROME_HEADLESS": None},
                        {"chrome_path": None, "zhipu_vision_model": None, "chrome_headless": None}),
    "strings kept as they are": (b'{"chrome_headless": "false", "debug": "0"}',
                                 {"LOCAL_CHROME_HEADLESS": "false", "DEBUG_MODE": "0"},
                                 {"chrome_headless": "false", "debug": "0"}),
    "numbers kept as they are": (b'{"chrome_headless": 0, "zhipu_api_key": 42}',
                                 {"LOCAL_CHROME_HEADLESS": 0, "ZHIPU_API_KEY": 42},
                                 {"chrome_headless": 0, "zhipu_api_key": 42}),
    "utf-8 chinese": ('{"zhipu_api_key": "密钥", "chrome_path": "/用户/浏览器"}'.encode("utf-8"),
                      {"ZHIPU_API_KEY": "密钥", "LOCAL_CHROME_PATH": "/用户/浏览器"},
                      {"zhipu_api_key": "密钥", "chrome_path": "/用户/浏览器"}),
    "gbk bytes": ('{"zhipu_api_key": "密钥"}'.encode("gbk"), {}, {}),
    "utf-8 bom": (b"\xef\xbb\xbf" + json.dumps(FULL).encode(), {}, {}),
    "trailing comma": (b'{"debug": true,}', {}, {}),
    "not json": (b"debug = true\n", {}, {}),
    "empty file": (b"", {}, {}),
    "top-level array": (b"[]", {}, {}),
    "top-level string": (b'"debug"', {}, {}),
    "top-level number": (b"3", {}, {}),
    "top-level true": (b"true", {}, {}),
    "top-level null": (b"null", {}, {}),
}


@pytest.mark.parametrize("name", list(CASES))
def test_config_table(fresh_home, name):
    raw, overrides, config = CASES[name]
    if raw is not None:
        write_config(fresh_home, raw)
    # Development mode reports a config file left open (ResourceWarning).
    result, proc = run_json(DUMP_CONF, fresh_home, env={"PYTHONDEVMODE": "1"})
    expect(result, **overrides)
    assert strict(result["_config"]) == strict(config)
    assert result["BASE_DIR"] == str((fresh_home / ".ravik").resolve())
    assert result["is_path"]
    assert "ResourceWarning" not in proc.stderr
    assert proc.stdout.count("\n") == 1 and proc.stderr == ""


def test_config_json_is_a_directory(fresh_home):
    (fresh_home / ".ravik" / "config.json").mkdir(parents=True)
    result, _ = run_json(DUMP_CONF, fresh_home)
    expect(result)
    assert result["_config"] == {}


def test_unreadable_config_gives_defaults(fresh_home):
    if not permissions_enforced(fresh_home):
        pytest.skip("file permissions are not enforced here")
    path = write_config(fresh_home, {"debug": True})
    path.chmod(0)
    result, _ = run_json(DUMP_CONF, fresh_home, restricted=True)
    expect(result)


def test_unwritable_home(fresh_home):
    if not permissions_enforced(fresh_home):
        pytest.skip("file permissions are not enforced here")
    fresh_home.chmod(0o555)
    try:
        result, proc = run_json(DUMP_CONF, fresh_home, restricted=True)
    finally:
        fresh_home.chmod(0o755)
    assert result["BASE_DIR"] == str(fresh_home / ".ravik")
    assert not (fresh_home / ".ravik").exists()
    expect(result)
    assert proc.stderr == ""


def test_unwritable_data_dir_skips_cookies_quietly(fresh_home):
    if not permissions_enforced(fresh_home):
        pytest.skip("file permissions are not enforced here")
    base = fresh_home / ".ravik"
    write_config(fresh_home, {"debug": True})
    base.chmod(0o555)
    try:
        result, proc = run_json(DUMP_CONF, fresh_home, restricted=True)
    finally:
        base.chmod(0o755)
    assert not (base / "cookies").exists()
    expect(result, DEBUG_MODE=True)  # the settings are still read
    assert proc.stderr == ""


def test_data_dir_is_a_regular_file(fresh_home):
    (fresh_home / ".ravik").write_text('{"debug": true}')
    result, proc = run_json(DUMP_CONF, fresh_home)
    assert result["BASE_DIR"] == str(fresh_home / ".ravik")
    expect(result)
    assert proc.stderr == ""


def test_symlinked_data_dir_resolves_to_target_and_creates_it(fresh_home, tmp_path):
    target = tmp_path / "elsewhere" / "deep" / "ravik-data"
    (fresh_home / ".ravik").symlink_to(target)
    result, _ = run_json(DUMP_CONF, fresh_home)
    assert result["BASE_DIR"] == str(target)
    assert (target / "cookies").is_dir()


def test_symlinked_data_dir_reads_target_config(fresh_home, tmp_path):
    target = tmp_path / "shared"
    target.mkdir()
    (target / "config.json").write_text('{"zhipu_vision_model": "glm-4v-flash"}')
    (fresh_home / ".ravik").symlink_to(target)
    result, _ = run_json(DUMP_CONF, fresh_home)
    assert result["BASE_DIR"] == str(target)
    expect(result, ZHIPU_VISION_MODEL="glm-4v-flash")


def test_created_folders_are_private(fresh_home):
    run_json(DUMP_CONF, fresh_home)
    base = fresh_home / ".ravik"
    assert stat.S_IMODE(base.stat().st_mode) == 0o700
    assert stat.S_IMODE((base / "cookies").stat().st_mode) == 0o700


def test_existing_folders_keep_their_mode(fresh_home):
    base = fresh_home / ".ravik"
    (base / "cookies").mkdir(parents=True)
    base.chmod(0o755)
    (base / "cookies").chmod(0o750)
    run_json(DUMP_CONF, fresh_home)
    assert stat.S_IMODE(base.stat().st_mode) == 0o755
    assert stat.S_IMODE((base / "cookies").stat().st_mode) == 0o750


def test_refused_mode_change_still_creates_cookies(fresh_home):
    # Some sandboxed file systems refuse chmod; the folders are still made.
    assert not (fresh_home / ".ravik").exists()
    code = """
    import json, pathlib
    def refuse(self, mode, **kwargs):
        raise PermissionError(1, "chmod intercepted", str(self))
    pathlib.Path.chmod = refuse
    import conf
    print(json.dumps({"cookies": (conf.BASE_DIR / "cookies").is_dir()}))
    """
    result, proc = run_json(code, fresh_home)
    assert result == {"cookies": True}
    assert proc.stderr == ""


ENSURE_DIR_SPY = """
import json, utils.fs
calls = []
real = utils.fs.ensure_dir
def spy(path, parents=True, mode=0o777):
    calls.append([str(path), type(path).__name__, parents, mode])
    if FAIL_FIRST:
        raise PermissionError(13, "denied", str(path))
    return real(path, parents=parents, mode=mode)
utils.fs.ensure_dir = spy
import conf
print(json.dumps({"calls": calls, "config": conf._config, "base": str(conf.BASE_DIR)}))
"""


@pytest.mark.parametrize("fail_first", [False, True])
def test_directories_are_made_through_ensure_dir(fresh_home, fail_first):
    write_config(fresh_home, {"debug": True})
    code = ENSURE_DIR_SPY.replace("FAIL_FIRST", str(fail_first))
    result, proc = run_json(code, fresh_home)
    base = str((fresh_home / ".ravik").resolve())
    expected = [[base, "PosixPath", True, 0o700]]
    if not fail_first:
        expected.append([base + "/cookies", "PosixPath", True, 0o700])
    assert result["calls"] == expected
    assert result["config"] == {"debug": True}
    assert proc.stderr == ""


def test_existing_tree_needs_no_directory_creation(fresh_home):
    # A sandbox whose file-system layer fails every mkdir of an existing
    # folder must still be able to load the settings.
    (fresh_home / ".ravik" / "cookies").mkdir(parents=True)
    write_config(fresh_home, {"chrome_path": "/bin/chromium"})
    code = """
    import pathlib
    def refuse(self, *a, **k):
        raise PermissionError(1, "mkdir intercepted", str(self))
    pathlib.Path.mkdir = refuse
    import conf, json
    print(json.dumps({"path": conf.LOCAL_CHROME_PATH}))
    """
    result, _ = run_json(code, fresh_home)
    assert result == {"path": "/bin/chromium"}


def test_missing_tree_is_created_without_exist_ok(fresh_home):
    code = """
    import json, pathlib
    seen = []
    real = pathlib.Path.mkdir
    def spy(self, mode=0o777, parents=False, exist_ok=False):
        seen.append(exist_ok)
        return real(self, mode, parents, exist_ok)
    pathlib.Path.mkdir = spy
    import conf
    print(json.dumps(seen))
    """
    seen, _ = run_json(code, fresh_home)
    assert seen == [False, False]
    assert (fresh_home / ".ravik" / "cookies").is_dir()


def test_helpers_and_load_once(fresh_home):
    write_config(fresh_home, {"debug": "yes"})
    code = """
    import json, pathlib, conf
    first = conf._load_config()
    pathlib.Path(conf.BASE_DIR, "config.json").write_text('{"debug": "no"}')
    import importlib, conf as again
    print(json.dumps({
        "detect": str(conf._detect_mode()) == str(conf.BASE_DIR),
        "first": first, "fresh": conf._load_config() is not conf._config,
        "reloaded": conf._load_config(), "debug": again.DEBUG_MODE,
    }))
    """
    result, _ = run_json(code, fresh_home)
    assert result == {"detect": True, "first": {"debug": "yes"}, "fresh": True,
                      "reloaded": {"debug": "no"}, "debug": "yes"}


def test_no_environment_variable_moves_the_data_dir(fresh_home, tmp_path):
    env = {"RAVIK_HOME": str(tmp_path), "RAVIK_BASE_DIR": str(tmp_path),
           "XDG_CONFIG_HOME": str(tmp_path), "XDG_DATA_HOME": str(tmp_path)}
    result, _ = run_json(DUMP_CONF, fresh_home, env=env)
    assert result["BASE_DIR"] == str((fresh_home / ".ravik").resolve())


def test_config_file_is_closed_as_a_with_block(fresh_home):
    # The reader is `with open(...) as f: json.load(f)` inside the guard that
    # turns every Exception into the defaults: a close that fails with an
    # Exception still gives the defaults, one that fails with a BaseException
    # leaves, carrying the parse error (if any) as its context.
    code = """
    import io, json, pathlib, conf

    class CloseError(Exception):
        pass

    class Stop(BaseException):
        pass

    real_open = io.open
    results = []
    for raw in ('{"debug": 1}', '{"debug": '):
        for error in (CloseError, Stop):
            pathlib.Path(conf.BASE_DIR, "config.json").write_text(raw)

            class Stream:
                def __init__(self, *args, **kwargs):
                    self.stream = real_open(*args, **kwargs)

                def read(self, *args):
                    return self.stream.read(*args)

                def close(self):
                    self.stream.close()
                    raise error("close")

            io.open = Stream
            try:
                results.append(["returned", conf._load_config()])
            except BaseException as exc:
                context = exc.__context__
                results.append(["raised", type(exc).__name__,
                                type(context).__name__ if context else None])
            finally:
                io.open = real_open
    print(json.dumps(results))
    """
    results, _ = run_json(code, fresh_home)
    assert results == [
        ["returned", {}],
        ["raised", "Stop", None],
        ["returned", {}],
        ["raised", "Stop", "JSONDecodeError"],
    ]
