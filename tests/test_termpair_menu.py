"""Reading the biliup login menu: presses from the cursor to the QR entry."""
import pytest

from uploader.bilibili_uploader import termpair
from uploader.bilibili_uploader.termpair import count_menu_down_presses

T = "? 选择一种登录方式 ›"
CLEAR = "\x1b[2K"
CYAN = "\x1b[36m"
RESET = "\x1b[0m"


def menu(*entries, title=T, eol="\r\n"):
    return eol.join([title, *entries]) + eol


CASES = {
    "empty": ("", None),
    "no title": ("  短信登录\n❯ 扫码登录\n", None),
    "title on the last line": ("prelude\n" + T, None),
    "title then blanks only": (T + "\n\n   \n", None),
    "title then done line": (T + "\n✔ 选择一种登录方式 · 扫码登录\n", None),
    "no cursor mark": (menu("  短信登录", "  扫码登录"), None),
    "no QR entry": (menu("❯ 短信登录", "  网页登录"), None),
    "cursor first, QR second": (menu("❯ 短信登录", "  扫码登录", "  网页登录"), 1),
    "cursor on QR": (menu("  短信登录", "❯ 扫码登录", "  网页登录"), 0),
    "wrap from third to first": (menu("  扫码登录", "  短信登录", "❯ 网页登录"), 1),
    "from second to first": (menu("  扫码登录", "❯ 短信登录", "  网页登录"), 2),
    "known layout": (menu("  账号密码登录", "❯ 短信登录", "  扫码登录", "  浏览器登录",
                          "  网页Cookie登录"), 1),
    "only the last drawing counts": (
        menu("  短信登录", "❯ 扫码登录", "  网页登录")
        + menu("❯ 短信登录", "  网页登录", "  扫码登录"), 2),
    "first drawing complete, second has no cursor": (
        menu("❯ 短信登录", "  扫码登录") + menu("  短信登录", "  扫码登录"), None),
    "blank lines before the entries are skipped": (
        T + "\n\n  \n❯ 短信登录\n  扫码登录\n", 1),
    "blank line ends the block": (
        menu("❯ 短信登录", "  网页登录") + "\n❯ 扫码登录\n", None),
    "done line ends the block": (
        menu("❯ 短信登录", "  网页登录", "✔ 完成", "  扫码登录"), None),
    "later cursor wins": (menu("❯ 短信登录", "❯ 网页登录", "  扫码登录"), 1),
    "doubled mark and blanks": (menu("  短信登录", "❯❯   网页登录", "  扫码登录"), 1),
    "escape-wrapped cursor line": (
        menu(f"{CLEAR}  短信登录", f"{CLEAR}{CYAN}❯ 网页登录{RESET}", f"{CLEAR}  扫码登录{RESET}",
             title=f"{CLEAR}\x1b[32m?\x1b[0m 选择一种登录方式 \x1b[90m›\x1b[0m"), 1),
    "cursor hidden and moved between lines": (
        "\x1b[?25l" + menu("\x1b[1G  扫码登录", "\x1b[1G\x1b[36m❯ 短信登录\x1b[39m"), 1),
    "bare carriage returns split lines": (
        T + "\r❯ 短信登录\r  扫码登录\r", 1),
    "redraw without line feeds": (
        menu("❯ 短信登录", "  扫码登录") + "\x1b[3A\r" + T + "\r  短信登录\r❯ 扫码登录\r", 0),
    "first of several QR labels": (menu("  扫码登录(主)", "❯ 短信登录", "  扫码登录(备)"), 2),
    "label containing the QR text": (menu("❯ 短信登录", "  使用扫码登录 (推荐)"), 1),
    "title anywhere in the line": (
        "\x1b[2K? 请选择一种登录方式: \n❯ 短信登录\n  扫码登录\n", 1),
    "other line separators": (T + "\x0b❯ 短信登录\x0c  扫码登录\u2028", 1),
    "escape sequences outside the pattern stay": (menu("\x1b]0;t\x07❯ 短信登录", "  扫码登录"),
                                                  None),
}


@pytest.mark.parametrize("text, expected", list(CASES.values()), ids=list(CASES))
def test_presses(text, expected):
    assert count_menu_down_presses(text) == expected


def test_keyword_argument_and_constants():
    assert count_menu_down_presses(buffered=menu("❯ 短信登录", "  扫码登录")) == 1
    assert termpair.MENU_TITLE == "选择一种登录方式"
    assert termpair.QRCODE_OPTION == "扫码登录"
    assert termpair._QRCODE_IMAGE_NAME == "qrcode.png"
    assert termpair._ANSI_ESCAPE.pattern == "\\x1b\\[[0-9;?]*[A-Za-z]"


def test_constants_are_read_at_call_time(monkeypatch):
    text = menu("❯ 短信登录", "  扫码登录", "  微信登录")
    monkeypatch.setattr(termpair, "QRCODE_OPTION", "微信登录")
    assert count_menu_down_presses(text) == 2
