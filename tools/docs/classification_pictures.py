"""Draws the pictures of docs/classification.md into docs/classification/:
softmax.svg, the graph of softmax's first output for three logits after a
reverse pass, cross-entropy.svg, the graph of one sample's cross-entropy
over the same logits after a reverse pass, and loss.png, the digits example's mean cross-entropy per
epoch under each optimizer. Needs Graphviz or grandalf, matplotlib and
scikit-learn (korvel's "examples" extra).

    python tools/docs/classification_pictures.py
"""
from __future__ import annotations

import importlib.util
from pathlib import Path
from typing import Any

import matplotlib
import numpy as np

import korvel
from korvel import MLP, Node

ROOT = Path(__file__).resolve().parents[2]
HERE = ROOT / "docs" / "classification"
EXAMPLE = ROOT / "examples" / "digits.py"


def draw_softmax() -> None:
    x0, x1, x2 = Node(2.0), Node(1.0), Node(-1.0)
    p0, p1, p2 = korvel.softmax([x0, x1, x2])
    p0.backward()
    korvel.draw(p0, HERE / "softmax.svg", names={"x0": x0, "x1": x1, "x2": x2, "p0": p0})


def draw_cross_entropy() -> None:
    x0, x1, x2 = Node(2.0), Node(1.0), Node(-1.0)
    loss = korvel.cross_entropy([x0, x1, x2], 0)
    loss.backward()
    korvel.draw(loss, HERE / "cross-entropy.svg", names={"x0": x0, "x1": x1, "x2": x2, "loss": loss})


def digits_example() -> Any:
    found = importlib.util.spec_from_file_location("digits", EXAMPLE)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def plot_losses(epochs: int = 20, seed: int = 0) -> None:
    digits = digits_example()
    train_x, train_y, _, _ = digits.digits(seed)
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axis = plt.subplots(figsize=(6.4, 3.6))
    for name in digits.OPTIMIZERS:
        model = MLP(64, [32, 10])
        korvel.init_weights(model, seed)
        first = digits.FIRST_RATES["cross-entropy", name]
        optimizer = digits.make_optimizer(model, name, first)
        rng = np.random.default_rng(seed)
        losses = []
        for epoch in range(1, epochs + 1):
            optimizer.lr = digits.learning_rate(first, epoch, epochs)
            losses.append(digits.train_epoch(optimizer, "cross-entropy", train_x, train_y, rng)[0])
        axis.plot(range(1, epochs + 1), losses, marker="o", markersize=3, label=f"{name} (rate {first:g})")
        print(f"{name}: mean loss {losses[0]:.3f} after the first epoch, {losses[-1]:.4f} after the last")
    axis.set_yscale("log")
    axis.set_xlabel("epoch")
    axis.set_ylabel("mean cross-entropy (training)")
    axis.set_title("MLP(64, [32, 10]) on 1,347 digits")
    axis.legend()
    figure.tight_layout()
    figure.savefig(HERE / "loss.png", dpi=100)


if __name__ == "__main__":
    draw_softmax()
    draw_cross_entropy()
    plot_losses()
