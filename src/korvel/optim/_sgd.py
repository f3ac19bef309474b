"""Stochastic gradient descent, with momentum and weight decay."""
from __future__ import annotations

import numpy as np
import numpy.typing as npt
from _korvel import MLP

from korvel.optim._optimizer import Optimizer, State, hyperparameter, require_names, state_array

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

    def increments(self, g: npt.NDArray[np.float32]) -> tuple[npt.NDArray[np.float32], State]:
        lr, momentum = np.float32(self.lr), np.float32(self.momentum)
        # w + -(lr * g) is w - lr * g, bit for bit.
        if not self.momentum:
            return -(lr * g), {}
        buffer = g.copy() if self.momentum_buffer is None else momentum * self.momentum_buffer + g
        g = g + momentum * buffer if self.nesterov else buffer
        return -(lr * g), {MOMENTUM_BUFFER: buffer}

    def state_dict(self) -> State:
        return {} if self.momentum_buffer is None else {MOMENTUM_BUFFER: self.momentum_buffer.copy()}

    def load_state_dict(self, state: State) -> None:
        require_names(state, {MOMENTUM_BUFFER} if self.momentum else set())
        buffer = state_array(state, MOMENTUM_BUFFER, len(self.parameters)) if state else None
        self.momentum_buffer = buffer
