"""The live QR session against a real login page in headless Chromium."""
import asyncio
import functools
import http.server
import pathlib
import threading

import pytest

from scanpass_support import png_data_url

from utils.scanpass import (
    build_scanpass_path,
    decode_qrcode_from_path,
    remove_qrcode_file,
    save_data_url_image,
    session_qrcode,
)

CHROMIUM = pathlib.Path("/usr/bin/chromium")
FIRST = "https://login.example.test/qr?token=first-0001"
SECOND = "https://login.example.test/qr?token=second-0002"

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>login</title></head>
<body>
<img id="qr" alt="qrcode" src="{first}">
<script>
  // The platform renews its code after a while.
  setTimeout(function () {{
    document.getElementById("qr").src = "{second}";
  }}, 1500);
</script>
</body></html>
"""


@pytest.fixture
def login_site(tmp_path):
    root = tmp_path / "site"
    root.mkdir()
    (root / "login.html").write_text(
        PAGE.format(first=png_data_url(FIRST), second=png_data_url(SECOND)), encoding="utf-8")

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Quiet, directory=str(root)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/login.html"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


@pytest.mark.skipif(not CHROMIUM.exists(), reason="Debian's chromium is not installed")
@pytest.mark.timeout(180)
def test_session_keeps_the_page_code_saved(tmp_path, login_site):
    from patchright.async_api import async_playwright

    cookies = tmp_path / "cookies"
    account_file = str(cookies / "acct.json")
    shown = []      # the src each save took from the page
    decoded = []    # what each saved image carries
    saved = []

    async def save_qrcode(page, account_file, previous_qrcode_path=None):
        src = await page.get_attribute("#qr", "src")
        remove_qrcode_file(previous_qrcode_path)
        target = build_scanpass_path(account_file, suffix=f"scanpass{len(saved)}")
        save_data_url_image(src, target)
        shown.append(src)
        saved.append(target)
        decoded.append(decode_qrcode_from_path(target))
        return {"image_path": str(target)}

    async def refresh_qrcode(page):
        return await page.get_attribute("#qr", "src") != shown[-1]

    async def run():
        async with async_playwright() as driver:
            browser = await driver.chromium.launch(executable_path=str(CHROMIUM), headless=True)
            try:
                page = await browser.new_page()
                await page.goto(login_site)
                async with session_qrcode(page, account_file, save_qrcode, refresh_qrcode) as poll:
                    assert decoded == [FIRST]
                    assert sorted(p.name for p in cookies.iterdir()) == [saved[0].name]
                    for _ in range(200):
                        await poll()
                        if len(saved) > 1:
                            break
                        await asyncio.sleep(0.05)
                    assert decoded == [FIRST, SECOND]
                    # The callback replaced the first image by the renewed one.
                    assert sorted(p.name for p in cookies.iterdir()) == [saved[1].name]
                    await poll()  # unchanged page: no further save
                    assert len(saved) == 2
            finally:
                await browser.close()

    asyncio.run(run())
    assert saved[0].name.startswith("acct_scanpass0_") and saved[0].suffix == ".png"
    assert list(cookies.iterdir()) == []
