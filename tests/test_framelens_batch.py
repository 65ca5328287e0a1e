"""Batch extraction on the thread pool, and video listing (utils.framelens)."""
import concurrent.futures
import os
import pathlib
import sys
import threading

import pytest

from support import context_chain

import conf
from utils import framelens
from utils.framelens import extract_all_frames_parallel, get_video_files

from framelens_support import jpeg_frame_number, make_mjpg

REAL_EXTRACT = framelens.extract_frames


@pytest.fixture(autouse=True)
def data_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(conf, "BASE_DIR", tmp_path / "data")
    return tmp_path / "data"


@pytest.fixture
def clips(tmp_path):
    def make(*counts):
        return [make_mjpg(tmp_path / f"c{i}_{n}.avi", n) for i, n in enumerate(counts)]
    return make


class Sequencer:
    """Stands in for extract_frames (through the module attribute) and lets the
    real extraction of each video finish only in a chosen order: a video's
    task returns once the caller has been told about every video before it."""

    def __init__(self, order):
        self.order = list(order)
        self.turn = threading.Condition()
        self.threads = {}
        self.calls = []

    def __call__(self, video_file, num_frames=3):
        self.threads[video_file] = threading.get_ident()
        try:
            return REAL_EXTRACT(video_file, num_frames)
        finally:
            with self.turn:
                place = self.order.index(video_file)
                assert self.turn.wait_for(lambda: len(self.calls) >= place, timeout=10)

    def progress(self, *args):
        with self.turn:
            self.calls.append((args, threading.get_ident()))
            self.turn.notify_all()


def test_results_follow_completion_order_and_callbacks_run_on_the_caller(clips, monkeypatch, tmp_path):
    a, b, c = clips(3, 5, 100)
    bad = str(tmp_path / "missing.mp4")
    seq = Sequencer([c, bad, a, b])
    monkeypatch.setattr(framelens, "extract_frames", seq)

    results = extract_all_frames_parallel([a, b, c, bad], seq.progress)
    assert list(results) == [c, bad, a, b]
    assert results[bad] == ""
    assert results[c] == REAL_EXTRACT(c)
    assert [jpeg_frame_number(p) for p in framelens.get_frame_files(results[c])] == [0, 50, 99]
    assert [args for args, _ in seq.calls] == [
        (c, results[c], None),
        (bad, "", "无法打开视频文件: " + bad),
        (a, results[a], None),
        (b, results[b], None),
    ]
    main = threading.get_ident()
    assert all(thread == main for _, thread in seq.calls)
    assert main not in seq.threads.values()


def test_four_workers_really_run_at_once(clips, monkeypatch):
    videos = clips(*([3] * 8))
    barrier = threading.Barrier(4, timeout=10)
    seen = []

    def meet(video_file, num_frames=3):
        seen.append(threading.get_ident())
        if len(seen) <= 4:
            barrier.wait()  # breaks (and fails the video) unless four run together
        return REAL_EXTRACT(video_file, num_frames)

    monkeypatch.setattr(framelens, "extract_frames", meet)
    results = extract_all_frames_parallel(videos)
    assert all(results[v] for v in videos)
    assert len(set(seen)) == 4


def test_without_callback_and_on_empty_input(clips):
    videos = clips(1, 2, 3)
    results = extract_all_frames_parallel(iter(videos))
    assert sorted(results) == sorted(videos)
    assert all(os.path.isdir(results[v]) for v in videos)
    assert extract_all_frames_parallel([], lambda *a: pytest.fail("called")) == {}


def test_callback_raising_on_success_turns_it_into_a_failure(clips):
    (video,) = clips(3)
    calls = []

    def progress(video_file, frames_dir, error):
        calls.append((video_file, frames_dir, error))
        if error is None:
            raise ValueError("callback broke")

    results = extract_all_frames_parallel([video], progress)
    assert results == {video: ""}
    assert calls[1:] == [(video, "", "callback broke")]
    assert calls[0][2] is None and calls[0][1]


def test_callback_raising_on_failure_leaves_after_the_pool_drains(clips, monkeypatch, tmp_path):
    good = clips(*([3] * 5))
    bad = str(tmp_path / "missing.mp4")
    done = []

    def slow(video_file, num_frames=3):
        if video_file != bad:
            threading.Event().wait(0.2)
        try:
            return REAL_EXTRACT(video_file, num_frames)
        finally:
            done.append(video_file)

    monkeypatch.setattr(framelens, "extract_frames", slow)

    def progress(video_file, frames_dir, error):
        if error:
            raise KeyError("gone")

    with pytest.raises(KeyError):
        extract_all_frames_parallel([bad] + good, progress)
    assert sorted(done) == sorted([bad] + good)


def test_bad_item_raises_after_the_earlier_items_finish(clips, monkeypatch):
    videos = clips(3, 3)
    done = []

    def slow(video_file, num_frames=3):
        threading.Event().wait(0.3)
        result = REAL_EXTRACT(video_file, num_frames)
        done.append(video_file)
        return result

    monkeypatch.setattr(framelens, "extract_frames", slow)
    with pytest.raises(TypeError) as info:
        extract_all_frames_parallel(videos + [pathlib.Path(videos[0]), videos[1]],
                                    lambda *a: pytest.fail("no callback"))
    assert "str" in str(info.value) and "PosixPath" in str(info.value)
    assert sorted(done) == sorted(videos)


class ShutdownError(Exception):
    pass


# The pool is closed as a `with` block closes it: a failing shutdown is the
# error that leaves, with the batch's own error as its context.
@pytest.mark.parametrize("items, shutdown_fails, chain", [
    (["a", 5], False, ["TypeError"]),
    (["a"], True, ["ShutdownError"]),
    (["a", 5], True, ["ShutdownError", "TypeError"]),
])
def test_pool_shutdown_follows_with_block_rules(monkeypatch, items, shutdown_fails, chain):
    handled = []

    class Pool(concurrent.futures.ThreadPoolExecutor):
        def shutdown(self, wait=True, **kwargs):
            super().shutdown(wait, **kwargs)
            handled.append(sys.exc_info()[1])
            if shutdown_fails:
                raise ShutdownError("shutdown")

    monkeypatch.setattr(concurrent.futures, "ThreadPoolExecutor", Pool)
    monkeypatch.setattr(framelens, "extract_frames", lambda video_file, num_frames=3: video_file + "/frames")
    with pytest.raises(Exception) as info:
        extract_all_frames_parallel(items)
    assert context_chain(info.value) == chain
    assert [type(e).__name__ if e else None for e in handled] == \
        ["TypeError" if 5 in items else None]


def test_none_item_is_a_failed_video(clips):
    (video,) = clips(3)
    calls = []
    results = extract_all_frames_parallel([None, video], lambda *a: calls.append(a))
    assert results[None] == "" and results[video]
    assert sorted(str(a[0]) for a in calls) == sorted(["None", video])
    (none_call,) = [a for a in calls if a[0] is None]
    assert none_call[1] == "" and none_call[2]


def test_repeated_path_keeps_one_entry(clips):
    (video,) = clips(3)
    calls = []
    results = extract_all_frames_parallel([video, video], lambda *a: calls.append(a))
    assert list(results) == [video] and results[video]
    assert len(calls) == 2


def test_get_video_files(tmp_path):
    for name in ["Clip.MP4", "b.mov", "notes.txt", "x.mpg", "y.m4v", ".hidden.webm", "z.RMVB"]:
        (tmp_path / name).write_text("")
    (tmp_path / "old.avi").mkdir()
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "deep.mp4").write_text("")
    names = [".hidden.webm", "Clip.MP4", "b.mov", "old.avi", "z.RMVB"]
    assert get_video_files(str(tmp_path)) == [os.path.join(str(tmp_path), n) for n in names]


def test_video_extensions_is_read_at_each_call(tmp_path, monkeypatch):
    assert framelens.VIDEO_EXTENSIONS == [".mp4", ".mov", ".mkv", ".avi", ".flv", ".mpeg", ".ogg",
                                          ".vob", ".webm", ".wmv", ".rmvb"]
    (tmp_path / "a.mp4").write_text("")
    (tmp_path / "n.txt").write_text("")
    monkeypatch.setattr(framelens, "VIDEO_EXTENSIONS", [".txt"])
    assert get_video_files(str(tmp_path)) == [str(tmp_path / "n.txt")]
    framelens.VIDEO_EXTENSIONS.append(".mp4")
    assert get_video_files(str(tmp_path)) == [str(tmp_path / "a.mp4"), str(tmp_path / "n.txt")]


@pytest.mark.parametrize("kind", ["missing", "file"])
def test_get_video_files_of_no_folder(tmp_path, kind):
    target = tmp_path / "x.mp4"
    if kind == "file":
        target.write_text("")
    assert get_video_files(str(target)) == []
