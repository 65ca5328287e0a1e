"""Generate the .pyi stub of one of the package's modules.

Runs nanobind's stub generator with the corrections this package needs:

* an enum member shows a doc string only when it has one of its own (a
  member otherwise reads its class's doc string, which the generator would
  repeat under every member);
* values that come from the user's machine (the settings read from
  config.json, and paths under HOME or the install folder) are declared by
  their type only;
* coroutine functions stored as class or static methods are `async def`;
* dataclasses and TypedDicts are written as their class statements, so type
  checkers see their fields and keys;
* `__hash__ = None` is declared as typeshed does;
* names a signature or annotation text uses without its module (`Optional`,
  `Page`) are imported from where the module itself got them.

Usage (as nanobind's stubgen): stubfix.py -i PACKAGE_DIR -m dotted.name -o OUT.pyi
The output depends only on the modules, not on the machine's settings.
"""
import argparse
import ast
import asyncio
import builtins
import dataclasses
import enum
import importlib
import inspect
import os
import pathlib
import sys
import typing

from nanobind.stubgen import StubGen

# Members dataclasses.dataclass() adds to a class: the decorator in the stub
# stands for them.
_DATACLASS_MADE = frozenset({
    "__init__", "__repr__", "__eq__", "__hash__", "__lt__", "__le__", "__gt__",
    "__ge__", "__setattr__", "__delattr__", "__getstate__", "__setstate__",
    "__dataclass_params__", "__dataclass_fields__", "__match_args__",
})
# dataclass() keyword arguments kept in _DataclassParams, with their defaults.
_DATACLASS_PARAMS = (("init", True), ("repr", True), ("eq", True), ("order", False),
                     ("unsafe_hash", False), ("frozen", False))
# The module that reads the user's settings.
_SETTINGS_MODULE = "conf"


def _is_coroutine_function(fn):
    # asyncio's test also recognises native coroutine functions (they carry
    # asyncio's marker); inspect's sees Python `async def` functions.
    return inspect.iscoroutinefunction(fn) or asyncio.iscoroutinefunction(fn)


def _strip_signature_line(doc, name):
    """A nanobind doc string starts with the signature: drop that line."""
    if not doc:
        return doc
    lines = doc.splitlines()
    if len(lines) >= 2 and lines[0].startswith(name + "(") and not lines[1].strip():
        return "\n".join(lines[2:])
    if len(lines) == 1 and lines[0].startswith(name + "("):
        return None
    return doc


class RavikStubGen(StubGen):
    def __init__(self, module, **kwargs):
        super().__init__(module, **kwargs)
        try:
            self._settings = importlib.import_module(_SETTINGS_MODULE)
        except ImportError:
            self._settings = None

    # -------------------------------------------------------------- values

    def _machine_value(self, name, value):
        """True for a module value that depends on the machine or the user."""
        if isinstance(value, pathlib.PurePath):
            return True
        settings = self._settings
        if settings is None:
            return False
        if self.module is settings:
            return not name.startswith("_")
        return hasattr(settings, name) and getattr(settings, name) is value

    def put_value(self, value, name, parent=None, abbrev=True):
        if (isinstance(value, enum.Enum) and isinstance(parent, type)
                and issubclass(type(value), parent)):
            self.write_ln(f"{name} = {value._value_!r}")
            # An enum member reads its class's doc string unless it has its own.
            doc = vars(value).get("__doc__")
            if doc and self.include_docstrings:
                self.put_docstr(doc)
            self.write("\n")
            return
        if name == "__hash__" and value is None and isinstance(parent, type):
            class_var = self.bind("typing", "ClassVar")
            self.write_ln(f"__hash__: {class_var}[None]  # type: ignore[assignment]\n")
            return
        if parent is self.module and self._machine_value(name, value):
            if isinstance(value, pathlib.PurePath):
                declared = self.type_str(pathlib.Path)
            else:
                declared = self.type_str(type(value))
            self.write_ln(f"{name}: {declared}\n")
            return
        super().put_value(value, name, parent, abbrev)

    # ----------------------------------------------------------- functions

    def put_function(self, fn, name=None, parent=None):
        inner = fn.__func__ if isinstance(fn, (classmethod, staticmethod)) else fn
        fn_module = getattr(inner, "__module__", None)
        if (type(inner).__module__ == "nanobind" or not _is_coroutine_function(inner)
                or (name and fn_module and fn_module != self.module.__name__)
                or (name and getattr(inner, "__name__", name) != name)):
            super().put_function(fn, name, parent)
            return
        name = name or inner.__name__
        if isinstance(fn, classmethod):
            self.write_ln("@classmethod")
        elif isinstance(fn, staticmethod):
            self.write_ln("@staticmethod")
        # A native coroutine function gives its own `async def` declaration.
        stub = getattr(inner, "__nb_signature__", None)
        if isinstance(stub, str) and stub.startswith("async def "):
            for line in stub.splitlines():
                self.write_ln(line)
            self.write("\n")
            return
        try:
            sig_str = name + self.signature_str(inspect.signature(inner))
        except (TypeError, ValueError):
            sig_str = f"{name}(*args, **kwargs) -> {self.bind('typing', 'Any')}"
        doc = _strip_signature_line(inner.__doc__, name)
        if doc and self.include_docstrings:
            self.write_ln(f"async def {sig_str}:")
            self.depth += 1
            self.put_docstr(doc)
            self.depth -= 1
        else:
            self.write_ln(f"async def {sig_str}: ...")
        self.write("\n")

    # --------------------------------------------------------------- types

    def put_type(self, tp, name):
        defined_here = (name == tp.__name__ and tp.__module__ == self.module.__name__)
        if defined_here and typing.is_typeddict(tp):
            self._put_typeddict(tp)
        elif defined_here and dataclasses.is_dataclass(tp):
            self._put_dataclass(tp)
        else:
            super().put_type(tp, name)

    def _put_doc_of(self, tp, default=None):
        doc = tp.__doc__
        if doc and doc != default and self.include_docstrings:
            self.put_docstr(doc)
            return True
        return False

    def _put_typeddict(self, tp):
        typed_dict = self.bind("typing", "TypedDict")
        total = getattr(tp, "__total__", True)
        self.write_ln(f"class {tp.__name__}({typed_dict}{'' if total else ', total=False'}):")
        self.depth += 1
        self._put_doc_of(tp, default=dict.__doc__)
        keys = tp.__annotations__
        for key, annotation in keys.items():
            text = self.type_str(annotation)
            if total and key in tp.__optional_keys__:
                text = f"{self.bind('typing', 'NotRequired')}[{text}]"
            elif not total and key in tp.__required_keys__:
                text = f"{self.bind('typing', 'Required')}[{text}]"
            self.write_ln(f"{key}: {text}")
        if not keys:
            self.write_ln("pass")
        self.write("\n")
        self.depth -= 1

    def _put_dataclass(self, tp):
        decorator = self.bind("dataclasses", "dataclass")
        params = tp.__dataclass_params__
        args = [f"{key}={getattr(params, key)!r}" for key, default in _DATACLASS_PARAMS
                if getattr(params, key) != default]
        self.write_ln(f"@{decorator}" + (f"({', '.join(args)})" if args else ""))
        bases = [self.type_str(base) for base in tp.__bases__ if base is not object]
        self.write_ln(f"class {tp.__name__}" + (f"({', '.join(bases)})" if bases else "") + ":")
        self.depth += 1
        if self._put_doc_of(tp):
            self.write("\n")
        fields = dataclasses.fields(tp)
        for f in fields:
            line = f"{f.name}: {self.type_str(f.type)}"
            options = []
            if not f.init:
                options.append("init=False")
            if getattr(f, "kw_only", False) is True:
                options.append("kw_only=True")
            has_default = (f.default is not dataclasses.MISSING
                           or f.default_factory is not dataclasses.MISSING)
            if options:
                if has_default:
                    options.insert(0, "default=...")
                line += f" = {self.bind('dataclasses', 'field')}({', '.join(options)})"
            elif f.default is not dataclasses.MISSING:
                line += " = " + (self.expr_str(f.default) or "...")
            elif has_default:
                line += " = ..."
            self.write_ln(line)
        self.write("\n")
        skip = _DATACLASS_MADE | {f.name for f in fields}
        for key, member in tp.__dict__.items():
            if key not in skip:
                self.put(member, key, tp)
        self.depth -= 1

    # ----------------------------------------------------- unbound names

    def _import_source(self, name):
        """Where to import the module's attribute `name` from, or None."""
        if not hasattr(self.module, name):
            return None
        value = getattr(self.module, name)
        origin = getattr(value, "__module__", None)
        if not isinstance(origin, str) or origin == self.module.__name__:
            return None
        parts = origin.split(".")
        # The shortest public path that gives the same object.
        for i in range(1, len(parts) + 1):
            candidate = ".".join(parts[:i])
            try:
                if getattr(importlib.import_module(candidate), name, None) is value:
                    return candidate
            except ImportError:
                continue
        return None

    def bind_unbound_names(self):
        """Import what the stub names but neither defines nor imports."""
        tree = ast.parse(self.get())
        defined = set(dir(builtins))
        for node in ast.walk(tree):
            if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                defined.add(node.name)
            elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
                defined.add(node.id)
            elif isinstance(node, (ast.Import, ast.ImportFrom)):
                defined.update(alias.asname or alias.name.split(".")[0] for alias in node.names)
        used = sorted({node.id for node in ast.walk(tree)
                       if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load)})
        for name in used:
            if name not in defined:
                source = self._import_source(name)
                if source is not None:
                    self.bind(source, name)


def generate(module_name):
    os.environ["NB_STUBGEN"] = "1"
    module = importlib.import_module(module_name)
    sg = RavikStubGen(module, quiet=True)
    sg.put(module)
    sg.bind_unbound_names()
    return sg.get()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-i", "--import", dest="imports", action="append", default=[],
                        metavar="PATH", help="add the folder to the module search path")
    parser.add_argument("-m", "--module", required=True, help="dotted module name")
    parser.add_argument("-o", "--output-file", required=True, metavar="FILE")
    options = parser.parse_args(argv)
    for path in reversed(options.imports):
        sys.path.insert(0, path)
    text = generate(options.module)
    out = pathlib.Path(options.output_file)
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_name(out.name + ".tmp")
    tmp.write_text(text, encoding="utf-8")
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
