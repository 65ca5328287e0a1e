"""A stand-in for the `biliup` command-line tool, for the login tests.

Run as `biliup login --log FILE [options]`.  Like the real tool, it refuses to
run without a terminal, switches its terminal to raw mode and draws a menu of
login methods with colours, line clearing and its cursor on some entry; each
down-arrow key moves the cursor and redraws the menu, and the confirming key
chooses the entry.  Choosing the QR login writes ``qrcode.png`` into the
working directory and draws a QR block.  What it does afterwards is chosen by
``--after``.

Everything it sees is recorded in the JSON file given by ``--log`` (rewritten
after every event, so a killed process leaves its record): its process id,
the time the menu was first drawn, each key read with its arrival time
(CLOCK_MONOTONIC, comparable with the test's own monotonic clock), and the
chosen entry.
"""
import argparse
import json
import os
import select
import signal
import sys
import time
import tty

TITLE = "选择一种登录方式"
DEFAULT_ENTRIES = "账号密码登录|短信登录|扫码登录|浏览器登录|网页Cookie登录"

CLEAR = "\x1b[2K"
CYAN = "\x1b[36m"
GREEN = "\x1b[32m"
RESET = "\x1b[0m"

QR_BLOCK = "\r\n".join([
    "█▀▀▀▀▀█ ▄▀▄█ █▀▀▀▀▀█",
    "█ ███ █ ▀█▄▀ █ ███ █",
    "█ ▀▀▀ █ ▄▀█▄ █ ▀▀▀ █",
    "▀▀▀▀▀▀▀ ▀ ▀ ▀▀▀▀▀▀▀",
]) + "\r\n"


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("command")
    p.add_argument("--log", required=True)
    p.add_argument("--entries", default=DEFAULT_ENTRIES)
    p.add_argument("--cursor", type=int, default=1)
    p.add_argument("--mark", default="❯", help="the cursor mark drawn before the current entry")
    p.add_argument("--split", action="store_true",
                   help="write the title and the entries with a pause between them")
    p.add_argument("--preamble", default="",
                   help="text written before the menu (escape sequences allowed as \\x1b)")
    p.add_argument("--redraws", type=int, default=0,
                   help="extra drawings of the menu before reading keys")
    p.add_argument("--garbage", action="store_true",
                   help="write bytes that are not valid UTF-8 before the menu")
    p.add_argument("--no-qrcode", action="store_true")
    p.add_argument("--no-menu", action="store_true", help="skip the menu and go on with --after")
    p.add_argument("--after", default="exit",
                   help="exit | sleep:SECONDS | hang | close | flood | flood-child | menu-again")
    p.add_argument("--exit-code", type=int, default=0)
    return p.parse_args()


class Recorder:
    def __init__(self, path):
        self.path = path
        self.data = {"pid": os.getpid(), "menu_at": None, "keys": [], "chosen": None,
                     "events": [], "children": []}
        self.save()

    def save(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.data, f, ensure_ascii=False)
        os.replace(tmp, self.path)

    def event(self, name):
        self.data["events"].append([name, time.monotonic()])
        self.save()


def out(text):
    data = text.encode("utf-8") if isinstance(text, str) else text
    while data:
        n = os.write(1, data)
        data = data[n:]


MARK = "❯"


def menu_lines(entries, cursor):
    lines = [f"{CLEAR}{GREEN}?{RESET} {TITLE} ›"]
    for i, entry in enumerate(entries):
        if i == cursor:
            lines.append(f"{CLEAR}{CYAN}{MARK} {entry}{RESET}")
        else:
            lines.append(f"{CLEAR}  {entry}")
    return lines


def draw(entries, cursor, redraw, split=False):
    """Draws the menu; returns the time taken just before its last write
    (no reader can have seen the whole menu earlier)."""
    if redraw:
        out(f"\x1b[{len(entries) + 1}A\r")
    lines = menu_lines(entries, cursor)
    if split:
        out(lines[0] + "\r\n")
        time.sleep(0.3)
        lines = lines[1:]
    before = time.monotonic()
    out("\r\n".join(lines) + "\r\n")
    return before


def read_keys(rec, entries, cursor):
    """Reads keys until the confirming one; returns the chosen index."""
    pending = b""
    while True:
        chunk = os.read(0, 64)
        if not chunk:
            raise SystemExit(5)
        rec.data["keys"].append([chunk.decode("latin-1"), time.monotonic()])
        rec.save()
        pending += chunk
        while pending:
            if pending.startswith(b"\x1b[B"):
                pending = pending[3:]
                cursor = (cursor + 1) % len(entries)
                draw(entries, cursor, redraw=True)
            elif pending.startswith(b"\x1b[A"):
                pending = pending[3:]
                cursor = (cursor - 1) % len(entries)
                draw(entries, cursor, redraw=True)
            elif pending[:1] in (b"\r", b"\n"):
                return cursor
            elif pending.startswith(b"\x1b") and len(pending) < 3:
                break
            else:
                pending = pending[1:]


def flood():
    line = b"x" * 79 + b"\n"
    while True:
        os.write(1, line * 50)
        time.sleep(0.01)


def main():
    args = parse()
    rec = Recorder(args.log)
    if not (os.isatty(0) and os.isatty(1)):
        sys.stderr.write("Error: biliup login needs a terminal\n")
        rec.event("no-terminal")
        return 3
    tty.setraw(0)
    global MARK
    MARK = args.mark
    entries = args.entries.split("|")

    if args.garbage:
        out(b"\xff\xfe broken \xc3( bytes\r\n")
    if args.preamble:
        out(args.preamble.replace("\\x1b", "\x1b"))

    if not args.no_menu:
        cursor = args.cursor
        rec.data["menu_at"] = draw(entries, cursor, redraw=False, split=args.split)
        rec.save()
        for _ in range(args.redraws):
            time.sleep(0.05)
            draw(entries, cursor, redraw=True)
        chosen = read_keys(rec, entries, cursor)
        rec.data["chosen"] = entries[chosen]
        rec.event("chosen")
        out(f"\x1b[{len(entries) + 1}A\r\x1b[J{GREEN}✔{RESET} {TITLE} · {entries[chosen]}\r\n")
        if "扫码登录" in entries[chosen] and not args.no_qrcode:
            with open("qrcode.png", "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\nfake")
            out("请使用哔哩哔哩客户端扫描二维码\r\n" + QR_BLOCK)
            rec.event("qrcode")

    after = args.after
    if after == "exit":
        return args.exit_code
    if after.startswith("sleep:"):
        time.sleep(float(after.split(":", 1)[1]))
        out("登录成功\r\n")
        return args.exit_code
    if after == "hang":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        while True:
            time.sleep(3600)
    if after == "close":
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        for fd in (0, 1, 2):
            os.close(fd)
        rec.event("closed")
        while True:
            time.sleep(3600)
    if after == "flood":
        flood()
    if after == "flood-child":
        pid = os.fork()
        if pid == 0:
            try:
                flood()
            finally:
                os._exit(0)
        rec.data["children"].append(pid)
        rec.event("forked")
        return args.exit_code
    if after == "menu-again":
        # A second menu with the cursor away from the QR entry; keys that
        # still arrive are recorded, then the program ends.
        draw(entries, (entries.index("扫码登录") + 1) % len(entries), redraw=False)
        end = time.monotonic() + 2.0
        while (left := end - time.monotonic()) > 0:
            if select.select([0], [], [], left)[0]:
                rec.data["keys"].append([os.read(0, 64).decode("latin-1"), time.monotonic()])
                rec.save()
        return args.exit_code
    raise SystemExit(f"unknown --after {after}")


if __name__ == "__main__":
    sys.exit(main())
