"""The programs in examples/: the graph drawer, and the demo's progress
display and plot."""
import importlib.util
import io
import re
import shutil
import sys
from collections import Counter
from pathlib import Path

import pytest

from _korvel import MLP, Node

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def load_example(name):
    module_spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


draw_graph = load_example("draw_graph")
demo = load_example("demo")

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
    boxes, edges = parse_dot(draw_graph.to_dot(root))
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
    boxes, edges = parse_dot(draw_graph.to_dot(root))
    # Every sum and every number leaf, none merged with another: the walk
    # keeps the intermediate nodes' Python objects alive, so ids stay unique.
    assert len(boxes) == 2 * depth + 1
    assert len(edges) == 2 * depth
    assert boxes["n0"] == ["+", f"data {depth}", "grad 0"]


def test_draw_writes_dot_alone_without_graphviz(tmp_path, monkeypatch):
    monkeypatch.setattr(draw_graph.shutil, "which", lambda name: None)
    root = Node(2.0) * Node(3.0)
    path = tmp_path / "graph.dot"
    assert draw_graph.draw(root, path) == [path]
    assert path.read_text() == draw_graph.to_dot(root)


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz's dot is not installed")
def test_draw_renders_svg_with_graphviz(tmp_path):
    path = tmp_path / "graph.dot"
    assert draw_graph.draw(Node(2.0).relu(), path) == [path, tmp_path / "graph.svg"]
    svg = (tmp_path / "graph.svg").read_text()
    assert "<svg" in svg and "LeakyReLU" in svg


class Stream(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


def test_progress_is_rewritten_in_place_on_a_terminal():
    stream = Stream(tty=True)
    progress = demo.Progress(120, stream, every=50)
    for step in range(1, 121):
        progress.show(step, 0.5, 0.9)
    progress.close()
    text = stream.getvalue()
    assert text.count("\r") == 120
    assert "\n" not in text[:-1] and text.endswith("\n")
    assert text.rsplit("\r", 1)[1] == "step 120/120  loss  0.5000  accuracy  90%\n"


def test_progress_is_plain_lines_elsewhere():
    stream = Stream(tty=False)
    progress = demo.Progress(120, stream, every=50)
    for step in range(1, 121):
        progress.show(step, 0.5, 0.9)
    progress.close()
    lines = stream.getvalue().split("\n")
    assert lines[-1] == ""
    assert [line.split()[1] for line in lines[:-1]] == ["1/120", "50/120", "100/120", "120/120"]
    assert "\r" not in stream.getvalue()


@pytest.fixture
def plot_inputs(tmp_path):
    points, labels = demo.half_moons(10)
    return MLP(2, [4, 1]), points, labels, [1.0, 0.5, 0.25], tmp_path / "plot.png"


def test_plot_is_a_png(plot_inputs):
    pytest.importorskip("matplotlib")
    assert demo.save_plot(*plot_inputs)
    assert plot_inputs[-1].read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_plot_is_skipped_without_matplotlib(plot_inputs, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # makes the import fail
    assert not demo.save_plot(*plot_inputs)
    assert not plot_inputs[-1].exists()
