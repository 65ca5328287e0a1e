"""The command line of ravik.

    ravik VIDEO [--title T] [--desc D] [--platforms a,b] [--dry-run]
                [--no-auto-generate] [--force] [--json]

A dry run resolves each video's title and description and prints the plan;
with --json the whole command runs through the JSON run report, so standard
output holds exactly one JSON line. Publishing to the platforms needs the
platform uploaders, which this distribution does not carry.

While the command runs, SIGTERM stops it as Ctrl-C does (see
interrupt_on_sigterm): a plain run then ends with one line on standard error
and EXIT_INTERRUPTED, a --json run with its line and the same code; once a
--json run's work is done, neither can cost its report, nor, in the `ravik`
command, change the exit status.

When the JSON line cannot be written whole (a full disk, a pipe whose
reader has gone, a descriptor not open for writing or not open at all), the
run ends with EXIT_OUTPUT_FAILED; so does a plain run whose standard output
refuses a write, during the run or at its end.  A write that would block (a
non-blocking descriptor, as a parent may leave it) waits until the reader
takes it, and standard error is best effort: what it refuses is dropped,
and the run and its status go on as if it had been written.
"""
import argparse
import asyncio
import contextlib
import errno
import os
import signal
import sys
import threading

EXIT_NO_VIDEO = 1
EXIT_NOT_PUBLISHED = 3
# Ctrl-C, or SIGTERM, while the run works (128 + SIGINT, as a shell reports
# a command that Ctrl-C ended).
EXIT_INTERRUPTED = 130
# EX_IOERR of sysexits.h: the output could not be written.  No outcome of a
# run has it, so a caller never takes a lost report for one.
EXIT_OUTPUT_FAILED = 74


def build_parser() -> argparse.ArgumentParser:
    # No abbreviations: whether a run is a JSON run is decided by the literal
    # --json before the arguments are parsed, so "--js" must not pass for it
    # (nor any other shortened option for its option): a usage error.
    parser = argparse.ArgumentParser(prog="ravik", description="发布视频到社交媒体平台",
                                     allow_abbrev=False)
    parser.add_argument("video", help="视频文件或文件夹（相对路径位于 ~/.ravik 内）")
    parser.add_argument("--title", default="", help="标题")
    parser.add_argument("--desc", default="", help="描述")
    parser.add_argument("--platforms", default="bilibili", help="逗号分隔的平台列表（默认 bilibili）")
    parser.add_argument("--dry-run", action="store_true", help="只显示发布计划，不发布")
    parser.add_argument("--no-auto-generate", action="store_true", help="不用视觉模型自动生成标题和描述")
    parser.add_argument("--force", action="store_true", help="忽略已有的视频配置文件，重新生成")
    parser.add_argument("--json", action="store_true", help="结束时在标准输出打印一行 JSON 报告")
    return parser


def _platforms(parser, text):
    from publish.constants import PLATFORM_NAMES

    platforms = [p.strip().lower() for p in text.split(",") if p.strip()]
    unknown = [p for p in platforms if p not in PLATFORM_NAMES]
    if not platforms or unknown:
        parser.error("未知平台: " + ", ".join(unknown or [text]))
    return platforms


def publish_one_item(item: dict) -> dict:
    """Publishing is not part of this distribution: every platform fails."""
    from publish.dispatch import _unavailable

    return {p: _unavailable(p) for p in item.get("enabled_platforms", [])}


async def run_publish_with_params(params: dict, platforms: list) -> dict:
    from publish.dispatch import publish_to_platform

    return {p: await publish_to_platform(p, params) for p in platforms}


async def run_publish(items: list) -> list:
    return [publish_one_item(item) for item in items]


def run_publish_sync(items: list) -> list:
    return asyncio.run(run_publish(items))


def _command(argv) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    platforms = _platforms(parser, args.platforms)

    from publish.content import get_video_content, get_video_files, truncate_title
    from publish.constants import PLATFORM_NAMES
    from publish.output import record_plan

    files = get_video_files(args.video)
    if not files:
        print(f"未找到视频文件: {args.video}", file=sys.stderr)
        return EXIT_NO_VIDEO

    items = []
    for video in files:
        title, desc = get_video_content(
            video, args.title, args.desc,
            auto_generate=not args.no_auto_generate, force=args.force)
        print(f"视频: {video}")
        for platform in platforms:
            print(f"  [{PLATFORM_NAMES[platform]}] 标题: {truncate_title(title or '', platform)}")
        items.append({
            "content_type": "video",
            "video_file": str(video),
            "images": [],
            "title": title,
            "enabled_platforms": list(platforms),
            "publish_time": None,
            "convert_to_video": False,
        })

    if args.dry_run:
        record_plan(items)
        return 0
    print("本发行版不包含平台上传器，未发布任何内容（可使用 --dry-run 查看发布计划）", file=sys.stderr)
    return EXIT_NOT_PUBLISHED


def _interrupt(signum, frame):
    # Whatever Ctrl-C would do at this moment: inside asyncio.run the
    # runner's handler cancels the main task (the steps clean up, then
    # KeyboardInterrupt); elsewhere Python's default raises KeyboardInterrupt.
    handler = signal.getsignal(signal.SIGINT)
    if callable(handler):
        handler(signal.SIGINT, frame)
    else:
        # SIGINT ignored (a background job of a script) or not Python's:
        # SIGTERM still interrupts.
        raise KeyboardInterrupt


@contextlib.contextmanager
def interrupt_on_sigterm():
    """Within the block, SIGTERM interrupts the program as Ctrl-C does.

    `timeout`, service managers and tool runners stop a program with
    SIGTERM; by default it would die on the spot, with no clean-up and no
    report.  The previous handler comes back when the block ends.  Only the
    main thread can handle signals: elsewhere, and when SIGTERM is ignored
    (a deliberate choice of whoever started us) or handled outside Python
    (not something that could be put back), nothing changes.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.getsignal(signal.SIGTERM)
    if previous is None or previous == signal.SIG_IGN:
        yield
        return
    try:
        signal.signal(signal.SIGTERM, _interrupt)
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _print_names_as_given():
    # A file name that is not UTF-8 reaches us with its odd bytes as lone
    # surrogates; a strict standard output (a UTF-8 locale's default) would
    # end the run on the line naming it.  The bytes are written as the file
    # system holds them, as ls does; every other character as before.
    for stream in (sys.stdout, sys.stderr):
        if getattr(stream, "errors", None) == "strict" and hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")


# The console script of the "frontdoor:main" entry point is a file named
# after the command.
_COMMAND_SCRIPT = "ravik"


def _run_as_the_command(argv) -> bool:
    """Whether this call of main is the `ravik` command itself, after which
    the process only ends: main reads the process's own command line, on the
    main thread, and the program's main module is the entry that calls it --
    the console script of the "frontdoor:main" entry point, or frontdoor run
    as a script -- and so holds this very function as its `main`.

    A program of its own that holds main as its `main` is not the command,
    even when it calls main() as the command's script does: it may go on
    once main has returned.  Only its file's name tells the two apart (the
    name it was started by, or that of the file a link leads to)."""
    if argv is not None or threading.current_thread() is not threading.main_thread():
        return False
    entry = sys.modules.get("__main__")
    if getattr(entry, "main", None) is not main:
        return False
    path = getattr(entry, "__file__", None)
    if not path:  # a program given on the command line (python -c)
        return False
    name = os.path.basename(path)
    if _COMMAND_SCRIPT in (name, os.path.basename(os.path.realpath(path))):
        return True
    # frontdoor itself, loaded under the name "__main__"
    import importlib.machinery

    return (name.partition(".")[0] == "frontdoor"
            and name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)))


# The actions SIGINT and SIGTERM had before the command ignored them to its
# end, while those stand: see _take_back_ignored_interrupts.
_ignored_at_the_end = {}


def _ignore_interrupts_to_the_end():
    # Set through the signal module, not below it: at exit the interpreter
    # puts SIGINT's action back to the default (its Python-level handler is
    # a Python callable), but leaves an ignored signal ignored.  Ignoring is
    # process-wide, so a copy of the signal aimed at another thread does
    # not act either.
    for signum in (signal.SIGINT, signal.SIGTERM):
        previous = signal.signal(signum, signal.SIG_IGN)
        if previous is not None and previous != signal.SIG_IGN:
            _ignored_at_the_end[signum] = previous


def _take_back_ignored_interrupts():
    """Put back what an earlier call of main ignored to the end of the
    process, in a process that went on and calls main again: this run can
    be interrupted as the first one could.  An action the program has set
    since stays.  Only the main thread can set them: a call elsewhere
    leaves them to a later one."""
    if threading.current_thread() is not threading.main_thread():
        return
    while _ignored_at_the_end:
        signum, previous = _ignored_at_the_end.popitem()
        if signal.getsignal(signum) == signal.SIG_IGN:
            signal.signal(signum, previous)


class _WatchedOutput:
    """Standard output during a plain run: the same stream, which notes each
    write it refuses.

    A refused write raises its OSError wherever the run printed -- its own
    lines, a module's, a library's -- and the error leaves the command, or
    is caught on the way; either way the output did not reach its reader.
    With no stream at all (descriptor 1 was closed when the interpreter
    started: sys.stdout is None), each write is refused as a closed
    descriptor refuses it, where print would drop it without a word.
    Everything else is the stream's own; bytes written to its `buffer` go
    around the watch.
    """

    def __init__(self, stream):
        self.stream = stream
        self.refused = None  # the last refusal

    def write(self, text):
        try:
            if self.stream is None:
                raise OSError(errno.EBADF, os.strerror(errno.EBADF))
            return self.stream.write(text)
        except OSError as exc:
            self.refused = exc
            raise

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        if self.stream is None:
            return
        try:
            self.stream.flush()
        except OSError as exc:
            self.refused = exc
            raise

    def __getattr__(self, name):
        if name == "stream":  # not set yet (a copy being made)
            raise AttributeError(name)
        return getattr(self.stream, name)


def _drop_unwritten(stream):
    """Write out what `stream` still buffers, or let go of it where its
    descriptor refuses it.

    Left in the buffer, refused output would be tried again when the
    interpreter flushes its streams at exit, and refused again, with an
    "Exception ignored" on standard error and a status of its own.  It goes
    to the null device instead; the descriptor is put back as it was.
    """
    try:
        stream.flush()
        return
    except OSError:
        pass
    except (AttributeError, ValueError):
        return  # no stream, or a closed one: nothing is buffered
    fd = stream.fileno()
    saved = os.dup(fd)
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, fd)
        finally:
            os.close(null)
        stream.flush()
    finally:
        os.dup2(saved, fd)
        os.close(saved)


def _output_failed(exc, what) -> int:
    _drop_unwritten(sys.stdout)
    try:
        print(f"{what}: {exc}", file=sys.stderr)
    except OSError:
        # A standard error of the program's own (not made best effort) has
        # lost its reader too (2>&1 into the same pipe).
        _drop_unwritten(sys.stderr)
    return EXIT_OUTPUT_FAILED


def main(argv=None) -> int:
    _take_back_ignored_interrupts()
    the_command = _run_as_the_command(argv)
    argv = list(sys.argv[1:] if argv is None else argv)
    from publish.output import _steady_streams

    # A standard output or error that would block (non-blocking, as a parent
    # may leave it) is waited for, and standard error is best effort: what
    # it refuses costs neither the outcome nor the status.
    # Ctrl-C, or SIGTERM, while a plain run works (a JSON run reports it in
    # its line), or while the streams are set up or written out: one line on
    # standard error and EXIT_INTERRUPTED, no traceback.
    said = False
    try:
        with _steady_streams():
            _print_names_as_given()
            try:
                return _run(argv, the_command)
            except KeyboardInterrupt:
                said = True
                return _interrupted()
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED if said else _interrupted()


def _interrupted() -> int:
    if sys.stderr is not None:
        try:
            print("运行已中断", file=sys.stderr, flush=True)
        except (OSError, ValueError):
            pass  # standard error is best effort
    return EXIT_INTERRUPTED


def _run(argv, the_command) -> int:
    if "--json" in argv:
        from publish.output import _report_is_final, run_with_json

        # Once the command's work is done, the JSON line is the run's
        # outcome: from then until main returns, an interrupt can neither cut
        # the line nor change the exit status (_report_is_final outlasts the
        # SIGTERM handler, so its put-back is held too).  In the command the
        # process only ends after main: both signals are ignored, still
        # inside the hold, so that they do not act on the way out either.
        with _report_is_final():
            try:
                with interrupt_on_sigterm():
                    code = run_with_json(lambda: _command(argv))
            except OSError as exc:
                # The command's own errors are in the report: this one is
                # the report's, which did not reach standard output (whole).
                code = _output_failed(exc, "无法将 JSON 报告写入标准输出")
            if the_command:
                _ignore_interrupts_to_the_end()
            return code
    output = _WatchedOutput(sys.stdout)
    sys.stdout = output
    try:
        return _plain_run(argv, output)
    finally:
        if sys.stdout is output:
            sys.stdout = output.stream


def _plain_run(argv, output) -> int:
    with interrupt_on_sigterm():
        try:
            code = _command(argv)
        except SystemExit as exc:  # argparse: --help or a bad option
            code = exc.code if isinstance(exc.code, int) else 2
        except BrokenPipeError as exc:
            # The reader of the output has gone: the run stops at that
            # write, and says so without a traceback.
            return _output_failed(exc, "无法写入输出")
        except OSError:
            if output.refused is None:
                raise  # the run's own error, not its output's
            # Standard output refused a write (a full disk, a descriptor not
            # open for writing): the run stops there, as for a pipe.
            return _output_failed(output.refused, "无法写入标准输出")
    # What is still buffered is written now, while a failure can still be
    # reported, rather than at exit.
    try:
        output.flush()
    except OSError as exc:
        return _output_failed(exc, "无法写入标准输出")
    if output.refused is not None:
        # Refused during the run, and caught on the way (argparse's help,
        # for one, lets a failed write go): the output is lost all the same.
        return _output_failed(output.refused, "无法写入标准输出")
    return code
