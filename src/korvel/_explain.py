"""d root / d node as the chain rule writes it: one term per path from node
up to root, each the product of the local derivatives along it.

The local derivatives are the engine's own, from the nodes' values as they
are now (src/engine/backward_steps.cpp). Paths are counted before they are
listed, which a graph where every node is used twice would make 2 ** depth.
"""
from __future__ import annotations

from collections.abc import Mapping
from typing import Optional, TypeAlias

from _korvel import Node

from korvel import _native
from korvel._graph import names_by_node

# More terms than a learner can read, and far fewer than a graph that uses
# each node twice can have.
MAX_PATHS = 1_000

# An edge of the graph: a result and the place of an input among its prev().
Edge: TypeAlias = tuple[Node, int]
# A path being walked down, as its lowest edge and the path above it
# (Optional: the | of a string and None fails at run time).
Link: TypeAlias = Optional[tuple[Edge, "Link"]]


class Explanation:
    """d root / d node as a sum over the paths from node up to root of the
    products of the local derivatives along each. str() writes the formula
    out, with the values."""

    def __init__(
        self, root: Node, node: Node, paths: list[list[Edge]], derivatives: list[list[float]], names: dict[int, str]
    ) -> None:
        self.root = root
        self.node = node
        self.paths = [[node] + [result for result, _ in path] for path in paths]
        """Each path: the nodes from node up to root; node is listed alone when it is root."""
        self.derivatives = derivatives
        """Along each path, the local derivative of each node by the one before it."""
        self.terms = [product(factors) for factors in derivatives]
        """Each path's product of local derivatives, in float64."""
        self.total = sum(self.terms, 0.0)
        """The sum of the terms, in float64: node.grad() after root.backward() up to float32 rounding."""
        self._edges = paths
        self._names = names

    def __str__(self) -> str:
        name = self._name
        head = f"∂{name(self.root)}/∂{name(self.node)}"
        if not self.paths:
            return f"{head} = 0: {name(self.root)} is not computed from {name(self.node)}"
        formula = " + ".join("·".join(self._symbol(*edge) for edge in path) or "1" for path in self._edges)
        values = " + ".join("·".join(factor_text(d) for d in factors) or "1" for factors in self.derivatives)
        sides = [formula]
        sides += [side for side in (values, number(self.total)) if side != sides[-1]]
        lines = [f"{head} = {sides[0]}"] + [f"{' ' * len(head)} = {side}" for side in sides[1:]]
        count = len(self.paths)
        lines.append(f"{count} path{'s' if count != 1 else ''} from {name(self.node)} to {name(self.root)}:")
        lines += ["  " + " → ".join(name(node) for node in path) for path in self.paths]
        return "\n".join(lines)

    def __repr__(self) -> str:
        return f"<explanation of ∂{self._name(self.root)}/∂{self._name(self.node)}: {len(self.paths)} paths>"

    def _name(self, node: Node) -> str:
        """A node's name, else its operation and value, else its value."""
        given = self._names.get(id(node))
        if given is not None:
            return given
        return f"({node.op()} {number(node.data())})" if node.op() else number(node.data())

    def _symbol(self, result: Node, place: int) -> str:
        """The local derivative of result by its input at place, as a learner
        writes it."""
        op = result.op()
        inputs = result.prev()
        x, y = self._name(inputs[place]), self._name(result)
        if op == "+":
            return "1"
        if op == "*":
            return self._name(inputs[1 - place])
        if op == "neg":
            return "−1"
        if op == "LeakyReLU":
            return "1" if result.data() > 0 else "0.2"
        if op == "exp":
            return y
        if op == "log":
            return f"1/{x}"
        if op == "tanh":
            return f"(1 − {y}²)"
        if op == "sigmoid":
            return f"{y}·(1 − {y})"
        return f"∂{y}/∂{x}"


def explain(root: Node, node: Node, *, names: Mapping[str, object] | None = None) -> Explanation:
    """d root / d node, worked out by the chain rule: the sum over every path
    from node up to root of the product of the local derivatives along it.

    .paths lists each path as the nodes from node up to root (an input used
    twice, as in a * a, makes two paths); .derivatives the local derivatives
    along each; .terms their products and .total the sum, in float64.
    str() writes the formula with its values, such as for c = a * b + a:

        ∂c/∂a = b·1 + 1
              = (−3)·1 + 1
              = −2

    names, as in draw: a mapping from names to nodes, such as locals(), by
    which the formula names them; other nodes are named by their operation
    and value. A node that root is not computed from has no paths and a
    total of 0. Raises ValueError for more than 1,000 paths. The local
    derivatives are read from the nodes' values as they are now; nothing is
    changed but that a network's call on an array builds its inner nodes,
    as node.prev() does.
    """
    for argument, value in (("root", root), ("node", node)):
        if not isinstance(value, Node):
            raise TypeError(f"explain's {argument} is a Node, not {type(value).__name__}")
    if names is not None and not isinstance(names, Mapping):
        raise TypeError(f"explain's names is a mapping of names to nodes, such as locals(), not {type(names).__name__}")
    paths = paths_between(root, node)
    derivatives_of: dict[int, list[float]] = {}
    derivatives = []
    for path in paths:
        factors = []
        for result, place in path:
            if id(result) not in derivatives_of:
                derivatives_of[id(result)] = _native.local_derivatives(result)
            factors.append(derivatives_of[id(result)][place])
        derivatives.append(factors)
    return Explanation(root, node, paths, derivatives, names_by_node(names or {}))


def paths_between(root: Node, node: Node) -> list[list[Edge]]:
    """Every path from node up to root, each as its edges from node's user
    up to root, first inputs' paths first; ValueError past MAX_PATHS."""
    inputs, order = graph_below(root)
    # The number of paths from node to each node, inputs before their users.
    counts = {id(node): 1}
    for result in order:
        if result is not node:
            count = sum(counts.get(id(source), 0) for source in inputs[id(result)])
            if count:
                counts[id(result)] = count
    total = counts.get(id(root), 0)
    if total > MAX_PATHS:
        raise ValueError(
            f"there are {total:,} paths from this node up to the root, more than the {MAX_PATHS:,} "
            "an explanation lists. Explain a smaller graph, or node.grad() after root.backward() "
            "gives the sum."
        )
    if total == 0:
        return []
    # Down from root along the edges that lead to node; each entry links to
    # the path above it, so that no path is copied on the way down.
    paths: list[list[Edge]] = []
    waiting: list[tuple[Node, Link]] = [(root, None)]
    while waiting:
        current, above = waiting.pop()
        if current is node:
            paths.append(unlinked(above))
            continue
        sources = inputs[id(current)]
        for place in reversed(range(len(sources))):
            if id(sources[place]) in counts:
                waiting.append((sources[place], ((current, place), above)))
    return paths


def graph_below(root: Node) -> tuple[dict[int, list[Node]], list[Node]]:
    """Every node's prev() by its id(), and the nodes below root in an order
    that puts inputs before their users; without recursion, for deep graphs."""
    inputs: dict[int, list[Node]] = {}
    order: list[Node] = []  # keeps every node alive while its id() is used
    waiting: list[tuple[Node, bool]] = [(root, False)]
    while waiting:
        current, leaving = waiting.pop()
        if leaving:
            order.append(current)
        elif id(current) not in inputs:
            inputs[id(current)] = current.prev()
            waiting.append((current, True))
            waiting.extend((source, False) for source in inputs[id(current)])
    return inputs, order


def unlinked(link: Link) -> list[Edge]:
    """A linked path as a list, from the lowest edge up."""
    edges = []
    while link is not None:
        edge, link = link
        edges.append(edge)
    return edges


def product(factors: list[float]) -> float:
    result = 1.0
    for factor in factors:
        result *= factor
    return result


def number(value: float) -> str:
    """A value as the nodes' text forms write it (six significant digits),
    with a true minus sign."""
    return f"{value:.6g}".replace("-", "−")


def factor_text(value: float) -> str:
    text = number(value)
    return f"({text})" if text.startswith("−") else text
