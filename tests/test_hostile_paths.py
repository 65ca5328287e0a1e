"""Paths and names built to mislead: a NUL character that would cut a path
short at the C library, a frame folder that is a symbolic link, special files
(a FIFO, a device, a socket) named like a video or an image, a FIFO or a link
at the name a QR image is saved under, login files that
others could read while they are written, and file names or arguments holding
bytes that are not UTF-8 in the JSON line."""
import asyncio
import json
import os
import socket
import stat
import subprocess
import threading

import pytest
from PIL import UnidentifiedImageError

import conf
from utils import framelens, slideshow
from uploader.bilibili_uploader import staging
from uploader.bilibili_uploader.termpair import run_biliup_termpair

from browser_support import (  # noqa: F401  (fixtures are used by name)
    PlatformSite,
    chassis_chromium,
    no_chromium_left,
    requires_chromium,
    uploader_class,
    xvfb,
    xvfb_display,
)
from framelens_support import make_mjpg
from login_support import login_file_of
from scanpass_support import read_qr_data_url
from support import child_env, ravik_command, run_python
from termpair_support import fake_biliup  # noqa: F401  (fixture)

NUL = "embedded null byte"


# ------------------------------------------------------------ NUL in a path

def snapshot(root):
    """Every entry under `root`: relative path -> (kind, mode, bytes of a file)."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as fh:
                    content = fh.read()
            seen[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode),
                                                  content)
    return seen


@pytest.fixture
def place(tmp_path, monkeypatch):
    """Real files that a path cut at its NUL would name, with the data
    directory and the home folder inside the observed tree."""
    from PIL import Image

    root = tmp_path / "place"
    root.mkdir()
    make_mjpg(root / "clip.avi", 5)
    (root / "important.txt").write_bytes(b"keep me\n")
    (root / "cfg.json").write_text('{"title": "old", "desc": "old"}', encoding="utf-8")
    (root / "frames").mkdir()
    (root / "frames" / "frame_0.jpg").write_bytes(b"jpeg")
    Image.new("RGB", (16, 10), (200, 30, 30)).save(root / "pic.png")
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setattr(conf, "BASE_DIR", tmp_path / "data")
    return root


def raises(message):
    return ("raises", message)


def progress_log(calls):
    return lambda *args: calls.append(args)


# (id, call(place) -> value, expected: a return value or raises(<ValueError text>))
NUL_CASES = [
    ("save_video_config",
     lambda p: framelens.save_video_config(f"{p}/important.txt\0.mp4", "T", "D"), raises(NUL)),
    ("extract_frames",
     lambda p: framelens.extract_frames(f"{p}/clip.avi\0.mp4"), raises(NUL)),
    ("extract_all_frames_parallel",
     lambda p: framelens.extract_all_frames_parallel([f"{p}/clip.avi\0.mp4"]),
     {"{p}/clip.avi\0.mp4": ""}),
    ("load_video_config",
     lambda p: framelens.load_video_config(f"{p}/cfg.json\0.mp4"), None),
    ("config_exists",
     lambda p: framelens.config_exists(f"{p}/cfg.json\0.mp4"), False),
    ("get_frame_files",
     lambda p: framelens.get_frame_files(f"{p}/frames\0"), []),
    ("get_video_files",
     lambda p: framelens.get_video_files(f"{p}\0"), []),
    ("cleanup_frames_dir",
     lambda p: framelens.cleanup_frames_dir(f"{p}/frames\0"), None),
    ("encode_image_to_base64",
     lambda p: framelens.encode_image_to_base64(f"{p}/pic.png\0x"), raises(NUL)),
    ("images_to_video, an image",
     lambda p: slideshow.images_to_video([f"{p}/pic.png\0x"], f"{p}/out.mp4"),
     raises("没有有效的图片文件")),
    ("images_to_video, the output",
     lambda p: slideshow.images_to_video([f"{p}/pic.png"], f"{p}/important.txt\0.mp4"),
     raises(NUL)),
    ("prepare_upload_video",
     lambda p: staging.prepare_upload_video(f"{p}/clip.avi\0x"), raises(NUL)),
    ("run_biliup_termpair, an argument",  # the fake program would write its record there
     lambda p: run_biliup_termpair(["login", "--log", f"{p}/important.txt\0x"], str(p), 20),
     raises(NUL)),
    ("run_biliup_termpair, the folder",
     lambda p: run_biliup_termpair(["login", "--log", f"{p}/record.json"], f"{p}\0x", 20),
     raises(NUL)),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in NUL_CASES], ids=[c[0] for c in NUL_CASES])
def test_a_nul_in_a_path_touches_nothing(place, fake_biliup, call, expected):
    tree = place.parent
    before = snapshot(tree)
    if isinstance(expected, tuple) and expected[0] == "raises":
        with pytest.raises(ValueError) as info:
            call(place)
        assert str(info.value) == expected[1]
    else:
        if isinstance(expected, dict):
            expected = {k.replace("{p}", str(place)): v for k, v in expected.items()}
        assert call(place) == expected
    assert snapshot(tree) == before


def test_batch_reports_the_refusal_per_video(place):
    calls = []
    good, bad = str(place / "clip.avi"), f"{place}/clip.avi\0.mp4"
    results = framelens.extract_all_frames_parallel([bad, good], progress_log(calls))
    assert results[bad] == "" and os.path.isdir(results[good])
    assert (bad, "", NUL) in calls
    # only the readable video got a frame folder
    assert os.listdir(conf.BASE_DIR / "temp_frames") == [os.path.basename(results[good])]


# ---------------------------------------------------- frame folder as a link

@pytest.fixture
def linked(tmp_path):
    """A real folder of files, and a symbolic link to it."""
    target = tmp_path / "elsewhere"
    (target / "sub").mkdir(parents=True)
    (target / "frame_0.jpg").write_bytes(b"a")
    (target / "sub" / "notes.txt").write_bytes(b"b")
    link = tmp_path / "link"
    link.symlink_to(target)
    return tmp_path


@pytest.mark.parametrize("spelling", ["link", "link/", "link//", "link/.", "link/./", "link/.//."])
def test_a_linked_frame_folder_is_left_alone_however_written(linked, spelling):
    before = snapshot(linked / "elsewhere")
    assert framelens.cleanup_frames_dir(f"{linked}/{spelling}") is None
    assert (linked / "link").is_symlink()
    assert snapshot(linked / "elsewhere") == before


@pytest.mark.parametrize("spelling", ["link/frames", "link/frames/", "link/frames/.",
                                      "real/frames//"])
def test_a_real_folder_is_removed_whatever_its_parents(tmp_path, spelling):
    real = tmp_path / "real"
    (real / "frames" / "sub").mkdir(parents=True)
    (real / "frames" / "frame_0.jpg").write_bytes(b"a")
    (real / "frames" / "sub" / "x").write_bytes(b"b")
    (real / "keep.txt").write_bytes(b"c")
    (tmp_path / "link").symlink_to(real)
    framelens.cleanup_frames_dir(f"{tmp_path}/{spelling}")
    assert not (real / "frames").exists()
    assert (real / "keep.txt").read_bytes() == b"c" and (tmp_path / "link").is_symlink()


def test_a_link_in_bytes_form_is_left_alone(linked):
    framelens.cleanup_frames_dir(os.fsencode(f"{linked}/link/"))
    assert (linked / "elsewhere" / "frame_0.jpg").exists()


# ------------------------------------------ special files named like media

class FifoWatch:
    """Counts how often a FIFO is found open for reading.  Every 20 ms a
    writer that does not wait tries to open it: that succeeds only while a
    reader has it open or waits in its open, and lets such a reader go on (to
    the end of the data).  So a function that opens the FIFO is caught, and
    released rather than left waiting for good; one that never opens it
    leaves the count at 0."""

    def __init__(self, path):
        self.path, self.found = path, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _watch(self):
        while not self._stop.wait(0.02):
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # ENXIO: no reader
                continue
            self.found += 1
            os.close(fd)

    def __enter__(self):
        if self.path:
            self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        if self.path:
            self._thread.join(10)


SPECIAL_KINDS = ["fifo", "fifo behind a link", "device behind a link", "socket", "folder"]


def make_special(path, kind):
    """A file of `kind` at `path`; returns the FIFO's own path, if any."""
    if kind == "fifo":
        os.mkfifo(path)
        return path
    if kind == "fifo behind a link":
        os.mkfifo(path.with_name("the-fifo"))
        path.symlink_to("the-fifo")
        return path.with_name("the-fifo")
    if kind == "device behind a link":
        path.symlink_to("/dev/null")
    elif kind == "socket":
        here = os.getcwd()
        os.chdir(path.parent)  # a socket's path is short: bind its bare name
        try:
            with socket.socket(socket.AF_UNIX) as sock:
                sock.bind(path.name)
        finally:
            os.chdir(here)
    else:
        path.mkdir()
    return None


@pytest.mark.parametrize("kind", SPECIAL_KINDS)
def test_a_special_file_named_like_a_video_is_an_unopenable_video(place, kind):
    video = place / "special.mp4"
    with FifoWatch(make_special(video, kind)) as watch:
        with pytest.raises(RuntimeError) as info:
            framelens.extract_frames(str(video))
    assert watch.found == 0
    assert str(info.value) == "无法打开视频文件: " + str(video)


@pytest.mark.parametrize("kind", SPECIAL_KINDS)
@pytest.mark.parametrize("first", [True, False])
def test_a_special_file_named_like_an_image_is_an_unreadable_image(place, kind, first):
    image = place / "special.png"
    images = [str(image), str(place / "pic.png")]
    if not first:
        images.reverse()
    with FifoWatch(make_special(image, kind)) as watch:
        with pytest.raises(OSError) as info:
            slideshow.images_to_video(images, str(place / "out.mp4"))
    assert watch.found == 0
    # A folder fails as its open does, the others as a file that is no image.
    if kind == "folder":
        assert type(info.value) is IsADirectoryError and info.value.filename == str(image)
    else:
        assert type(info.value) is UnidentifiedImageError
        assert str(info.value) == f"cannot identify image file {str(image)!r}"
    assert not (place / "out.mp4").exists()


def test_a_fifo_in_a_video_folder_ends_the_run_as_an_unreadable_video(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    folder = tmp_path / "videos"
    folder.mkdir()
    fifo = folder / "clip.mp4"
    os.mkfifo(fifo)
    # On a hang the child is killed at the deadline and the test fails.
    result = subprocess.run(ravik_command() + ["--json", "--dry-run", str(folder)], env=child_env(home),
                            capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stderr
    (planned,) = json.loads(result.stdout)["planned"]
    assert planned["material"] == str(fifo)
    assert f"[AUTO] 自动生成失败: 无法打开视频文件: {fifo}，使用模板填充" in result.stderr
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


# ------------------------------------------ what stands at a QR image's name

@pytest.mark.parametrize("kind", ["fifo", "link to a file", "dangling link"])
def test_whatever_stands_at_a_qr_images_name_is_replaced_unopened(tmp_path, fresh_home, kind):
    folder = tmp_path / "cookies"
    folder.mkdir(mode=0o700)
    image = folder / "acct_scanpass_20240101_000000.png"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    named = elsewhere / "named.json"
    if kind == "fifo":
        os.mkfifo(image)
    else:
        if kind == "link to a file":
            named.write_bytes(b"keep me\n")
            named.chmod(0o644)
        image.symlink_to(named)
    code = f"""
    import pathlib
    from utils.scanpass import save_data_url_image
    print(save_data_url_image("data:image/png;base64,QUJD", pathlib.Path({str(image)!r})))
    """
    # On a hang the child is killed at the deadline and the test fails.
    proc = run_python(code, fresh_home, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"{image}\n"
    info = os.lstat(image)
    assert stat.S_ISREG(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o600
    assert image.read_bytes() == b"ABC"
    assert os.listdir(folder) == [image.name]
    if kind == "link to a file":
        assert named.read_bytes() == b"keep me\n" and stat.S_IMODE(os.stat(named).st_mode) == 0o644
    else:
        assert os.listdir(elsewhere) == []


# ------------------------------------------------- login file, real browser

@pytest.fixture
def library_opens(monkeypatch):
    """Every file the browser library opens to write a login into: the login
    file it is for (login_support.login_file_of), and the mode of the file
    opened just before the open (None: no file yet) and just after it.  The process's umask is the usual 022 meanwhile, under which a
    file made by the library alone would be readable by everyone."""
    from patchright._impl import _helper

    seen = []
    real_open = open

    def mode_of(path):
        try:
            return stat.S_IMODE(os.stat(path).st_mode)
        except FileNotFoundError:
            return None

    def watching_open(file, mode="r", *args, **kwargs):
        if "w" in mode:
            before = mode_of(file)
            handle = real_open(file, mode, *args, **kwargs)
            seen.append((login_file_of(file), before, mode_of(file)))
            return handle
        return real_open(file, mode, *args, **kwargs)

    monkeypatch.setattr(_helper, "open", watching_open, raising=False)
    old_umask = os.umask(0o022)
    try:
        yield seen
    finally:
        os.umask(old_umask)


def session_token(path):
    with open(path, encoding="utf-8") as fh:
        state = json.load(fh)
    return next(c["value"] for c in state["cookies"] if c["name"] == "sessionid")


@requires_chromium
@pytest.mark.timeout(240)
def test_login_files_are_owner_only_before_the_library_writes(
        chassis_chromium, tmp_path, xvfb_display, library_opens, no_chromium_left):
    qr_site, kept_site, renew_site = (PlatformSite().start() for _ in range(3))
    try:
        base = chassis_chromium.BaseBrowserUploader
        new_file = str(tmp_path / "cookies" / "new.json")          # the QR login makes it
        kept_file = kept_site.storage_state(tmp_path / "kept.json", "valid")
        renew_file = renew_site.storage_state(tmp_path / "renew.json", "revoked")
        for path in (kept_file, renew_file):
            os.chmod(path, 0o644)  # as an older version left them

        def scan(payload):
            qr_site.scan_content(read_qr_data_url(payload["qrcode"]))

        def uploader(site, path):
            up = uploader_class(base, site)()
            up.account_file = path
            up.headless = True
            return up

        async def scanner():
            ticket = await renew_site.async_wait_until(
                lambda s: s.shown_ticket(headless=False), timeout=90)
            renew_site.scan(ticket)

        async def use(up):
            async with up._browser_session():
                pass

        async def main():
            qr_cls = uploader_class(base, qr_site)
            user = asyncio.ensure_future(scanner())
            results = await asyncio.gather(
                qr_cls.setup(new_file, handle=True, return_detail=True, qrcode_callback=scan,
                             headless=True),
                use(uploader(kept_site, kept_file)),
                use(uploader(renew_site, renew_file)))
            await user
            return results

        login, _, _ = asyncio.run(main())
        assert login["success"] is True
        writes = {}
        for path, before, after in library_opens:
            writes.setdefault(path, []).append((before, after))
        # the QR login, the exit save, the in-session QR login then the exit save
        assert writes == {new_file: [(0o600, 0o600)], kept_file: [(0o600, 0o600)],
                          renew_file: [(0o600, 0o600), (0o600, 0o600)]}
        for path, site in ((new_file, qr_site), (kept_file, kept_site), (renew_file, renew_site)):
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
            assert site.is_valid_session(session_token(path))
    finally:
        for site in (qr_site, kept_site, renew_site):
            site.stop()


# ------------------------------------------------- JSON line and odd bytes

def odd_named_video(tmp_path, name):
    """A temporary HOME, and a real video named by bytes in a folder of its own."""
    home = tmp_path / "home"
    home.mkdir()
    folder = os.fsencode(tmp_path / "videos")
    os.mkdir(folder)
    video = os.path.join(folder, name)
    os.rename(make_mjpg(tmp_path / "clip.avi", 3), video)
    return home, folder, video


def test_json_line_is_utf8_for_names_and_arguments_that_are_not(tmp_path):
    home, _, video = odd_named_video(tmp_path, b"clip\xff\xfe.mp4")
    command = ravik_command() + [b"--json", b"--dry-run", b"--no-auto-generate",
               b"--title", "标题".encode() + b"a\\\xffb", video]
    for env in ({}, {"LC_ALL": "C"}, {"PYTHONIOENCODING": "utf-8:strict"}):
        result = subprocess.run(command, env=child_env(home, env), capture_output=True,
                                timeout=120)
        assert result.returncode == 0, result.stderr.decode(errors="replace")
        line = result.stdout.decode("utf-8")  # strictly
        assert line.endswith("\n") and line.count("\n") == 1
        assert "标题" in line  # not escaped
        (planned,) = json.loads(line)["planned"]
        assert planned["title"] == "标题a\\\udcffb"  # a backslash, then the odd byte
        assert planned["material"] == os.fsdecode(video)
        assert "\\udcff\\udcfe" in line


def test_a_plain_run_prints_names_that_are_not_utf8_under_a_strict_locale(tmp_path):
    home, folder, video = odd_named_video(tmp_path, b"clip\xe9.avi")
    command = ravik_command() + [b"--dry-run", b"--no-auto-generate", b"--title", b"t", folder]
    # A UTF-8 locale's standard output is strict.
    result = subprocess.run(command, env=child_env(home, {"PYTHONIOENCODING": "utf-8:strict"}),
                            capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert b"\xe8\xa7\x86\xe9\xa2\x91: " + video + b"\n" in result.stdout  # "视频: " and the name
