"""Helpers for the utils.framelens tests: small videos whose frames say which
frame they are, and a fake chat-completions service on 127.0.0.1."""
import json
import os
import shutil
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import cv2
import numpy as np

W, H = 64, 48


def frame_image(i):
    """A frame whose left half carries the tens of `i`, the right half its units,
    as grey levels 20 apart (robust to JPEG and colour-space rounding)."""
    img = np.empty((H, W, 3), np.uint8)
    img[:, : W // 2] = 40 + (i // 10) * 20
    img[:, W // 2 :] = 40 + (i % 10) * 20
    return img


def frame_number(img):
    """The frame number written by `frame_image`, read back from a decoded image."""
    left = img[8:-8, 4 : W // 2 - 4].mean()
    right = img[8:-8, W // 2 + 4 : -4].mean()
    return int(round((left - 40) / 20)) * 10 + int(round((right - 40) / 20))


def jpeg_frame_number(path):
    img = cv2.imread(str(path))
    assert img is not None, f"not a readable image: {path}"
    return frame_number(img)


def make_mjpg(path, count):
    """An MJPG/AVI video of `count` frames (every frame a key frame)."""
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 25, (W, H))
    assert writer.isOpened()
    for i in range(count):
        writer.write(frame_image(i))
    writer.release()
    return str(path)


def _movie_chunks(data):
    """Offsets of the frame chunks ("00dc") inside the AVI's movi list, in order."""
    movi = data.index(b"movi")
    idx1 = data.find(b"idx1", movi)
    end = idx1 if idx1 >= 0 else len(data)
    offsets, pos = [], movi
    while True:
        pos = data.find(b"00dc", pos, end)
        if pos < 0:
            return offsets
        offsets.append(pos)
        pos += 8 + int.from_bytes(data[pos + 4 : pos + 8], "little")


def blank_frame(path, index):
    """Zero the JPEG data of one frame of an MJPG/AVI file: its read fails."""
    data = bytearray(open(path, "rb").read())
    pos = _movie_chunks(data)[index]
    size = int.from_bytes(data[pos + 4 : pos + 8], "little")
    data[pos + 8 : pos + 8 + size] = bytes(size)
    open(path, "wb").write(data)


def ffmpeg_binary(wait=90):
    """/usr/bin/ffmpeg, waiting a little while it is still being installed."""
    deadline = time.monotonic() + wait
    while True:
        found = "/usr/bin/ffmpeg" if os.access("/usr/bin/ffmpeg", os.X_OK) else shutil.which("ffmpeg")
        if found or time.monotonic() > deadline:
            return found
        time.sleep(3)


def make_h264(path, count, gop=10):
    """An H.264 MP4 of `count` numbered frames, a key frame every `gop` frames."""
    ffmpeg = ffmpeg_binary()
    if not ffmpeg:
        return None
    raw = b"".join(frame_image(i).tobytes() for i in range(count))
    subprocess.run(
        [ffmpeg, "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{W}x{H}",
         "-r", "25", "-i", "-", "-c:v", "libx264", "-g", str(gop), "-pix_fmt", "yuv420p", str(path)],
        input=raw, check=True, timeout=120)
    return str(path)


class FakeVision:
    """A chat-completions endpoint: records every request that reaches it and
    answers from a queue of replies (the last one is repeated).  A HOLD in
    the queue answers nothing until the service is closed: a model that
    stalls."""

    PREFIX = "/api/paas/v4"
    HOLD = "hold"

    def __init__(self):
        self.requests = []
        self.replies = [self.reply("{}")]
        self.released = threading.Event()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = None
                outer.requests.append({"path": self.path, "headers": dict(self.headers), "body": body})
                reply = outer.replies[0] if len(outer.replies) == 1 else outer.replies.pop(0)
                if reply == FakeVision.HOLD:
                    outer.released.wait()
                    return
                status, payload, ctype = reply
                data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("x-should-retry", "false")
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True)
        self.thread.start()
        self.base_url = f"http://127.0.0.1:{self.server.server_port}{self.PREFIX}"

    @staticmethod
    def reply(content, status=200):
        """A completion whose first choice says `content`."""
        return (status, {
            "id": "cmpl-1", "created": 1700000000, "model": "glm-4v-test", "request_id": "r-1",
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": content}}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
        }, "application/json")

    def answer(self, *replies):
        self.replies = list(replies)

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)
