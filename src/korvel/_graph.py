"""The expression graph behind a node as a drawing shows it: one box per
node, with its name, its operation or kind, its value and its gradient, and
one arrow per input of every node.

Nodes are told apart by id(). Every node in play is kept alive while its id
is used (the walk's list, the caller's names mapping, the parameter list), so
no id can be reused by another node meanwhile.
"""
from __future__ import annotations

from collections.abc import Iterable, Mapping
from dataclasses import dataclass

from _korvel import MLP, Layer, Module, Neuron, Node

from korvel._network import network_shape

# What draw(node, params=...) accepts: a network, or its parameter nodes.
Parameters = Module | Iterable[Node]

# Parameters are filled with this colour on both routes; inputs and
# constants stay white.
PARAMETER_FILL = "#cfe2f3"


@dataclass(frozen=True)
class Box:
    """A node as drawn: its lines of text, top to bottom, whether the first
    is its name (drawn in bold, apart from the operation below it), and
    whether it is one of the parameters the caller named."""

    lines: tuple[str, ...]
    named: bool
    parameter: bool


@dataclass(frozen=True)
class Arrow:
    """An arrow from the input at position source to the node at position
    result; label is "exponent" on the arrow from a power's node exponent,
    else empty."""

    source: int
    result: int
    label: str


def walk(root: Node) -> tuple[list[Node], list[tuple[int, int, int]]]:
    """Every node reachable from root, each once, root first; and one edge
    (input position, result position, index in the result's prev()) per
    entry of every prev() list."""
    # The list keeps each node's Python object alive for the whole walk.
    nodes = [root]
    position = {id(root): 0}
    edges = []
    # An explicit stack: a graph can be far deeper than Python's recursion limit.
    stack = [root]
    while stack:
        node = stack.pop()
        for index, source in enumerate(node.prev()):
            if id(source) not in position:
                position[id(source)] = len(nodes)
                nodes.append(source)
                stack.append(source)
            edges.append((position[id(source)], position[id(node)], index))
    return nodes, edges


def has_more_nodes(root: Node, limit: int) -> bool:
    """Whether more than limit nodes are reachable from root. Looks at no more
    than limit + 1 of them, so a graph of millions is answered at once."""
    seen = {id(root)}
    kept = [root]  # as in walk: alive objects keep their ids unique
    stack = [root]
    while stack:
        for source in stack.pop().prev():
            if id(source) not in seen:
                if len(seen) == limit:
                    return True
                seen.add(id(source))
                kept.append(source)
                stack.append(source)
    return False


def describe(
    root: Node, names: Mapping[str, object] | None, params: Parameters | None
) -> tuple[list[Box], list[Arrow]]:
    """The boxes of the graph behind root, root first, and its arrows."""
    nodes, edges = walk(root)
    named = names_by_node(names or {})
    parameters = parameters_with_places(params)  # the nodes alive until the boxes are made
    places = {id(node): place for node, place in parameters}
    boxes = [box(node, named.get(id(node), ""), places.get(id(node))) for node in nodes]
    # prev() of a power with a node exponent is [base, exponent].
    arrows = [
        Arrow(source, result, "exponent" if index == 1 and nodes[result].op() == "pow" else "")
        for source, result, index in edges
    ]
    return boxes, arrows


def names_by_node(names: Mapping[str, object]) -> dict[int, str]:
    """The names bound to each node, joined by ", ", by the node's id. Values
    that are not nodes are left out, and so are names that start with an
    underscore: IPython binds _, __ and _4 to earlier results."""
    found: dict[int, list[str]] = {}
    for name, value in names.items():
        if isinstance(value, Node) and not str(name).startswith("_"):
            found.setdefault(id(value), []).append(str(name))
    return {key: ", ".join(bound) for key, bound in found.items()}


def parameters_with_places(params: Parameters | None) -> list[tuple[Node, str]]:
    """The parameter nodes, each with what its box says in place of an
    operation: where it sits in the network given ("layer 0, neuron 2,
    weight 1"), so that a learner can tell which weight is which, or
    "parameter" for nodes given as a list."""
    if params is None:
        return []
    if isinstance(params, Module):
        return list(zip(params.parameters(), places(params)))
    nodes = list(params) if isinstance(params, Iterable) else None
    if nodes is None or not all(isinstance(node, Node) for node in nodes):
        raise TypeError(f"params takes a network or a list of its parameter nodes, not {params!r}")
    return [(node, "parameter") for node in nodes]


def places(model: Module) -> list[str]:
    """Where each node of model.parameters() sits, in that order: per neuron
    its weights, then its bias."""
    if isinstance(model, Neuron):
        return neuron_places(len(model.parameters()) - 1, "")
    if isinstance(model, Layer):
        return [place for i in range(model.size()) for place in neuron_places(model.input_size(i), f"neuron {i}, ")]
    if isinstance(model, MLP):
        shape = network_shape(model)
        inputs = (shape.nin, *shape.sizes[:-1])
        return [
            place
            for layer, (nin, size) in enumerate(zip(inputs, shape.sizes))
            for neuron in range(size)
            for place in neuron_places(nin, f"layer {layer}, neuron {neuron}, ")
        ]
    return ["parameter"] * len(model.parameters())


def neuron_places(inputs: int, prefix: str) -> list[str]:
    return [f"{prefix}weight {i}" for i in range(inputs)] + [f"{prefix}bias"]


def box(node: Node, name: str, place: str | None) -> Box:
    """A named box shows the name above the operation; a parameter, a leaf
    with no operation, shows its place instead (None: not a parameter)."""
    kind = node.op() or (place or "")
    lines = [line for line in (name, kind) if line]
    return Box((*lines, f"data {node.data():.6g}", f"grad {node.grad():.6g}"), bool(name), place is not None)
