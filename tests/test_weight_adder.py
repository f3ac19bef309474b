"""The optimizers' way of adding to a network's weights without reading them:
every weight becomes w + u rounded once, as NumPy's float32 sum, or nothing
changes at all."""
import numpy as np
import pytest

import korvel
from korvel import MLP
from korvel._weight_adder import WeightAdder

COUNT = 26  # MLP(3, [4, 2])


def network(weights):
    model = MLP(3, [4, 2])
    korvel.set_weights(model, np.asarray(weights, dtype=np.float32), allow_nonfinite=True)
    return model


def gradients(model):
    return np.array([p.grad() for p in model.parameters()], dtype=np.float32)


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32).tolist()


rng = np.random.default_rng(5)
tiny = np.float32(2.0**-149)
# (weights, increments), each COUNT float32 values
ADDED = {
    "an optimizer's small steps": (rng.normal(0, 0.5, COUNT), rng.normal(0, 1e-3, COUNT)),
    "steps that cancel the weights": (np.linspace(-2, 2, COUNT), -np.linspace(-2, 2, COUNT)),
    "zeros, negative zeros and subnormals": (
        np.resize([0.0, 1.0, tiny, -3 * tiny], COUNT),
        np.resize([-0.0, 0.0, -tiny, tiny, 2.0**-140], COUNT),
    ),
    "steps far larger than the weights": (rng.normal(0, 1e-20, COUNT), rng.normal(0, 1e10, COUNT)),
    "ties of rounding": (np.full(COUNT, 1.0), np.full(COUNT, 2.0**-24)),
}


@pytest.mark.parametrize("weights, increments", ADDED.values(), ids=ADDED.keys())
def test_every_weight_becomes_the_float32_sum(weights, increments):
    weights, increments = np.float32(weights), np.float32(increments)
    model = network(weights)
    adder = WeightAdder(model, model.parameters())
    # Twice: the second add starts from the carrier the first one left.
    for _ in range(2):
        (model.parameters()[5] * 3.0).backward()  # a gradient that the add replaces
        expected = korvel.weights(model) + increments
        assert adder.add(increments)
        assert bits(korvel.weights(model)) == bits(expected)
        assert not gradients(model).any()


# (weights, increments) that cannot be added in one pass
REFUSED = {
    "an infinite weight": (np.resize([1.0, np.inf], COUNT), np.full(COUNT, 1e-3)),
    "a NaN weight, its step 0": (np.resize([np.nan, 1.0], COUNT), np.resize([0.0, 1e-3], COUNT)),
    "a NaN step": (np.ones(COUNT), np.resize([np.nan, 1.0], COUNT)),
    "a step of 2**103": (np.ones(COUNT), np.resize([1.0, -(2.0**103)], COUNT)),
    "a weighted sum that overflows": (np.full(COUNT, 3.4e38), np.resize([2.0**102, -(2.0**102), 1.0], COUNT)),
    "a weighted sum below -2**100": (np.full(COUNT, 2.0**60), np.full(COUNT, 2.0**60)),
}


@pytest.mark.parametrize("weights, increments", REFUSED.values(), ids=REFUSED.keys())
def test_what_cannot_be_added_leaves_weights_and_gradients_alone(weights, increments):
    weights, increments = np.float32(weights), np.float32(increments)
    model = network(weights)
    adder = WeightAdder(model, model.parameters())
    (model.parameters()[5] * 3.0).backward()
    before = bits(korvel.weights(model)), bits(gradients(model))
    assert not adder.add(increments)
    assert (bits(korvel.weights(model)), bits(gradients(model))) == before
    # The carrier is back to weights 0, ready for the next add.
    assert bits(korvel.weights(adder.carrier)) == bits([0.0] * COUNT + [2.0**100])
