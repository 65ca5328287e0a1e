"""The run report: the context variable, JsonReport and the record functions."""
import dataclasses
import datetime
import typing

import pytest

from publish import output
from publish.output import (
    JsonReport,
    record_error,
    record_plan,
    record_result,
    record_run,
    register_result_order,
)


@pytest.fixture
def report():
    """A fresh report made active for the test, as a JSON run would."""
    rep = JsonReport()
    token = output._report.set(rep)
    yield rep
    output._report.reset(token)


def result_platforms(doc):
    return [entry["platform"] for entry in doc["results"]]


# ---------------------------------------------------------------- no report


def test_context_variable():
    var = output._report
    assert var.name == "publish_json_report"
    assert var.get() is None


def test_without_report_every_record_call_is_a_no_op():
    class Unreadable:
        def __getattr__(self, name):
            raise AssertionError(f"read {name}")

        def __iter__(self):
            raise AssertionError("walked")

    first = register_result_order(Unreadable())
    second = register_result_order(["douyin"])
    assert first == {} and second == {} and first is not second
    assert record_plan(Unreadable()) is None
    assert record_plan([{}]) is None
    assert record_run("r", "m") is None
    assert record_error("C", "m", "a") is None
    assert record_result(Unreadable(), "douyin", Unreadable()) is None


@pytest.mark.parametrize("call", [
    lambda: register_result_order(),
    lambda: register_result_order(["a"], ["b"]),
    lambda: record_result({}, "douyin"),
    lambda: record_run("r"),
    lambda: record_error("c", "m", "a", "x"),
    lambda: record_plan(items=[], extra=1),
])
def test_wrong_arity_is_a_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_arguments_by_keyword(report):
    assert register_result_order(platforms=["douyin"]) == {"douyin": 0}
    record_run(run_id="r1", mode="publish")
    record_error(code="C", message="m", action="a")
    record_result(params={}, platform="douyin", result={"success": True})
    record_plan(items=[])
    assert report.run_id == "r1" and report.errors == [
        {"error_code": "C", "message": "m", "action": "a"}]
    assert len(report.results) == 1 and report.mode == "dry_run"


# ---------------------------------------------------------------- JsonReport


def test_json_report_is_a_dataclass_with_its_fields():
    assert dataclasses.is_dataclass(JsonReport)
    assert JsonReport.__bases__ == (object,)
    assert JsonReport.__module__ == "publish.output"
    fields = dataclasses.fields(JsonReport)
    assert [(f.name, f.type) for f in fields] == [
        ("results", "list"), ("errors", "list"), ("mode", "str"),
        ("run_id", "Optional[str]"), ("planned", "list"),
        ("result_positions", "dict"), ("next_position", "int")]
    assert typing.get_type_hints(JsonReport)["run_id"] == typing.Optional[str]


def test_fresh_report_defaults_and_own_containers():
    a, b = JsonReport(), JsonReport()
    assert (a.results, a.errors, a.mode, a.run_id, a.planned, a.result_positions,
            a.next_position) == ([], [], "publish", None, [], {}, 0)
    for name in ("results", "errors", "planned", "result_positions"):
        assert getattr(a, name) is not getattr(b, name)


def test_constructor_positional_and_keyword():
    rep = JsonReport([1], [2], "dry_run", "r", [3], {4: 5}, 6)
    assert rep == JsonReport(results=[1], errors=[2], mode="dry_run", run_id="r",
                             planned=[3], result_positions={4: 5}, next_position=6)
    assert rep != JsonReport()
    with pytest.raises(TypeError):
        JsonReport([], [], "m", None, [], {}, 0, "surplus")


def test_repr_and_unhashable():
    rep = JsonReport(run_id="r-1")
    assert repr(rep) == ("JsonReport(results=[], errors=[], mode='publish', run_id='r-1', "
                         "planned=[], result_positions={}, next_position=0)")
    with pytest.raises(TypeError):
        hash(rep)
    with pytest.raises(TypeError):
        {rep}


def test_document_of_a_fresh_report():
    doc = JsonReport().document(0)
    assert list(doc) == ["schema_version", "mode", "run_id", "planned", "exit_code",
                         "summary", "results", "errors"]
    assert doc == {"schema_version": 1, "mode": "publish", "run_id": None, "planned": [],
                   "exit_code": 0, "summary": {"success": 0, "failed": 0},
                   "results": [], "errors": []}
    assert list(doc["summary"]) == ["success", "failed"]


def test_document_by_keyword_and_arity():
    rep = JsonReport()
    assert rep.document(exit_code=7)["exit_code"] == 7
    with pytest.raises(TypeError):
        rep.document()
    with pytest.raises(TypeError):
        rep.document(1, 2)


@pytest.mark.parametrize("name, fields", [
    ("JsonErrorEntry", ["error_code", "message", "action"]),
    ("JsonPlanEntry", ["material", "content_type", "title", "platforms", "publish_time",
                       "convert_to_video"]),
    ("JsonResultEntry", ["material", "content_type", "platform", "success", "message",
                         "error_code", "result_url", "result_id", "safe_to_retry",
                         "reused", "action"]),
    ("JsonReportDocument", ["schema_version", "mode", "run_id", "planned", "exit_code",
                            "summary", "results", "errors"]),
])
def test_typed_dicts(name, fields):
    td = getattr(output, name)
    assert typing.is_typeddict(td)
    assert td.__module__ == "publish.output"
    assert list(td.__annotations__) == fields


# ------------------------------------------------------- output positions


def test_reservations_follow_each_other(report):
    assert register_result_order(["douyin", "bilibili"]) == {"douyin": 0, "bilibili": 1}
    assert report.next_position == 2
    assert register_result_order(("kuaishou",)) == {"kuaishou": 2}
    assert report.next_position == 3


def test_duplicate_platform_keeps_last_position(report):
    assert register_result_order(["douyin", "douyin", "bilibili"]) == {"douyin": 1, "bilibili": 2}
    assert report.next_position == 3


def test_empty_reservation(report):
    report.next_position = 5
    assert register_result_order([]) == {}
    assert report.next_position == 5


def test_reservation_of_something_without_length(report):
    report.next_position = 4
    with pytest.raises(TypeError):
        register_result_order(p for p in ["douyin"])
    with pytest.raises(TypeError):
        register_result_order(None)
    assert report.next_position == 4


def test_results_printed_in_reserved_order(report):
    order = register_result_order(["douyin", "bilibili"])
    params = {"_result_order": order}
    record_result(params, "bilibili", {"success": True})
    record_result(params, "douyin", {"success": False})
    assert [e["platform"] for e in report.results] == ["bilibili", "douyin"]
    doc = report.document(0)
    assert result_platforms(doc) == ["douyin", "bilibili"]
    assert doc["summary"] == {"success": 1, "failed": 1}
    assert doc["results"] is not report.results
    assert all(a is b for a, b in zip(doc["results"], reversed(report.results)))


@pytest.mark.parametrize("params", [
    {},
    {"_result_order": {"douyin": 0}},
    {"_result_order": {"douyin": 0, "weibo": None}},
])
def test_unreserved_result_takes_the_next_free_position(report, params):
    order = register_result_order(["douyin", "bilibili"])
    record_result(params, "weibo", {"success": True})
    record_result({"_result_order": order}, "bilibili", {"success": True})
    record_result({"_result_order": order}, "douyin", {"success": True})
    assert report.next_position == 3
    assert report.result_positions[id(report.results[0])] == 2
    assert result_platforms(report.document(0)) == ["douyin", "bilibili", "weibo"]


def test_equal_positions_keep_recording_order(report):
    order = {"douyin": 0}
    record_result({"_result_order": order, "video_file": "x"}, "douyin", {"message": "first"})
    record_result({"_result_order": order}, "douyin", {"message": "second"})
    assert [e["message"] for e in report.document(0)["results"]] == ["first", "second"]


def test_foreign_entry_without_position_sorts_as_zero(report):
    record_result({"_result_order": {"a": 0}}, "a", {"success": True})
    record_result({"_result_order": {"b": 1}}, "b", {"success": True})
    report.results.append({"platform": "foreign", "success": True})
    record_result({"_result_order": {"c": 0}}, "c", {"success": True})
    assert result_platforms(report.document(0)) == ["a", "foreign", "c", "b"]


def test_result_positions_are_keyed_by_identity(report):
    # Two entries with identical contents keep their own positions.
    record_result({"_result_order": {"douyin": 5}}, "douyin", {"success": True})
    record_result({"_result_order": {"douyin": 1}}, "douyin", {"success": True})
    first, second = report.results
    assert first == second
    assert report.result_positions == {id(first): 5, id(second): 1}
    doc = report.document(0)
    assert doc["results"][0] is second and doc["results"][1] is first


# -------------------------------------------------------- result entries


def entry_for(result, params=None, platform="douyin"):
    rep = JsonReport()
    token = output._report.set(rep)
    try:
        record_result({} if params is None else params, platform, result)
    finally:
        output._report.reset(token)
    (entry,) = rep.results
    return entry


def test_result_entry_keys_and_values():
    entry = entry_for(
        {"success": False, "message": "boom", "error_code": "AUTH-1", "result_url": "u",
         "result_id": "i", "safe_to_retry": True, "reused": True, "action": "relogin",
         "ignored": 1},
        {"content_type": "video", "video_file": "/v/a.mp4"})
    assert list(entry.items()) == [
        ("material", "/v/a.mp4"), ("content_type", "video"), ("platform", "douyin"),
        ("success", False), ("message", "boom"), ("error_code", "AUTH-1"),
        ("result_url", "u"), ("result_id", "i"), ("safe_to_retry", True),
        ("reused", True), ("action", "relogin")]


@pytest.mark.parametrize("result, expected", [
    ({"success": True}, {"success": True, "error_code": None, "message": ""}),
    ({"success": 1}, {"success": False, "error_code": "PUB-douyin"}),
    ({"success": "true"}, {"success": False, "error_code": "PUB-douyin"}),
    ({}, {"success": False, "error_code": "PUB-douyin", "safe_to_retry": False,
          "reused": False, "result_url": None, "result_id": None, "action": None}),
    ({"success": False, "error_code": ""}, {"error_code": "PUB-douyin"}),
    ({"success": False, "error_code": None}, {"error_code": "PUB-douyin"}),
    ({"success": False, "error_code": "X-9"}, {"error_code": "X-9"}),
    ({"success": True, "error_code": "X-9"}, {"error_code": None}),
    ({"success": True, "safe_to_retry": True}, {"safe_to_retry": False}),
    ({"success": False, "safe_to_retry": True}, {"safe_to_retry": True}),
    ({"success": False, "safe_to_retry": 1}, {"safe_to_retry": False}),
    ({"success": False, "reused": True}, {"reused": True}),
    ({"success": True, "reused": "yes"}, {"reused": False}),
    ({"success": True, "message": None}, {"message": None}),
])
def test_result_entry_rules(result, expected):
    entry = entry_for(result)
    assert {key: entry[key] for key in expected} == expected


def test_error_code_names_a_non_text_platform():
    assert entry_for({}, platform=7)["error_code"] == "PUB-7"


def test_image_material_is_a_copy():
    images = ["/a.png", "/b.png"]
    entry = entry_for({"success": True}, {"content_type": "note", "images": images})
    assert entry["material"] == ["/a.png", "/b.png"] and entry["material"] is not images
    images.append("/c.png")
    assert entry["material"] == ["/a.png", "/b.png"]
    assert entry_for({}, {"images": ("/t.png",)})["material"] == ["/t.png"]


@pytest.mark.parametrize("params, material, content_type", [
    ({}, [], None),
    ({"content_type": "video"}, None, "video"),
    ({"content_type": "video", "images": ["x"]}, None, "video"),
    ({"content_type": "note", "video_file": "v.mp4"}, [], "note"),
])
def test_material_by_content_type(params, material, content_type):
    entry = entry_for({}, params)
    assert entry["material"] == material and entry["content_type"] == content_type


@pytest.mark.parametrize("params, error", [
    ({"images": None}, TypeError),
    ({"_result_order": None}, AttributeError),
])
def test_bad_parameters_leave_the_report_unchanged(report, params, error):
    register_result_order(["douyin"])
    with pytest.raises(error):
        record_result(params, "weibo", {"success": True})
    assert report.results == [] and report.result_positions == {}
    assert report.next_position == 1


# ---------------------------------------------------------------- the plan


def test_plan_entries(report):
    images = ["/p/1.png", "/p/2.png"]
    platforms = ["douyin", "xhs"]
    when = datetime.datetime(2026, 5, 1, 8, 30)
    record_plan([
        {"content_type": "video", "video_file": "/v/a.mp4", "title": "标题",
         "enabled_platforms": platforms, "publish_time": when, "convert_to_video": True},
        {"content_type": "note", "images": images, "title": "图文",
         "enabled_platforms": ["xhs"]},
        {"content_type": "video", "title": "t", "enabled_platforms": [], "publish_time": ""},
    ])
    assert report.mode == "dry_run"
    first, second, third = report.planned
    assert list(first.items()) == [
        ("material", "/v/a.mp4"), ("content_type", "video"), ("title", "标题"),
        ("platforms", platforms), ("publish_time", "2026-05-01T08:30:00"),
        ("convert_to_video", True)]
    assert first["platforms"] is platforms
    assert second["material"] is images
    assert second["publish_time"] is None and second["convert_to_video"] is False
    assert third["material"] is None and third["publish_time"] is None


def test_publish_time_none_and_plain_date(report):
    record_plan([
        {"content_type": "note", "images": [], "title": "a", "enabled_platforms": [],
         "publish_time": None},
        {"content_type": "note", "images": [], "title": "b", "enabled_platforms": [],
         "publish_time": datetime.date(2026, 1, 2)},
    ])
    assert [e["publish_time"] for e in report.planned] == [None, "2026-01-02"]


def test_second_plan_replaces_the_first(report):
    record_plan([{"content_type": "note", "images": [], "title": "a", "enabled_platforms": []}])
    first = report.planned
    record_plan([])
    assert report.planned == [] and report.planned is not first
    record_run("run-7", "publish")
    assert (report.run_id, report.mode) == ("run-7", "publish")


@pytest.mark.parametrize("items, error", [
    (None, TypeError),
    ([{"title": "t", "enabled_platforms": []}], KeyError),
    ([{"content_type": "note", "title": "t", "enabled_platforms": []}], KeyError),
    ([{"content_type": "video", "enabled_platforms": []}], KeyError),
    ([{"content_type": "video", "title": "t"}], KeyError),
    ([{"content_type": "video", "title": "t", "enabled_platforms": [],
       "publish_time": "tomorrow"}], AttributeError),
])
def test_bad_plan_keeps_the_previous_plan(report, items, error):
    record_plan([{"content_type": "video", "title": "old", "enabled_platforms": []}])
    previous = report.planned
    report.mode = "publish"
    with pytest.raises(error):
        record_plan(items)
    assert report.mode == "dry_run"
    assert report.planned is previous


# ---------------------------------------------------------- run and errors


def test_record_run_and_error(report):
    record_run("r-1", "retry")
    record_error("PUB-x", "消息", "动作")
    record_error(None, None, None)
    assert (report.run_id, report.mode) == ("r-1", "retry")
    assert [list(e.items()) for e in report.errors] == [
        [("error_code", "PUB-x"), ("message", "消息"), ("action", "动作")],
        [("error_code", None), ("message", None), ("action", None)]]


def test_document_shares_plan_and_errors(report):
    record_plan([])
    record_result({}, "douyin", {"success": True})
    doc = report.document(0)
    assert doc["planned"] is report.planned and doc["errors"] is report.errors
    record_error("LATE", "m", "a")
    record_result({}, "bilibili", {"success": True})
    assert doc["errors"][-1]["error_code"] == "LATE"
    assert result_platforms(doc) == ["douyin"]
    assert report.document(0) == report.document(0)
    assert report.document(0) is not report.document(0)


def test_summary_counts_over_all_results(report):
    for platform, ok in [("a", True), ("b", False), ("c", True), ("d", 1)]:
        record_result({}, platform, {"success": ok})
    assert report.document(None)["summary"] == {"success": 2, "failed": 2}


def test_document_errors_from_foreign_entries(report):
    report.results.append({"platform": "x"})
    with pytest.raises(KeyError):
        report.document(0)
    report.results[:] = [{"success": True}, {"success": True}]
    report.result_positions.update({id(report.results[0]): 1, id(report.results[1]): "z"})
    with pytest.raises(TypeError):
        report.document(0)


def test_record_functions_read_the_variable_at_call_time(monkeypatch):
    import contextvars
    rep = JsonReport()
    var = contextvars.ContextVar("replacement", default=rep)
    monkeypatch.setattr(output, "_report", var)
    record_error("C", "m", "a")
    assert rep.errors == [{"error_code": "C", "message": "m", "action": "a"}]
