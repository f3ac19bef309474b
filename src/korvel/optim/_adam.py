"""Adam, and AdamW's decoupled weight decay."""
from __future__ import annotations

import math
from typing import Any
import operator

import numpy as np
import numpy.typing as npt
from _korvel import MLP

from korvel import _native
from korvel.optim._optimizer import Optimizer, State, float32, hyperparameter, require_names, state_array

NAMES = {"step", "exp_avg", "exp_avg_sq"}


class Adam(Optimizer):
    """Adam as torch.optim.Adam computes it for one float32 tensor, each
    array operation rounded to float32 and each number of one step (the
    bias corrections, the step size) computed in float64 first, as there:

        t = t + 1
        g = grad + weight_decay * w
        m = m + (1 - beta1) * (g - m)
        v = beta2 * v + (1 - beta2) * g * g
        w = w + (-lr / (1 - beta1 ** t)) * m / (sqrt(v) / sqrt(1 - beta2 ** t) + eps)

    m moves toward g as torch's lerp does, the same as beta1 * m +
    (1 - beta1) * g. The state is the step count t and the moving averages m
    and v.
    """

    def __init__(
        self,
        model: MLP,
        lr: float = 1e-3,
        betas: tuple[float, float] = (0.9, 0.999),
        eps: float = 1e-8,
        weight_decay: float = 0.0,
    ) -> None:
        super().__init__(model, lr)
        if not isinstance(betas, (tuple, list)) or len(betas) != 2:
            raise TypeError(f"betas is a pair of numbers (beta1, beta2), not {betas!r}")
        self.betas = (hyperparameter("betas[0]", betas[0], below=1.0), hyperparameter("betas[1]", betas[1], below=1.0))
        self.eps = hyperparameter("eps", eps)
        if self.eps == 0:
            raise ValueError("eps must be above 0: it keeps the step finite where a gradient has always been 0")
        self.weight_decay = hyperparameter("weight_decay", weight_decay)
        count = self.parameter_count
        self.step_count = 0
        self.exp_avg: npt.NDArray[np.float32] = np.zeros(count, dtype=np.float32)
        self.exp_avg_sq: npt.NDArray[np.float32] = np.zeros(count, dtype=np.float32)
        # The moments the next step writes.
        self.new_exp_avg: npt.NDArray[np.float32] = np.empty(count, dtype=np.float32)
        self.new_exp_avg_sq: npt.NDArray[np.float32] = np.empty(count, dtype=np.float32)

    def native_step(self) -> bool:
        beta1, beta2 = self.betas
        t = self.step_count + 1
        decoupled = bool(self.weight_decay) and self.decoupled_weight_decay
        # The moments and the step count move on in the call that sets the
        # weights (Note [Updates an interrupt cannot split], bindings.h); the
        # arrays the step replaces are the ones the next one writes.
        changes = {
            "step_count": t,
            "exp_avg": self.new_exp_avg, "new_exp_avg": self.exp_avg,
            "exp_avg_sq": self.new_exp_avg_sq, "new_exp_avg_sq": self.exp_avg_sq,
        }
        return _native.adam_step(
            vars(self),
            changes,
            self.model,
            self.new_weights,
            self.values_before,
            self.gradients_before,
            one_minus_beta1=float32(1.0 - beta1),
            beta2=float32(beta2),
            one_minus_beta2=float32(1.0 - beta2),
            step_size=float32(-(self.lr / (1.0 - beta1**t))),
            root_correction=float32(math.sqrt(1.0 - beta2**t)),
            eps=float32(self.eps),
            weight_decay=float32(self.weight_decay) if self.weight_decay and not decoupled else None,
            decay_factor=float32(1.0 - self.lr * self.weight_decay) if decoupled else None,
            exp_avg=self.exp_avg,
            exp_avg_sq=self.exp_avg_sq,
            new_exp_avg=self.new_exp_avg,
            new_exp_avg_sq=self.new_exp_avg_sq,
        )

    def new_state(self) -> State:
        return {"exp_avg": self.new_exp_avg, "exp_avg_sq": self.new_exp_avg_sq}

    def state_dict(self) -> State:
        return {"step": np.array(self.step_count), "exp_avg": self.exp_avg.copy(), "exp_avg_sq": self.exp_avg_sq.copy()}

    def prepared_state(self, state: State) -> dict[str, Any]:
        require_names(state, NAMES)
        count = self.parameter_count
        exp_avg, exp_avg_sq = state_array(state, "exp_avg", count), state_array(state, "exp_avg_sq", count)
        step = state_step(state)
        if (exp_avg_sq < 0).any():
            raise ValueError("the state's 'exp_avg_sq' holds negative values: a mean of squares is never below 0")
        return {"step_count": step, "exp_avg": exp_avg, "exp_avg_sq": exp_avg_sq}


class AdamW(Adam):
    """Adam with decoupled weight decay, as torch.optim.AdamW: the weights
    shrink by w = w * (1 - lr * weight_decay) before the update, and the
    gradient is left as it is."""

    decoupled_weight_decay = True

    def __init__(
        self,
        model: MLP,
        lr: float = 1e-3,
        betas: tuple[float, float] = (0.9, 0.999),
        eps: float = 1e-8,
        weight_decay: float = 1e-2,
    ) -> None:
        super().__init__(model, lr, betas, eps, weight_decay)


def state_step(state: State) -> int:
    if "step" not in state:
        raise ValueError(f"the state has no 'step': it holds {sorted(state)}")
    step = np.asarray(state["step"])
    if step.shape != () or step.dtype.kind not in "iu" or int(step) < 0:
        raise ValueError(f"the state's 'step' is {step!r}, not a count of steps")
    return operator.index(step.item())
