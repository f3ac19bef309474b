"""Adding an array to a network's weights in one step, without reading them.

MLP.step(1.0) sets every parameter p to p - 1 * grad(p), rounded once to
float32: with the gradient -u it makes p + u, exactly what NumPy's float32
p + u makes. What costs is giving each parameter its gradient. Through
products p * (-u), summed and reversed, it takes two calls into the module
per parameter. A network of one neuron, the carrier, does it in a few calls
whatever the count:

    Called on the parameters as its inputs, it makes relu(b + sum c_i * p_i)
    (the bias first, then each product, weight on the left). A reverse pass
    from it gives each p_i the gradient c_i * g, where g is the gradient that
    reaches the products: 1 exactly when the output is positive (relu passes
    its gradient unchanged there, and so does every sum). With c = -u and
    every gradient 0 before, p_i's gradient becomes -u_i.

    Its weights are set by its own step. Called on an array x, its output is
    b + c . x and a reverse pass gives c_i the gradient x_i (the output
    positive); step(1.0) then makes c_i - x_i. From c = 0, x = u makes c = -u,
    and x = -u afterwards makes c = 0 again, exactly.

    Its bias is 2**100, which keeps the output positive while the weighted
    sum stays above -2**100 and which no step moves (2**100 - 1 rounds back
    to 2**100).

Two things are checked before the network's gradients are touched, on the
output of the call on the parameters: that it is positive, so that relu
passes 1 (NaN is not positive), and that it is finite, so that every
parameter is: a parameter that is infinite or NaN makes its product, and so
the sum, infinite or NaN (0 * inf is NaN too). Where either fails, add
refuses and the network is as it was.

Increments of 2**103 or more are refused too: below that, p + u cannot
overflow for any finite p, as the largest float32 is 2**128 - 2**104.
"""
from __future__ import annotations

import numpy as np
import numpy.typing as npt
from _korvel import MLP, Node

from korvel._weights import set_weights

CARRIER_BIAS = np.float32(2.0**100)
LARGEST_INCREMENT = np.float32(2.0**103)


class WeightAdder:
    """Adds arrays to the parameters of one network, in parameters() order."""

    def __init__(self, model: MLP, parameters: list[Node]) -> None:
        self.model = model
        self.parameters = parameters
        self.carrier = MLP(len(parameters), [1])
        weights = np.zeros(len(parameters) + 1, dtype=np.float32)
        weights[-1] = CARRIER_BIAS
        set_weights(self.carrier, weights)

    def add(self, increments: npt.NDArray[np.float32]) -> bool:
        """Sets every parameter p to p + increments[i], rounded once to
        float32, and every gradient to 0, as MLP.step leaves them: True.
        False, with the network and its gradients unchanged, where this
        cannot be done so: an increment that is not finite or is 2**103 or
        more, a parameter that is not finite, or a weighted sum of them below
        -2**100."""
        if not np.all(np.abs(increments) < LARGEST_INCREMENT):  # NaN fails too
            return False
        self.carry(increments)
        output = self.carrier(self.parameters)[0]
        given = 0.0 < output.data() < np.inf
        if given:
            self.model.zero_grad()
            output.backward()
            self.model.step(1.0)
        # The carrier keeps its last output: cut off from the parameters,
        # it holds none of them.
        output.clear_prev()
        self.carry(-increments)
        return given

    def carry(self, x: npt.NDArray[np.float32]) -> None:
        """Moves the carrier's weights from c to c - x: it is called on x,
        so its output stays positive (its weights 0 and x finite, or its
        weights -x and the sum b + x . x)."""
        self.carrier.zero_grad()
        self.carrier(x)[0].backward()
        self.carrier.step(1.0)
