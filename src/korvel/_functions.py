"""The exponential, the hyperbolic tangent and the logistic sigmoid, built
from Node's own operations.

Each function returns an ordinary expression graph of "+", "*" and "pow"
nodes, so that drawing the result shows how it decomposes and backward()
differentiates it with the operations' own rules; nothing here computes a
value or a gradient outside the engine.

There is no logarithm. A logarithm inverts a power, and no operation does:
ln a occurs only inside the gradient rule of a ** b, never as a value. Sums,
products and powers can only approach it, as (x ** h + (-1.0)) * (1 / h)
approaches ln x when h shrinks; but in float32 the difference x ** h - 1
loses its digits as h shrinks, so that over inputs from 0.01 to 100 the best
h (about 1e-3) is still off by 0.2%.
"""
from __future__ import annotations

import math
import numbers

from _korvel import Node

# e ** x is computed as B ** (x * 0.125) with B = e ** 8 as a float32. A
# node's value is a float32, and the float32 nearest to e has a logarithm off
# by 3.0e-8 relative, which would put e_f32 ** 80 off by 2.4e-6. The float32
# nearest to e ** 8 (2980.958) has one off by 8.7e-10 relative, 7.0e-8 in the
# value at x = 80, about one rounding; and x * 0.125 is exact, a power-of-two
# scale.
E_TO_THE_8 = math.exp(8.0)


def as_node(x: Node | float, function: str) -> Node:
    """x itself, or a fresh leaf holding a real number, as the operators
    make one for a number operand."""
    if isinstance(x, Node):
        return x
    if isinstance(x, numbers.Real):
        return Node(float(x))
    raise TypeError(f"{function}() takes a Node or a real number, not {type(x).__name__}")


def exp_of_multiple(x: Node, factor: float) -> Node:
    """e ** (factor * x) as B ** (x * (factor / 8)): four nodes, two of them
    leaves. factor is 1 or 2 up to sign, so the scaling of x stays exact."""
    return Node(E_TO_THE_8) ** (x * (factor / 8))


def exp(x: Node | float) -> Node:
    """e ** x, as (e ** 8) ** (x * 0.125): a "pow" node whose base is a leaf
    holding e ** 8 and whose exponent is a "*" node of x and a leaf holding
    0.125. Four new nodes, two of them leaves.

    e ** 8 in place of e keeps the value within about one float32 rounding of
    e ** x over -80 <= x <= 80; above x = 88.7 it overflows to inf. A number x
    becomes a leaf, as a number operand does in Node(2.0) * 3.
    """
    return exp_of_multiple(as_node(x, "exp"), 1.0)


def tanh(x: Node | float) -> Node:
    """tanh x = s * (1 - u) / (1 + u), with s the sign of x and u = e ** -2|x|,
    so that u never overflows: built as (u * -s + s) * (u + 1.0) ** -1.0 on
    the exponential of exp(). Twelve new nodes, five of them leaves.

    s is taken from x's value when tanh is called (0 counts as positive): the
    graph holds one formula for that value. Where u is near 1, that is for x
    near 0, the subtraction cancels, and the error there is an absolute one
    of up to 3e-8 rather than a relative one: near 0 tanh moves in steps of
    3e-8, and it is 0 for |x| < 1.5e-8.
    """
    x = as_node(x, "tanh")
    sign = 1.0 if x.data() >= 0 else -1.0
    u = exp_of_multiple(x, -2.0 * sign)
    return (u * -sign + sign) * (u + 1.0) ** -1.0


def sigmoid(x: Node | float) -> Node:
    """1 / (1 + e ** -x), in the form whose exponential stays at most 1:
    (u + 1.0) ** -1.0 with u = e ** -x for x >= 0, and u * (u + 1.0) ** -1.0
    with u = e ** x for x < 0, on the exponential of exp(). Seven new nodes for
    x >= 0, eight for x < 0; three of them leaves.

    The form is chosen by x's value when sigmoid is called. The power adds
    1e-9 to its base, here 1 + u >= 1, which moves the result by at most 1e-9
    relative.
    """
    x = as_node(x, "sigmoid")
    if x.data() >= 0:
        return (exp_of_multiple(x, -1.0) + 1.0) ** -1.0
    u = exp_of_multiple(x, 1.0)
    return u * (u + 1.0) ** -1.0
