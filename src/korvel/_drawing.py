"""Draw the expression graph behind a node.

`to_dot(root)` returns the graph as Graphviz DOT text: one box per node with
its operation label, value and gradient, and an arrow from each input to the
node computed from it. `draw(root, path)` writes that text to a file and, when
Graphviz's `dot` program is installed, renders an SVG beside it.
"""
from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

from _korvel import Node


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


def box_label(node: Node) -> str:
    lines = [node.op()] if node.op() else []
    lines += [f"data {node.data():.6g}", f"grad {node.grad():.6g}"]
    # Graphviz reads the two characters \n in a label as a line break.
    return "\\n".join(lines)


def to_dot(root: Node) -> str:
    """The graph behind root as Graphviz DOT text."""
    nodes, edges = walk(root)
    lines = ["digraph expression {", "  rankdir=LR;", '  node [shape=box, fontname="monospace"];']
    lines += [f'  n{i} [label="{box_label(node)}"];' for i, node in enumerate(nodes)]
    lines += [f"  n{source} -> n{result};" for source, result in edges]
    lines.append("}")
    return "\n".join(lines) + "\n"


def draw(root: Node, path: str | os.PathLike[str]) -> list[Path]:
    """Writes the DOT text to path and, when Graphviz is installed, an SVG
    with the same name and the suffix .svg; returns the files written."""
    text = Path(path)
    text.write_text(to_dot(root))
    dot = shutil.which("dot")
    if dot is None:
        return [text]
    svg = text.with_suffix(".svg")
    subprocess.run([dot, "-Tsvg", "-o", str(svg), str(text)], check=True)
    return [text, svg]

