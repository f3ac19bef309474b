"""Train a small network to separate two interleaving half-moons.

Every point goes through the network as a float32 array; the loss is built
from the output nodes with ordinary arithmetic, then one reverse pass and one
gradient-descent step per epoch.
"""
import numpy as np

import _korvel as K


def half_moons(n, noise=0.1, seed=0):
    """n points on two interleaving half circles, labelled -1 and +1."""
    rng = np.random.default_rng(seed)
    upper = n // 2
    angles = rng.uniform(0.0, np.pi, n)
    x = np.where(np.arange(n) < upper, np.cos(angles), 1.0 - np.cos(angles))
    y = np.where(np.arange(n) < upper, np.sin(angles), 0.5 - np.sin(angles))
    points = np.stack([x, y], axis=1) + rng.normal(0.0, noise, (n, 2))
    labels = [-1.0 if i < upper else 1.0 for i in range(n)]
    return points.astype(np.float32), labels


def epoch(model, points, labels, lr):
    """One full-batch step on a mean squared error; returns (loss, accuracy)."""
    outputs = [model(p)[0] for p in points]
    loss = sum((out + (-y)) * (out + (-y)) for out, y in zip(outputs, labels)) * (1.0 / len(points))
    loss.backward()
    model.step(lr)
    correct = sum((out.data() > 0) == (y > 0) for out, y in zip(outputs, labels))
    return loss.data(), correct / len(points)


def main():
    points, labels = half_moons(100)
    model = K.MLP(2, [16, 16, 1])
    print(f"training MLP(2, [16, 16, 1]) with {len(model.parameters())} parameters on {len(points)} points")
    for step in range(1, 401):
        loss, accuracy = epoch(model, points, labels, lr=0.2)
        if step % 50 == 0 or step == 1:
            print(f"step {step:3d}  loss {loss:.4f}  accuracy {accuracy:.0%}")
    print(f"final training accuracy: {accuracy:.0%}")


if __name__ == "__main__":
    main()
