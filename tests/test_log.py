"""utils.log: console sink on the current standard error, nine platform files.

The sinks are set up when the module is first imported, so every scenario
runs in a fresh interpreter with a HOME of its own.
"""
import json
import re
import types

import pytest

from sub1_support import permissions_enforced, run_json, run_python, run_restricted

PLATFORMS = ["douyin", "tencent", "xhs", "tiktok", "bilibili", "kuaishou",
             "baijiahao", "xiaohongshu", "weibo"]

CONSOLE_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| ([A-Z]+): (.*)")
FILE_LINE = re.compile(
    r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| ([A-Z]+) *\| ([\w.<>]+):([\w<>]+):(\d+) - (.*)")


def log_files(home):
    return {p: (home / ".ravik" / "logs" / f"{p}.log") for p in PLATFORMS}


ROUTING = """
import io, json, sys
import utils.log as log
from loguru import logger
captured = io.StringIO()
sys.stderr = captured            # replaced after the load: must still be followed
for platform in PLATFORMS:
    bound = getattr(log, platform + "_logger")
    bound.trace(f"{platform}-trace")
    bound.debug(f"{platform}-debug")
    bound.info(f"{platform}-info")
    bound.success(f"{platform}-success")
    bound.warning(f"{platform}-warning")
    bound.error(f"{platform}-error")
    bound.critical(f"{platform}-critical")
logger.info("global-info")
logger.bind(business_name="weibo2").info("stranger-info")
logger.bind(other="x").info("unbound-extra-info")
sys.stderr = sys.__stderr__
print(json.dumps(captured.getvalue()))
"""


@pytest.fixture(scope="module")
def routed(tmp_path_factory):
    home = tmp_path_factory.mktemp("routing-home")
    code = ROUTING.replace("PLATFORMS", repr(PLATFORMS))
    console, proc = run_json(code, home)
    files = {p: path.read_text(encoding="utf-8") for p, path in log_files(home).items()}
    return types.SimpleNamespace(console=console, proc=proc, files=files, home=home)


@pytest.mark.parametrize("platform", PLATFORMS)
def test_each_file_holds_only_its_platform_info_and_up(routed, platform):
    lines = routed.files[platform].splitlines()
    messages = [FILE_LINE.fullmatch(line).group(5) for line in lines]
    assert messages == [f"{platform}-{level}" for level in
                        ("info", "success", "warning", "error", "critical")]
    levels = [FILE_LINE.fullmatch(line).group(1) for line in lines]
    assert levels == ["INFO", "SUCCESS", "WARNING", "ERROR", "CRITICAL"]


def test_xhs_and_xiaohongshu_are_kept_apart(routed):
    assert "xiaohongshu" not in routed.files["xhs"]
    assert "xhs-" not in routed.files["xiaohongshu"]


def test_file_line_layout(routed):
    line = routed.files["douyin"].splitlines()[0]
    match = FILE_LINE.fullmatch(line)
    assert match, line
    assert match.group(1) == "INFO" and match.group(2) == "__main__"
    assert match.group(3) == "<module>" and match.group(5) == "douyin-info"
    # level padded to eight characters, no colour markup or escape codes
    assert "| INFO     | __main__:<module>:" in line
    assert "\x1b" not in routed.files["douyin"] and "<green>" not in routed.files["douyin"]


def test_console_takes_debug_and_up_from_every_logger(routed):
    lines = routed.console.splitlines()
    parsed = [CONSOLE_LINE.fullmatch(line) for line in lines]
    assert all(parsed), lines
    messages = [m.group(2) for m in parsed]
    expected = []
    for platform in PLATFORMS:
        expected += [f"{platform}-{level}" for level in
                     ("debug", "info", "success", "warning", "error", "critical")]
    expected += ["global-info", "stranger-info", "unbound-extra-info"]
    assert messages == expected
    assert [m.group(1) for m in parsed[:6]] == ["DEBUG", "INFO", "SUCCESS", "WARNING",
                                                "ERROR", "CRITICAL"]
    assert routed.console.endswith("\n")
    assert "\x1b" not in routed.console and "<" not in routed.console


def test_unbound_records_reach_no_file(routed):
    for text in routed.files.values():
        assert "global-info" not in text and "stranger-info" not in text
        assert "unbound-extra-info" not in text


def test_console_follows_replaced_stderr(routed):
    # Everything went to the replacement object, nothing to the real stderr.
    assert routed.proc.stderr == ""


def test_all_nine_files_exist_after_load(fresh_home):
    run_json("import utils.log, json; print(json.dumps(1))", fresh_home)
    for path in log_files(fresh_home).values():
        assert path.is_file() and path.stat().st_size == 0
    assert sorted(p.name for p in (fresh_home / ".ravik" / "logs").iterdir()) == \
        sorted(f"{p}.log" for p in PLATFORMS)


def test_exports_and_sink_settings(fresh_home):
    # Record what the load asks of loguru, then let the real call happen.
    code = """
    import json, loguru._logger as lg
    calls = []
    real_add = lg.Logger.add
    def spy(self, sink, **kw):
        entry = {k: v for k, v in kw.items() if k not in ("filter", "format")}
        entry["sink"] = sink if isinstance(sink, str) else type(sink).__name__ + ":" + str(sink)
        entry["filter"] = kw.get("filter") is not None
        entry["format"] = getattr(kw.get("format"), "__name__", kw.get("format"))
        calls.append(entry)
        return real_add(self, sink, **kw)
    lg.Logger.add = spy
    import utils.log as log
    from loguru import logger
    names = [n for n in dir(log) if n.endswith("_logger") and n != "create_logger"]
    print(json.dumps({"calls": calls, "names": names,
                      "same_core": all(getattr(log, n)._core is logger._core for n in names),
                      "logger": log.logger is logger}))
    """
    result, _ = run_json(code, fresh_home)
    console, *files = result["calls"]
    assert console["colorize"] is False and console["format"] == "log_formatter"
    assert "level" not in console and console["filter"] is False
    base = (fresh_home / ".ravik").resolve()
    assert [c["sink"] for c in files] == [f"PosixPath:{base}/logs/{p}.log" for p in PLATFORMS]
    for c in files:
        assert c["level"] == "INFO" and c["rotation"] == "10 MB"
        assert c["retention"] == "10 days" and c["backtrace"] is True
        assert c["diagnose"] is False and c["filter"] is True
        assert c["errors"] == "backslashreplace"
    assert sorted(result["names"]) == sorted(f"{p}_logger" for p in PLATFORMS)
    assert result["same_core"] and result["logger"]


SECRET_MODULE = '''
def login():
    token = "sk-SECRET-123"
    raise RuntimeError("login failed" + token[:0])
'''


def test_exception_traceback_in_file_without_variable_values(fresh_home, tmp_path):
    (tmp_path / "secretmod.py").write_text(SECRET_MODULE)
    code = f"""
    import sys, json
    sys.path.insert(0, {str(tmp_path)!r})
    import secretmod, utils.log as log
    try:
        secretmod.login()
    except RuntimeError:
        log.bilibili_logger.exception("登录失败")
    print(json.dumps(0))
    """
    _, proc = run_json(code, fresh_home)
    text = (fresh_home / ".ravik" / "logs" / "bilibili.log").read_text(encoding="utf-8")
    assert "登录失败" in text and "Traceback" in text and "RuntimeError: login failed" in text
    assert 'raise RuntimeError("login failed" + token[:0])' in text  # the frames are there
    assert "sk-SECRET" not in text  # but not the values of their variables
    # the console line carries no traceback
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and CONSOLE_LINE.fullmatch(lines[0]).groups() == ("ERROR", "登录失败")


def test_previous_sinks_are_removed(fresh_home):
    code = """
    import json, sys
    from loguru import logger
    seen = []
    logger.add(seen.append)             # a sink added before the load
    import utils.log as log
    log.douyin_logger.info("after")
    print(json.dumps(len(seen)))
    """
    count, proc = run_json(code, fresh_home)
    assert count == 0
    # loguru's own default sink is gone too: one line, in this module's layout
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and CONSOLE_LINE.fullmatch(lines[0]).group(2) == "after"


def test_standard_streams_switch_to_utf8_with_replacement(fresh_home):
    code = """
    import json, sys
    import utils.log as log
    print("中文 \\udce9 end")
    log.douyin_logger.info("日志 \\udce9")
    print(json.dumps([sys.stdout.encoding, sys.stdout.errors, sys.stderr.encoding, sys.stderr.errors]))
    """
    proc = run_python(code, fresh_home, env={"PYTHONIOENCODING": "ascii:strict"})
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    assert out[0] == "中文 ? end"
    assert json.loads(out[1]) == ["utf-8", "replace", "utf-8", "replace"]
    assert proc.stderr.splitlines() == [proc.stderr.splitlines()[0]]
    assert proc.stderr.rstrip("\n").endswith("INFO: 日志 ?")
    # the file keeps the record, the bad character escaped
    text = (fresh_home / ".ravik" / "logs" / "douyin.log").read_text(encoding="utf-8")
    assert text.rstrip("\n").endswith("- 日志 \\udce9")


def test_stream_without_reconfigure_is_left_alone(fresh_home):
    code = """
    import io, json, sys
    fake = io.StringIO()
    sys.stdout = fake
    import utils.log as log
    log.douyin_logger.info("x")
    sys.stdout = sys.__stdout__
    print(json.dumps(fake is not None and fake.getvalue() == ""))
    """
    ok, _ = run_json(code, fresh_home)
    assert ok


CONSOLE_ONLY = """
import io, json, sys
import utils.log as log
log.douyin_logger.info("still logged")
log.xhs_logger.warning("警告")
print(json.dumps(sorted(n for n in dir(log) if n.endswith("_logger") and n != "create_logger")))
"""


def _check_console_only(result, proc):
    assert result == sorted(f"{p}_logger" for p in PLATFORMS)
    lines = proc.stderr.splitlines()
    assert [CONSOLE_LINE.fullmatch(l).groups() for l in lines] == [
        ("INFO", "still logged"), ("WARNING", "警告")]


@pytest.mark.parametrize("obstacle", ["data dir is a file", "logs is a file"])
def test_no_log_folder_falls_back_to_console(fresh_home, obstacle):
    if obstacle == "data dir is a file":
        (fresh_home / ".ravik").write_text("")
    else:
        (fresh_home / ".ravik").mkdir()
        (fresh_home / ".ravik" / "logs").write_text("")
    result, proc = run_json(CONSOLE_ONLY, fresh_home)
    _check_console_only(result, proc)


@pytest.mark.parametrize("locked", ["home", "data dir"])
def test_read_only_location_falls_back_to_console(fresh_home, locked):
    if not permissions_enforced(fresh_home):
        pytest.skip("file permissions are not enforced here")
    target = fresh_home
    if locked == "data dir":
        target = fresh_home / ".ravik"
        target.mkdir()
    target.chmod(0o555)
    try:
        proc = run_restricted(CONSOLE_ONLY, fresh_home)
    finally:
        target.chmod(0o755)
    assert proc.returncode == 0, proc.stderr
    _check_console_only(json.loads(proc.stdout.splitlines()[-1]), proc)
    assert not (fresh_home / ".ravik" / "logs").exists()


def test_one_unopenable_file_leaves_the_others(fresh_home):
    logs = fresh_home / ".ravik" / "logs"
    (logs / "weibo.log").mkdir(parents=True)  # a folder where the file belongs
    code = """
    import json, utils.log as log
    log.weibo_logger.info("weibo-console")
    log.douyin_logger.info("douyin-file")
    print(json.dumps(0))
    """
    _, proc = run_json(code, fresh_home)
    assert "douyin-file" in (logs / "douyin.log").read_text()
    assert "weibo-console" in proc.stderr and (logs / "weibo.log").is_dir()
    assert (logs / "xiaohongshu.log").is_file()


def test_create_logger_adds_a_platform(fresh_home):
    code = """
    import json, utils.log as log
    custom = log.create_logger("custom", "logs/extra/custom.log")
    custom.info("to custom")
    log.douyin_logger.info("to douyin")
    print(json.dumps(0))
    """
    run_json(code, fresh_home)
    text = (fresh_home / ".ravik" / "logs" / "extra" / "custom.log").read_text()
    assert "to custom" in text and "to douyin" not in text


def test_records_from_threads_are_whole_lines(fresh_home):
    code = """
    import json, threading, utils.log as log
    def work(n):
        for i in range(200):
            log.bilibili_logger.info(f"t{n}-{i}-" + "x" * 50)
    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    print(json.dumps(0))
    """
    _, proc = run_json(code, fresh_home)
    file_lines = (fresh_home / ".ravik" / "logs" / "bilibili.log").read_text().splitlines()
    assert len(file_lines) == 800 and all(FILE_LINE.fullmatch(l) for l in file_lines)
    console = proc.stderr.splitlines()
    assert len(console) == 800 and all(CONSOLE_LINE.fullmatch(l) for l in console)


# -- log_formatter, called directly -------------------------------------------

COLOURS = {"TRACE": "#cfe2f3", "INFO": "#9cbfdd", "DEBUG": "#8598ea",
           "WARNING": "#dcad5a", "SUCCESS": "#3dd08d", "ERROR": "#ae2c2c",
           "CRITICAL": "#b3cfe7", "NOTICE": "#b3cfe7"}


@pytest.mark.parametrize("level", list(COLOURS))
def test_log_formatter_template(fresh_home, level):
    code = f"""
    import json, types, utils.log as log
    record = {{"level": types.SimpleNamespace(name={level!r}), "message": "m"}}
    print(json.dumps(log.log_formatter(record)))
    """
    template, _ = run_json(code, fresh_home)
    colour = COLOURS[level]
    assert template == (
        "<fg #70acde>{time:YYYY-MM-DD HH:mm:ss}</fg #70acde> | "
        f"<fg {colour}>{{level}}</fg {colour}>: <light-white>{{message}}</light-white>\n")


def test_custom_level_on_console(fresh_home):
    code = """
    import json, utils.log as log
    from loguru import logger
    logger.level("NOTICE", no=25)
    log.tencent_logger.log("NOTICE", "custom level")
    print(json.dumps(0))
    """
    _, proc = run_json(code, fresh_home)
    assert CONSOLE_LINE.fullmatch(proc.stderr.rstrip("\n")).groups() == ("NOTICE", "custom level")
    assert "custom level" in (fresh_home / ".ravik" / "logs" / "tencent.log").read_text()


def test_argument_errors(fresh_home):
    code = """
    import json, utils.log as log
    out = []
    for call in (lambda: log.log_formatter(), lambda: log.create_logger("x"),
                 lambda: log.create_logger("x", "logs/x.log", "extra")):
        try:
            call()
            out.append("no error")
        except TypeError:
            out.append("TypeError")
    print(json.dumps(out))
    """
    result, _ = run_json(code, fresh_home)
    assert result == ["TypeError"] * 3


def test_loguru_is_left_as_it_was(fresh_home):
    # The load shares one computation of loguru's library folders among its
    # sinks; afterwards loguru's own method must be back in place.
    code = """
    import json
    from loguru._better_exceptions import ExceptionFormatter as F
    before = F.__dict__["_get_lib_dirs"]
    expected = F._get_lib_dirs()
    import utils.log
    after = F.__dict__["_get_lib_dirs"]
    print(json.dumps({"same": before is after, "dirs": F._get_lib_dirs() == expected}))
    """
    result, _ = run_json(code, fresh_home)
    assert result == {"same": True, "dirs": True}
