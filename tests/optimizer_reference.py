"""References that the tests and bench/optimizers_accuracy.py hold
korvel.optim to: the optimizers' algorithms in float64, and their float32
arithmetic as korvel.optim first computed it, with NumPy."""
import math

import numpy as np

from korvel.optim import SGD, AdamW


def float64_run(kind, options, start, gradients):
    """The weights after one step per gradient, by the algorithms' textbook
    formulas in float64."""
    w = start.astype(np.float64)
    lr, decay = options["lr"], options.get("weight_decay", 0.0)
    if kind is SGD:
        momentum, buffer = options.get("momentum", 0.0), None
        for g in gradients:
            g = g + decay * w
            if momentum:
                buffer = g if buffer is None else momentum * buffer + g
                g = g + momentum * buffer if options.get("nesterov") else buffer
            w = w - lr * g
        return w
    beta1, beta2 = options.get("betas", (0.9, 0.999))
    eps = options.get("eps", 1e-8)
    decay = options.get("weight_decay", 1e-2 if kind is AdamW else 0.0)
    m = v = 0.0
    for t, g in enumerate(gradients, 1):
        if kind is AdamW:
            w = w * (1 - lr * decay)
        else:
            g = g + decay * w
        m = beta1 * m + (1 - beta1) * g
        v = beta2 * v + (1 - beta2) * g * g
        w = w - lr * (m / (1 - beta1**t)) / (np.sqrt(v / (1 - beta2**t)) + eps)
    return w


# Where the first optimizers added an update u to the weights in one reverse
# pass through a one-neuron network (bias 2**100, weights -u), the weights
# became w + u, except that a zero u left w as it was, -0 included. That
# network refused increments of 2**103 or more, and a weighted sum of the
# weights, 2**100 + sum(-u_i * w_i) in float32 left to right, that was not
# above 0 and finite. Where it refused, and for AdamW's decay, the weights
# were set to base + u with -0 made +0.
CARRIER_BIAS = np.float32(2.0**100)
LARGEST_INCREMENT = np.float32(2.0**103)


class Float32Steps:
    """korvel.optim's steps as its NumPy code computed them, every operation
    rounded to float32 in its order, for finite weights, gradients and
    updates: the weights and the state (as state_dict() gives it) after each
    step."""

    def __init__(self, kind, options, weights):
        self.kind, self.options = kind, options
        self.weights = weights.astype(np.float32)
        self.state = {}
        if kind is not SGD:
            zeros = np.zeros_like(self.weights)
            self.state = {"step": np.array(0), "exp_avg": zeros, "exp_avg_sq": zeros.copy()}

    def step(self, gradients):
        with np.errstate(over="ignore", invalid="ignore"):
            self.weights, self.state = self.stepped(self.weights, gradients.astype(np.float32))

    def stepped(self, w, g):
        lr = self.options["lr"]
        decay = self.options.get("weight_decay", 1e-2 if self.kind is AdamW else 0.0)
        if decay and self.kind is AdamW:
            base = w * np.float32(1.0 - lr * decay)
            increments, state = self.adam(g)
            return exactly(base + increments), state
        if decay:
            g = g + np.float32(decay) * w
        increments, state = self.sgd(g) if self.kind is SGD else self.adam(g)
        if carried(w, increments):
            return np.where(increments == 0, w, w + increments), state
        return exactly(w + increments), state

    def sgd(self, g):
        lr, momentum = np.float32(self.options["lr"]), self.options.get("momentum", 0.0)
        if not momentum:
            return -(lr * g), {}
        buffer = self.state.get("momentum_buffer")
        buffer = g.copy() if buffer is None else np.float32(momentum) * buffer + g
        g = g + np.float32(momentum) * buffer if self.options.get("nesterov") else buffer
        return -(lr * g), {"momentum_buffer": buffer}

    def adam(self, g):
        lr, eps = self.options["lr"], self.options.get("eps", 1e-8)
        beta1, beta2 = self.options.get("betas", (0.9, 0.999))
        m, v, t = self.state["exp_avg"], self.state["exp_avg_sq"], int(self.state["step"]) + 1
        m = m + np.float32(1.0 - beta1) * (g - m)
        v = v * np.float32(beta2) + np.float32(1.0 - beta2) * g * g
        step_size = lr / (1.0 - beta1**t)
        denominator = np.sqrt(v) / np.float32(math.sqrt(1.0 - beta2**t)) + np.float32(eps)
        return np.float32(-step_size) * m / denominator, {"step": np.array(t), "exp_avg": m, "exp_avg_sq": v}


def carried(w, u):
    if not np.all(np.abs(u) < LARGEST_INCREMENT):
        return False
    total = np.add.accumulate(np.concatenate([np.array([CARRIER_BIAS]), -u * w]))[-1]
    return bool(0 < total < np.inf)


def exactly(targets):
    targets[targets == 0] = 0.0
    return targets
