"""A network's parameters as float32 arrays in parameters() order: their
values and gradients read, and their values set exactly, each in one call
into the engine."""
from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
from _korvel import Module

from korvel import _native


def weights(model: Module) -> npt.NDArray[np.float32]:
    """Every parameter's value, in parameters() order, as a new float32 array."""
    return _native.values(require_module(model, "weights"))


def gradients(model: Module) -> npt.NDArray[np.float32]:
    """Every parameter's gradient, in parameters() order, as a new float32 array."""
    return _native.gradients(require_module(model, "gradients"))


def set_weights(model: Module, values: npt.NDArray[Any], *, allow_nonfinite: bool = False) -> None:
    """Sets every parameter of model (an MLP, a Layer or a Neuron) to values,
    a one-dimensional float32 array in parameters() order, exactly, negative
    zero included; the gradients are 0 afterwards, as after step.

    Refuses infinities and NaN unless allow_nonfinite is true. Anything
    refused leaves the model as it was: TypeError for a model that is no
    network, or values that are not a float32 array; ValueError for a wrong
    shape or length, and for values that are not finite.
    """
    model = require_module(model, "set_weights")
    _native.set_values(model, checked_values(values, _native.count(model), allow_nonfinite))


def checked_values(values: object, count: int, allow_nonfinite: bool) -> npt.NDArray[np.float32]:
    """values as a native, contiguous float32 array, once it has passed every test."""
    if not isinstance(values, np.ndarray) or isinstance(values, np.ma.MaskedArray):
        raise TypeError(f"weights come as a NumPy float32 array, not {type(values).__name__}")
    if values.dtype.kind != "f" or values.dtype.itemsize != 4:
        raise TypeError(
            f"weights come as float32, not {values.dtype}: convert them with values.astype(np.float32) "
            "if rounding them to float32 is what you want"
        )
    if values.shape != (count,):
        raise ValueError(f"this model has {count} parameters; the weights have shape {values.shape}, not ({count},)")
    targets = np.ascontiguousarray(values, dtype=np.float32)  # native byte order
    if not allow_nonfinite:
        bad = ~np.isfinite(targets)
        if bad.any():
            raise ValueError(
                f"weight {int(np.argmax(bad))} is {targets[bad][0]} ({int(bad.sum())} of {count} are infinite or "
                "NaN); allow_nonfinite=True sets them all the same"
            )
    return targets


def require_module(model: object, function: str) -> Module:
    """model itself if it is a network, else a TypeError naming function."""
    if isinstance(model, Module):
        return model
    raise TypeError(f"{function} takes a network (MLP, Layer or Neuron), not {type(model).__name__}")
