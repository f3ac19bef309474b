"""What every optimizer shares: it reads a network's gradients, computes
the new weights in float32 with NumPy, and sets them exactly through
backward and step. Without weight decay an update only adds to each weight,
which WeightAdder does without reading the weights; otherwise, or where it
refuses, the weights are read and set as set_weights sets them."""
from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np
import numpy.typing as npt
from _korvel import MLP

from korvel import _native
from korvel._network import require_mlp
from korvel._weight_adder import WeightAdder

State = dict[str, npt.NDArray[Any]]


class Optimizer:
    """Steps an MLP's parameters with their gradients, as torch.optim's
    optimizers do a list of float32 tensors: opt.zero_grad(),
    loss.backward(), opt.step()."""

    # AdamW's weight decay shrinks the weights before the update; the others'
    # adds weight_decay * w to the gradient.
    decoupled_weight_decay = False

    def __init__(self, model: MLP, lr: float) -> None:
        self.model = require_mlp(model, type(self).__name__)
        self._lr = hyperparameter("lr", lr)
        # An MLP's parameters are the same nodes for its whole life (step
        # changes their values in place), and reading them is a tenth of a
        # step: they are read once.
        self.parameters = model.parameters()
        self.weight_decay = 0.0
        self.adder: WeightAdder | None = None  # made at the first step that uses it

    @property
    def lr(self) -> float:
        """The learning rate, which may be set between steps, as a schedule
        does: a finite number >= 0."""
        return self._lr

    @lr.setter
    def lr(self, value: float) -> None:
        self._lr = hyperparameter("lr", value)

    def zero_grad(self) -> None:
        """Sets the gradient of every parameter of the model to 0."""
        self.model.zero_grad()

    def step(self) -> None:
        """Moves every parameter by its gradient, exactly to the float32 value
        the update computes; the gradients are 0 afterwards, as after
        MLP.step. A gradient or a weight that is not finite, or an update
        that overflows, gets a ValueError, and the model and the optimizer's
        state stay as they were."""
        gradients = _native.gradients(self.model)
        # Weight decay needs the weights; and a weight that is not finite is
        # named before a gradient that is not.
        values = self.finite_weights() if self.weight_decay or not np.isfinite(gradients).all() else None
        require_finite(gradients, "gradient", "the step is refused")
        with np.errstate(over="ignore", invalid="ignore"):  # an overflow is refused below
            base, increments, state = self.update(values, gradients)
        if base is None and all(np.isfinite(array).all() for array in state.values()) and self.add(increments):
            self.load_state_dict(state)
            return
        self.set_exactly(self.finite_weights() if values is None else values, base, increments, state)

    def finite_weights(self) -> npt.NDArray[np.float32]:
        values = _native.values(self.model)
        require_finite(values, "weight", "a network holding one cannot be stepped")
        return values

    def add(self, increments: npt.NDArray[np.float32]) -> bool:
        if self.adder is None:
            self.adder = WeightAdder(self.model, self.parameters)
        return self.adder.add(increments)

    def set_exactly(
        self,
        values: npt.NDArray[np.float32],
        base: npt.NDArray[np.float32] | None,
        increments: npt.NDArray[np.float32],
        state: State,
    ) -> None:
        """Sets the weights, whose values are read, to base + increments as
        set_weights would, once the new weights and state are found finite."""
        with np.errstate(over="ignore", invalid="ignore"):
            targets = (values if base is None else base) + increments
        require_finite(targets, "updated weight", "the step is refused")
        for name, array in state.items():
            require_finite(array, f"{name!r} value", "the step is refused")
        targets[targets == 0] = 0.0  # -0 is +0, the zero that step makes
        _native.set_values(self.model, targets)
        self.load_state_dict(state)

    def update(
        self, values: npt.NDArray[np.float32] | None, gradients: npt.NDArray[np.float32]
    ) -> tuple[npt.NDArray[np.float32] | None, npt.NDArray[np.float32], State]:
        """The new weights as base + increments, and the state after them:
        base is None where it is the weights as they are. values are the
        weights, read only where weight decay needs them."""
        g = gradients
        base = None
        if self.weight_decay and self.decoupled_weight_decay:
            assert values is not None
            base = values * np.float32(1.0 - self.lr * self.weight_decay)
        elif self.weight_decay:
            assert values is not None
            g = gradients + np.float32(self.weight_decay) * values
        increments, state = self.increments(g)
        return base, increments, state

    def increments(self, g: npt.NDArray[np.float32]) -> tuple[npt.NDArray[np.float32], State]:
        """What the update adds to the weights for the gradient g (weight
        decay added), and the state after it, computed from copies: nothing
        is changed here."""
        raise NotImplementedError

    def state_dict(self) -> State:
        """The state the updates carry from step to step, as copies of its
        NumPy arrays by name."""
        raise NotImplementedError

    def load_state_dict(self, state: State) -> None:
        """Sets the state to copies of arrays that state_dict gave, from this
        optimizer or another of its kind on a network of the same size. A
        missing or unknown name, a wrong shape or type, or a value that is not
        finite gets a ValueError, and the state stays as it was."""
        raise NotImplementedError


def hyperparameter(name: str, value: object, below: float = math.inf) -> float:
    """value as a float, if it is a real number from 0 up to, and not
    including, below."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} is a real number, not {type(value).__name__}")
    number = float(value)
    if not 0.0 <= number < below or math.isinf(number):
        within = "a finite number >= 0" if below == math.inf else f"a number >= 0 and < {below:g}"
        raise ValueError(f"{name} must be {within}, not {number}")
    return number


def require_finite(values: npt.NDArray[np.float32], what: str, consequence: str) -> None:
    bad = ~np.isfinite(values)
    if bad.any():
        index = int(np.argmax(bad))
        raise ValueError(f"{what} {index} is {values[index]} ({int(bad.sum())} are not finite): {consequence}")


def state_array(state: State, name: str, count: int) -> npt.NDArray[np.float32]:
    """A copy of state[name], if it is a finite float32 array of count values."""
    if name not in state:
        raise ValueError(f"the state has no {name!r}: it holds {sorted(state)}")
    array = np.asarray(state[name])
    if array.dtype != np.float32 or array.shape != (count,):
        raise ValueError(
            f"the state's {name!r} is {array.dtype} of shape {array.shape}, not float32 of shape ({count},)"
        )
    require_finite(array, f"{name!r} value", "the state is refused")
    return array.astype(np.float32)  # a native-order copy


def require_names(state: State, names: set[str]) -> None:
    if not isinstance(state, dict):
        raise TypeError(f"a state is a dict of NumPy arrays by name, not {type(state).__name__}")
    unknown = set(state) - names
    if unknown:
        raise ValueError(f"the state holds {sorted(unknown)}, which this optimizer does not know")
