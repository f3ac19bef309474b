"""The package korvel: the module's classes under its name, and the graph
drawer."""
import importlib.metadata
import re
import shutil
import sys
from collections import Counter
from pathlib import Path

import pytest

import _korvel
import korvel
from korvel import Node


def test_classes_are_the_modules_own():
    for name in ("Node", "Module", "Neuron", "Layer", "MLP"):
        assert getattr(korvel, name) is getattr(_korvel, name)


def test_public_names():
    assert sorted(korvel.__all__) == [
        "Layer", "MLP", "Module", "Neuron", "Node", "draw", "exp", "sigmoid", "tanh", "to_dot",
    ]
    assert sorted(name for name in vars(korvel) if not name.startswith("_")) == sorted(korvel.__all__)


def test_version_is_the_installed_distributions():
    assert korvel.__version__ == importlib.metadata.version("korvel")


def test_typed_and_installed_beside_the_module():
    package = Path(korvel.__file__).parent
    assert (package / "py.typed").is_file()
    assert package.parent == Path(_korvel.__file__).parent


def test_wheel_marks_packages_alone_as_typed():
    # py.typed marks the directory it is in; the stub-only package needs none.
    installed = {file.as_posix() for file in importlib.metadata.files("korvel")}
    assert {name for name in installed if name.endswith("py.typed")} == {"korvel/py.typed"}
    assert {"_korvel.pyi", "_korvel-stubs/__init__.pyi"} <= installed


HEADER = ["digraph expression {", "  rankdir=LR;", '  node [shape=box, fontname="monospace"];']
BOX = re.compile(r'  (n\d+) \[label="(.*)"\];')
EDGE = re.compile(r"  (n\d+) -> (n\d+);")


def parse_dot(text):
    """The box labels by name (each label as its list of lines) and the edges
    as (source name, result name); fails on any other line."""
    lines = text.splitlines()
    assert lines[:3] == HEADER and lines[-1] == "}"
    boxes, edges = {}, []
    for line in lines[3:-1]:
        if box := BOX.fullmatch(line):
            assert box[1] not in boxes, f"box {box[1]} declared twice"
            boxes[box[1]] = box[2].split("\\n")
        elif edge := EDGE.fullmatch(line):
            edges.append((edge[1], edge[2]))
        else:
            pytest.fail(f"unexpected DOT line {line!r}")
    return boxes, edges


def drawn(root):
    """What the drawing shows, independent of box names: a Counter of box
    labels and a Counter of (source label, result label) edges."""
    boxes, edges = parse_dot(korvel.to_dot(root))
    label = {name: " | ".join(lines) for name, lines in boxes.items()}
    assert all(source in label and result in label for source, result in edges)
    return Counter(label.values()), Counter((label[s], label[r]) for s, r in edges)


def product_plus_input():
    a, b = Node(2.0), Node(3.0)
    return a * b + a  # a is an input of two nodes


def sum_of_itself():
    a = Node(1.5)
    return a + a  # a is both inputs of one node


def rectified_product_with_number():
    return (Node(-1.0) * 3.0).relu()


@pytest.mark.parametrize(
    "build, boxes, edges",
    [
        (
            product_plus_input,
            ["+ | data 8 | grad 1", "* | data 6 | grad 1", "data 2 | grad 4", "data 3 | grad 2"],
            [
                ("data 2 | grad 4", "* | data 6 | grad 1"),
                ("data 3 | grad 2", "* | data 6 | grad 1"),
                ("* | data 6 | grad 1", "+ | data 8 | grad 1"),
                ("data 2 | grad 4", "+ | data 8 | grad 1"),
            ],
        ),
        (
            sum_of_itself,
            ["+ | data 3 | grad 1", "data 1.5 | grad 2"],
            [("data 1.5 | grad 2", "+ | data 3 | grad 1")] * 2,
        ),
        (
            rectified_product_with_number,
            ["LeakyReLU | data -0.6 | grad 1", "* | data -3 | grad 0.2", "data -1 | grad 0.6", "data 3 | grad -0.2"],
            [
                ("* | data -3 | grad 0.2", "LeakyReLU | data -0.6 | grad 1"),
                ("data -1 | grad 0.6", "* | data -3 | grad 0.2"),
                ("data 3 | grad -0.2", "* | data -3 | grad 0.2"),
            ],
        ),
        (lambda: Node(7.0), ["data 7 | grad 1"], []),
    ],
    ids=["shared input", "repeated operand", "number operand", "leaf"],
)
def test_dot_has_one_box_per_node_and_an_edge_per_input(build, boxes, edges):
    root = build()
    root.backward()
    assert drawn(root) == (Counter(boxes), Counter(edges))


def test_deep_graph_is_walked_without_recursion():
    depth = 3 * sys.getrecursionlimit()
    root = Node(0.0)
    for _ in range(depth):
        root = root + 1.0
    boxes, edges = parse_dot(korvel.to_dot(root))
    # Every sum and every number leaf, none merged with another: the walk
    # keeps the intermediate nodes' Python objects alive, so ids stay unique.
    assert len(boxes) == 2 * depth + 1
    assert len(edges) == 2 * depth
    assert boxes["n0"] == ["+", f"data {depth}", "grad 0"]


def test_draw_writes_dot_alone_without_graphviz(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))  # no dot to be found
    root = Node(2.0) * Node(3.0)
    # A str path works as well as a Path; the files written come back as Paths.
    assert korvel.draw(root, str(tmp_path / "graph.dot")) == [tmp_path / "graph.dot"]
    assert (tmp_path / "graph.dot").read_text(encoding="utf-8") == korvel.to_dot(root)


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz's dot is not installed")
def test_draw_renders_svg_with_graphviz(tmp_path):
    path = tmp_path / "graph.dot"
    assert korvel.draw(Node(2.0).relu(), path) == [path, tmp_path / "graph.svg"]
    svg = (tmp_path / "graph.svg").read_text(encoding="utf-8")
    assert "<svg" in svg and "LeakyReLU" in svg
