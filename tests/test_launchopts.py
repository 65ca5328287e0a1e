"""utils.launchopts: Chromium launch options from the browser settings."""
import json

import pytest

import conf
import utils.launchopts as launchopts
from sub1_support import run_json, write_config

SWITCHES = [
    "--disable-blink-features=AutomationControlled",
    "--lang=zh-CN",
    "--disable-infobars",
    "--start-maximized",
]

DUMP = """
import json, utils.launchopts as lo
opts = lo.get_browser_options()
print(json.dumps({"keys": list(opts), "opts": opts}))
"""


# config.json (None: no file) -> expected options
CASES = {
    "no config": (None, {"headless": False, "args": SWITCHES}),
    "chrome path": ({"chrome_path": "/no/such/chrome"},
                    {"headless": False, "args": SWITCHES, "executable_path": "/no/such/chrome"}),
    "path and headless": ({"chrome_headless": True, "chrome_path": "C:\\Chrome\\chrome.exe"},
                          {"headless": True, "args": SWITCHES,
                           "executable_path": "C:\\Chrome\\chrome.exe"}),
    "empty path": ({"chrome_path": ""}, {"headless": False, "args": SWITCHES}),
    "null path": ({"chrome_path": None}, {"headless": False, "args": SWITCHES}),
    "zero path": ({"chrome_path": 0}, {"headless": False, "args": SWITCHES}),
    "headless string": ({"chrome_headless": "false"}, {"headless": "false", "args": SWITCHES}),
    "headless number": ({"chrome_headless": 1}, {"headless": 1, "args": SWITCHES}),
    "headless null": ({"chrome_headless": None}, {"headless": None, "args": SWITCHES}),
}


@pytest.mark.parametrize("name", list(CASES))
def test_options_from_config(fresh_home, name):
    config, expected = CASES[name]
    if config is not None:
        write_config(fresh_home, config)
    result, _ = run_json(DUMP, fresh_home)
    assert result["keys"] == list(expected)  # key order: headless, args, executable_path
    # json.dumps tells 1 from True and "false" from False
    assert json.dumps(result["opts"]) == json.dumps(expected)


def test_fresh_dict_and_list_per_call():
    first = launchopts.get_browser_options()
    second = launchopts.get_browser_options()
    assert first is not second and first["args"] is not second["args"]
    first["args"].append("--kiosk")
    first["headless"] = "changed"
    first["executable_path"] = "/x"
    assert launchopts.get_browser_options() == second


def test_module_bindings_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(launchopts, "LOCAL_CHROME_PATH", "/opt/chrome")
    monkeypatch.setattr(launchopts, "LOCAL_CHROME_HEADLESS", True)
    opts = launchopts.get_browser_options()
    assert opts["executable_path"] == "/opt/chrome" and opts["headless"] is True


def test_rebinding_conf_after_load_has_no_effect(monkeypatch):
    before = launchopts.get_browser_options()
    monkeypatch.setattr(conf, "LOCAL_CHROME_PATH", "/elsewhere/chrome")
    monkeypatch.setattr(conf, "LOCAL_CHROME_HEADLESS", "yes")
    assert launchopts.get_browser_options() == before


def test_truth_test_of_path(monkeypatch):
    class Falsy:
        def __bool__(self):
            return False

    monkeypatch.setattr(launchopts, "LOCAL_CHROME_PATH", Falsy())
    assert "executable_path" not in launchopts.get_browser_options()

    class Broken:
        def __bool__(self):
            raise RuntimeError("no truth")

    monkeypatch.setattr(launchopts, "LOCAL_CHROME_PATH", Broken())
    with pytest.raises(RuntimeError):
        launchopts.get_browser_options()


@pytest.mark.parametrize("call", [
    lambda: launchopts.get_browser_options(True),
    lambda: launchopts.get_browser_options(headless=True),
])
def test_no_arguments_accepted(call):
    with pytest.raises(TypeError):
        call()


def test_load_takes_settings_from_conf(fresh_home):
    write_config(fresh_home, {"chrome_headless": "1", "chrome_path": "/c"})
    result, _ = run_json("""
        import sys, json
        before = set(sys.modules)
        import utils.launchopts as lo, conf
        print(json.dumps({"added": sorted(set(sys.modules) - before),
                          "headless": lo.LOCAL_CHROME_HEADLESS, "path": lo.LOCAL_CHROME_PATH,
                          "same": lo.LOCAL_CHROME_PATH is conf.LOCAL_CHROME_PATH}))
        """, fresh_home)
    assert result["headless"] == "1" and result["path"] == "/c" and result["same"]
    assert not any(m.startswith(("loguru", "utils.log", "utils.roster")) for m in result["added"])
