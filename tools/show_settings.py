"""Load every installed module of ravik and print the settings it resolved."""
import importlib
import importlib.machinery
import json
import pathlib
import sys
import sysconfig

PKG = pathlib.Path(sysconfig.get_paths()["platlib"]) / "ravik-modules"
sys.path.insert(0, str(PKG))

loaded = []
for ext in sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)[:1]:
    for so in sorted(PKG.rglob("*" + ext)):
        name = ".".join(so.relative_to(PKG).with_name(so.name[: -len(ext)]).parts)
        importlib.import_module(name)
        loaded.append(name)
print("loaded:", ", ".join(loaded), file=sys.stderr)

conf = sys.modules.get("conf")
if conf is not None:
    settings = {
        name: getattr(conf, name)
        for name in ("BASE_DIR", "LOCAL_CHROME_HEADLESS", "LOCAL_CHROME_PATH",
                     "DEBUG_MODE", "ZHIPU_API_KEY", "ZHIPU_VISION_MODEL")
    }
    if settings["ZHIPU_API_KEY"]:
        settings["ZHIPU_API_KEY"] = "***"
    print(json.dumps(settings, default=str, ensure_ascii=False, indent=2))
