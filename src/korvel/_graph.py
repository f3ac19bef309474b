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

from _korvel import Module, Node

# What draw(node, params=...) accepts: a network, or its parameter nodes.
Parameters = Module | Iterable[Node]

# Parameters are filled with this colour on both routes; inputs and
# constants stay white.
PARAMETER_FILL = "#cfe2f3"


@dataclass(frozen=True)
class Box:
    """A node as drawn: its lines of text, top to bottom, and whether it is
    one of the parameters the caller named."""

    lines: tuple[str, ...]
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
    parameters = parameter_nodes(params)  # alive until the boxes are made
    parameter_ids = {id(node) for node in parameters}
    boxes = [box(node, named.get(id(node), ""), id(node) in parameter_ids) for node in nodes]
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


def parameter_nodes(params: Parameters | None) -> list[Node]:
    if params is None:
        return []
    if isinstance(params, Module):
        return params.parameters()
    nodes = list(params) if isinstance(params, Iterable) else None
    if nodes is None or not all(isinstance(node, Node) for node in nodes):
        raise TypeError(f"params takes a network or a list of its parameter nodes, not {params!r}")
    return nodes


def box(node: Node, name: str, parameter: bool) -> Box:
    """A named box shows the name above the operation; a parameter, a leaf
    with no operation, shows the word "parameter" in its place."""
    kind = node.op() or ("parameter" if parameter else "")
    lines = [line for line in (name, kind) if line]
    return Box((*lines, f"data {node.data():.6g}", f"grad {node.grad():.6g}"), parameter)
