"""korvel.draw(root, collapse=...): each call of a network as a box per
neuron or per layer, read from calls on arrays without building them, and
from calls on lists by the shape of their nodes."""
import math
import sys
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

import korvel
from korvel import MLP, Node, _native
from korvel._graph import describe, walk
from test_package import PARAMETER, drawn
from test_picture import route, shown  # noqa: F401  (route is a fixture)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from demo import half_moons  # noqa: E402

SIZES = [16, 16, 1]


@pytest.fixture(scope="module")
def model():
    model = MLP(2, SIZES)
    korvel.init_weights(model, 0)
    return model


def demo_step(model, samples, arrays):
    """The demo's loss over its first samples, walked backward: the outputs
    and the loss."""
    points, labels = half_moons(100)
    outputs = [model(p if arrays else [Node(float(v)) for v in p])[0] for p in points[:samples]]
    squares = ((out + (-y)) * (out + (-y)) for out, y in zip(outputs, labels))
    loss = sum(squares, Node(0.0)) * (1.0 / samples)
    korvel.zero_grad(loss)
    loss.backward()
    return outputs, loss


# Per sample: its 2 inputs, and the loss's 2 constants, 2 differences, 1
# square and 1 sum; once: the starting 0, the scale and its product. The
# arrows per sample: 2 into each difference, 2 into the square, 2 into its
# sum; once: 2 into the product.
NEURONS = sum(SIZES)
WIRES = 2 * SIZES[0] + SIZES[0] * SIZES[1] + SIZES[1] * SIZES[2]


def expected_counts(samples, by_layer):
    boxes = samples * (2 + (len(SIZES) if by_layer else NEURONS) + 6) + 3
    inner = (2 + len(SIZES) - 1) if by_layer else WIRES
    return boxes, samples * (inner + 2 * 2 + 2 + 2) + 2


@pytest.mark.parametrize("arrays", [True, False], ids=["array", "list"])
@pytest.mark.parametrize("collapse", ["neuron", "layer"])
def test_one_sample_step_collapses_on_both_paths_and_routes(route, model, arrays, collapse):
    outputs, loss = demo_step(model, 1, arrays)
    picture = korvel.draw(loss, params=model, collapse=collapse)
    labels, edges, _, _ = shown(picture.svg)
    assert (picture.boxes, picture.arrows) == expected_counts(1, collapse == "layer")
    assert (labels.total(), edges.total()) == (picture.boxes, picture.arrows)
    if arrays:
        assert _native.fused_record(outputs[0]) is not None, "the picture built the call's nodes"


@pytest.mark.parametrize("collapse", ["neuron", "layer"])
def test_hundred_sample_step_collapses_the_same_on_both_paths(model, collapse):
    pictures = [drawn(demo_step(model, 100, arrays)[1], params=model, collapse=collapse) for arrays in (True, False)]
    assert pictures[0] == pictures[1]
    labels, edges = pictures[0]
    assert (labels.total(), edges.total()) == expected_counts(100, collapse == "layer")


def neuron_outputs(out):
    """The rectifier of every neuron below a network's output on the list
    path, by (layer, neuron): each neuron's inputs are its products' second
    operands."""
    found, layer = {(len(SIZES) - 1, 0): out}, [out]
    for l in range(len(SIZES) - 2, -1, -1):
        total, inputs = layer[0].prev()[0], []
        while total.op() == "+":
            total, product = total.prev()
            inputs.append(product.prev()[1])
        layer = inputs[::-1]
        found.update({(l, k): node for k, node in enumerate(layer)})
    return found


def largest_weight_gradients(model):
    """Per (layer, neuron), the largest |gradient| its weights hold."""
    grads, start, result, nin = korvel.gradients(model), 0, {}, 2
    for l, size in enumerate(SIZES):
        for k in range(size):
            result[(l, k)] = float(np.abs(grads[start : start + nin]).max())
            start += nin + 1
        nin = size
    return result


@pytest.mark.parametrize("arrays", [True, False], ids=["array", "list"])
def test_boxes_show_each_neurons_output_gradient_and_largest_weight_gradient(model, arrays):
    outputs, loss = demo_step(model, 1, arrays)
    neuron_labels = drawn(loss, params=model, collapse="neuron")[0]
    layer_labels = drawn(loss, params=model, collapse="layer")[0]
    # Built only now, to read what the nodes hold.
    nodes, weights = neuron_outputs(outputs[0]), largest_weight_gradients(model)
    for (l, k), node in nodes.items():
        text = f"layer {l}, neuron {k} | data {node.data():.6g} | grad {node.grad():.6g} | max |dL/dw| {weights[(l, k)]:.6g}"
        assert neuron_labels[text] == 1, text
    for l, size in enumerate(SIZES[:-1]):
        layer = [nodes[(l, k)] for k in range(size)]
        text = (
            f"layer {l}, {size} neurons | data norm {math.hypot(*(n.data() for n in layer)):.6g} | "
            f"grad norm {math.hypot(*(n.grad() for n in layer)):.6g} | "
            f"max |dL/dw| {max(weights[(l, k)] for k in range(size)):.6g}"
        )
        assert layer_labels[text] == 1, text


def text(box):
    """A box's label as test_package.drawn reads it."""
    return " | ".join(box.lines) + (PARAMETER if box.parameter else "")


def chain_nodes(relu):
    """A neuron's rectifier, sums, products, weights and bias."""
    nodes, total = [relu], relu.prev()[0]
    while total.op() == "+":
        nodes.append(total)
        total, product = total.prev()
        nodes += [product, product.prev()[0]]
    return [*nodes, total]


@pytest.mark.parametrize("arrays", [True, False], ids=["array", "list"])
def test_expand_opens_one_neuron_into_the_nodes_drawn_today(model, arrays):
    outputs, loss = demo_step(model, 1, arrays)
    collapsed = drawn(loss, params=model, collapse="neuron")[0]
    opened = drawn(loss, params=model, collapse="neuron", expand={(1, 3)})[0]
    relu = neuron_outputs(outputs[0])[(1, 3)]
    nodes = walk(loss)[0]  # alive while their ids are used
    today = dict(zip(map(id, nodes), describe(loss, None, model)[0]))
    chain = Counter(text(today[id(node)]) for node in chain_nodes(relu))
    (gone,) = [text for text in collapsed if text.startswith("layer 1, neuron 3 |")]
    assert opened == collapsed - Counter([gone]) + chain
    assert len(chain) == 3 * SIZES[0] + 2  # products, sums and weights, the bias and the rectifier


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"collapse": "neurons"}, ValueError, r"collapse is 'neuron' or 'layer', not 'neurons'"),
        ({"collapse": "layer", "expand": {(3, 0)}}, ValueError, r"expand names neuron \(3, 0\), which the network's layers \[16, 16, 1\]"),
        ({"collapse": "layer", "expand": [(0, 16)]}, ValueError, r"expand names neuron \(0, 16\)"),
        ({"collapse": "layer", "expand": [(0, -1)]}, ValueError, r"expand names neuron \(0, -1\)"),
        ({"collapse": "layer", "expand": [(0, 1.0)]}, TypeError, r"pairs of ints"),
        ({"collapse": "layer", "expand": "01"}, TypeError, r"expand is a collection of \(layer, neuron\) pairs"),
        ({"expand": {(0, 0)}}, TypeError, r"give collapse='neuron' or 'layer' too"),
    ],
)
def test_refusals_name_the_argument(model, options, error, message):
    _, loss = demo_step(model, 1, True)
    with pytest.raises(error, match=message):
        korvel.draw(loss, params=model, **options)


def test_collapse_needs_the_network(model):
    _, loss = demo_step(model, 1, True)
    for params in (None, model.parameters()):
        with pytest.raises(TypeError, match=r"collapse needs params=, the MLP"):
            korvel.draw(loss, params=params, collapse="layer")


def test_collapsed_picture_past_the_limit_is_refused(model):
    _, loss = demo_step(model, 100, True)
    with pytest.raises(ValueError, match=r"still has 1,103 boxes, more than 500"):
        korvel.draw(loss, params=model, collapse="layer")
    assert korvel.draw(loss, params=model, collapse="layer", max_nodes=1103).boxes == 1103
