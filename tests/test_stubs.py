"""The type stub installed beside the module, against the signatures that the
module reports in its own docstrings.

mypy's stubtest (run by CI) checks which names exist and what kind they are,
but it cannot read the signatures of pybind11's functions. These tests compare
them: every overload in the order it is tried, each parameter's type, keyword
name (or position-only marker) and default, and each result type.
"""
import ast
import re
from pathlib import Path

import pytest

import _korvel

STUB = Path(_korvel.__file__).with_name("_korvel.pyi")

# pybind11's spelling of every type the module uses, and the stub's.
STUB_SPELLING = {
    "_korvel.Node": "Node",
    "list[_korvel.Node]": "list[Node]",
    "collections.abc.Sequence[_korvel.Node]": "Sequence[Node]",
    "typing.SupportsFloat | typing.SupportsIndex": "_Float",
    # Narrower in the stub: the module refuses a float where it wants an
    # integer, and SupportsInt would admit one.
    "typing.SupportsInt | typing.SupportsIndex": "SupportsIndex",
    "collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]": "Sequence[SupportsIndex]",
    "typing.Annotated[numpy.typing.ArrayLike, numpy.float32]": "ArrayLike",
    "bool": "bool",
    "float": "float",
    "int": "int",
    "str": "str",
    "None": "None",
}

SIGNATURE_LINE = re.compile(r"(?:\d+\. )?\w+\((?P<params>.*)\) -> (?P<result>.+)")


def split_top_level(text):
    """Splits "a: X, b: Y[Z, W]" at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        depth += {"[": 1, "]": -1}.get(char, 0)
        if char == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return parts


def runtime_parameter(text):
    """(keyword name or None when position-only, stub type, default or None)."""
    name, _, rest = text.partition(": ")
    annotation, _, default = rest.partition(" = ")
    # pybind11 calls a parameter without a keyword name argN.
    keyword = None if re.fullmatch(r"arg\d+", name) else name
    return keyword, STUB_SPELLING[annotation], default or None


def runtime_overloads(method):
    """The signature lines at the top of a pybind11 docstring, one per
    overload in the order they are tried."""
    lines = method.__doc__.splitlines()
    if lines[0].endswith("(*args, **kwargs)"):
        lines = [line for line in lines if re.match(r"\d+\. ", line)]
    else:
        lines = lines[:1]
    overloads = []
    for line in lines:
        match = SIGNATURE_LINE.fullmatch(line)
        params = split_top_level(match["params"])[1:]  # without self
        overloads.append(([runtime_parameter(p) for p in params], STUB_SPELLING[match["result"]]))
    return overloads


def stub_overloads(definition):
    args = definition.args
    assert not (args.vararg or args.kwonlyargs or args.kwarg), definition.name
    positional = [(None, a) for a in args.posonlyargs] + [(a.arg, a) for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    params = [
        (keyword, ast.unparse(arg.annotation), default)
        for (keyword, arg), default in list(zip(positional, defaults))[1:]  # without self
    ]
    return params, ast.unparse(definition.returns)


@pytest.fixture(scope="module")
def stub_classes():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def runtime_classes():
    return {name: value for name, value in vars(_korvel).items() if isinstance(value, type)}


def test_stub_declares_every_class_with_its_base(stub_classes):
    assert stub_classes.keys() == runtime_classes().keys()
    for name, cls in runtime_classes().items():
        runtime_bases = [base.__name__ for base in cls.__bases__ if base.__module__ == "_korvel"]
        assert [ast.unparse(base) for base in stub_classes[name].bases] == runtime_bases, name


@pytest.mark.parametrize("class_name", list(runtime_classes()))
def test_stub_methods_match_the_module(stub_classes, class_name):
    stub = {}
    for definition in stub_classes[class_name].body:
        if isinstance(definition, ast.FunctionDef):
            stub.setdefault(definition.name, []).append(stub_overloads(definition))
    runtime = {
        name: runtime_overloads(member)
        for name, member in vars(getattr(_korvel, class_name)).items()
        # pybind11's own cross-module helper is not part of the module's surface.
        if type(member).__name__ == "instancemethod" and not name.startswith("_pybind11")
    }
    assert stub == runtime
