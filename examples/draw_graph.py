"""Draw the expression graph behind a node.

`to_dot(root)` returns the graph as Graphviz DOT text: one box per node with
its operation label, value and gradient, and an arrow from each input to the
node computed from it. `draw(root, path)` writes that text to a file and, when
Graphviz's `dot` program is installed, renders an SVG beside it.

Run as a script, it draws a one-neuron expression after a reverse pass into
korvel-graph.dot (and korvel-graph.svg) in the current directory.
"""
from __future__ import annotations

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
    nodes, edges = walk(root)
    lines = ["digraph expression {", "  rankdir=LR;", '  node [shape=box, fontname="monospace"];']
    lines += [f'  n{i} [label="{box_label(node)}"];' for i, node in enumerate(nodes)]
    lines += [f"  n{source} -> n{result};" for source, result in edges]
    lines.append("}")
    return "\n".join(lines) + "\n"


def draw(root: Node, path: Path) -> list[Path]:
    """Writes the DOT text to path and, when Graphviz is installed, an SVG
    with the same name and the suffix .svg; returns the files written."""
    path.write_text(to_dot(root))
    dot = shutil.which("dot")
    if dot is None:
        return [path]
    svg = path.with_suffix(".svg")
    subprocess.run([dot, "-Tsvg", "-o", str(svg), str(path)], check=True)
    return [path, svg]


def main() -> None:
    # One neuron with two inputs: relu(w0 * x0 + w1 * x1 + b).
    x0, x1 = Node(0.5), Node(-1.5)
    w0, w1, b = Node(2.0), Node(0.25), Node(0.1)
    out = (w0 * x0 + w1 * x1 + b).relu()
    out.backward()
    written = draw(out, Path("korvel-graph.dot"))
    for path in written:
        print(f"wrote {path.resolve()}")
    if len(written) == 1:
        print("SVG skipped: Graphviz's dot is not installed (Debian: apt-get install graphviz)")


if __name__ == "__main__":
    main()
