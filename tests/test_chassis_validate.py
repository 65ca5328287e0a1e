"""uploader.chassis: argument, file and schedule validation of
BasePlatformUploader, read through the class it is called on."""
import datetime as dt
import pathlib

import pytest

from uploader import chassis


class Uploader(chassis.BasePlatformUploader):
    SUPPORTED_VIDEO_EXTENSIONS = {".zz", ".mp4", ".aa"}
    SUPPORTED_IMAGE_EXTENSIONS = (".webp", ".png")
    MIN_SCHEDULE_LEAD_TIME = dt.timedelta(minutes=10)


KINDS = {
    "video": ("validate_video_file", "视频", ".mp4", ".aa, .mp4, .zz"),
    "image": ("validate_image_file", "图片", ".webp", ".png, .webp"),
}


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    method, word, good, listed = KINDS[request.param]
    return getattr(Uploader, method), word, good, listed


# ---------------------------------------------------------------- files

def test_home_relative_path_is_expanded_and_suffix_case_ignored(kind, tmp_path, monkeypatch):
    validate, _, good, _ = kind
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "clips").mkdir()
    target = tmp_path / "clips" / ("a" + good.upper())
    target.write_bytes(b"x")
    result = validate("~/clips/a" + good.upper())
    assert isinstance(result, pathlib.Path) and result == target.resolve()
    assert result.is_absolute()


def test_relative_path_counts_from_cwd_and_is_resolved(kind, tmp_path, monkeypatch):
    validate, _, good, _ = kind
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    (tmp_path / ("f" + good)).write_bytes(b"x")
    assert validate(pathlib.Path("sub/../f" + good)) == tmp_path.resolve() / ("f" + good)


def test_missing_path_names_the_resolved_path(kind, tmp_path, monkeypatch):
    validate, word, good, _ = kind
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        validate("sub/../missing" + good)
    assert str(info.value) == f"{word}文件不存在: {tmp_path.resolve() / ('missing' + good)}"
    assert type(info.value) is FileNotFoundError


def test_directory_is_not_a_file(kind, tmp_path):
    validate, word, good, _ = kind
    folder = tmp_path / ("x" + good)
    folder.mkdir()
    with pytest.raises(ValueError) as info:
        validate(folder)
    assert str(info.value) == f"{word}路径不是文件: {folder.resolve()}"


@pytest.mark.parametrize("name, shown", [
    ("a.TXT", ".TXT"),
    ("archive.tar.Gz", ".Gz"),
    ("noext", ""),
    (".hidden", ""),
    ("trailing.", ""),
])
def test_unsupported_suffix_message(kind, tmp_path, name, shown):
    validate, word, _, listed = kind
    (tmp_path / name).write_bytes(b"x")
    with pytest.raises(ValueError) as info:
        validate(str(tmp_path / name))
    assert str(info.value) == f"不支持的{word}格式: {shown}，当前支持: {listed}"


def test_symlink_is_judged_by_its_target(kind, tmp_path):
    validate, word, good, listed = kind
    blob = tmp_path / "blob"
    blob.write_bytes(b"x")
    link = tmp_path / ("clip" + good)
    link.symlink_to(blob)
    with pytest.raises(ValueError) as info:
        validate(link)
    assert str(info.value) == f"不支持的{word}格式: ，当前支持: {listed}"

    broken = tmp_path / ("broken" + good)
    broken.symlink_to(tmp_path / ("nowhere" + good))
    with pytest.raises(FileNotFoundError) as info:
        validate(broken)
    assert str(info.value) == f"{word}文件不存在: {tmp_path.resolve() / ('nowhere' + good)}"


def test_supported_suffixes_are_read_at_each_call(tmp_path, monkeypatch):
    clip = tmp_path / "a.qq"
    clip.write_bytes(b"x")
    with pytest.raises(ValueError):
        Uploader.validate_video_file(clip)
    monkeypatch.setattr(Uploader, "SUPPORTED_VIDEO_EXTENSIONS", [".qq"])
    assert Uploader.validate_video_file(file_path=clip) == clip.resolve()
    assert Uploader().validate_video_file(clip) == clip.resolve()


def test_base_class_uses_the_package_constants(tmp_path):
    import publish.constants as constants
    odd = tmp_path / "a.unsupported-suffix"
    odd.write_bytes(b"x")
    with pytest.raises(ValueError) as info:
        chassis.BasePlatformUploader.validate_image_file(odd)
    listed = ", ".join(sorted(constants.IMAGE_EXTENSIONS))
    assert str(info.value) == f"不支持的图片格式: .unsupported-suffix，当前支持: {listed}"


# ---------------------------------------------------------------- schedule

NOW = dt.datetime(2030, 5, 1, 12, 0, 0)
UTC8 = dt.timezone(dt.timedelta(hours=8))


class FrozenDateTime(dt.datetime):
    """datetime whose now() is fixed at NOW (local) / NOW as UTC (aware)."""
    calls = []

    @classmethod
    def now(cls, tz=None):
        cls.calls.append(tz)
        if tz is None:
            return cls(2030, 5, 1, 12, 0, 0)
        return cls(2030, 5, 1, 12, 0, 0, tzinfo=dt.timezone.utc).astimezone(tz)


@pytest.fixture
def frozen(monkeypatch):
    FrozenDateTime.calls = []
    monkeypatch.setattr(chassis, "datetime", FrozenDateTime)
    return FrozenDateTime


def at(delta, tz=None):
    base = FrozenDateTime(2030, 5, 1, 12, 0, 0)
    if tz is not None:
        base = FrozenDateTime(2030, 5, 1, 20, 0, 0, tzinfo=tz)  # NOW in UTC+8
    return base + delta


LATER = "定时发布时间必须晚于当前时间"
LEAD = "定时发布时间必须大于当前时间 2 小时"


@pytest.mark.parametrize("cls, delta, error", [
    (chassis.BasePlatformUploader, dt.timedelta(minutes=-1), LATER),
    (chassis.BasePlatformUploader, dt.timedelta(0), LATER),
    (chassis.BasePlatformUploader, dt.timedelta(hours=1), LEAD),
    (chassis.BasePlatformUploader, dt.timedelta(hours=2), LEAD),
    (chassis.BasePlatformUploader, dt.timedelta(hours=2, microseconds=1), None),
    (Uploader, dt.timedelta(minutes=10), LEAD),     # fixed text whatever the lead time
    (Uploader, dt.timedelta(minutes=11), None),
])
def test_schedule_table(frozen, cls, delta, error):
    date = at(delta)
    if error is None:
        assert cls.validate_publish_date(date) is date
    else:
        with pytest.raises(ValueError) as info:
            cls.validate_publish_date(publish_date=date)
        assert str(info.value) == error
    assert frozen.calls == [None]


def test_aware_date_is_compared_in_its_own_zone(frozen):
    assert chassis.BasePlatformUploader.validate_publish_date(
        at(dt.timedelta(hours=2, minutes=1), UTC8)) is not None
    with pytest.raises(ValueError, match="2 小时"):
        chassis.BasePlatformUploader.validate_publish_date(at(dt.timedelta(hours=1), UTC8))
    assert frozen.calls == [UTC8, UTC8]


@pytest.mark.parametrize("value", [None, 0, 0.0, False])
def test_publish_at_once(value):
    result = chassis.BasePlatformUploader.validate_publish_date(value)
    assert result == 0 and type(result) is int


@pytest.mark.parametrize("value", ["", dt.date(2099, 1, 1), 5, "2099-01-01"])
def test_not_a_datetime(value):
    with pytest.raises(TypeError) as info:
        chassis.BasePlatformUploader.validate_publish_date(value)
    assert str(info.value) == "publish_date 必须是 datetime 类型或 0"


def test_real_clock():
    base = chassis.BasePlatformUploader
    future = dt.datetime.now() + dt.timedelta(days=1)
    assert base.validate_publish_date(future) is future
    aware = dt.datetime.now(UTC8) + dt.timedelta(hours=3)
    assert base.validate_publish_date(aware) is aware
    with pytest.raises(ValueError, match=LATER):
        base.validate_publish_date(dt.datetime.now() - dt.timedelta(minutes=1))


# ---------------------------------------------------------------- parameters

@pytest.fixture
def files(tmp_path):
    (tmp_path / "v.mp4").write_bytes(b"x")
    (tmp_path / "a.png").write_bytes(b"x")
    (tmp_path / "folder.mp4").mkdir()
    (tmp_path / "dangling").symlink_to(tmp_path / "gone")
    return tmp_path


def err(message):
    return {"success": False, "message": message}


@pytest.mark.parametrize("make, expected", [
    (lambda d: {"content_type": "video"}, err("视频文件不存在: None")),
    (lambda d: {"content_type": "video", "video_file": None}, err("视频文件不存在: None")),
    (lambda d: {"content_type": "video", "video_file": ""}, err("视频文件不存在: ")),
    (lambda d: {"content_type": "video", "video_file": str(d / "nope.mp4")},
     err("视频文件不存在: {d}/nope.mp4")),
    (lambda d: {"content_type": "video", "video_file": d / "dangling"},
     err("视频文件不存在: {d}/dangling")),
    (lambda d: {"content_type": "video", "video_file": d / "v.mp4"}, None),
    (lambda d: {"content_type": "video", "video_file": str(d / "folder.mp4")}, None),
    (lambda d: {"content_type": "note"}, err("图文模式需要提供图片")),
    (lambda d: {"content_type": "note", "images": None}, err("图文模式需要提供图片")),
    (lambda d: {"content_type": "note", "images": []}, err("图文模式需要提供图片")),
    (lambda d: {"content_type": "note",
                "images": [str(d / "a.png"), str(d / "A.png"), str(d / "B.png")]},
     err("图片文件不存在: {d}/A.png")),
    (lambda d: {"content_type": "note", "images": (d / "a.png", d / "folder.mp4")}, None),
    (lambda d: {"video_file": "missing"}, None),
    (lambda d: {"content_type": "article", "images": []}, None),
    (lambda d: {}, None),
])
def test_base_args_table(files, make, expected):
    result = chassis.BasePlatformUploader.validate_base_args(make(files))
    if expected is None:
        assert result is None
    else:
        expected = {k: v.replace("{d}", str(files)) if isinstance(v, str) else v
                    for k, v in expected.items()}
        assert list(result.items()) == list(expected.items())


def test_base_args_paths_are_tested_unchanged(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "rel.mp4").write_bytes(b"x")
    check = chassis.BasePlatformUploader.validate_base_args
    assert check(params={"content_type": "video", "video_file": "rel.mp4"}) is None
    assert check({"content_type": "video", "video_file": "~/rel.mp4"}) == err(
        "视频文件不存在: ~/rel.mp4")
    # A static method: the same from an instance.
    assert chassis.BasePlatformUploader().validate_base_args({"content_type": "x"}) is None


def test_base_args_returns_new_records(tmp_path):
    check = chassis.BasePlatformUploader.validate_base_args
    a = check({"content_type": "note"})
    b = check({"content_type": "note"})
    assert a == b and a is not b
