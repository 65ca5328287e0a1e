"""Helpers for tests of the login file and the private data folders.

A login save hands the browser library a new file, named as the login file,
in a folder of its own made beside it (``.<name>.<random>.tmp``), and renames
that file over the login file once the library is done.  `login_file_of`
maps what the library was given back to the login file, so that a test
stand-in can log the save by the login file it is for.  SAVER_PRELUDE and
SESSION_SAVER are the texts of child interpreters that save logins of the
test platform site through the real browser library.
"""
import os
import re

_STAGING = re.compile(r"\.(?P<name>.+)\.[0-9a-f]{16}\.tmp", re.DOTALL)


def login_file_of(path):
    """The login file a save writes through `path` (str); any other path as it is."""
    path = os.fsdecode(path)
    folder, name = os.path.split(path)
    parent, staging = os.path.split(folder)
    match = _STAGING.fullmatch(staging)
    # the folder's name carries the first 64 bytes of the login file's name
    if match and match["name"] == os.fsdecode(os.fsencode(name)[:64]):
        return os.path.join(parent, name)
    return path


def staging_entries(folder):
    """The names in `folder` that a login save leaves behind it while it runs."""
    return sorted(n for n in os.listdir(folder) if n.startswith(".") and n.endswith(".tmp"))


def writers_of(path, pids):
    """Those of `pids` that hold the file `path` open for writing (a save
    in place of it, say); a reader does not count."""
    info = os.stat(path)
    writers = []
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                opened = os.stat(f"/proc/{pid}/fd/{fd}")
                if (opened.st_dev, opened.st_ino) != (info.st_dev, info.st_ino):
                    continue
                with open(f"/proc/{pid}/fdinfo/{fd}") as fh:
                    flags = next(int(line.split()[1], 8) for line in fh
                                 if line.startswith("flags:"))
            except (OSError, StopIteration):
                continue
            if flags & os.O_ACCMODE != os.O_RDONLY:
                writers.append(pid)
                break
    return writers


# The start of every saving child: a browser uploader of a test platform
# whose login check, with "read_back", reads the saved file whole.
SAVER_PRELUDE = r"""
import asyncio, json, os, signal, sys
from patchright.async_api import async_playwright
from uploader import chassis

args = json.loads(os.environ["SAVER_ARGS"])

class Saver(chassis.BaseBrowserUploader):
    PLATFORM_NAME = "测试平台"

    @classmethod
    async def cookie_auth(cls, account_file):
        if args.get("read_back"):
            with open(account_file, encoding="utf-8") as fh:
                json.load(fh)
        return True

async def no_wait(ms):
    return None
"""


# A saving child that keeps one session open: it prints the session's
# state, then saves it to args["login"] at each line "save" on its standard
# input, answering "saved" or "failed <error>".
SESSION_SAVER = SAVER_PRELUDE + r"""
async def main():
    loop = asyncio.get_running_loop()
    async with async_playwright() as driver:
        browser = await driver.chromium.launch(executable_path=args["chromium"], headless=True)
        try:
            context = await browser.new_context(storage_state=args["seed"])
            # the padding, in cookies of at most 3000 bytes (a browser keeps
            # none larger than 4096)
            pad = args["pad"]
            await context.add_cookies([{"name": f"pad{n}", "value": "x" * min(3000, pad - start),
                                        "url": args["url"]}
                                       for n, start in enumerate(range(0, pad, 3000))])
            page = await context.new_page()
            page.wait_for_timeout = no_wait
            if args.get("local"):  # as many characters more in the site's local storage
                await page.goto(args["url"] + "/passport/login")
                await page.evaluate("n => localStorage.setItem('pad', 'x'.repeat(n))",
                                    args["local"])
            print(json.dumps(await context.storage_state()), flush=True)
            while (await loop.run_in_executor(None, sys.stdin.readline)).strip() == "save":
                try:
                    await Saver._save_state_and_validate(context, args["login"], page)
                    print("saved", flush=True)
                except Exception as exc:
                    print(f"failed {type(exc).__name__}: {exc}", flush=True)
        finally:
            await browser.close()

asyncio.run(main())
"""
