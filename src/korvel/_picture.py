"""The expression graph as a picture that Jupyter and IPython show, in SVG
and PNG.

Graphviz's dot renders it when installed. Without it, the Python package
grandalf lays the boxes out in layers and `_layered_svg` draws them, so that a
learner who can only pip-install still sees the graph; the package resvg-py
then makes the PNG from that SVG.
"""
from __future__ import annotations

import importlib
import importlib.util
import os
import shutil
import subprocess
from collections.abc import Callable
from pathlib import Path

from korvel._graph import Arrow, Box

NO_RENDERER = (
    "drawing the graph needs Graphviz's dot program (Debian and Ubuntu: apt-get install graphviz; "
    "conda: conda install graphviz) or the Python package grandalf (pip install grandalf, "
    "or install korvel with its draw extra: pip install 'korvel[draw]'). "
    "korvel.to_dot(node) gives the graph as DOT text without either."
)
NO_RASTERISER = (
    "a PNG of a graph laid out by grandalf needs the Python package resvg-py (pip install resvg-py, "
    "or install korvel with its draw extra: pip install 'korvel[draw]'), or Graphviz's dot program. "
    "picture.svg holds the SVG without either."
)


class Picture:
    """A picture of an expression graph. Jupyter and IPython show it in place
    of the text form, and a notebook saved with it keeps both its SVG and its
    PNG: the PNG is what an untrusted notebook, GitHub and VS Code show.
    `svg` holds its SVG text; `png()` gives its PNG."""

    def __init__(self, svg: str, boxes: int, arrows: int, renderer: str, rasterise: Callable[[], bytes]) -> None:
        self.svg = svg
        self.boxes = boxes
        self.arrows = arrows
        self.renderer = renderer
        self._rasterise = rasterise
        self._png: bytes | None = None

    def png(self) -> bytes:
        """The picture as PNG: from Graphviz's dot when it drew the picture,
        else from the SVG by the Python package resvg-py (ImportError without
        it)."""
        if self._png is None:
            self._png = self._rasterise()
        return self._png

    def _repr_svg_(self) -> str:
        return self.svg

    def _repr_png_(self) -> bytes | None:
        # Without a rasteriser, Jupyter keeps the SVG alone.
        try:
            return self.png()
        except ImportError:
            return None

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the SVG text to a path ending in .svg, or the PNG to one
        ending in .png."""
        path = Path(path)
        suffix = path.suffix.lower()
        if suffix == ".svg":
            path.write_text(self.svg, encoding="utf-8")
        elif suffix == ".png":
            path.write_bytes(self.png())
        else:
            raise ValueError(f"a picture is saved as SVG or PNG, to a path ending in .svg or .png, not {path.name!r}")

    def __repr__(self) -> str:
        return f"<graph picture: {self.boxes} boxes, {self.arrows} arrows, laid out by {self.renderer}>"


def render(dot_text: str, boxes: list[Box], arrows: list[Arrow]) -> Picture:
    """The picture of a graph given both as DOT text and as boxes with
    arrows between their positions."""
    dot = shutil.which("dot")
    if dot is not None:
        svg = subprocess.run([dot, "-Tsvg"], input=dot_text, capture_output=True, encoding="utf-8", check=True).stdout
        # Only the <svg> element: the XML declaration and DOCTYPE before it
        # are out of place inside a notebook's HTML.
        return Picture(
            svg[svg.index("<svg") :], len(boxes), len(arrows), "Graphviz's dot", lambda: dot_png(dot, dot_text)
        )
    if importlib.util.find_spec("grandalf") is None:
        raise ImportError(NO_RENDERER)
    from korvel._layered_svg import layered_svg

    svg = layered_svg(boxes, arrows)
    return Picture(svg, len(boxes), len(arrows), "grandalf", lambda: rasterised(svg))


def dot_png(dot: str, dot_text: str) -> bytes:
    return subprocess.run([dot, "-Tpng"], input=dot_text.encode("utf-8"), capture_output=True, check=True).stdout


def rasterised(svg: str) -> bytes:
    if importlib.util.find_spec("resvg_py") is None:
        raise ImportError(NO_RASTERISER)
    # resvg-py has no types: imported as a plain module, whose names type
    # checkers take as Any.
    resvg = importlib.import_module("resvg_py")
    png: bytes = resvg.svg_to_bytes(svg_string=svg, background="white")
    return png
