"""A network's calls in an expression graph drawn as one box per neuron, or
one per layer of each call; every node outside the network stays a box of
its own.

A neuron is found in two ways. An output of a call on an array whose nodes
are not built is read from the call's record (korvel._native.fused_record),
so that the picture builds none of them. Any other neuron is recognised by
its shape: a rectifier over ((bias + w0 * x0) + w1 * x1) + ..., whose bias and
weights are that neuron's parameter nodes in the network given; this is what
a call on a list of nodes makes, and what a call on an array becomes once its
nodes are built.

A neuron's box shows its output, the gradient it received and the largest
|dL/dw| the call gave its weights (for a loss over one call, what the weights
hold). A layer's box shows the same of its neurons: the values themselves
for a layer of one neuron, their norms otherwise.
"""
from __future__ import annotations

import math
from collections.abc import Collection, Iterable, Mapping
from dataclasses import dataclass

import numpy as np
from _korvel import MLP, Node

from korvel import _native
from korvel._graph import Arrow, Box, box, names_by_node, parameters_with_places
from korvel._network import network_shape

COLLAPSES = ("neuron", "layer")

# What draw(node, collapse=..., expand=...) opens: (layer, neuron) pairs.
Expand = Collection[tuple[int, int]]

Key = tuple[object, ...]


@dataclass(frozen=True)
class NeuronUse:
    """One neuron in one call: where it sits, the layer box it goes into,
    and what its box shows."""

    layer: int
    index: int
    group: Key
    data: float
    grad: float
    weight_grad: float
    name: str


def check_collapse(collapse: object, expand: object, params: object) -> MLP | None:
    """The network whose calls are collapsed, or None when nothing is;
    TypeError or ValueError for arguments that cannot be drawn."""
    if collapse is None:
        if expand is not None:
            raise TypeError("expand opens neurons of a collapsed picture: give collapse='neuron' or 'layer' too")
        return None
    if collapse not in COLLAPSES:
        raise ValueError(f"collapse is 'neuron' or 'layer', not {collapse!r}")
    if not isinstance(params, MLP):
        raise TypeError(f"collapse needs params=, the MLP whose calls are drawn collapsed, not {params!r}")
    if expand is not None:
        check_expand(expand, network_shape(params).sizes)
    return params


def check_expand(expand: object, sizes: tuple[int, ...]) -> None:
    if not isinstance(expand, Collection) or isinstance(expand, (str, bytes)):
        raise TypeError(f"expand is a collection of (layer, neuron) pairs, not {expand!r}")
    for pair in expand:
        if not (isinstance(pair, tuple) and len(pair) == 2 and all(type(i) is int for i in pair)):
            raise TypeError(f"expand is a collection of (layer, neuron) pairs of ints, not one holding {pair!r}")
        layer, neuron = pair
        if not (0 <= layer < len(sizes) and 0 <= neuron < sizes[layer]):
            raise ValueError(f"expand names neuron {pair!r}, which the network's layers {list(sizes)} do not have")


def describe_collapsed(
    root: Node, names: Mapping[str, object] | None, model: MLP, by_layer: bool, expand: Expand
) -> tuple[list[Box], list[Arrow]]:
    """The boxes of the graph behind root, root first, and its arrows."""
    graph = CollapsedGraph(model, names_by_node(names or {}), frozenset(expand))
    graph.walk(root)
    return graph.boxes_and_arrows(by_layer)


class CollapsedGraph:
    """The graph as it is walked: every node, neuron of a call and input of
    a call on an array by key, in the order first met, and the edges
    between keys."""

    def __init__(self, model: MLP, names: dict[int, str], expand: frozenset[tuple[int, int]]) -> None:
        # The lists keep every node whose id is used alive (see _graph).
        self.parameters = model.parameters()
        self.kept: list[Node] = []
        shape = network_shape(model)
        self.widths = (shape.nin, *shape.sizes[:-1])
        self.last = len(shape.sizes) - 1
        places = [
            (layer, neuron, i)
            for layer, (nin, size) in enumerate(zip(self.widths, shape.sizes))
            for neuron in range(size)
            for i in range(nin + 1)
        ]
        self.place = {id(node): place for node, place in zip(self.parameters, places)}
        self.parameter_texts = {id(node): text for node, text in parameters_with_places(model)}
        self.names = names
        self.expand = expand
        self.met: dict[int, Key] = {}
        self.order: list[Key] = []
        self.nodes: dict[Key, Node] = {}
        self.neurons: dict[Key, NeuronUse] = {}
        self.inputs: dict[Key, tuple[float, float]] = {}
        self.edges: list[tuple[Key, Key, str]] = []
        self.calls: set[int] = set()
        self.waiting: list[tuple[Key, list[Node]]] = []

    def walk(self, root: Node) -> None:
        self.key(root)
        # An explicit stack: a graph can be far deeper than Python's recursion limit.
        while self.waiting:
            result, sources = self.waiting.pop()
            power = result in self.nodes and self.nodes[result].op() == "pow"
            for index, source in enumerate(sources):
                # prev() of a power with a node exponent is [base, exponent].
                self.edges.append((self.key(source), result, "exponent" if power and index == 1 else ""))

    def key(self, node: Node) -> Key:
        """The key of what node is drawn as, met for the first time or not."""
        if id(node) in self.met:
            return self.met[id(node)]
        self.kept.append(node)
        # Opened neurons are drawn node by node, so their calls are built.
        record = None if self.expand else _native.fused_record(node)
        if record is not None and record[2] is self.parameters[0]:
            key = self.fused_output(node, record)
        else:
            key = self.neuron(node) or self.plain(node)
        self.met[id(node)] = key
        return key

    def plain(self, node: Node) -> Key:
        key: Key = ("node", id(node))
        self.order.append(key)
        self.nodes[key] = node
        self.waiting.append((key, node.prev()))
        return key

    def fused_output(self, node: Node, record: FusedRecord) -> Key:
        """An output of a call on an array, and on first meeting the call,
        its inputs and every neuron below its last layer."""
        call, place, _, inputs, input_grads, activations, _, hidden_grads = record
        if call not in self.calls:
            self.calls.add(call)
            for j, values in enumerate(zip(inputs, input_grads)):
                self.order.append(("input", call, j))
                self.inputs[("input", call, j)] = values
            for layer in range(self.last):
                for k, (data, grad) in enumerate(zip(activations[layer], hidden_grads[layer])):
                    self.fused_neuron(record, layer, k, data, grad, "")
        return self.fused_neuron(record, self.last, place, node.data(), node.grad(), self.names.get(id(node), ""))

    def fused_neuron(self, record: FusedRecord, layer: int, k: int, data: float, grad: float, name: str) -> Key:
        call, inputs, activations, chain_grads = record[0], record[3], record[5], record[6]
        below = activations[layer - 1] if layer else inputs
        sources = [("neuron", call, layer - 1, i) if layer else ("input", call, i) for i in range(len(below))]
        key: Key = ("neuron", call, layer, k)
        chain_grad = np.float32(chain_grads[layer][k])
        weight_grad = largest(x * chain_grad for x in np.array(below, dtype=np.float32))
        self.order.append(key)
        self.neurons[key] = NeuronUse(layer, k, ("layer", layer, call), data, grad, weight_grad, name)
        self.edges += [(source, key, "") for source in sources]
        return key

    def neuron(self, node: Node) -> Key | None:
        """A neuron recognised by its shape, with its inputs still to walk;
        None for any other node, and for a neuron to be opened."""
        found = self.chain(node)
        if found is None or found[0] in self.expand:
            return None
        (layer, k), products = found
        xs = [product.prev()[1] for product in products]
        key: Key = ("neuron", id(node))
        group: Key = ("layer", layer, tuple(map(id, xs)))
        # The product's rule adds grad * x into its weight's gradient.
        weight_grad = largest(np.float32(p.grad()) * np.float32(x.data()) for p, x in zip(products, xs))
        self.order.append(key)
        self.neurons[key] = NeuronUse(
            layer, k, group, node.data(), node.grad(), weight_grad, self.names.get(id(node), "")
        )
        self.waiting.append((key, xs))
        return key

    def chain(self, node: Node) -> tuple[tuple[int, int], list[Node]] | None:
        """(layer, neuron) and the products, first weight first, of a
        rectifier over ((bias + w0 * x0) + w1 * x1) + ... of one neuron of
        the network; else None."""
        if node.op() != "LeakyReLU" or len(node.prev()) != 1:
            return None
        (total,) = node.prev()
        products = []
        while total.op() == "+":
            total, product = total.prev()
            if product.op() != "*":
                return None
            products.append(product)
        if id(total) not in self.place:
            return None
        layer, k, bias = self.place[id(total)]
        products.reverse()
        if bias != self.widths[layer] or len(products) != bias:
            return None
        for i, product in enumerate(products):
            if self.place.get(id(product.prev()[0])) != (layer, k, i):
                return None
        return (layer, k), products

    def boxes_and_arrows(self, by_layer: bool) -> tuple[list[Box], list[Arrow]]:
        """Boxes in the order first met, root first; an arrow per edge,
        once between two boxes unless both are plain nodes (a + a)."""

        def item(key: Key) -> Key:
            return self.neurons[key].group if by_layer and key in self.neurons else key

        members: dict[Key, list[Key]] = {}
        for key in self.order:
            members.setdefault(item(key), []).append(key)
        position = {key: i for i, key in enumerate(members)}
        boxes = [self.box(key, keys) for key, keys in members.items()]
        arrows, drawn = [], set()
        for source, result, label in self.edges:
            arrow = (position[item(source)], position[item(result)], label)
            if source not in self.nodes or result not in self.nodes:
                if arrow in drawn:
                    continue
                drawn.add(arrow)
            arrows.append(Arrow(*arrow))
        return boxes, arrows

    def box(self, key: Key, members: list[Key]) -> Box:
        if key in self.nodes:
            node = self.nodes[key]
            return box(node, self.names.get(id(node), ""), self.parameter_texts.get(id(node)))
        if key in self.inputs:
            data, grad = self.inputs[key]
            return Box((f"data {data:.6g}", f"grad {grad:.6g}"), False, False)
        uses = [self.neurons[member] for member in members]
        return neuron_box(uses) if len(uses) == 1 else layer_box(uses)


FusedRecord = tuple[int, int, Node, list[float], list[float], list[list[float]], list[list[float]], list[list[float]]]


def largest(gradients: Iterable[np.float32]) -> float:
    """The largest magnitude; 0 for none."""
    return max((abs(float(g)) for g in gradients), default=0.0)


def neuron_box(uses: list[NeuronUse]) -> Box:
    (use,) = uses
    lines = (
        f"layer {use.layer}, neuron {use.index}",
        f"data {use.data:.6g}",
        f"grad {use.grad:.6g}",
        f"max |dL/dw| {use.weight_grad:.6g}",
    )
    return Box((use.name, *lines) if use.name else lines, bool(use.name), False)


def layer_box(uses: list[NeuronUse]) -> Box:
    name = ", ".join(use.name for use in uses if use.name)
    lines = (
        f"layer {uses[0].layer}, {len(uses)} neurons",
        f"data norm {norm(use.data for use in uses):.6g}",
        f"grad norm {norm(use.grad for use in uses):.6g}",
        f"max |dL/dw| {max(use.weight_grad for use in uses):.6g}",
    )
    return Box((name, *lines) if name else lines, bool(name), False)


def norm(values: Iterable[float]) -> float:
    return math.sqrt(sum(value * value for value in values))
