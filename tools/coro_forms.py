#!/usr/bin/env python3
"""Check C++ coroutine bodies for the statement forms GCC 12 miscompiles.

GCC 12 releases objects twice (memory corruption that surfaces much later,
typically in the garbage collector) for these forms, so the sources must not
hold them (src/core/include/ravik/coro.hpp, section 8):

  nested       `co_await` inside a larger expression: `g(co_await f(x))`,
               `if (truthy(co_await f(x)))`.  Allowed: the statement itself
               (`co_await f(x);`), the whole initializer or right-hand side
               (`nb::object r = co_await f(x);`, `r.value = co_await f(x);`)
               and `co_return co_await f(x);`.
  closure      a lambda written inside the awaited statement:
               `co_await async_with(m, [&] {...});`.
  conditional  a conditional expression anywhere in the statement of a
               `co_await` or `co_yield`: `co_await f(ok ? a : nb::none());`.

Usage: coro_forms.py [PATH ...]   (default: src and tests/native of the
repository).  Prints one line per finding, `file:line: form: statement`,
and exits 1 when there is any.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SUFFIXES = {".cpp", ".hpp", ".cc", ".h"}

_LINE_COMMENT = re.compile(r"//[^\n]*")
_BLOCK_COMMENT = re.compile(r"/\*.*?\*/", re.S)
_STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')
_CHAR = re.compile(r"'(?:\\.|[^'\\\n])+'")
_AWAIT = re.compile(r"\b(co_await|co_yield)\b")
_LAMBDA = re.compile(r"\[[^\[\]]*\]\s*(?:\(|\{|mutable\b)")
_TARGET = re.compile(r"[\w:<>,.\s*&\[\]]+=\s*$")   # `T name =`, `x.y =`, `a[i] =`
_HEADER = re.compile(r"^\s*(?:(?:if|for|while|switch)\b\s*|else\b\s*|do\b\s*)")


def blank(match):
    """The match with every character but newlines turned into spaces."""
    return re.sub(r"[^\n]", " ", match.group())


def code_only(text):
    """`text` with comments and the contents of literals blanked out, so
    offsets and line numbers stay those of the file."""
    text = _BLOCK_COMMENT.sub(blank, text)
    text = _LINE_COMMENT.sub(blank, text)
    text = _STRING.sub(lambda m: '"' + blank(m)[1:-1] + '"', text)
    return _CHAR.sub(lambda m: "'" + blank(m)[1:-1] + "'", text)


def skip_headers(head):
    """`head` without the control-statement headers in front of it
    (`if (c)`, `else`, `for (...)`, `while (c)`, `do`)."""
    while True:
        m = _HEADER.match(head)
        if not m:
            return head
        rest = head[m.end():]
        if rest.startswith("("):
            depth = 0
            for i, ch in enumerate(rest):
                depth += ch == "("
                depth -= ch == ")"
                if depth == 0:
                    rest = rest[i + 1:]
                    break
            else:
                return head
        head = rest


def drop_header_tail(head):
    """`head` without the end of a `for (...;...;...)` header it starts in
    (`++i) ` of `for (...; ++i) co_await f();`)."""
    depth = 0
    for i, ch in enumerate(head):
        depth += ch == "("
        depth -= ch == ")"
        if depth < 0:
            return drop_header_tail(head[i + 1:])
    return head


def statement_bounds(code, pos):
    """Start and end offsets of the statement holding offset `pos`."""
    start = max(code.rfind(";", 0, pos), code.rfind("{", 0, pos), code.rfind("}", 0, pos)) + 1
    end = code.find(";", pos)
    return start, len(code) if end < 0 else end


def check_text(text):
    """Findings in one source text: (line, form, statement) tuples."""
    code = code_only(text)
    findings = []
    seen = set()
    for m in _AWAIT.finditer(code):
        start, end = statement_bounds(code, m.start())
        statement = code[start:end]
        line = text.count("\n", 0, m.start()) + 1
        shown = " ".join(statement.split())
        if m.group(1) == "co_await":
            head = skip_headers(drop_header_tail(code[start:m.start()])).strip()
            if head and head != "co_return" and not _TARGET.fullmatch(head + " "):
                findings.append((line, "nested", shown))
        if (start, end) in seen:
            continue
        seen.add((start, end))
        if _LAMBDA.search(statement) and "co_await" in statement:
            findings.append((line, "closure", shown))
        if "?" in statement:
            findings.append((line, "conditional", shown))
    return findings


def sources(paths):
    for path in paths:
        path = pathlib.Path(path)
        if path.is_dir():
            yield from sorted(p for p in path.rglob("*") if p.suffix in SUFFIXES)
        else:
            yield path


def main(argv):
    paths = argv or [ROOT / "src", ROOT / "tests" / "native"]
    count = 0
    for path in sources(paths):
        for line, form, statement in check_text(path.read_text(encoding="utf-8")):
            print(f"{path}:{line}: {form}: {statement}")
            count += 1
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
