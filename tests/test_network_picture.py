"""korvel.draw_network: one circle per input and neuron, one edge per weight,
each showing the weight and gradient that weights() and gradients() give it,
each neuron the sum and output the engine computes for the point drawn."""
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import korvel
from korvel import MLP, Node
from korvel._network_description import NEGATIVE, POSITIVE, THICKEST, THINNEST, ZERO
from test_picture import rasteriser_loads

SVG = {"svg": "http://www.w3.org/2000/svg"}


def shown(picture):
    """The picture's circles and edges by name (x0, L1N2, x0->L0N1): each
    circle's lines, each edge's colour, width and lines."""
    root = ET.fromstring(picture.svg)
    circles = {
        group.findtext("svg:title", namespaces=SVG): tuple(text.text for text in group.iterfind("svg:text", SVG))
        for group in root.iterfind(".//svg:g[@class='node']", SVG)
    }
    edges = {}
    for group in root.iterfind(".//svg:g[@class='edge']", SVG):
        path = group.find("svg:path", SVG)
        edges[group.findtext("svg:title", namespaces=SVG)] = (path.get("stroke"), float(path.get("stroke-width")), ())
    for group in root.iterfind(".//svg:g[@class='edge-text']", SVG):
        name = group.findtext("svg:title", namespaces=SVG)
        texts = [text.text for text in group.iterfind("svg:text", SVG) if text.get("stroke") is None]
        edges[name] = (*edges[name][:2], tuple(texts))
    return circles, edges


def weight_places(nin, sizes):
    """(edge name, index of its weight in parameters()) for every weight,
    and (neuron name, index of its bias), from parameters()' order: per
    neuron its weights, then its bias."""
    edges, biases, index = [], [], 0
    sources = [f"x{i}" for i in range(nin)]
    for layer, size in enumerate(sizes):
        names = [f"L{layer}N{j}" for j in range(size)]
        for name in names:
            edges += [(f"{source}->{name}", index + i) for i, source in enumerate(sources)]
            index += len(sources)
            biases.append((name, index))
            index += 1
        sources = names
    return edges, biases


def fmt(value):
    return f"{float(value):.4g}"


@pytest.fixture
def trained():
    """MLP(3, [4, 2]) of seeded weights and biases, after a reverse pass
    from a loss over its output for one point, and that point."""
    model = MLP(3, [4, 2])
    rng = np.random.default_rng(5)
    korvel.set_weights(model, rng.uniform(-1, 1, korvel.weights(model).size).astype(np.float32))
    x = np.array([0.5, -1.5, 2.0], dtype=np.float32)
    out = model(x)
    (out[0] * out[0] + out[1] * 3.0).backward()
    return model, x


def test_one_edge_per_weight_in_parameter_order_coloured_and_sized_by_it(trained, tmp_path, monkeypatch):
    model, _ = trained
    picture = korvel.draw_network(model)
    circles, edges = shown(picture)
    values = korvel.weights(model)
    places, biases = weight_places(3, [4, 2])
    assert (picture.boxes, picture.arrows) == (3 + 4 + 2, 3 * 4 + 4 * 2) == (len(circles), len(edges))
    assert set(edges) == {name for name, _ in places}
    for name, index in places:
        colour, _, lines = edges[name]
        assert colour == (POSITIVE if values[index] > 0 else NEGATIVE) and lines == ()
    by_magnitude = sorted(places, key=lambda place: abs(values[place[1]]))
    widths = [edges[name][1] for name, _ in by_magnitude]
    assert widths == sorted(widths) and widths[-1] == THICKEST
    assert circles["x1"] == ("x1",)
    assert all(circles[name] == (f"b {fmt(values[index])}",) for name, index in biases)
    # Graphviz plays no part: the same picture without it on PATH.
    monkeypatch.setenv("PATH", str(tmp_path))
    assert korvel.draw_network(model).svg == picture.svg


@pytest.mark.parametrize("as_nodes", [False, True], ids=["array", "nodes"])
def test_a_point_shows_each_weights_gradient_and_each_neurons_sum_and_output(trained, as_nodes):
    model, x = trained
    point = [Node(float(v)) for v in x] if as_nodes else x
    circles, edges = shown(korvel.draw_network(model, point))
    values, grads = korvel.weights(model), korvel.gradients(model)
    places, biases = weight_places(3, [4, 2])
    for name, index in places:
        assert edges[name][2] == (f"w {fmt(values[index])}", f"dL/dw {fmt(grads[index])}")
    for name, index in biases:
        assert circles[name][:2] == (f"b {fmt(values[index])}", f"dL/db {fmt(grads[index])}")
    assert circles["x1"] == ("x1", "-1.5")
    # The engine's own values: the hidden layer as a network of its own,
    # the outputs and their sums from the graph of a call on nodes.
    hidden = MLP(3, [4])
    korvel.set_weights(hidden, values[: 4 * 4])
    expected = [(node.prev()[0].data(), node.data()) for node in hidden(x)]
    expected += [(node.prev()[0].data(), node.data()) for node in model([Node(float(v)) for v in x])]
    drawn = [circles[f"L{k}N{j}"][2:] for k, size in enumerate([4, 2]) for j in range(size)]
    assert drawn == [(f"sum {fmt(s)}", f"out {fmt(o)}") for s, o in expected]
    assert any(s < 0 for s, _ in expected), "the rectifier's slope is shown at work"


def test_zero_and_nonfinite_weights_are_drawn_grey_or_at_the_limits():
    model = MLP(4, [1])
    korvel.set_weights(model, np.array([0.0, -0.0, np.nan, np.inf, 0.0], np.float32), allow_nonfinite=True)
    _, edges = shown(korvel.draw_network(model))
    assert [edges[f"x{i}->L0N0"][:2] for i in range(4)] == [
        (ZERO, THINNEST), (ZERO, THINNEST), (ZERO, THINNEST), (POSITIVE, THICKEST)
    ]


def test_png():
    if not rasteriser_loads():
        pytest.skip("resvg-py is installed but does not load on this system")
    picture = korvel.draw_network(MLP(2, [1]))
    assert picture.png().startswith(b"\x89PNG") and picture._repr_png_() == picture.png()


def test_png_without_resvg_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "resvg_py", None)  # as if not installed
    picture = korvel.draw_network(MLP(2, [1]))
    with pytest.raises(ImportError, match=r"resvg-py.*korvel\[draw\]"):
        picture.png()
    assert picture._repr_png_() is None and picture._repr_svg_() == picture.svg


def test_up_to_500_weights_and_32_circles_a_column_are_drawn_and_more_refused():
    assert korvel.draw_network(MLP(20, [25])).arrows == 500
    assert korvel.draw_network(MLP(32, [1])).boxes == 33
    with pytest.raises(ValueError, match=r"MLP\(20, \[20, 5, 1\]\) has 505 weights.*at most 500"):
        korvel.draw_network(MLP(20, [20, 5, 1]))
    with pytest.raises(ValueError, match=r"MLP\(2, \[33, 1\]\) has a column of 33 circles.*at most 32"):
        korvel.draw_network(MLP(2, [33, 1]))
    with pytest.raises(ValueError, match=r"MLP\(784, \[128, 10\]\) has 101,632 weights.*korvel.weights"):
        korvel.draw_network(MLP(784, [128, 10]))


@pytest.mark.parametrize(
    "model, x, error, message",
    [
        (korvel.Layer(2, 3), None, TypeError, r"draw_network takes an MLP, not Layer"),
        (korvel.Neuron(2), None, TypeError, r"draw_network takes an MLP, not Neuron"),
        (MLP(2, [1]), np.zeros((4, 2), np.float32), ValueError, r"one point.*\(2,\), not \(4, 2\).*x\[i\]"),
        (MLP(2, [1]), np.zeros(2), TypeError, r"float32 array.*not float64"),
        (MLP(2, [1]), np.zeros(3, np.float32), ValueError, r"takes 2 inputs; x has 3"),
        (MLP(2, [1]), [Node(1.0)], ValueError, r"takes 2 inputs; x has 1"),
        (MLP(2, [1]), [Node(1.0), 2.0], TypeError, r"list of nodes, and x\[1\] is float"),
        (MLP(2, [1]), "ab", TypeError, r"float32 array or a list of nodes, not str"),
    ],
    ids=["layer", "neuron", "batch", "float64", "array-length", "list-length", "not-a-node", "str"],
)
def test_refusals_name_the_argument(model, x, error, message):
    with pytest.raises(error, match=message):
        korvel.draw_network(model, x)
