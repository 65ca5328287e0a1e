"""Helpers for tests of the login file and the private data folders.

A login save hands the browser library a new file, named as the login file,
in a folder of its own made beside it (``.<name>.<random>.tmp``), and renames
that file over the login file once the library is done.  `login_file_of`
maps what the library was given back to the login file, so that a test
stand-in can log the save by the login file it is for.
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
