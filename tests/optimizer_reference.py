"""The optimizers' algorithms in float64, the reference that the tests and
bench/optimizers_accuracy.py hold korvel.optim and torch.optim to."""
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
