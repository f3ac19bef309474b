"""The exponential, the natural logarithm, the hyperbolic tangent and the
logistic sigmoid, built from Node's own operations.

Each function returns an ordinary expression graph of "+", "*", "neg" and
"pow" nodes, so that drawing the result shows how it decomposes and
backward() differentiates it with the operations' own rules; nothing here
computes a value or a gradient outside the engine.

No operation inverts a power, so the logarithm is built as a float32 math
library builds it: the input's binary exponent k, read from its value,
splits it into 2 ** k times m with m in [sqrt(1/2), sqrt(2)), and ln m comes
from a short series in s = (m - 1) / (m + 1), small there.
"""
from __future__ import annotations

import math
import numbers

from _korvel import Node

from korvel._reads import value_of

# e ** x is computed as B ** (x * 0.125) with B = e ** 8 as a float32. A
# node's value is a float32, and the float32 nearest to e has a logarithm off
# by 3.0e-8 relative, which would put e_f32 ** 80 off by 2.4e-6. The float32
# nearest to e ** 8 (2980.958) has one off by 8.7e-10 relative, 7.0e-8 in the
# value at x = 80, about one rounding; and x * 0.125 is exact, a power-of-two
# scale.
E_TO_THE_8 = math.exp(8.0)

# ln 2 in two parts: k * LN_2_HIGH is exact for every binary exponent k of a
# float32 (|k| <= 149, 8 bits, beside the 16 bits of LN_2_HIGH), and LN_2_LOW
# carries the rest, so that k ln 2 adds no rounding of its own.
LN_2_HIGH = 45426 / 2**16
LN_2_LOW = math.log(2.0) - LN_2_HIGH
# ln((1 + s) / (1 - s)) = 2s + s * R(s * s), and with f = m - 1 and
# s = f / (2 + f), 2s = f - f * f / 2 + s * f * f / 2. R's series
# (2/3) z + (2/5) z^2 + (2/7) z^3 + (2/9) z^4 in z = s * s leaves out
# less than 2e-9 of ln m where |s| <= 3 - 2 sqrt(2), m in [sqrt(1/2), sqrt(2)).
LOG_SERIES = (2 / 3, 2 / 5, 2 / 7, 2 / 9)
# Horner's order: the last coefficient first, then the others from the end.
LOG_SERIES_LAST, *LOG_SERIES_REST = reversed(LOG_SERIES)
SQRT_HALF = math.sqrt(0.5)
# The largest power of two a float32 holds is 2 ** 127.
LARGEST_FLOAT32_EXPONENT = 127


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


def log(x: Node | float) -> Node:
    """The natural logarithm of x, built as

        ln x = k ln 2 + f - f * f / 2 + s * (f * f / 2 + R(s * s))

    with x = 2 ** k * (1 + f), 1 + f in [sqrt(1/2), sqrt(2)), s = f / (2 + f)
    and R a series of four terms: 26 new nodes where k = 0, 32 elsewhere
    and 34 below 2 ** -127, whose scaling takes two products.
    k is read from x's value when log is called, as tanh reads the sign; the
    scaling x * 2 ** -k and f = (x * 2 ** -k) - 1 are exact, so that,
    wherever x is positive and finite, subnormal values included, the value
    is within 8e-8 of ln x relative, about one float32 rounding, and the
    gradient that backward() gives x within 2.4e-7 of 1 / x where that is a
    normal float32 (it is inf where 1 / x overflows, below 2 ** -128).

    Where float32 log has no finite value, the graph is one power of x:
    x = 0 gives -inf, from -(x ** -2.0) with the exponent a node, and a
    gradient of inf (-inf at -0.0, as 1 / x); inf gives inf with a gradient
    of 0, as x ** 0.5; a negative x (-inf included) or NaN gives NaN, as x
    raised to a NaN exponent, and a NaN gradient. A number x becomes a leaf.
    """
    return log_of_node(as_node(x, "log"))


def log_of_node(x: Node) -> Node:
    """log(x) for a node x."""
    value = value_of(x)
    if value > 0 and value != math.inf:
        return log_of_positive(x, value)
    if value == 0:
        return -(x ** Node(-2.0))
    if value == math.inf:
        return x ** Node(0.5)
    return x ** Node(math.nan)


def log_of_positive(x: Node, value: float) -> Node:
    """ln x for a positive, finite value of x."""
    fraction, exponent = math.frexp(value)
    if fraction < SQRT_HALF:
        exponent -= 1
    m = scaled_by_power_of_two(x, -exponent)
    f = m + (-1.0)  # exact: m is within a factor of 2 of 1
    s = f * (f + 2.0) ** -1.0
    z = s * s
    series = z * LOG_SERIES_LAST
    for coefficient in LOG_SERIES_REST:
        series = (series + coefficient) * z
    half_square = f * (f * 0.5)
    log_m = f + (s * (half_square + series) - half_square)
    if exponent == 0:
        return log_m
    return (log_m + exponent * LN_2_LOW) + exponent * LN_2_HIGH


def scaled_by_power_of_two(x: Node, exponent: int) -> Node:
    """x * 2 ** exponent, exact while the result is a normal float32: no node
    where exponent is 0, two products where 2 ** exponent alone would
    overflow a float32."""
    if exponent == 0:
        return x
    if exponent > LARGEST_FLOAT32_EXPONENT:
        x = x * 2.0**64
        exponent -= 64
    return x * 2.0**exponent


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
