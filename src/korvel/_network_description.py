"""What draw_network draws of an MLP: a circle per input and per neuron,
an edge per weight, and their text.

The sums and outputs of one point are computed here from the weights in
float32, in the order the engine adds (bias + w0*x0, then + w1*x1, ...),
each product and sum rounded as it rounds them, so they are the engine's own
values; the gradients are read from the parameters as they are, whatever
pass left them there.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from korvel._layer_arrays import LayerArrays
from korvel._slope import SLOPE

POSITIVE, NEGATIVE, ZERO = "#2166ac", "#b2182b", "#999999"
THINNEST, THICKEST = 0.5, 4.0  # an edge's width, in points


@dataclass(frozen=True)
class Circle:
    """An input or a neuron: its name (x0, or L1N2 for layer 1's neuron 2),
    its column (0 for the inputs, k + 1 for layer k) and its lines of text."""

    name: str
    column: int
    lines: tuple[str, ...]


@dataclass(frozen=True)
class Edge:
    """A weight, from the circle at position source to the one at result:
    its width in points, its colour and its lines of text (none without x)."""

    source: int
    result: int
    width: float
    colour: str
    lines: tuple[str, ...]


def describe(
    layers: list[LayerArrays], grads: npt.NDArray[np.float32], point: npt.NDArray[np.float32] | None, nin: int
) -> tuple[list[Circle], list[Edge]]:
    """The circles, inputs first and then layer by layer, and the edges, in
    parameters() order of their weights."""
    circles = [Circle(f"x{i}", 0, (f"x{i}",) if point is None else (f"x{i}", number(point[i]))) for i in range(nin)]
    edges = []
    scale = largest_magnitude(layers)
    values = point
    first = 0  # position of the layer's first input among the circles
    place = 0  # position of the layer's first parameter in parameters()
    for k, layer in enumerate(layers):
        size, inputs = layer.weights.shape
        sums = None if values is None else weighted_sums(layer, values)
        values = None if sums is None else rectified(sums)
        for j in range(size):
            bias_grad = grads[place + j * (inputs + 1) + inputs]
            circles.append(Circle(f"L{k}N{j}", k + 1, neuron_lines(layer.biases[j], bias_grad, sums, values, j)))
            for i in range(inputs):
                w, g = layer.weights[j, i], grads[place + j * (inputs + 1) + i]
                lines = () if point is None else (f"w {number(w)}", f"dL/dw {number(g)}")
                edges.append(Edge(first + i, len(circles) - 1, width(w, scale), colour(w), lines))
        first += inputs
        place += size * (inputs + 1)
    return circles, edges


def neuron_lines(
    bias: np.float32,
    bias_grad: np.float32,
    sums: npt.NDArray[np.float32] | None,
    outputs: npt.NDArray[np.float32] | None,
    j: int,
) -> tuple[str, ...]:
    if sums is None or outputs is None:
        return (f"b {number(bias)}",)
    return (f"b {number(bias)}", f"dL/db {number(bias_grad)}", f"sum {number(sums[j])}", f"out {number(outputs[j])}")


def weighted_sums(layer: LayerArrays, inputs: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    """Each neuron's bias + w0*x0 + w1*x1 + ..., added in that order, each
    product and sum rounded to float32, as the engine computes it: of shape
    (neurons,) for one point, (points, neurons) for a batch of them, one a
    row."""
    sums = layer.biases.copy()
    for i in range(layer.weights.shape[1]):
        sums = sums + layer.weights[:, i] * inputs[..., i, None]
    return sums


def rectified(sums: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    # Zero and NaN take the slope, as in the engine's rule.
    return np.where(sums > 0, sums, sums * SLOPE)


def largest_magnitude(layers: list[LayerArrays]) -> float:
    """The largest finite |w| of every weight, or 1 where there is none, so
    that no edge's width divides by 0."""
    magnitudes = np.concatenate([np.abs(layer.weights).ravel() for layer in layers])
    finite = magnitudes[np.isfinite(magnitudes)]
    return float(finite.max()) if finite.size and finite.max() > 0 else 1.0


def width(w: np.float32, scale: float) -> float:
    if np.isnan(w):
        return THINNEST
    return THINNEST + (THICKEST - THINNEST) * min(abs(float(w)) / scale, 1.0)


def colour(w: np.float32) -> str:
    return POSITIVE if w > 0 else NEGATIVE if w < 0 else ZERO


def number(value: np.float32) -> str:
    return f"{float(value):.4g}"
