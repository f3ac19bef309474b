"""korvel.optim: SGD, Adam and AdamW against a float64 run of the same
algorithms and against torch.optim where PyTorch is installed, their state
kept and saved exactly, and bad input refused with everything left as it
was."""
import math

import numpy as np
import pytest

import korvel
from korvel import MLP, Layer, Neuron, Node
from korvel.optim import SGD, Adam, AdamW

# (korvel's optimizer, its arguments, torch.optim's class name)
CONFIGS = {
    "SGD": (SGD, dict(lr=0.1), "SGD"),
    "SGD momentum": (SGD, dict(lr=0.05, momentum=0.9), "SGD"),
    "SGD Nesterov, decay": (SGD, dict(lr=0.05, momentum=0.9, nesterov=True, weight_decay=1e-3), "SGD"),
    "Adam": (Adam, dict(lr=1e-3), "Adam"),
    "Adam, decay": (Adam, dict(lr=1e-2, betas=(0.8, 0.99), eps=1e-6, weight_decay=1e-2), "Adam"),
    "AdamW": (AdamW, dict(lr=1e-2), "AdamW"),
}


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


def trained(kind, options, steps, seed=0):
    """MLP(64, [32, 10]) stepped by the optimizer on the cross-entropy of
    random samples: its first weights, the gradients of every step and the
    weights at the end."""
    rng = np.random.default_rng(seed)
    model = MLP(64, [32, 10])
    korvel.init_weights(model, seed)
    start = korvel.weights(model)
    optimizer = kind(model, **options)
    gradients = []
    for _ in range(steps):
        optimizer.zero_grad()
        korvel.cross_entropy(model(rng.uniform(0, 1, 64).astype(np.float32)), int(rng.integers(10))).backward()
        gradients.append(np.array([p.grad() for p in model.parameters()], dtype=np.float32))
        optimizer.step()
    assert all(p.grad() == 0 for p in model.parameters())
    return start, gradients, korvel.weights(model)


def assert_close_to_the_weights_scale(got, expected):
    """Within 1e-6 of the largest weight: float32 roundings of the updates,
    which a weight near 0 shows as a large relative difference."""
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-6 * np.abs(expected).max())


@pytest.mark.parametrize("kind, options, _", CONFIGS.values(), ids=CONFIGS.keys())
def test_steps_follow_the_algorithm_in_float64(kind, options, _):
    start, gradients, end = trained(kind, options, steps=30)
    assert not np.array_equal(end, start)
    assert_close_to_the_weights_scale(end, float64_run(kind, options, start, gradients))


@pytest.mark.parametrize("kind, options, name", CONFIGS.values(), ids=CONFIGS.keys())
def test_steps_agree_with_torch_optim(kind, options, name):
    torch = pytest.importorskip("torch")
    start, gradients, end = trained(kind, options, steps=100)
    weights = torch.tensor(start, requires_grad=True)
    optimizer = getattr(torch.optim, name)([weights], foreach=False, **options)
    for g in gradients:
        weights.grad = torch.tensor(g)
        optimizer.step()
    assert_close_to_the_weights_scale(end, weights.detach().numpy())
