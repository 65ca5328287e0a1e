"""utils.constant: the two category enums."""
import enum
import json
import sys

import pytest

from utils.constant import TencentZoneTypes, VideoZoneTypes

TENCENT = [
    ("LIFESTYLE", "生活"), ("CUTE_KIDS", "萌娃"), ("MUSIC", "音乐"), ("KNOWLEDGE", "知识"),
    ("EMOTION", "情感"), ("TRAVEL_SCENERY", "旅行风景"), ("FASHION", "时尚"), ("FOOD", "美食"),
    ("LIFE_HACKS", "生活技巧"), ("DANCE", "舞蹈"), ("MOVIES_TV_SHOWS", "影视综艺"),
    ("SPORTS", "运动"), ("FUNNY", "搞笑"), ("CELEBRITIES", "明星名人"), ("NEWS_INFO", "新闻资讯"),
    ("GAMING", "游戏"), ("AUTOMOTIVE", "车"), ("ANIME", "二次元"), ("TALENT", "才艺"),
    ("CUTE_PETS", "萌宠"), ("INDUSTRY_MACHINERY_CONSTRUCTION", "机械"), ("ANIMALS", "动物"),
    ("PARENTING", "育儿"), ("TECHNOLOGY", "科技"),
]

# (leading member, id, label, [(member, id, label), ...]) in definition order.
VIDEO_GROUPS = [
    ("MAINPAGE", 0, "主页", []),
    ("ANIME", 13, "番剧", [("ANIME_SERIAL", 33, "连载中番剧"), ("ANIME_FINISH", 32, "已完结番剧"),
                         ("ANIME_INFORMATION", 51, "资讯"), ("ANIME_OFFICAL", 152, "官方延伸")]),
    ("MOVIE", 23, "电影", []),
    ("GUOCHUANG", 167, "国创", [
        ("GUOCHUANG_CHINESE", 153, "国产动画"), ("GUOCHUANG_ORIGINAL", 168, "国产原创相关"),
        ("GUOCHUANG_PUPPETRY", 169, "布袋戏"), ("GUOCHUANG_MOTIONCOMIC", 195, "动态漫·广播剧"),
        ("GUOCHUANG_INFORMATION", 170, "资讯")]),
    ("TELEPLAY", 11, "电视剧", []),
    ("DOCUMENTARY", 177, "纪录片", []),
    ("DOUGA", 1, "动画", [
        ("DOUGA_MAD", 24, "MAD·AMV"), ("DOUGA_MMD", 25, "MMD·3D"),
        ("DOUGA_VOICE", 47, "短片·手书·配音"), ("DOUGA_GARAGE_KIT", 210, "手办·模玩"),
        ("DOUGA_TOKUSATSU", 86, "特摄"), ("DOUGA_ACGNTALKS", 253, "动漫杂谈"),
        ("DOUGA_OTHER", 27, "综合")]),
    ("GAME", 4, "游戏", [
        ("GAME_STAND_ALONE", 17, "单机游戏"), ("GAME_ESPORTS", 171, "电子竞技"),
        ("GAME_MOBILE", 172, "手机游戏"), ("GAME_ONLINE", 65, "网络游戏"),
        ("GAME_BOARD", 173, "桌游棋牌"), ("GAME_GMV", 121, "GMV"), ("GAME_MUSIC", 136, "音游"),
        ("GAME_MUGEN", 19, "Mugen")]),
    ("KICHIKU", 119, "鬼畜", [
        ("KICHIKU_GUIDE", 22, "鬼畜调教"), ("KICHIKU_MAD", 26, "音MAD"),
        ("KICHIKU_MANUAL_VOCALOID", 126, "人力VOCALOID"), ("KICHIKU_THEATRE", 216, "鬼畜剧场"),
        ("KICHIKU_COURSE", 127, "教程演示")]),
    ("MUSIC", 3, "音乐", [
        ("MUSIC_ORIGINAL", 28, "原创音乐"), ("MUSIC_COVER", 31, "翻唱"), ("MUSIC_PERFORM", 59, "演奏"),
        ("MUSIC_VOCALOID", 30, "VOCALOID·UTAU"), ("MUSIC_LIVE", 29, "音乐现场"), ("MUSIC_MV", 193, "MV"),
        ("MUSIC_COMMENTARY", 243, "乐评盘点"), ("MUSIC_TUTORIAL", 244, "音乐教学"),
        ("MUSIC_OTHER", 130, "音乐综合")]),
    ("DANCE", 129, "舞蹈", [
        ("DANCE_OTAKU", 20, "宅舞"), ("DANCE_HIPHOP", 198, "街舞"), ("DANCE_STAR", 199, "明星舞蹈"),
        ("DANCE_CHINA", 200, "中国舞"), ("DANCE_THREE_D", 154, "舞蹈综合"), ("DANCE_DEMO", 156, "舞蹈教程")]),
    ("CINEPHILE", 181, "影视", [
        ("CINEPHILE_CINECISM", 182, "影视杂谈"), ("CINEPHILE_MONTAGE", 183, "影视剪辑"),
        ("CINEPHILE_SHORTFILM", 85, "小剧场"), ("CINEPHILE_TRAILER_INFO", 184, "预告·资讯")]),
    ("ENT", 5, "娱乐", [
        ("ENT_VARIETY", 71, "综艺"), ("ENT_TALKER", 241, "娱乐杂谈"), ("ENT_FANS", 242, "粉丝创作"),
        ("ENT_CELEBRITY", 137, "明星综合")]),
    ("KNOWLEDGE", 36, "知识", [
        ("KNOWLEDGE_SCIENCE", 201, "科学科普"), ("KNOWLEDGE_SOCIAL_SCIENCE", 124, "社科·法律·心理"),
        ("KNOWLEDGE_HUMANITY_HISTORY", 228, "人文历史"), ("KNOWLEDGE_BUSINESS", 207, "财经商业"),
        ("KNOWLEDGE_CAMPUS", 208, "校园学习"), ("KNOWLEDGE_CAREER", 209, "职业职场"),
        ("KNOWLEDGE_DESIGN", 229, "设计·创意"), ("KNOWLEDGE_SKILL", 122, "野生技能协会")]),
    ("TECH", 188, "科技", [
        ("TECH_DIGITAL", 95, "数码"), ("TECH_APPLICATION", 230, "软件应用"),
        ("TECH_COMPUTER_TECH", 231, "计算机技术"), ("TECH_INDUSTRY", 232, "科工机械")]),
    ("INFORMATION", 202, "资讯", [
        ("INFORMATION_HOTSPOT", 203, "热点"), ("INFORMATION_GLOBAL", 204, "环球"),
        ("INFORMATION_SOCIAL", 205, "社会"), ("INFORMATION_MULTIPLE", 206, "综合")]),
    ("FOOD", 211, "美食", [
        ("FOOD_MAKE", 76, "美食制作"), ("FOOD_DETECTIVE", 212, "美食侦探"),
        ("FOOD_MEASUREMENT", 213, "美食测评"), ("FOOD_RURAL", 214, "田园美食"),
        ("FOOD_RECORD", 215, "美食记录")]),
    ("LIFE", 160, "生活", [
        ("LIFE_FUNNY", 138, "搞笑"), ("LIFE_TRAVEL", 250, "出行"), ("LIFE_RURALLIFE", 251, "三农"),
        ("LIFE_HOME", 239, "家居房产"), ("LIFE_HANDMAKE", 161, "手工"), ("LIFE_PAINTING", 162, "绘画"),
        ("LIFE_DAILY", 21, "日常")]),
    ("CAR", 223, "汽车", [
        ("CAR_RACING", 245, "赛车"), ("CAR_MODIFIEDVEHICLE", 246, "改装玩车"),
        ("CAR_NEWENERGYVEHICLE", 247, "新能源车"), ("CAR_TOURINGCAR", 248, "房车"),
        ("CAR_MOTORCYCLE", 240, "摩托车"), ("CAR_STRATEGY", 227, "购车攻略"), ("CAR_LIFE", 176, "汽车生活")]),
    ("FASHION", 155, "时尚", [
        ("FASHION_MAKEUP", 157, "美妆护肤"), ("FASHION_COS", 252, "仿妆cos"),
        ("FASHION_CLOTHING", 158, "穿搭"), ("FASHION_TREND", 159, "时尚潮流")]),
    ("SPORTS", 234, "运动", [
        ("SPORTS_BASKETBALL", 235, "篮球"), ("SPORTS_FOOTBALL", 249, "足球"),
        ("SPORTS_AEROBICS", 164, "健身"), ("SPORTS_ATHLETIC", 236, "竞技体育"),
        ("SPORTS_CULTURE", 237, "运动文化"), ("SPORTS_COMPREHENSIVE", 238, "运动综合")]),
    ("ANIMAL", 217, "动物圈", [
        ("ANIMAL_CAT", 218, "喵星人"), ("ANIMAL_DOG", 219, "汪星人"), ("ANIMAL_PANDA", 220, "大熊猫"),
        ("ANIMAL_WILD_ANIMAL", 221, "野生动物"), ("ANIMAL_REPTILES", 222, "爬宠"),
        ("ANIMAL_COMPOSITE", 75, "动物综合")]),
    ("VLOG", 19, "VLOG", []),
]

VIDEO = []  # (name, id, label, leading) in definition order
for lead, lead_id, lead_label, members in VIDEO_GROUPS:
    VIDEO.append((lead, lead_id, lead_label, True))
    VIDEO += [(n, i, l, False) for n, i, l in members]


def test_table_shape():
    assert len(VIDEO_GROUPS) == 23 and len(VIDEO) == 126
    assert sum(1 for g in VIDEO_GROUPS if not g[3]) == 5


def test_plain_enum_classes():
    for cls in (TencentZoneTypes, VideoZoneTypes):
        assert type(cls) is enum.EnumType
        assert cls.__bases__ == (enum.Enum,)
        assert cls.__module__ == "utils.constant"
        assert cls.__qualname__ == cls.__name__
        member = next(iter(cls))
        assert not isinstance(member, (str, int))


def _reference_class(name, pairs, doc=None):
    """The class a class statement with these members (and docstring) builds."""
    ns = enum.EnumType.__prepare__(name, (enum.Enum,))
    ns["__module__"] = "utils.constant"
    ns["__qualname__"] = name
    if doc is not None:
        ns["__doc__"] = doc
    for key, value in pairs:
        ns[key] = value
    return enum.EnumType(name, (enum.Enum,), ns)


@pytest.mark.parametrize("cls", [TencentZoneTypes, VideoZoneTypes], ids=lambda c: c.__name__)
def test_nothing_but_members_in_the_class(cls):
    plain = _reference_class("Plain", [("A", 1)])
    machinery = set(vars(plain)) - {"A"}
    assert set(vars(cls)) - machinery == set(cls.__members__)
    assert set(cls.__members__) <= set(vars(cls))


def test_tencent_members():
    assert [(m.name, m.value) for m in TencentZoneTypes] == TENCENT
    assert len(TencentZoneTypes) == 24
    assert TencentZoneTypes.__doc__ is None
    assert TencentZoneTypes("美食") is TencentZoneTypes.FOOD
    assert TencentZoneTypes.FOOD != "美食"
    assert TencentZoneTypes["FOOD"] is TencentZoneTypes.FOOD


def test_video_members_and_alias():
    assert list(VideoZoneTypes.__members__) == [v[0] for v in VIDEO]
    members = [(m.name, m.value) for m in VideoZoneTypes]
    assert members == [(n, i) for n, i, _, _ in VIDEO if n != "VLOG"]
    assert len(VideoZoneTypes) == 125
    assert len({m.value for m in VideoZoneTypes}) == 125
    assert VideoZoneTypes.VLOG is VideoZoneTypes.GAME_MUGEN
    assert VideoZoneTypes.VLOG.name == "GAME_MUGEN" and VideoZoneTypes.VLOG.value == 19
    assert VideoZoneTypes(19) is VideoZoneTypes.GAME_MUGEN
    assert VideoZoneTypes["VLOG"] is VideoZoneTypes.GAME_MUGEN
    assert list(VideoZoneTypes.__members__)[-1] == "VLOG"
    assert "VLOG" not in [m.name for m in VideoZoneTypes]


@pytest.mark.parametrize("value, error", [(2, ValueError), ("13", ValueError), (None, ValueError)])
def test_unknown_value(value, error):
    with pytest.raises(error):
        VideoZoneTypes(value)


def test_lookups_and_comparisons():
    assert VideoZoneTypes(13) is VideoZoneTypes.ANIME
    assert VideoZoneTypes.ANIME != 13
    assert bool(VideoZoneTypes.MAINPAGE) and VideoZoneTypes.MAINPAGE.value == 0
    with pytest.raises(KeyError):
        VideoZoneTypes["NOPE"]
    with pytest.raises(TypeError):
        VideoZoneTypes.ANIME < VideoZoneTypes.MUSIC
    assert {VideoZoneTypes.ANIME: 1}[VideoZoneTypes(13)] == 1


@pytest.mark.parametrize("name", ["ANIME", "MUSIC", "KNOWLEDGE", "FASHION", "FOOD", "DANCE", "SPORTS"])
def test_shared_names_are_distinct_members(name):
    tencent, video = TencentZoneTypes[name], VideoZoneTypes[name]
    assert tencent is not video and tencent != video
    assert isinstance(tencent.value, str) and isinstance(video.value, int)


def test_members_cannot_be_rebound():
    with pytest.raises(AttributeError):
        VideoZoneTypes.ANIME = 99
    with pytest.raises(AttributeError):
        TencentZoneTypes.FOOD = "x"


def test_video_doc_exact():
    lines = ["", "    所有分区枚举", ""]
    for name, _, label, leading in VIDEO:
        lines.append(("    " if leading else "        ") + f"- {name}: {label}")
    lines.append("    ")
    assert VideoZoneTypes.__doc__ == "\n".join(lines)
    doc_lines = VideoZoneTypes.__doc__.split("\n")
    assert doc_lines[3] == "    - MAINPAGE: 主页" and doc_lines[4] == "    - ANIME: 番剧"
    assert doc_lines[5] == "        - ANIME_SERIAL: 连载中番剧"
    assert doc_lines[-2] == "    - VLOG: VLOG" and doc_lines[-1] == "    "


def test_same_as_a_class_statement():
    ref = _reference_class("VideoZoneTypes", [(n, i) for n, i, _, _ in VIDEO],
                           doc=VideoZoneTypes.__doc__)
    assert list(ref.__members__) == list(VideoZoneTypes.__members__)
    assert sorted(vars(ref)) == sorted(vars(VideoZoneTypes))
    assert [m.value for m in ref] == [m.value for m in VideoZoneTypes]


def test_pickle_round_trip():
    import pickle
    for member in (VideoZoneTypes.VLOG, TencentZoneTypes.TECHNOLOGY):
        assert pickle.loads(pickle.dumps(member)) is member


def test_loads_nothing_of_the_package(fresh_home):
    from support import run_python
    proc = run_python("""
        import sys, json
        before = set(sys.modules)
        import utils.constant
        added = sorted(set(sys.modules) - before)
        print(json.dumps(added))
        """, fresh_home)
    added = json.loads(proc.stdout)
    assert "conf" not in added and not any(m.startswith("loguru") for m in added)
    assert [m for m in added if m.startswith("utils")] == ["utils", "utils.constant"]
    assert not (fresh_home / ".ravik").exists()


def test_package_constants_cover_every_platform():
    import publish.constants as constants
    platforms = {"douyin", "bilibili", "kuaishou", "xiaohongshu", "xhs", "tencent",
                 "tiktok", "weibo", "baijiahao"}
    assert set(constants.PLATFORM_NAMES) == platforms == set(constants.TITLE_LIMITS)
    assert all(type(v) is int and v > 0 for v in constants.TITLE_LIMITS.values())
    assert all(isinstance(v, str) and v for v in constants.PLATFORM_NAMES.values())
    for suffixes in (constants.VIDEO_EXTENSIONS, constants.IMAGE_EXTENSIONS):
        assert ".mp4" in constants.VIDEO_EXTENSIONS and ".png" in constants.IMAGE_EXTENSIONS
        assert all(s.startswith(".") and s == s.lower() and len(s) > 1 for s in suffixes)
    assert not set(constants.VIDEO_EXTENSIONS) & set(constants.IMAGE_EXTENSIONS)
