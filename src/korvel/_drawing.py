"""Draw the expression graph behind a node.

`to_dot(root)` returns the graph as Graphviz DOT text: one box per node with
its operation label, value and gradient, and an arrow from each input to the
node computed from it. `draw(root)` returns the picture itself, which Jupyter
and IPython show in place; `draw(root, path)` writes it to a file, as SVG or PNG
for a path ending in .svg or .png and as DOT text for .dot. Both take `names=`, a
mapping from names to nodes such as `locals()`, to label the named boxes,
and `params=`, a network or its parameters, to mark the parameters.
"""
from __future__ import annotations

import os
from collections.abc import Mapping
from html import escape
from pathlib import Path
from typing import overload

from _korvel import Node

from korvel._collapse import Expand, check_collapse, describe_collapsed
from korvel._graph import PARAMETER_FILL, Arrow, Box, Parameters, describe, has_more_nodes
from korvel._picture import Picture, render

# Past a few hundred boxes a picture shows a texture, not a graph one can
# follow. Timed on 2 cores: Graphviz draws 500 nodes in a fifth of a second
# and 1,600 in 2 s; grandalf's layout takes 1 s and 14 s.
MAX_NODES = 500


def to_dot(
    root: Node,
    *,
    names: Mapping[str, object] | None = None,
    params: Parameters | None = None,
    collapse: str | None = None,
    expand: Expand | None = None,
) -> str:
    """The graph behind root as Graphviz DOT text. names: a mapping from
    names to nodes (locals() will do; other values are ignored) whose boxes
    show the name. params: a network or its parameter nodes, drawn filled and
    marked "parameter". collapse and expand: as in draw."""
    check_arguments("to_dot", root, names, None)
    return dot_text(*described(root, names, params, collapse, expand))


def described(
    root: Node,
    names: Mapping[str, object] | None,
    params: Parameters | None,
    collapse: str | None,
    expand: Expand | None,
) -> tuple[list[Box], list[Arrow]]:
    """The boxes and arrows drawn, node by node or collapsed."""
    model = check_collapse(collapse, expand, params)
    if model is None:
        return describe(root, names, params)
    return describe_collapsed(root, names, model, collapse == "layer", expand or ())


def check_arguments(function: str, root: object, names: object, max_nodes: object) -> None:
    """TypeError, before anything is drawn, for arguments of the wrong kind."""
    if not isinstance(root, Node):
        raise TypeError(f"{function} takes the Node a graph was built up to, not {type(root).__name__}")
    if names is not None and not isinstance(names, Mapping):
        raise TypeError(f"{function}'s names is a mapping of names to nodes, such as locals(), not {type(names).__name__}")
    if max_nodes is not None and (isinstance(max_nodes, bool) or not isinstance(max_nodes, int)):
        raise TypeError(f"{function}'s max_nodes is an int, not {type(max_nodes).__name__}")


def dot_text(boxes: list[Box], arrows: list[Arrow]) -> str:
    """DOT text of boxes named by position, and arrows between positions."""
    lines = ["digraph expression {", "  rankdir=LR;", '  node [shape=box, fontname="monospace"];']
    for i, box in enumerate(boxes):
        fill = f', style=filled, fillcolor="{PARAMETER_FILL}"' if box.parameter else ""
        lines.append(f"  n{i} [label=<{html_label(box)}>{fill}];")
    for arrow in arrows:
        label = f' [label="{arrow.label}", fontname="monospace"]' if arrow.label else ""
        lines.append(f"  n{arrow.source} -> n{arrow.result}{label};")
    lines.append("}")
    return "\n".join(lines) + "\n"


def html_label(box: Box) -> str:
    """A box's lines as the inside of a Graphviz HTML-like label, the name
    in bold: plain labels have one font for every line."""
    lines = [escape(line) for line in box.lines]
    if box.named:
        lines[0] = f"<B>{lines[0]}</B>"
    return "<BR/>".join(lines)


def too_large(limit: int) -> str:
    return (
        f"the graph behind this node has more than {limit:,} nodes, too many to read in one picture "
        "(one neuron with 2 inputs makes 10 nodes, the output of MLP(2, [8, 8, 1]) for one point 300, "
        "a training step over 100 points some 65,000). Draw a smaller graph: one neuron's output, or a "
        "small network's output for a single point. draw(node, max_nodes=N) with a larger N draws it all "
        "the same (1,600 nodes take about 2 s with Graphviz, 14 s without it); draw(node, 'graph.dot') writes "
        "the DOT text of a graph of any size to a file."
    )


# max_nodes=None stands for the default limit.
@overload
def draw(
    root: Node,
    path: None = None,
    *,
    names: Mapping[str, object] | None = None,
    params: Parameters | None = None,
    max_nodes: int | None = None,
    collapse: str | None = None,
    expand: Expand | None = None,
) -> Picture: ...
@overload
def draw(
    root: Node,
    path: str | os.PathLike[str],
    *,
    names: Mapping[str, object] | None = None,
    params: Parameters | None = None,
    max_nodes: int | None = None,
    collapse: str | None = None,
    expand: Expand | None = None,
) -> Path: ...
def draw(
    root: Node,
    path: str | os.PathLike[str] | None = None,
    *,
    names: Mapping[str, object] | None = None,
    params: Parameters | None = None,
    max_nodes: int | None = None,
    collapse: str | None = None,
    expand: Expand | None = None,
) -> Picture | Path:
    """Without a path: the graph as a picture that Jupyter and IPython show
    (laid out by Graphviz's dot when installed, else by the Python package
    grandalf); raises ValueError past max_nodes nodes (500 unless given),
    ImportError when neither is installed.

    With a path ending in .svg or .png: writes that picture there, in that
    format. With a path ending in .dot: writes the DOT text, for a graph of
    any size. Returns the path.

    names and params label the boxes as in to_dot.

    collapse="neuron" draws each call of the MLP given as params as one box
    per neuron, collapse="layer" as one box per layer of each call; the
    other nodes (the loss's arithmetic, the inputs) stay as they are. A
    neuron's box shows its output, the gradient it received and the largest
    |dL/dw| that call gave its weights; a layer's box shows these for its
    neurons (norms of the outputs and of the gradients). max_nodes then
    limits the boxes. A call on an array is drawn from its record, without
    building its nodes. expand, a collection of (layer, neuron) pairs such
    as {(1, 3)}, opens those neurons of every call into their nodes, which
    builds the nodes of the calls on arrays.
    """
    check_arguments("draw", root, names, max_nodes)
    check_collapse(collapse, expand, params)  # before a graph too large is counted
    if path is None:
        return picture(root, names, params, max_nodes, collapse, expand)
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix in (".svg", ".png"):
        picture(root, names, params, max_nodes, collapse, expand).save(path)
    elif suffix == ".dot":
        if max_nodes is not None:
            raise TypeError(
                "max_nodes limits pictures (draw(node), or a path ending in .svg or .png); DOT text has no limit"
            )
        path.write_text(to_dot(root, names=names, params=params, collapse=collapse, expand=expand), encoding="utf-8")
    else:
        raise ValueError(
            f"draw(node, path) writes SVG for a path ending in .svg, PNG for .png and DOT text for .dot, "
            f"not {path.name!r}"
        )
    return path


def picture(
    root: Node,
    names: Mapping[str, object] | None,
    params: Parameters | None,
    max_nodes: int | None,
    collapse: str | None,
    expand: Expand | None,
) -> Picture:
    limit = MAX_NODES if max_nodes is None else max_nodes
    if limit < 1:
        raise ValueError(f"max_nodes must be at least 1, not {limit}")
    if collapse is None:
        # Counted before the walk, which a graph of millions would not end.
        if has_more_nodes(root, limit):
            raise ValueError(too_large(limit))
        boxes, arrows = described(root, names, params, collapse, expand)
    else:
        boxes, arrows = described(root, names, params, collapse, expand)
        if len(boxes) > limit:
            raise ValueError(
                f"collapsed, the graph behind this node still has {len(boxes):,} boxes, more than {limit:,}: "
                "collapse='layer' draws fewer, and draw(node, max_nodes=N) with a larger N draws them all"
            )
    return render(dot_text(boxes, arrows), boxes, arrows)
