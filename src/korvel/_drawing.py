"""Draw the expression graph behind a node.

`to_dot(root)` returns the graph as Graphviz DOT text: one box per node with
its operation label, value and gradient, and an arrow from each input to the
node computed from it. `draw(root, path)` writes that text to a file and, when
Graphviz's `dot` program is installed, renders an SVG beside it. `draw(root)`
returns the picture itself, which Jupyter and IPython show in place.
"""
from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path
from typing import overload

from _korvel import Node

from korvel._picture import Picture, render

# Past a few hundred boxes a picture shows a texture, not a graph one can
# follow. Timed on 2 cores: Graphviz draws 500 nodes in a fifth of a second
# and 1,600 in 2 s; grandalf's layout takes 1 s and 14 s.
MAX_NODES = 500


def walk(root: Node) -> tuple[list[Node], list[tuple[int, int]]]:
    """Every node reachable from root, each once, root first; and one edge
    (input position, result position) per entry of every prev() list."""
    # Nodes are told apart by id(). The list keeps each one's Python object
    # alive for the whole walk, so no id can be reused by another node.
    nodes = [root]
    position = {id(root): 0}
    edges = []
    # An explicit stack: a graph can be far deeper than Python's recursion limit.
    stack = [root]
    while stack:
        node = stack.pop()
        for source in node.prev():
            if id(source) not in position:
                position[id(source)] = len(nodes)
                nodes.append(source)
                stack.append(source)
            edges.append((position[id(source)], position[id(node)]))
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


def box_lines(node: Node) -> list[str]:
    """The text of the node's box: its operation (a leaf has none), value and gradient."""
    lines = [node.op()] if node.op() else []
    return lines + [f"data {node.data():.6g}", f"grad {node.grad():.6g}"]


def to_dot(root: Node) -> str:
    """The graph behind root as Graphviz DOT text."""
    nodes, edges = walk(root)
    return dot_text([box_lines(node) for node in nodes], edges)


# Graphviz reads the two characters \n in a label as a line break.
LINE_BREAK = "\\n"


def dot_text(boxes: list[list[str]], edges: list[tuple[int, int]]) -> str:
    """DOT text of boxes (each its lines of text) named by position, and edges between positions."""
    lines = ["digraph expression {", "  rankdir=LR;", '  node [shape=box, fontname="monospace"];']
    lines += [f'  n{i} [label="{LINE_BREAK.join(box)}"];' for i, box in enumerate(boxes)]
    lines += [f"  n{source} -> n{result};" for source, result in edges]
    lines.append("}")
    return "\n".join(lines) + "\n"


def too_large(limit: int) -> str:
    return (
        f"the graph behind this node has more than {limit:,} nodes, too many to read in one picture "
        "(one neuron with 2 inputs makes 10 nodes, the output of MLP(2, [8, 8, 1]) for one point 300, "
        "a training step over 100 points some 65,000). Draw a smaller graph: one neuron's output, or a "
        "small network's output for a single point. draw(node, max_nodes=N) with a larger N draws it all "
        "the same (1,600 nodes take about 2 s with Graphviz, 14 s without it); draw(node, path) writes "
        "the DOT text of a graph of any size to a file."
    )


# max_nodes=None stands for the default limit.
@overload
def draw(root: Node, path: None = None, *, max_nodes: int | None = None) -> Picture: ...
@overload
def draw(root: Node, path: str | os.PathLike[str], *, max_nodes: None = None) -> list[Path]: ...
def draw(
    root: Node, path: str | os.PathLike[str] | None = None, *, max_nodes: int | None = None
) -> Picture | list[Path]:
    """Without a path: the graph as a picture that Jupyter and IPython show
    (laid out by Graphviz's dot when installed, else by the Python package
    grandalf); raises ValueError past max_nodes nodes (500 unless given),
    ImportError when neither is installed.

    With a path: writes the DOT text to it and, when Graphviz is installed, an
    SVG with the same name and the suffix .svg; returns the files written.
    """
    if path is None:
        limit = MAX_NODES if max_nodes is None else max_nodes
        if limit < 1:
            raise ValueError(f"max_nodes must be at least 1, not {limit}")
        if has_more_nodes(root, limit):
            raise ValueError(too_large(limit))
        nodes, edges = walk(root)
        boxes = [box_lines(node) for node in nodes]
        return render(dot_text(boxes, edges), boxes, edges)
    if max_nodes is not None:
        raise TypeError("max_nodes limits the picture that draw(node) returns; draw(node, path) writes any graph")
    return write_files(root, Path(path))


def write_files(root: Node, text: Path) -> list[Path]:
    text.write_text(to_dot(root), encoding="utf-8")
    dot = shutil.which("dot")
    if dot is None:
        return [text]
    svg = text.with_suffix(".svg")
    subprocess.run([dot, "-Tsvg", "-o", str(svg), str(text)], check=True)
    return [text, svg]
