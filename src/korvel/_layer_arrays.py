"""An MLP's weights layer by layer: for each layer, a matrix of one row per
neuron and one column per input, and a vector of its biases.

parameters() lists, neuron by neuron, the neuron's weights and then its
bias; a layer's block of that list, read as rows of nin + 1, is the matrix
with the biases as its last column. That is also the (out, in) layout of a
fully connected layer elsewhere, so no weight is transposed on the way.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt
from _korvel import MLP

from korvel._network import Shape, network_shape
from korvel._weights import weights


@dataclass(frozen=True)
class LayerArrays:
    """One layer's weights, shape (neurons, inputs), and biases, shape (neurons,)."""

    weights: npt.NDArray[np.float32]
    biases: npt.NDArray[np.float32]


def require_mlp(model: object, function: str) -> MLP:
    """model itself if it is an MLP, else a TypeError naming function."""
    if isinstance(model, MLP):
        return model
    raise TypeError(f"{function} takes an MLP, not {type(model).__name__}: a Layer or Neuron alone is no network")


def layer_arrays(model: MLP) -> list[LayerArrays]:
    """Every layer's weights and biases, in layer order; new arrays."""
    return split(weights(model), network_shape(model))


def split(values: npt.NDArray[np.float32], shape: Shape) -> list[LayerArrays]:
    """values, in parameters() order of a network of shape, layer by layer."""
    layers = []
    start = 0
    for nin, size in zip((shape.nin, *shape.sizes[:-1]), shape.sizes):
        block = values[start : start + size * (nin + 1)].reshape(size, nin + 1)
        layers.append(LayerArrays(block[:, :nin].copy(), block[:, nin].copy()))
        start += size * (nin + 1)
    return layers


def joined(layers: list[LayerArrays]) -> npt.NDArray[np.float32]:
    """The layers' weights and biases as one array in parameters() order."""
    return np.concatenate(
        [np.concatenate([layer.weights, layer.biases[:, None]], axis=1).ravel() for layer in layers]
    )
