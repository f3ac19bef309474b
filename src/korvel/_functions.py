"""The exponential, the natural logarithm, the hyperbolic tangent and the
logistic sigmoid: one engine node each, labelled "exp", "log", "tanh" and
"sigmoid".

Each value is computed in float64 by the platform's math library and rounded
once to float32, so it is within one unit in the last place of the correctly
rounded float32 value. backward() runs each node's own rule (src/engine/rules.h):

    exp      x.grad += g * y                   y the node's value
    log      x.grad += g / x
    tanh     x.grad += d * g, d = 1 / cosh(x) ** 2 in float64, rounded once
    sigmoid  x.grad += d * g, d = u / (1 + u) ** 2, u = e ** -|x|, in float64, rounded once

The derivatives of tanh and sigmoid are computed from x rather than as
1 - y * y and y * (1 - y) in float32, which cancel to 0 for large |x|.
A number x becomes a leaf first, as a number operand does in Node(2.0) * 3;
anything else raises TypeError.
"""
from __future__ import annotations

from _korvel import Node

from korvel import _native


def exp(x: Node | float) -> Node:
    """e ** x, one node labelled "exp"; its rule adds g * y into x's gradient,
    y the node's value. Overflows to inf above x = 88.72, and is 0 below
    about -103.97 (subnormal from -87.34)."""
    return _native.exp(x)


def log(x: Node | float) -> Node:
    """The natural logarithm of x, one node labelled "log"; its rule adds
    g / x into x's gradient. log(0) is -inf, with a gradient of inf (-inf at
    -0.0); log(inf) is inf, with a gradient of 0; a negative x (-inf
    included) or NaN gives NaN, and a NaN gradient."""
    return _native.log(x)


def tanh(x: Node | float) -> Node:
    """tanh x, one node labelled "tanh"; its rule adds d * g into x's
    gradient, with d = 1 / cosh(x) ** 2 computed in float64 from x and
    rounded once to float32, accurate where 1 - tanh(x) ** 2 would cancel."""
    return _native.tanh(x)


def sigmoid(x: Node | float) -> Node:
    """1 / (1 + e ** -x), one node labelled "sigmoid"; its rule adds d * g
    into x's gradient, with d = u / (1 + u) ** 2, u = e ** -|x|, computed in
    float64 from x and rounded once to float32, accurate where
    y * (1 - y) would cancel."""
    return _native.sigmoid(x)
