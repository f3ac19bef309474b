"""The package korvel: the module's classes under its name, and the graph
drawer."""
import importlib.metadata
import html
import re
import sys
from collections import Counter
from pathlib import Path

import pytest

import _korvel
import korvel
from korvel import Neuron, Node


def test_classes_are_the_modules_own():
    for name in ("Node", "Module", "Neuron", "Layer", "MLP"):
        assert getattr(korvel, name) is getattr(_korvel, name)


def test_public_names():
    assert sorted(korvel.__all__) == [
        "Layer", "MLP", "Module", "Neuron", "Node", "Recorder", "backward_steps", "cross_entropy", "draw",
        "draw_network", "draw_steps", "exp", "explain", "from_torch", "gradcheck", "gradients", "init_weights",
        "load", "log", "mse", "optim", "save", "set_weights", "sigmoid", "softmax", "tanh", "to_dot", "to_onnx",
        "to_torch", "weights", "zero_grad",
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
# A label is HTML-like: its text escaped (no < or > but the tags'), lines
# broken by <BR/>, a name in bold.
BOX = re.compile(r'  (n\d+) \[label=<((?:[^<>]|<BR/>|</?B>)*)>(, style=filled, fillcolor="#cfe2f3")?\];')
EDGE = re.compile(r'  (n\d+) -> (n\d+)(?: \[label="(exponent)", fontname="monospace"\])?;')
PARAMETER = " (filled)"


def parse_dot(text):
    """The box labels by name (each label as its list of lines, unescaped,
    with PARAMETER after the last for a filled box) and the edges as (source
    name, result name, label); fails on any other line."""
    lines = text.splitlines()
    assert lines[:3] == HEADER and lines[-1] == "}"
    boxes, edges = {}, []
    for line in lines[3:-1]:
        if box := BOX.fullmatch(line):
            assert box[1] not in boxes, f"box {box[1]} declared twice"
            label = [html.unescape(part) for part in box[2].split("<BR/>")]
            # Only a name, the first line, is bold.
            assert all("<B>" not in part for part in label[1:]), label
            label[0] = re.sub(r"^<B>(.*)</B>$", r"\1", label[0])
            boxes[box[1]] = label[:-1] + [label[-1] + (PARAMETER if box[3] else "")]
        elif edge := EDGE.fullmatch(line):
            edges.append((edge[1], edge[2], edge[3] or ""))
        else:
            pytest.fail(f"unexpected DOT line {line!r}")
    return boxes, edges


def drawn(root, **options):
    """What the drawing shows, independent of box names: a Counter of box
    labels and a Counter of (source label, result label, arrow label) edges."""
    boxes, edges = parse_dot(korvel.to_dot(root, **options))
    label = {name: " | ".join(lines) for name, lines in boxes.items()}
    assert all(source in label and result in label for source, result, _ in edges)
    return Counter(label.values()), Counter((label[s], label[r], arrow) for s, r, arrow in edges)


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
    assert drawn(root) == (Counter(boxes), Counter((source, result, "") for source, result in edges))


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


def test_draw_writes_dot_text_for_a_dot_path(tmp_path):
    root = Node(2.0) * Node(3.0)
    # A str path works as well as a Path; the file written comes back as a Path.
    assert korvel.draw(root, str(tmp_path / "graph.dot"), names={"root": root}) == tmp_path / "graph.dot"
    assert (tmp_path / "graph.dot").read_text(encoding="utf-8") == korvel.to_dot(root, names={"root": root})
    assert list(tmp_path.iterdir()) == [tmp_path / "graph.dot"]


def neuron_with_names():
    """A neuron's output after a reverse pass, the mapping of names to its
    nodes that locals() gives, and the neuron."""
    x0, x1 = Node(0.5), Node(-1.5)
    neuron = Neuron(2)
    w0, w1, bias = neuron.parameters()
    out = neuron([x0, x1])
    out.backward()
    return out, locals(), neuron


def test_names_and_parameters_in_the_dot_text():
    out, names, neuron = neuron_with_names()
    # A neuron's parameters say where they sit in it; a list's, that they are parameters.
    for params, places in ((neuron, ("weight 0", "weight 1", "bias")), (neuron.parameters(), ("parameter",) * 3)):
        boxes, edges = parse_dot(korvel.to_dot(out, names=names, params=params))
        tops = sorted(lines[0] for lines in boxes.values())
        assert tops == sorted(["out", "+", "+", "*", "*", "w0", "w1", "bias", "x0", "x1"])
        by_name = {lines[0]: lines[1:] for lines in boxes.values()}
        assert by_name["out"][0] == "LeakyReLU"
        for name, place in zip(("w0", "w1", "bias"), places):  # filled and marked
            node = names[name]
            assert by_name[name] == [place, f"data {node.data():.6g}", f"grad {node.grad():.6g}{PARAMETER}"]
        for name in ("x0", "x1"):  # inputs: neither
            assert by_name[name] == [f"data {names[name].data():.6g}", f"grad {names[name].grad():.6g}"]
    # Without params no box is a parameter; without names none is named.
    assert "parameter" not in korvel.to_dot(out, names=names) and PARAMETER not in str(drawn(out, names=names))
    bias = names["bias"]
    assert drawn(out, params=neuron)[0][f"bias | data 0 | grad {bias.grad():.6g}{PARAMETER}"] == 1


# A network, its input count, and where each of its parameters() sits, in that order.
NETWORKS = {
    "MLP(2, [3, 1])": (lambda: korvel.MLP(2, [3, 1]), 2, [
        *(f"layer 0, neuron {n}, {part}" for n in range(3) for part in ("weight 0", "weight 1", "bias")),
        *(f"layer 1, neuron 0, {part}" for part in ("weight 0", "weight 1", "weight 2", "bias")),
    ]),
    "Layer(3, 2)": (lambda: korvel.Layer(3, 2), 3, [
        f"neuron {n}, {part}" for n in range(2) for part in ("weight 0", "weight 1", "weight 2", "bias")
    ]),
}


@pytest.mark.parametrize(("make", "nin", "places"), NETWORKS.values(), ids=NETWORKS)
def test_parameters_of_a_network_say_where_they_sit(make, nin, places):
    model = make()
    root = sum(model([Node(0.5 + i) for i in range(nin)]), Node(0.0))
    parameters = model.parameters()
    names = {f"p{i}": node for i, node in enumerate(parameters)}
    boxes, _ = parse_dot(korvel.to_dot(root, names=names, params=model))
    by_name = {lines[0]: lines[1] for lines in boxes.values()}
    assert [by_name[f"p{i}"] for i in range(len(parameters))] == places


def test_every_name_of_a_node_and_only_nodes():
    node = Node(4.0)
    names = {"first": node, "second": node, "_": node, "_7": node, "count": 3, "nodes": [node], 'odd "na\\me"': node}
    (label,) = drawn(node, names=names)[0]
    assert label == 'first, second, odd "na\\me" | data 4 | grad 0'


def test_a_power_s_node_exponent_is_marked():
    base, exponent = Node(2.0), Node(3.0)
    assert drawn(base**exponent)[1] == Counter(
        {
            ("data 2 | grad 0", "pow | data 8 | grad 0", ""): 1,
            ("data 3 | grad 0", "pow | data 8 | grad 0", "exponent"): 1,
        }
    )
    # Raised to itself: one arrow of the two is the exponent.
    assert sorted(drawn(base**base)[1].elements())[1][2] == "exponent"
    assert sorted(label for _, _, label in drawn(base**base)[1].elements()) == ["", "exponent"]
    # A number exponent is not an input: nothing to mark.
    assert all(label == "" for _, _, label in drawn(base**3.0)[1])


@pytest.mark.parametrize("wrong", [[Node(1.0), 2.0], Node(1.0)], ids=["a number among nodes", "a node"])
def test_params_must_be_a_network_or_nodes(wrong):
    with pytest.raises(TypeError, match="params takes a network or a list of its parameter nodes"):
        korvel.to_dot(Node(1.0), params=wrong)


def test_native_module_is_a_second_module_of_the_same_file():
    from korvel import _native

    assert _native.__name__ == "korvel._native" and _native.__file__ == _korvel.__file__
    assert not [value for value in vars(_native).values() if isinstance(value, type)]
    # One registry of classes: the module takes _korvel's objects as they are.
    assert _native.count(_korvel.MLP(2, [3, 1])) == 13
