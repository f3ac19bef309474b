"""A network's weights as one float32 array, read and set exactly.

Python can read a node's value but not write it; the one writer is
MLP.step(lr), which sets every parameter p to p - lr * grad(p) in float32 and
its gradient to 0. Two steps of rate 1 move p exactly to any target t:

    gradient p:   p - 1 * p    = +0, exactly, for any finite p;
    gradient -t:  0 - 1 * (-t) = t, exactly, for any t (inf and NaN too).

Where p - (p - t) is t for every parameter, one step of gradient p - t
does the same: so it is whenever t is within a factor of 2 of p, where
p - t is exact, as for the small moves of an optimizer's step.

A gradient g is given to p by a reverse pass through p * g: the product's
rule adds (its gradient) * g to p's gradient, and with the product's
gradient exactly 1 and p's gradient 0 before, p's gradient becomes exactly g.
The products are summed left to right, and each sum has one user, so every
product's gradient is exactly 1 (a sum passes its gradient on unchanged).

What step cannot make: negative zero (0 - 1 * (+0) is +0, and only -0 - +0
gives -0), so -0 is set as +0; and nothing moves a parameter that holds an
infinity or NaN (inf - inf and NaN - x are NaN), so a network holding one
cannot be set again.
"""
from __future__ import annotations

import operator
from typing import Any

import numpy as np
import numpy.typing as npt
from _korvel import MLP, Module, Node

from korvel._network import require_mlp
from korvel._reads import gradient_of, value_of


def weights(model: Module) -> npt.NDArray[np.float32]:
    """Every parameter's value, in parameters() order, as a new float32 array."""
    if not isinstance(model, Module):
        raise TypeError(f"weights takes a network (MLP, Layer or Neuron), not {type(model).__name__}")
    return values_of(model.parameters())


def values_of(parameters: list[Node]) -> npt.NDArray[np.float32]:
    # map and fromiter keep the loop over thousands of parameters in C.
    return np.fromiter(map(value_of, parameters), dtype=np.float32, count=len(parameters))


def gradients_of(parameters: list[Node]) -> npt.NDArray[np.float32]:
    return np.fromiter(map(gradient_of, parameters), dtype=np.float32, count=len(parameters))


def set_weights(model: MLP, values: npt.NDArray[Any], *, allow_nonfinite: bool = False) -> None:
    """Sets every parameter of model to values, a one-dimensional float32
    array in parameters() order, exactly (negative zero becomes +0); the
    gradients are 0 afterwards.

    Refuses infinities and NaN unless allow_nonfinite is true: once set, such
    a value can never be moved again. Anything refused leaves the model as
    it was: TypeError for a model other than an MLP, or values that are not
    a float32 array; ValueError for a wrong shape or length, values that are
    not finite, and a model that holds such values itself.
    """
    model = require_mlp(model, "set_weights")
    parameters = model.parameters()
    targets = checked_values(values, len(parameters), allow_nonfinite)
    current = values_of(parameters)
    stuck = ~np.isfinite(current)
    if stuck.any():
        raise ValueError(
            f"this model holds {current[stuck][0]} at parameter {int(np.argmax(stuck))} "
            f"({int(stuck.sum())} values that are not finite): step cannot move them, so its weights "
            "cannot be set. Build a new MLP and set that one."
        )
    move_to(model, parameters, current, targets)


def checked_values(values: object, count: int, allow_nonfinite: bool) -> npt.NDArray[np.float32]:
    """values as a native float32 array with +0 for -0, once it has passed every test."""
    if not isinstance(values, np.ndarray):
        raise TypeError(f"weights come as a NumPy float32 array, not {type(values).__name__}")
    if values.dtype.kind != "f" or values.dtype.itemsize != 4:
        raise TypeError(
            f"weights come as float32, not {values.dtype}: convert them with values.astype(np.float32) "
            "if rounding them to float32 is what you want"
        )
    if values.shape != (count,):
        raise ValueError(f"this model has {count} parameters; the weights have shape {values.shape}, not ({count},)")
    targets = values.astype(np.float32)  # a native-order copy
    bad = ~np.isfinite(targets)
    if bad.any() and not allow_nonfinite:
        raise ValueError(
            f"weight {int(np.argmax(bad))} is {targets[bad][0]} ({int(bad.sum())} of {count} are infinite or NaN); "
            "allow_nonfinite=True sets them all the same, but step can never move them again"
        )
    targets[targets == 0] = 0.0  # -0 is +0, the zero that step makes
    return targets


def move_to(
    model: MLP, parameters: list[Node], current: npt.NDArray[np.float32], targets: npt.NDArray[np.float32]
) -> None:
    """Sets the parameters of model, whose values are current, to targets,
    exactly: in one step where one does, and in two elsewhere."""
    with np.errstate(over="ignore", invalid="ignore"):  # a difference that overflows takes two steps
        differences = current - targets
        one_step_reaches = np.array_equal(current - differences, targets)
    model.zero_grad()
    if one_step_reaches:
        give_gradients(parameters, differences.tolist())
        model.step(1.0)
        return
    give_gradients(parameters, current.tolist())
    model.step(1.0)  # every parameter is +0 now
    give_gradients(parameters, (-targets).tolist())
    model.step(1.0)


def give_gradients(parameters: list[Node], gradients: list[float]) -> None:
    """Adds gradients[i] to the gradient of parameters[i], exactly."""
    products = map(operator.mul, parameters, gradients)
    first = next(products, None)
    if first is not None:
        sum(products, first).backward()
