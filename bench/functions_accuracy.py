"""Accuracy and node cost of korvel.exp, korvel.log, korvel.tanh and
korvel.sigmoid.

For each function, over a dense grid of float32 inputs across its range
(with the edges, 0, tiny values and their negatives; for log, the positive
normal float32 numbers, evenly in the exponent and densely from 1/4 to 4),
compares the value and
the gradient that backward() gives the input against PyTorch's float32
function and its autograd, when PyTorch is installed, and against a float64
reference of the formula and its derivative. Then counts the nodes each
function adds to a graph.

The agreement asked of the functions is a relative error of 1e-5, or an
absolute error of 1e-6 near zero. The two meet at a reference of magnitude
0.1, so the table gives the worst relative error where |reference| >= 0.1,
the worst absolute error where |reference| < 0.1, and, for the whole
picture, the worst relative error wherever the reference is a normal float32.
A second table gives the worst error in units in the last place (ulps)
against the float64 reference rounded to float32, over the same inputs.

    make functions-accuracy     # in .venv-bench, Python 3.11 with PyTorch
    python bench/functions_accuracy.py [--points N]
"""
from __future__ import annotations

import argparse
import math
from collections.abc import Callable, Sequence

import numpy as np

import korvel
from korvel import Node
from korvel._graph import walk

SMALLEST_NORMAL = float(np.finfo(np.float32).tiny)


def exp_derivative(x: float) -> float:
    return math.exp(x)


def tanh_derivative(x: float) -> float:
    u = math.exp(-2 * abs(x))  # 1 - tanh(x)**2, without its cancellation
    return 4 * u / (1 + u) ** 2


def sigmoid(x: float) -> float:
    u = math.exp(-abs(x))
    return 1 / (1 + u) if x >= 0 else u / (1 + u)


def sigmoid_derivative(x: float) -> float:
    u = math.exp(-abs(x))
    return u / (1 + u) ** 2


def log_derivative(x: float) -> float:
    return 1 / x


# name, korvel's function, float64 value and derivative, range, its limit
# (None: the positive normal numbers)
Function = Callable[[float], float]
FUNCTIONS: list[tuple[str, Callable[[Node], Node], Function, Function, float | None]] = [
    ("exp", korvel.exp, math.exp, exp_derivative, 80.0),
    ("log", korvel.log, math.log, log_derivative, None),
    ("tanh", korvel.tanh, math.tanh, tanh_derivative, 100.0),
    ("sigmoid", korvel.sigmoid, sigmoid, sigmoid_derivative, 100.0),
]


def grid(limit: float, points: int) -> np.ndarray:
    """float32 inputs from -limit to limit: evenly spaced, plus 0, -0, the
    edges, and tiny values of both signs."""
    tiny = [1e-45, 1e-38, 1e-30, 1e-20, 1e-10, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2]
    special = [0.0, -0.0, limit, -limit] + tiny + [-t for t in tiny]
    return np.concatenate([np.linspace(-limit, limit, points), special]).astype(np.float32)


def positive_grid(points: int) -> np.ndarray:
    """float32 inputs from the smallest normal number to the largest finite
    one, evenly in the exponent, and evenly from 1/4 to 4, with 1 and its
    neighbours."""
    largest = float(np.finfo(np.float32).max)
    one = np.float32(1)
    special = [1.0, float(np.nextafter(one, np.float32(0))), float(np.nextafter(one, np.float32(2)))]
    evenly = [np.geomspace(SMALLEST_NORMAL, largest, points // 2), np.linspace(0.25, 4.0, points // 2)]
    return np.concatenate(evenly + [special]).astype(np.float32)


def korvel_values_and_gradients(function: Callable[[Node], Node], xs: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    values, gradients = [], []
    for x in xs:
        node = Node(float(x))
        result = function(node)
        result.backward()
        values.append(result.data())
        gradients.append(node.grad())
    return np.array(values), np.array(gradients)


def torch_values_and_gradients(name: str, xs: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    import torch

    x = torch.tensor(xs, dtype=torch.float32, requires_grad=True)
    y = getattr(torch, name)(x)
    y.sum().backward()
    assert x.grad is not None
    return y.detach().double().numpy(), x.grad.double().numpy()


def errors(got: np.ndarray, reference: np.ndarray) -> tuple[float, float, float]:
    """Worst relative error where |reference| >= 0.1, worst absolute error
    where it is below, worst relative error wherever it is a normal float32."""
    error = np.abs(got - reference)
    size = np.abs(reference)
    large, normal = size >= 0.1, size >= SMALLEST_NORMAL
    relative = np.divide(error, size, out=np.zeros_like(error), where=normal)
    return (
        float(relative[large].max(initial=0.0)),
        float(error[~large].max(initial=0.0)),
        float(relative[normal].max(initial=0.0)),
    )


def new_nodes(result: Node, given: Node) -> tuple[int, int]:
    """The nodes in the graph below result, result included and the input
    given excluded, and how many of them are leaves."""
    nodes = [node for node in walk(result)[0] if node is not given]
    return len(nodes), sum(1 for node in nodes if not node.prev())


def print_accuracy(points: int, with_torch: bool) -> None:
    print(f"{'function':8} {'range':>10} {'quantity':9} {'against':13} "
          f"{'rel. |ref|>=0.1':>16} {'abs. |ref|<0.1':>15} {'rel. all normal':>16}")
    for name, function, value64, derivative64, limit in FUNCTIONS:
        xs = positive_grid(points) if limit is None else grid(limit, points)
        span = "> 0" if limit is None else f"±{limit:g}"
        values, gradients = korvel_values_and_gradients(function, xs)
        inputs = [float(x) for x in xs]
        references = {
            "float64": (np.array([value64(x) for x in inputs]), np.array([derivative64(x) for x in inputs])),
        }
        if with_torch:
            references["torch float32"] = torch_values_and_gradients(name, xs)
        for quantity, got, index in (("value", values, 0), ("gradient", gradients, 1)):
            assert np.all(np.isfinite(got)), f"{name}: a {quantity} is not finite"
            for against, reference in references.items():
                large, small, normal = errors(got, reference[index])
                print(f"{name:8} {span:>10} {quantity:9} {against:13} "
                      f"{large:16.2e} {small:15.2e} {normal:16.2e}")


def ulps(got: np.ndarray, reference: np.ndarray) -> np.ndarray:
    """How far apart two float32 arrays are in float32 steps; 0 where both
    are NaN or the same infinity, inf where only one is NaN."""
    a, b = got.astype(np.float32), reference.astype(np.float32)

    def ordered(v: np.ndarray) -> np.ndarray:
        bits = v.view(np.int32).astype(np.int64)
        return np.where(bits >= 0, bits, -(bits & 0x7FFFFFFF))

    steps = np.abs(ordered(a) - ordered(b)).astype(float)
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    steps[nan_a | nan_b] = np.inf
    steps[nan_a & nan_b] = 0.0
    return steps


def print_ulps(points: int) -> None:
    print(f"\n{'function':8} {'range':>10} {'value, max ulps':>16} {'gradient, max ulps':>19}")
    for name, function, value64, derivative64, limit in FUNCTIONS:
        xs = positive_grid(points) if limit is None else grid(limit, points)
        span = "> 0" if limit is None else f"±{limit:g}"
        values, gradients = korvel_values_and_gradients(function, xs)
        inputs = [float(x) for x in xs]
        with np.errstate(over="ignore"):
            reference = (np.array([value64(x) for x in inputs]), np.array([derivative64(x) for x in inputs]))
            worst = [ulps(got, want).max() for got, want in zip((values, gradients), reference)]
        print(f"{name:8} {span:>10} {worst[0]:16g} {worst[1]:19g}")


def print_costs() -> None:
    print(f"\n{'function':8} {'argument':>9} {'new nodes':>10} {'leaves':>7}")
    for name, function, *_ in FUNCTIONS:
        for argument in (1.2, 3.0) if name == "log" else (1.0, -1.0):
            given = Node(argument)
            total, leaves = new_nodes(function(given), given)
            print(f"{name:8} {argument:9g} {total:10d} {leaves:7d}")


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=200_001, help="evenly spaced inputs per range")
    options = parser.parse_args(argv)
    try:
        import torch
    except ImportError:
        print("PyTorch is not installed: comparing against the float64 reference alone")
        with_torch = False
    else:
        print(f"PyTorch {torch.__version__}")
        with_torch = True
    print_accuracy(options.points, with_torch)
    print_ulps(options.points)
    print_costs()


if __name__ == "__main__":
    main()
