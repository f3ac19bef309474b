"""What every optimizer shares: a step of every parameter is one call into
the engine (korvel._native), which computes the update in float32 and sets
the weights only where every new value is finite. The numbers of a step
(rates, bias corrections) are formed here, in Python floats, and rounded to
float32 before the call, so that no platform's library computes them."""
from __future__ import annotations

import math
import numbers
from typing import Any, NoReturn

import numpy as np
import numpy.typing as npt
from _korvel import MLP

from korvel import _native
from korvel._network import require_mlp

State = dict[str, npt.NDArray[Any]]


class Optimizer:
    """Steps an MLP's parameters with their gradients, as torch.optim's
    optimizers do a list of float32 tensors: opt.zero_grad(),
    loss.backward(), opt.step()."""

    # AdamW's weight decay shrinks the weights before the update; the others'
    # adds weight_decay * w to the gradient.
    decoupled_weight_decay = False

    def __init__(self, model: MLP, lr: float) -> None:
        self.model: MLP = require_mlp(model, type(self).__name__)
        """The network the optimizer steps."""
        self._lr = hyperparameter("lr", lr)
        # An MLP's parameters are the same nodes for its whole life.
        self.parameter_count = _native.count(model)
        self.weight_decay = 0.0
        # The new weights of a refused step, which its message names.
        self.new_weights: npt.NDArray[np.float32] = np.empty(self.parameter_count, dtype=np.float32)
        # Where a step keeps the values and gradients it replaces, to put
        # them back where it refuses.
        self.values_before: npt.NDArray[np.float32] = np.empty(self.parameter_count, dtype=np.float32)
        self.gradients_before: npt.NDArray[np.float32] = np.empty(self.parameter_count, dtype=np.float32)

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
        with np.errstate(over="ignore"):  # a number rounded to an infinity is refused with the step
            taken = self.native_step()
        if not taken:
            self.refuse()

    def native_step(self) -> bool:
        """Steps every parameter in one call into the engine, the new state
        written into new_state(): True, with the state taken on, if every
        value was finite; else False, with the model and the state as they
        were and the new weights in new_weights."""
        raise NotImplementedError

    def new_state(self) -> State:
        """The arrays the last step wrote its state into, by name."""
        raise NotImplementedError

    def refuse(self) -> NoReturn:
        """The error of a refused step: the engine refuses one exactly where
        one of these values is not finite, and they are named in this order."""
        require_finite(_native.values(self.model), "weight", "a network holding one cannot be stepped")
        require_finite(_native.gradients(self.model), "gradient", "the step is refused")
        require_finite(self.new_weights, "updated weight", "the step is refused")
        for name, array in self.new_state().items():
            require_finite(array, f"{name!r} value", "the step is refused")
        raise AssertionError("the engine refused a step whose values are all finite")

    def state_dict(self) -> State:
        """The state the updates carry from step to step, as copies of its
        NumPy arrays by name."""
        raise NotImplementedError

    def load_state_dict(self, state: State) -> None:
        """Sets the state to copies of arrays that state_dict gave, from this
        optimizer or another of its kind on a network of the same size. A
        missing or unknown name, a wrong shape or type, or a value that is not
        finite gets a ValueError, and the state stays as it was."""
        # One call sets every attribute, so that no interrupt can split them.
        vars(self).update(self.prepared_state(state))

    def prepared_state(self, state: State) -> dict[str, Any]:
        """The attributes that load_state_dict sets for state, checked as it
        checks them; nothing is changed."""
        raise NotImplementedError


def float32(value: float) -> float:
    """value rounded to float32, as NumPy rounds it, as a Python float."""
    return float(np.float32(value))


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
    if array.dtype.kind != "f" or array.dtype.itemsize != 4 or array.shape != (count,):
        raise ValueError(
            f"the state's {name!r} is {array.dtype} of shape {array.shape}, not float32 of shape ({count},)"
        )
    require_finite(array, f"{name!r} value", "the state is refused")
    return array.astype(np.float32)  # a native-order copy, of either byte order


def require_names(state: State, names: set[str]) -> None:
    if not isinstance(state, dict):
        raise TypeError(f"a state is a dict of NumPy arrays by name, not {type(state).__name__}")
    unknown = set(state) - names
    if unknown:
        raise ValueError(f"the state holds {sorted(unknown)}, which this optimizer does not know")
