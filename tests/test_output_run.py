"""JSON runs in-process: the outcome table, the printed line, the context.

Here standard output and error are pytest's in-memory streams, so only the
interpreter-level redirection is in play; the descriptor level is covered
by test_output_fd.py in fresh interpreters.
"""
import asyncio
import contextvars
import io
import json
import os
import sys
import threading

import pytest

from publish import output
from publish.output import (
    JsonReport,
    record_error,
    record_plan,
    record_result,
    record_run,
    register_result_order,
    run_with_json,
)

CFG = {"error_code": "CFG-001", "message": "命令行参数无效", "action": "运行 ravik --help 检查参数"}
RUN1 = {"error_code": "RUN-001", "message": "运行时异常", "action": "检查配置与环境后重试"}
RUN2 = {"error_code": "RUN-002", "message": "发布已中断，部分平台结果可能尚未确认",
        "action": "检查平台作品状态后再决定是否重试"}


def one_line(text):
    assert text.endswith("\n") and text.count("\n") == 1, text
    return json.loads(text)


class Custom(BaseException):
    pass


def raiser(exc):
    def command():
        print("working")
        raise exc
    return command


@pytest.mark.parametrize("command, code, errors", [
    (lambda: 0, 0, []),
    (lambda: None, None, []),
    (lambda: 3, 3, []),
    (lambda: "odd", "odd", []),
    (raiser(SystemExit(0)), 0, []),
    (raiser(SystemExit(False)), False, []),
    (raiser(SystemExit(4)), 4, [CFG]),
    (raiser(SystemExit(True)), True, [CFG]),
    (raiser(SystemExit()), 2, [CFG]),
    (raiser(SystemExit("secret usage text")), 2, [CFG]),
    (raiser(SystemExit(2.0)), 2, [CFG]),
    (raiser(KeyboardInterrupt()), 130, [RUN2]),
    (raiser(ValueError("secret failure text")), 2, [RUN1]),
    (raiser(asyncio.CancelledError()), None, None),
    (raiser(Custom()), None, None),
    (None, 2, [RUN1]),
    ("not callable", 2, [RUN1]),
    (lambda extra: 0, 2, [RUN1]),
], ids=["zero", "none", "three", "text", "exit0", "exitFalse", "exit4", "exitTrue",
        "exitNone", "exitText", "exitFloat", "interrupt", "exception", "cancelled",
        "base-exception", "None", "str", "needs-arg"])
def test_outcome_table(capsys, command, code, errors):
    outer = sys.stdout
    if errors is None:
        with pytest.raises(BaseException) as info:
            run_with_json(command)
        assert not isinstance(info.value, Exception)
        out, err = capsys.readouterr()
        assert out == ""
        assert "working" in err
    else:
        result = run_with_json(command)
        assert result == code and type(result) is type(code)
        out, err = capsys.readouterr()
        doc = one_line(out)
        assert doc["exit_code"] == code and type(doc["exit_code"]) is type(code)
        assert doc["errors"] == errors
        assert "secret" not in out + err and "Traceback" not in err
    assert sys.stdout is outer
    assert output._report.get() is None


def test_base_exception_passes_through_unchanged(capsys):
    exc = Custom("stop")
    with pytest.raises(Custom) as info:
        run_with_json(raiser(exc))
    assert info.value is exc
    assert info.value.__context__ is None


def test_exact_line_for_a_full_report(capsys):
    def command():
        record_run("run-1", "publish")
        order = register_result_order(["douyin", "bilibili"])
        record_result({"content_type": "video", "video_file": "/v/猫.mp4",
                       "_result_order": order}, "bilibili",
                      {"success": False, "message": "登录失效", "account_issue": True,
                       "safe_to_retry": True, "action": "relogin"})
        record_result({"content_type": "video", "video_file": "/v/猫.mp4",
                       "_result_order": order}, "douyin",
                      {"success": True, "message": "发布成功", "result_url": "https://x/1",
                       "result_id": "1", "reused": True})
        record_result({"content_type": "note", "images": ["/i/a.png"]}, "xhs",
                      {"success": False, "message": "失败", "error_code": "XHS-9"})
        record_error("PUB-bilibili", "B站登录失效", "重新登录")
        return 1

    assert run_with_json(command) == 1
    out = capsys.readouterr().out
    assert out == (
        '{"schema_version": 1, "mode": "publish", "run_id": "run-1", "planned": [], '
        '"exit_code": 1, "summary": {"success": 1, "failed": 2}, "results": ['
        '{"material": "/v/猫.mp4", "content_type": "video", "platform": "douyin", '
        '"success": true, "message": "发布成功", "error_code": null, '
        '"result_url": "https://x/1", "result_id": "1", "safe_to_retry": false, '
        '"reused": true, "action": null}, '
        '{"material": "/v/猫.mp4", "content_type": "video", "platform": "bilibili", '
        '"success": false, "message": "登录失效", "error_code": "PUB-bilibili", '
        '"result_url": null, "result_id": null, "safe_to_retry": true, '
        '"reused": false, "action": "relogin"}, '
        '{"material": ["/i/a.png"], "content_type": "note", "platform": "xhs", '
        '"success": false, "message": "失败", "error_code": "XHS-9", '
        '"result_url": null, "result_id": null, "safe_to_retry": false, '
        '"reused": false, "action": null}], '
        '"errors": [{"error_code": "PUB-bilibili", "message": "B站登录失效", '
        '"action": "重新登录"}]}\n')


def test_exact_line_for_a_dry_run(capsys):
    def command():
        record_plan([{"content_type": "note", "images": ["/a.png", "/b.png"],
                      "title": "春天", "enabled_platforms": ["xhs", "douyin"],
                      "convert_to_video": True}])
        raise SystemExit(0)

    assert run_with_json(command=command) == 0
    assert capsys.readouterr().out == (
        '{"schema_version": 1, "mode": "dry_run", "run_id": null, "planned": ['
        '{"material": ["/a.png", "/b.png"], "content_type": "note", "title": "春天", '
        '"platforms": ["xhs", "douyin"], "publish_time": null, "convert_to_video": true}], '
        '"exit_code": 0, "summary": {"success": 0, "failed": 0}, "results": [], '
        '"errors": []}\n')


def test_mapped_error_follows_the_commands_own(capsys):
    def command():
        record_error("PUB-douyin", "m", "a")
        raise KeyboardInterrupt

    assert run_with_json(command) == 130
    doc = one_line(capsys.readouterr().out)
    assert [e["error_code"] for e in doc["errors"]] == ["PUB-douyin", "RUN-002"]


def test_prints_go_to_stderr_and_the_line_to_stdout(capsys):
    print("before")

    def command():
        print("inside")
        sys.stdout.write("more\n")
        return 0

    run_with_json(command)
    print("after")
    out, err = capsys.readouterr()
    lines = out.splitlines()
    assert lines[0] == "before" and lines[-1] == "after" and len(lines) == 3
    assert json.loads(lines[1])["exit_code"] == 0
    assert err == "inside\nmore\n"


def test_mapped_record_error_is_looked_up_at_call_time(capsys, monkeypatch):
    seen = []

    def spy(code, message, action):
        seen.append((code, sys.stdout is sys.stderr))

    monkeypatch.setattr(output, "record_error", spy)
    run_with_json(raiser(SystemExit(5)))
    assert seen == [("CFG-001", True)]
    assert one_line(capsys.readouterr().out)["errors"] == []


def test_failing_record_error_propagates_without_a_line(capsys, monkeypatch):
    def broken(code, message, action):
        raise RuntimeError("recorder broke")

    monkeypatch.setattr(output, "record_error", broken)
    outer = sys.stdout
    with pytest.raises(RuntimeError, match="recorder broke") as info:
        run_with_json(raiser(ValueError("cause")))
    assert isinstance(info.value.__context__, ValueError)
    assert capsys.readouterr().out == ""
    assert sys.stdout is outer and output._report.get() is None


def test_unencodable_code_raises_after_the_restore(capsys):
    outer = sys.stdout
    with pytest.raises(TypeError):
        run_with_json(lambda: object())
    assert sys.stdout is outer and output._report.get() is None
    assert capsys.readouterr().out == ""


def test_former_report_comes_back(capsys):
    outer = JsonReport()
    token = output._report.set(outer)
    try:
        seen = []
        run_with_json(lambda: seen.append(output._report.get()))
        assert seen[0] is not outer and isinstance(seen[0], JsonReport)
        assert output._report.get() is outer
    finally:
        output._report.reset(token)
    capsys.readouterr()


def test_record_calls_do_nothing_after_a_run(capsys):
    run_with_json(lambda: 0)
    assert register_result_order(["douyin"]) == {}
    assert record_error("C", "m", "a") is None
    assert output._report.get() is None


def test_each_run_gets_a_fresh_report(capsys):
    reports = []
    for _ in range(2):
        run_with_json(lambda: reports.append(output._report.get()) or 0)
    assert reports[0] is not reports[1]
    assert reports[1] == JsonReport()


# ------------------------------------------------------- inherited context


def test_tasks_and_threads_of_the_command_record_into_the_report(capsys):
    async def publish(order, platform, delay):
        await asyncio.sleep(delay)
        record_result({"_result_order": order}, platform, {"success": True})

    async def main():
        order = register_result_order(["douyin", "bilibili", "kuaishou"])
        await asyncio.gather(
            publish(order, "douyin", 0.03),
            publish(order, "bilibili", 0.0),
            asyncio.to_thread(record_result, {"_result_order": order}, "kuaishou",
                              {"success": False}),
        )
        # A bare thread starts with an empty context: its record is lost.
        worker = threading.Thread(target=record_error, args=("LOST", "m", "a"))
        worker.start()
        worker.join()
        # A copied context carries the report.
        ctx = contextvars.copy_context()
        worker = threading.Thread(target=ctx.run, args=(record_error, "KEPT", "m", "a"))
        worker.start()
        worker.join()
        return 0

    assert run_with_json(lambda: asyncio.run(main())) == 0
    doc = one_line(capsys.readouterr().out)
    assert [e["platform"] for e in doc["results"]] == ["douyin", "bilibili", "kuaishou"]
    assert doc["summary"] == {"success": 2, "failed": 1}
    assert [e["error_code"] for e in doc["errors"]] == ["KEPT"]


def test_task_created_before_the_run_sees_no_report(capsys):
    async def main():
        async def late():
            await gate.wait()
            record_error("EARLY", "m", "a")

        gate = asyncio.Event()
        task = asyncio.create_task(late())

        def command():
            gate.set()
            return 0

        # The task's context was copied before the report was set.
        run_with_json(command)
        await task

    asyncio.run(main())
    assert one_line(capsys.readouterr().out)["errors"] == []


# ------------------------------------------------------ output discipline


def test_diagnostics_context_manager_on_memory_streams(monkeypatch):
    fake_out, fake_err = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", fake_out)
    monkeypatch.setattr(sys, "stderr", fake_err)
    touched = []
    for name in ("dup", "dup2", "close"):
        real = getattr(os, name)
        monkeypatch.setattr(os, name, lambda *a, _n=name, _r=real: touched.append(_n) or _r(*a))

    cm = output._diagnostics_to_stderr()
    with cm as value:
        assert value is None
        assert sys.stdout is fake_err
        print("diag")
    assert sys.stdout is fake_out
    assert fake_err.getvalue() == "diag\n" and fake_out.getvalue() == ""
    assert touched == []
    with pytest.raises(RuntimeError):
        cm.__enter__()

    with pytest.raises(KeyError):
        with output._diagnostics_to_stderr():
            raise KeyError("kept")
    assert sys.stdout is fake_out

    run_with_json(lambda: print("cmd") or 0)
    assert touched == []
    assert json.loads(fake_out.getvalue())["exit_code"] == 0
    assert fake_err.getvalue() == "diag\ncmd\n"


@pytest.mark.parametrize("stdout", [None, "closed"])
def test_unusable_stdout_keeps_the_interpreter_level(monkeypatch, stdout):
    err = io.StringIO()
    if stdout == "closed":
        stdout = io.StringIO()
        stdout.close()
    monkeypatch.setattr(sys, "stdout", stdout)
    monkeypatch.setattr(sys, "stderr", err)
    with output._diagnostics_to_stderr():
        print("x")
        assert sys.stdout is err
    assert sys.stdout is stdout
    assert err.getvalue() == "x\n"


def test_flush_failure_before_the_switch_is_absorbed(monkeypatch):
    class Broken(io.StringIO):
        def fileno(self):
            return 1

        def flush(self):
            raise OSError("disk gone")

    class WithFd(io.StringIO):
        def fileno(self):
            return 2

    err = WithFd()
    broken = Broken()
    monkeypatch.setattr(sys, "stdout", broken)
    monkeypatch.setattr(sys, "stderr", err)
    dups = []
    monkeypatch.setattr(os, "dup", lambda fd: dups.append(fd))
    with output._diagnostics_to_stderr():
        print("y")
    assert dups == [] and sys.stdout is broken and err.getvalue() == "y\n"
