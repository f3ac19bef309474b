"""Stochastic gradient descent, with momentum and weight decay."""
from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
from _korvel import MLP

from korvel import _native
from korvel.optim._optimizer import Optimizer, State, float32, hyperparameter, require_names, state_array

MOMENTUM_BUFFER = "momentum_buffer"


class SGD(Optimizer):
    """Gradient descent as torch.optim.SGD computes it for one float32
    tensor (without dampening), each operation rounded to float32:

        g = grad + weight_decay * w
        b = g on the first step, else momentum * b + g
        g = g + momentum * b with nesterov, else b
        w = w - lr * g

    With momentum 0 there is no b and the step is w - lr * g. The state is
    b, the momentum buffer, once the first step has made it.
    """

    def __init__(
        self, model: MLP, lr: float, momentum: float = 0.0, nesterov: bool = False, weight_decay: float = 0.0
    ) -> None:
        super().__init__(model, lr)
        self.momentum = hyperparameter("momentum", momentum)
        self.weight_decay = hyperparameter("weight_decay", weight_decay)
        if not isinstance(nesterov, bool):
            raise TypeError(f"nesterov is True or False, not {type(nesterov).__name__}")
        if nesterov and self.momentum == 0:
            raise ValueError("nesterov=True takes a momentum above 0")
        self.nesterov = nesterov
        self.momentum_buffer: npt.NDArray[np.float32] | None = None
        # The array the next step writes the buffer into, made when one needs it.
        self.new_buffer: npt.NDArray[np.float32] | None = None

    def native_step(self) -> bool:
        momentum = float32(self.momentum) if self.momentum else None
        new_buffer = None if momentum is None else self.spare_buffer()
        # The buffer moves on in the call that sets the weights (Note [Updates
        # an interrupt cannot split], bindings.h); the one it replaces is the
        # one the next step writes.
        changes = {} if momentum is None else {"momentum_buffer": new_buffer, "new_buffer": self.momentum_buffer}
        return _native.sgd_step(
            vars(self),
            changes,
            self.model,
            self.new_weights,
            self.values_before,
            self.gradients_before,
            lr=float32(self.lr),
            momentum=momentum,
            nesterov=bool(self.nesterov),
            weight_decay=float32(self.weight_decay) if self.weight_decay else None,
            buffer=None if momentum is None else self.momentum_buffer,
            new_buffer=new_buffer,
        )

    def spare_buffer(self) -> npt.NDArray[np.float32]:
        """The array the next step writes its buffer into."""
        if self.new_buffer is None:
            self.new_buffer = np.empty(self.parameter_count, dtype=np.float32)
        return self.new_buffer

    def new_state(self) -> State:
        return {MOMENTUM_BUFFER: self.spare_buffer()} if self.momentum else {}

    def state_dict(self) -> State:
        return {} if self.momentum_buffer is None else {MOMENTUM_BUFFER: self.momentum_buffer.copy()}

    def prepared_state(self, state: State) -> dict[str, Any]:
        require_names(state, {MOMENTUM_BUFFER} if self.momentum else set())
        buffer = state_array(state, MOMENTUM_BUFFER, self.parameter_count) if state else None
        return {"momentum_buffer": buffer}
