"""Train a small network to separate two interleaving half-moons, then draw it.

Every point goes through the network as a float32 array; the loss is built
from the output nodes with ordinary arithmetic, then one reverse pass and one
gradient-descent step per epoch. With matplotlib installed (the package's
"plot" extra) the loss curve and the learned decision boundary are saved as
korvel-demo.png in the current directory.
"""
from __future__ import annotations

import sys
from pathlib import Path
from typing import TextIO

import numpy as np
import numpy.typing as npt

from korvel import MLP, Node

STEPS = 600
PLOT = Path("korvel-demo.png")

Points = npt.NDArray[np.float32]


def half_moons(n: int, noise: float = 0.1, seed: int = 0) -> tuple[Points, list[float]]:
    """n points on two interleaving half circles, labelled -1 and +1."""
    rng = np.random.default_rng(seed)
    upper = n // 2
    angles = rng.uniform(0.0, np.pi, n)
    x = np.where(np.arange(n) < upper, np.cos(angles), 1.0 - np.cos(angles))
    y = np.where(np.arange(n) < upper, np.sin(angles), 0.5 - np.sin(angles))
    points = np.stack([x, y], axis=1) + rng.normal(0.0, noise, (n, 2))
    labels = [-1.0 if i < upper else 1.0 for i in range(n)]
    return points.astype(np.float32), labels


def learning_rate(step: int) -> float:
    """Falls linearly from 0.2 to 0.02: long strides while the fit is poor,
    short ones at the end, where long ones make the loss bounce."""
    return 0.2 * (1.0 - 0.9 * (step - 1) / STEPS)


def accuracy(outputs: list[float], labels: list[float]) -> float:
    """The share of outputs on the same side of 0 as their label."""
    return sum((out > 0) == (y > 0) for out, y in zip(outputs, labels)) / len(labels)


def epoch(model: MLP, points: Points, labels: list[float], lr: float) -> tuple[float, float]:
    """One full-batch step on a mean squared error; returns the loss and the
    accuracy of the model as it was before the step."""
    outputs = [model(p)[0] for p in points]
    # Subtraction takes nodes only, so the label is added negated. Starting
    # the sum at a node keeps its type Node (sum starts at the int 0).
    squares = ((out + (-y)) * (out + (-y)) for out, y in zip(outputs, labels))
    loss = sum(squares, Node(0.0)) * (1.0 / len(points))
    loss.backward()
    model.step(lr)
    return loss.data(), accuracy([out.data() for out in outputs], labels)


class Progress:
    """Shows step, loss and accuracy while training: rewritten in place on a
    terminal, one plain line every `every` steps anywhere else (a log, a pipe)."""

    def __init__(self, total: int, stream: TextIO, every: int = 50) -> None:
        self.total = total
        self.stream = stream
        self.every = every
        self.in_place = stream.isatty()

    def show(self, step: int, loss: float, accuracy: float) -> None:
        line = f"step {step:{len(str(self.total))}d}/{self.total}  loss {loss:7.4f}  accuracy {accuracy:4.0%}"
        if self.in_place:
            self.stream.write("\r" + line)
            self.stream.flush()
        elif step == 1 or step % self.every == 0 or step == self.total:
            print(line, file=self.stream)

    def close(self) -> None:
        if self.in_place:
            self.stream.write("\n")


def outputs_on_grid(model: MLP, points: Points, size: int = 60) -> tuple[Points, Points, Points]:
    """The model's output on a size x size grid around the points."""
    low, high = points.min(axis=0) - 0.5, points.max(axis=0) + 0.5
    xs, ys = np.meshgrid(
        np.linspace(low[0], high[0], size, dtype=np.float32),
        np.linspace(low[1], high[1], size, dtype=np.float32),
    )
    grid = np.stack([xs.ravel(), ys.ravel()], axis=1)
    zs = np.array([model(p)[0].data() for p in grid], dtype=np.float32)
    return xs, ys, zs.reshape(xs.shape)


def save_plot(model: MLP, points: Points, labels: list[float], losses: list[float], path: Path) -> bool:
    """Draws the loss curve and the decision boundary into path (PNG); False
    when matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")  # draws into files only: no window, no display needed
    import matplotlib.pyplot as plt

    figure, (curve, boundary) = plt.subplots(1, 2, figsize=(11, 4.5))
    curve.plot(range(1, len(losses) + 1), losses)
    curve.set(title="Training loss", xlabel="step", ylabel="mean squared error", yscale="log")

    xs, ys, zs = outputs_on_grid(model, points)
    limit = float(np.abs(zs).max())
    filled = boundary.contourf(xs, ys, zs, levels=20, cmap="coolwarm", vmin=-limit, vmax=limit, alpha=0.6)
    # Placed against the map, and as tall as it, which the equal aspect makes
    # shorter than the figure.
    bar = boundary.inset_axes((1.03, 0.0, 0.04, 1.0))
    figure.colorbar(filled, cax=bar, label="network output")
    if zs.min() < 0.0 < zs.max():  # a model may put the whole grid on one side
        boundary.contour(xs, ys, zs, levels=[0.0], colors="black", linewidths=1.5)
    # Each class in the colour of its end of the scale.
    colours = matplotlib.colormaps["coolwarm"]
    for label, end in ((-1.0, 0.0), (1.0, 1.0)):
        members = np.array(labels) == label
        boundary.scatter(
            points[members, 0], points[members, 1], color=colours(end), edgecolors="black", label=f"label {label:+.0f}"
        )
    boundary.legend(loc="upper right")
    boundary.set(title="Decision boundary (output = 0)", xlabel="x", ylabel="y", aspect="equal")

    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return True


def main() -> None:
    points, labels = half_moons(100)
    model = MLP(2, [16, 16, 1])
    print(f"training MLP(2, [16, 16, 1]) with {len(model.parameters())} parameters on {len(points)} points")
    progress = Progress(STEPS, sys.stdout)
    losses = []
    for step in range(1, STEPS + 1):
        loss, before = epoch(model, points, labels, learning_rate(step))
        losses.append(loss)
        progress.show(step, loss, before)
    progress.close()
    final = accuracy([model(p)[0].data() for p in points], labels)
    print(f"final training accuracy: {final:.0%}")
    if save_plot(model, points, labels, losses, PLOT):
        print(f"wrote the loss curve and the decision boundary to {PLOT.resolve()}")
    else:
        print("plot skipped: matplotlib is not installed (pip install matplotlib, or the package's plot extra)")


if __name__ == "__main__":
    main()
