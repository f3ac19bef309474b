"""init_weights: weights drawn as the module draws a neuron's, from a seed
instead of the random device, so that a notebook gives the same numbers on
every run."""
from __future__ import annotations

import operator

from _korvel import Module

from korvel import _native
from korvel._weights import require_module


def init_weights(model: Module, seed: int) -> None:
    """New weights for every neuron of model (an MLP, a Layer or a Neuron)
    and biases of 0. The i-th neuron, in parameters() order, draws from an
    MT19937 generator seeded with (seed + i) mod 2**32, exactly as the
    module draws a neuron's weights from the seed it reads from the random
    device: the same seed gives the same weights, bit for bit, on every run
    and every machine. The gradients are 0 afterwards."""
    model = require_module(model, "init_weights")
    if isinstance(seed, bool):
        raise TypeError("init_weights takes the seed as an int, not bool")
    seed = operator.index(seed)  # a TypeError for anything but an integer
    _native.init_weights(model, seed % 2**32)
