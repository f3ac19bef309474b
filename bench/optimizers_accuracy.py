"""How closely korvel.optim follows torch.optim.

Trains MLP(64, [32, 10]) for 100 steps on the cross-entropy of random
samples under each optimizer, feeds torch.optim (foreach=False, float32)
the same gradients from the same first weights, and prints the largest
difference between the two sets of weights: in units in the last place of
each weight, in units of the largest weight's, and beside the error of
either against a float64 run of the same textbook formulas.

    .venv-bench/bin/python bench/optimizers_accuracy.py     # Python 3.11 with PyTorch
"""
from __future__ import annotations

import os
import sys
from typing import Any

import numpy as np
import torch

import korvel
from korvel.optim import SGD, Adam, AdamW

# The float64 reference the tests use too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from optimizer_reference import float64_run  # noqa: E402

STEPS = 100
# (name, korvel's class, torch.optim's class name, the options of both)
CASES: list[tuple[str, Any, str, dict[str, Any]]] = [
    ("SGD", SGD, "SGD", dict(lr=0.1)),
    ("SGD, momentum", SGD, "SGD", dict(lr=0.05, momentum=0.9)),
    ("SGD, Nesterov, decay", SGD, "SGD", dict(lr=0.05, momentum=0.9, nesterov=True, weight_decay=1e-3)),
    ("Adam", Adam, "Adam", dict(lr=1e-3)),
    ("Adam, decay", Adam, "Adam", dict(lr=1e-2, weight_decay=1e-2)),
    ("AdamW", AdamW, "AdamW", dict(lr=1e-2)),
]


def ulps(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """The distance between float32 numbers in steps of the float32 grid."""
    ordered = [np.where(x.view(np.int32) < 0, -(x.view(np.int32) & 0x7FFFFFFF), x.view(np.int32)) for x in (a, b)]
    return np.abs(ordered[0].astype(np.int64) - ordered[1])


def main() -> None:
    print(f"PyTorch {torch.__version__}; {STEPS} steps of MLP(64, [32, 10]) (2,410 parameters)")
    print(f"{'optimizer':22} {'same bits':>9} {'max ulps':>8} {'in ulps of max|w|':>17} "
          f"{'max |k - t|':>11} {'max |k - f64|':>13} {'max |t - f64|':>13}")
    for name, kind, torch_name, options in CASES:
        rng = np.random.default_rng(0)
        model = korvel.MLP(64, [32, 10])
        korvel.init_weights(model, 0)
        start = korvel.weights(model)
        optimizer = kind(model, **options)
        weights = torch.tensor(start, requires_grad=True)
        reference = getattr(torch.optim, torch_name)([weights], foreach=False, **options)
        gradients = []
        for _ in range(STEPS):
            optimizer.zero_grad()
            korvel.cross_entropy(model(rng.uniform(0, 1, 64).astype(np.float32)), int(rng.integers(10))).backward()
            gradients.append(np.array([p.grad() for p in model.parameters()], dtype=np.float32))
            optimizer.step()
            weights.grad = torch.tensor(gradients[-1])
            reference.step()
        ours, theirs = korvel.weights(model), weights.detach().numpy()
        exact = float64_run(kind, options, start, gradients)
        largest = np.abs(theirs).max()
        difference = np.abs(ours.astype(np.float64) - theirs)
        print(f"{name:22} {np.mean(ours == theirs):9.1%} {ulps(ours, theirs).max():8d} "
              f"{difference.max() / np.spacing(largest):17.1f} {difference.max():11.2e} "
              f"{np.abs(ours - exact).max():13.2e} {np.abs(theirs - exact).max():13.2e}")


if __name__ == "__main__":
    main()
