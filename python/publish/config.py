"""Publish parameters from command-line overrides."""
from dataclasses import dataclass, field
from typing import List, Optional


@dataclass
class PublishOverrides:
    title: str = ""
    desc: str = ""
    platforms: List[str] = field(default_factory=lambda: ["bilibili"])
    publish_time: Optional[str] = None
    auto_generate: bool = True
    force: bool = False


def default_params_from_overrides(overrides: PublishOverrides) -> dict:
    """The publish parameters of one task, before its video is known."""
    return {
        "content_type": "video",
        "video_file": "",
        "images": [],
        "title": overrides.title,
        "desc": overrides.desc,
        "publish_time": overrides.publish_time,
    }
