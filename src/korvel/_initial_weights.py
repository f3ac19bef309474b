"""init_weights: weights drawn as the module draws a neuron's, from a seed
instead of the random device, so that a notebook gives the same numbers on
every run."""
from __future__ import annotations

import operator

import numpy as np
import numpy.typing as npt
from _korvel import MLP

from korvel._mersenne_twister import MT19937
from korvel._network import network_shape, require_mlp
from korvel._weights import set_weights


def init_weights(model: MLP, seed: int) -> None:
    """New weights for every neuron of model and biases of 0. The i-th neuron,
    in parameters() order, draws from an MT19937 generator seeded with
    (seed + i) mod 2**32, exactly as the module draws a neuron's weights from
    the seed it reads from the random device: the same seed gives the same
    weights, bit for bit, on every run and every machine."""
    model = require_mlp(model, "init_weights")
    seed = operator.index(seed)  # a TypeError for anything but an integer
    shape = network_shape(model)
    values: list[npt.NDArray[np.float32]] = []
    for i, inputs in enumerate(shape.neuron_inputs()):
        values.append(neuron_weights(inputs, (seed + i) % 2**32))
        values.append(np.zeros(1, dtype=np.float32))  # the bias
    set_weights(model, np.concatenate(values) if values else np.zeros(0, dtype=np.float32))


def neuron_weights(inputs: int, seed: int) -> npt.NDArray[np.float32]:
    """A neuron's weights for inputs inputs, all in float32: one generator
    output r a weight, u = (r >> 8) * 2**-24, the top 24 bits as a fraction,
    and w = u * span + low with both steps rounded, over [-L, L) with
    L = sqrt(6 / (inputs + 1))."""
    limit = np.float32(np.sqrt(np.float32(6.0) / np.float32(inputs + 1)))
    low = -limit
    span = limit - low
    top_bits = np.array(MT19937(seed).outputs(inputs), dtype=np.uint32) >> 8
    fractions = top_bits.astype(np.float32) * np.float32(2.0**-24)
    return fractions * span + low
