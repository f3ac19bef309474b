"""The expression graph as an SVG picture that Jupyter and IPython show.

Graphviz's dot renders it when installed. Without it, the Python package
grandalf lays the boxes out in layers and `_layered_svg` draws them, so that a
learner who can only pip-install still sees the graph.
"""
from __future__ import annotations

import importlib.util
import shutil
import subprocess

NO_RENDERER = (
    "drawing the graph needs Graphviz's dot program (Debian and Ubuntu: apt-get install graphviz; "
    "conda: conda install graphviz) or the Python package grandalf (pip install grandalf, "
    "or install korvel with its draw extra: pip install 'korvel[draw]'). "
    "korvel.to_dot(node) gives the graph as DOT text without either."
)


class Picture:
    """An SVG picture of an expression graph. Jupyter and IPython show it in
    place of the text form; `svg` holds its SVG text."""

    def __init__(self, svg: str, boxes: int, arrows: int, renderer: str) -> None:
        self.svg = svg
        self.boxes = boxes
        self.arrows = arrows
        self.renderer = renderer

    def _repr_svg_(self) -> str:
        return self.svg

    def __repr__(self) -> str:
        return f"<graph picture: {self.boxes} boxes, {self.arrows} arrows, laid out by {self.renderer}>"


def render(dot_text: str, boxes: list[list[str]], edges: list[tuple[int, int]]) -> Picture:
    """The picture of a graph given both as DOT text and as boxes (each its
    lines of text) with edges between their positions."""
    dot = shutil.which("dot")
    if dot is not None:
        svg = subprocess.run([dot, "-Tsvg"], input=dot_text, capture_output=True, encoding="utf-8", check=True).stdout
        # Only the <svg> element: the XML declaration and DOCTYPE before it
        # are out of place inside a notebook's HTML.
        return Picture(svg[svg.index("<svg") :], len(boxes), len(edges), "Graphviz's dot")
    if importlib.util.find_spec("grandalf") is None:
        raise ImportError(NO_RENDERER)
    from korvel._layered_svg import layered_svg

    return Picture(layered_svg(boxes, edges), len(boxes), len(edges), "grandalf")
