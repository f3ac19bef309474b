"""gradcheck: the gradients a reverse pass gives a function's inputs, beside
central finite differences of its values."""
from __future__ import annotations

import math
import numbers
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np
from _korvel import Node

# The float32 rounding of the function's value, in units of its size, that
# a finite difference is allowed to see: a few dozen roundings, as a
# function of a few dozen operations may make.
VALUE_NOISE = 64 * float(np.finfo(np.float32).eps)
# x moves by at most |x| / SAME_SIDE, so that both ends keep x's sign, and
# the central difference of a function as curved near 0 as ln x is still
# within 0.2% of its derivative.
SAME_SIDE = 16


@dataclass(frozen=True)
class InputCheck:
    """One input: its value, the gradient backward() gave it, the central
    difference, and their relative difference."""

    value: float
    analytic: float
    numeric: float
    relative_difference: float
    agrees: bool


@dataclass(frozen=True)
class GradcheckReport:
    """The check of every input, in order; true when all of them agree."""

    inputs: tuple[InputCheck, ...]

    def __bool__(self) -> bool:
        return all(check.agrees for check in self.inputs)

    def __repr__(self) -> str:
        verdict = "all agree" if self else f"{sum(not c.agrees for c in self.inputs)} disagree"
        count = f"{len(self.inputs)} input" + ("" if len(self.inputs) == 1 else "s")
        lines = [f"gradcheck: {count}, {verdict}",
                 f"{'input':>5} {'value':>12} {'analytic':>14} {'numeric':>14} {'rel. diff':>10}"]
        for i, c in enumerate(self.inputs):
            lines.append(f"{i:>5} {c.value:>12.6g} {c.analytic:>14.8g} {c.numeric:>14.8g} "
                         f"{c.relative_difference:>10.2g}  {'ok' if c.agrees else 'WRONG'}")
        return "\n".join(lines)


def gradcheck(
    f: Callable[..., Node], values: Sequence[float], eps: float = 1e-3, rtol: float = 1e-2
) -> GradcheckReport:
    """Checks the gradients of f(*nodes) against central finite differences.

    Makes one leaf per value (rounded to float32), calls f with them and runs
    a reverse pass from the node it returns. For each input x it then calls
    f again on fresh leaves with x moved by h = eps * max(1, |x|) each way,
    but by at most |x| / 16 where x is not 0, so that x - h and x + h keep
    x's sign (log, 1 / x and a rectifier break at 0), and takes
    (f(x + h) - f(x - h)) / (2h), over the float32 steps actually taken. A
    gradient agrees when it is within rtol of the difference, relative to
    the larger of the two, or within what the float32 rounding
    of f's values can make of a difference over 2h (64 roundings of the
    larger value, divided by 2h).
    """
    if not callable(f):
        raise TypeError(f"gradcheck() takes a function of nodes, not {type(f).__name__}")
    points = checked_values(values)
    for name, number in (("eps", eps), ("rtol", rtol)):
        if isinstance(number, bool) or not isinstance(number, numbers.Real) or not 0 < number < math.inf:
            raise ValueError(f"{name} is a positive finite number, not {number!r}")
    leaves = [Node(x) for x in points]
    evaluated(f, leaves).backward()
    return GradcheckReport(tuple(input_check(f, points, i, leaves[i].grad(), float(eps), float(rtol))
                                 for i in range(len(points))))


def checked_values(values: object) -> list[float]:
    """values as float32 numbers, widened, if they are a non-empty sequence
    of real numbers."""
    if not isinstance(values, (Sequence, np.ndarray)) or isinstance(values, (str, bytes)):
        raise TypeError(f"gradcheck() takes the input values as a sequence of numbers, not {type(values).__name__}")
    if len(values) == 0:
        raise ValueError("gradcheck() takes at least one input value")
    for i, value in enumerate(values):
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"gradcheck() takes real numbers as values; value {i} is {type(value).__name__}")
    return [float(np.float32(value)) for value in values]


def evaluated(f: Callable[..., Node], leaves: list[Node]) -> Node:
    result = f(*leaves)
    if not isinstance(result, Node):
        raise TypeError(f"the function checked returns a Node, not {type(result).__name__}")
    return result


def input_check(f: Callable[..., Node], points: list[float], i: int, analytic: float, eps: float,
                rtol: float) -> InputCheck:
    x = points[i]
    h = eps * max(1.0, abs(x))
    if x != 0:
        h = min(h, abs(x) / SAME_SIDE)
    up, down = float(np.float32(x + h)), float(np.float32(x - h))
    if up == down:
        raise ValueError(
            f"input {i} is {x!r}: a step small enough to keep its sign rounds back to it in float32, "
            "so no difference can be taken there; check the function at a larger value"
        )
    ends = []
    for moved in (up, down):
        at = points.copy()
        at[i] = moved
        ends.append(evaluated(f, [Node(v) for v in at]).data())
    numeric = (ends[0] - ends[1]) / (up - down)
    larger = max(abs(analytic), abs(numeric))
    difference = abs(analytic - numeric)
    relative = difference / larger if larger > 0 else 0.0
    noise = VALUE_NOISE * max(abs(ends[0]), abs(ends[1])) / (up - down)
    agrees = difference <= rtol * larger + noise
    return InputCheck(x, analytic, numeric, relative, agrees)
