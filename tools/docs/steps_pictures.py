"""Draws the picture of docs/guide/steps.md: the reverse pass through one
neuron, step by step, as the animated PNG docs/images/neuron-steps.png.
Needs Graphviz or grandalf (and resvg-py without Graphviz).

    python tools/docs/steps_pictures.py
"""
from __future__ import annotations

from pathlib import Path

import korvel
from korvel import Neuron, Node

HERE = Path(__file__).resolve().parents[2] / "docs" / "images"


def draw_neuron_steps() -> None:
    neuron = Neuron(2)
    korvel.init_weights(neuron, 1)
    w0, w1, bias = neuron.parameters()
    x0, x1 = Node(0.5), Node(-1.5)
    out = neuron([x0, x1])
    names = {"w0": w0, "w1": w1, "bias": bias, "x0": x0, "x1": x1, "out": out}
    korvel.draw_steps(out, names=names, params=neuron).save(HERE / "neuron-steps.png")


if __name__ == "__main__":
    draw_neuron_steps()
