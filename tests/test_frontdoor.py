"""frontdoor: search path, re-exported names, failures at their step, script entry."""
import importlib.machinery
import pathlib
import sys

import pytest

from support import PKG_DIR, run_python

SOURCES = {
    "publish.config": ["PublishOverrides", "default_params_from_overrides"],
    "publish.content": ["fill_empty_content", "get_video_content", "get_video_files",
                        "load_content_templates", "resolve_path", "truncate_title"],
    "publish.constants": ["PLATFORM_NAMES", "TITLE_LIMITS"],
    "publish.dispatch": ["ensure_account_login", "ensure_login", "platform_requires_account_login",
                         "publish_to_baijiahao", "publish_to_bilibili", "publish_to_douyin",
                         "publish_to_kuaishou", "publish_to_platform", "publish_to_tencent",
                         "publish_to_tk", "publish_to_weibo", "publish_to_xiaohongshu"],
    "publish.orchestrator": ["build_parser", "main", "publish_one_item", "run_publish",
                             "run_publish_sync", "run_publish_with_params"],
    "publish.reporter": ["print_header", "print_results"],
    "publish.runtime": ["install_patchright_chromium", "patchright_available",
                        "patchright_chromium_installed", "playwright_browser_cache_dirs",
                        "run_async_for_test", "runtime_preflight", "sync_python_dependencies"],
}


def frontdoor_file():
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    return PKG_DIR / f"frontdoor{suffix}"


def test_every_name_is_the_source_object(tmp_path):
    result = run_python(f"""
        import sys, importlib, datetime, pathlib, os, subprocess
        import frontdoor
        sources = {SOURCES!r}
        for module, names in sources.items():
            mod = importlib.import_module(module)
            for name in names:
                assert getattr(frontdoor, name) is getattr(mod, name), (module, name)
        assert frontdoor.datetime is datetime.datetime and frontdoor.Path is pathlib.Path
        assert frontdoor.os is os and frontdoor.subprocess is subprocess and frontdoor.sys is sys
        assert '向后兼容' in frontdoor.__doc__
        assert 'utils.framelens' not in sys.modules
    """, tmp_path)
    assert result.returncode == 0, result.stderr


def test_search_path_entry_is_resolved_and_unconditional(tmp_path):
    link = tmp_path / "linked"
    link.symlink_to(PKG_DIR, target_is_directory=True)
    result = run_python(f"""
        import sys
        sys.path.insert(0, {str(link)!r})
        before = list(sys.path)
        import frontdoor
        assert frontdoor.__file__.startswith({str(link)!r}), frontdoor.__file__
        assert sys.path[0] == {str(PKG_DIR.resolve())!r}, sys.path[:3]
        assert sys.path[1:] == before
    """, tmp_path)
    assert result.returncode == 0, result.stderr
    twice = run_python("""
        import sys, frontdoor
        print(sys.path.count(sys.path[0]))
    """, tmp_path)
    assert twice.stdout.strip() == "2", twice.stderr


def test_missing_module_fails_at_its_step(tmp_path):
    result = run_python("""
        import sys
        sys.modules['publish.reporter'] = None
        try:
            import frontdoor
        except ModuleNotFoundError as exc:
            print('MNF', exc.name)
        for m in ('publish.config', 'publish.content', 'publish.constants',
                  'publish.dispatch', 'publish.orchestrator'):
            assert m in sys.modules, m
        assert 'publish.runtime' not in sys.modules
    """, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MNF", "publish.reporter"]


def test_missing_name_fails_with_import_error(tmp_path):
    result = run_python("""
        import sys, types
        stub = types.ModuleType('publish.reporter')
        stub.print_header = print
        sys.modules['publish.reporter'] = stub
        try:
            import frontdoor
        except ImportError as exc:
            print(type(exc).__name__, exc)
    """, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError cannot import name 'print_results' from 'publish.reporter'"


def test_import_does_not_run_main(tmp_path):
    result = run_python("""
        import publish.orchestrator as o
        o.main = lambda: (_ for _ in ()).throw(AssertionError('main ran'))
        import frontdoor
    """, tmp_path)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("code", [0, 2])
def test_loaded_as_main_exits_with_mains_result(tmp_path, code):
    result = run_python(f"""
        import importlib.util
        import publish.orchestrator as o
        o.main = lambda: (print('main called'), {code})[1]
        spec = importlib.util.spec_from_file_location('__main__', {str(frontdoor_file())!r})
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print('not reached')
    """, tmp_path)
    assert result.returncode == code, result.stderr
    assert result.stdout.splitlines() == ["main called"]
