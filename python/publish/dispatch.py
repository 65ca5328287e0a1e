"""Dispatch to the platform uploaders.

The platform uploaders are not part of this distribution: every entry point
answers with a failure that says so, never with a success.
"""

_NOT_AVAILABLE = "平台上传器不在此发行版中，无法发布到 {}"


def _unavailable(platform):
    return {"success": False, "message": _NOT_AVAILABLE.format(platform), "safe_to_retry": False}


def platform_requires_account_login(platform: str) -> bool:
    return platform != "bilibili"


async def ensure_login(platform: str, account_file: str = "") -> bool:
    return False


async def ensure_account_login(platform: str, account_file: str = "") -> dict:
    return _unavailable(platform)


async def publish_to_platform(platform: str, params: dict) -> dict:
    return _unavailable(platform)


async def publish_to_douyin(params: dict) -> dict:
    return _unavailable("douyin")


async def publish_to_tencent(params: dict) -> dict:
    return _unavailable("tencent")


async def publish_to_tk(params: dict) -> dict:
    return _unavailable("tiktok")


async def publish_to_bilibili(params: dict) -> dict:
    return _unavailable("bilibili")


async def publish_to_kuaishou(params: dict) -> dict:
    return _unavailable("kuaishou")


async def publish_to_xiaohongshu(params: dict) -> dict:
    return _unavailable("xiaohongshu")


async def publish_to_baijiahao(params: dict) -> dict:
    return _unavailable("baijiahao")


async def publish_to_weibo(params: dict) -> dict:
    return _unavailable("weibo")
