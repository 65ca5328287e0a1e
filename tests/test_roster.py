"""utils.roster: platform constants, supported platforms and action words."""
import json

import pytest

import conf
import utils.roster as roster
from support import run_python

CONSTANTS = {
    "SOCIAL_MEDIA_DOUYIN": "douyin",
    "SOCIAL_MEDIA_TENCENT": "tencent",
    "SOCIAL_MEDIA_TIKTOK": "tiktok",
    "SOCIAL_MEDIA_BILIBILI": "bilibili",
    "SOCIAL_MEDIA_KUAISHOU": "kuaishou",
}


def test_constants():
    for name, value in CONSTANTS.items():
        assert getattr(roster, name) == value
    assert sorted(n for n in dir(roster) if n.startswith("SOCIAL_MEDIA_")) == sorted(CONSTANTS)
    assert roster.BASE_DIR is conf.BASE_DIR


def test_supported_social_media():
    assert roster.get_supported_social_media() == ["douyin", "tencent", "tiktok", "kuaishou"]
    assert "bilibili" not in roster.get_supported_social_media()


def test_cli_action():
    assert roster.get_cli_action() == ["upload", "login", "watch"]


@pytest.mark.parametrize("fn", ["get_supported_social_media", "get_cli_action"])
def test_fresh_list_per_call(fn):
    first = getattr(roster, fn)()
    second = getattr(roster, fn)()
    assert type(first) is list and first is not second
    expected = list(second)
    first.append("extra")
    first[0] = "changed"
    assert getattr(roster, fn)() == expected


def test_rebinding_a_constant_is_seen_by_the_next_call(monkeypatch):
    monkeypatch.setattr(roster, "SOCIAL_MEDIA_DOUYIN", "douyin-cn")
    monkeypatch.setattr(roster, "SOCIAL_MEDIA_KUAISHOU", "ks")
    assert roster.get_supported_social_media() == ["douyin-cn", "tencent", "tiktok", "ks"]
    # bilibili is never read
    monkeypatch.setattr(roster, "SOCIAL_MEDIA_BILIBILI", "changed")
    assert "changed" not in roster.get_supported_social_media()


def test_removed_constant_raises_name_error(monkeypatch):
    monkeypatch.delattr(roster, "SOCIAL_MEDIA_TIKTOK")
    with pytest.raises(NameError):
        roster.get_supported_social_media()


@pytest.mark.parametrize("call", [
    lambda: roster.get_supported_social_media(1),
    lambda: roster.get_supported_social_media(platform="douyin"),
    lambda: roster.get_cli_action(None),
    lambda: roster.get_cli_action(x=1),
])
def test_no_arguments_accepted(call):
    with pytest.raises(TypeError):
        call()


def test_load_needs_only_conf_pathlib_and_typing(fresh_home):
    proc = run_python("""
        import sys, json
        before = set(sys.modules)
        import utils.roster
        print(json.dumps(sorted(set(sys.modules) - before)))
        """, fresh_home)
    added = json.loads(proc.stdout)
    assert "conf" in added and "typing" in added
    assert not any(m.startswith(("loguru", "utils.log", "utils.launchopts", "asyncio"))
                   for m in added)
    assert (fresh_home / ".ravik" / "cookies").is_dir()  # conf did its work first
