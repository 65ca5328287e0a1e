"""Constants shared by the publishing code: supported files, platforms, limits."""

# File suffixes accepted for upload, lower case with the leading dot.
VIDEO_EXTENSIONS = frozenset({
    ".mp4", ".mov", ".m4v", ".avi", ".mkv", ".flv", ".webm", ".wmv", ".mpeg", ".mpg",
})

IMAGE_EXTENSIONS = frozenset({
    ".jpg", ".jpeg", ".png", ".webp", ".bmp",
})

# Platform identifier -> display name.  "xhs" and "xiaohongshu" are two names
# of the same platform.
PLATFORM_NAMES = {
    "douyin": "抖音",
    "bilibili": "哔哩哔哩",
    "kuaishou": "快手",
    "xiaohongshu": "小红书",
    "xhs": "小红书",
    "tencent": "微信视频号",
    "tiktok": "TikTok",
    "weibo": "微博",
    "baijiahao": "百家号",
}

# Platform identifier -> longest title the platform accepts, in characters.
TITLE_LIMITS = {
    "douyin": 30,
    "bilibili": 80,
    "kuaishou": 30,
    "xiaohongshu": 20,
    "xhs": 20,
    "tencent": 16,
    "tiktok": 150,
    "weibo": 30,
    "baijiahao": 30,
}
