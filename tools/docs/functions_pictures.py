"""Draws the pictures of docs/guide/functions.md into docs/guide/functions/:
exp.svg, log.svg, tanh.svg and sigmoid.svg, each the function of x = 0.5
after a reverse pass, one node above its input. Needs Graphviz or grandalf.

    python tools/docs/functions_pictures.py
"""
from __future__ import annotations

from pathlib import Path

import korvel
from korvel import Node

HERE = Path(__file__).resolve().parents[2] / "docs" / "guide" / "functions"


def draw_functions() -> None:
    for function in (korvel.exp, korvel.log, korvel.tanh, korvel.sigmoid):
        x = Node(0.5)
        y = function(x)
        y.backward()
        korvel.draw(y, HERE / f"{function.__name__}.svg", names={"x": x, "y": y})


if __name__ == "__main__":
    draw_functions()
