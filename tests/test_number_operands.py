"""Numbers and other objects as operands of Node's operators, in either
order: each operator gives exactly what Python's protocol makes of the
registered methods, which convert and choose an overload through pybind11's
dispatcher, while the operators' number slots take the plain numbers
themselves."""
import math
import operator
import struct

import numpy as np
import pytest

from _korvel import Node


class Index:
    def __index__(self):
        return 3

    def __repr__(self):
        return "Index()"


class Floating:
    def __float__(self):
        return 0.25

    def __repr__(self):
        return "Floating()"


class IntFloating(int):
    """Converts through its own __float__, not by its int value."""

    def __float__(self):
        return 0.25

    def __repr__(self):
        return f"IntFloating({int(self)})"


class FloatFloating(float):
    """Converts by its float value; its __float__ is never asked."""

    def __float__(self):
        return 0.25

    def __repr__(self):
        return f"FloatFloating({float.__repr__(self)})"


OPERANDS = [
    3,
    -7,
    0,
    True,
    False,
    2**24 + 1,  # ties to even in float32
    2**60 + 2**36 + 1,  # rounded to a double first, then to float32: 2**60, not 2**60 + 2**37
    2**63,
    -(2**64) - 1,
    2**128,  # a double, beyond float32: infinity
    10**400,  # beyond a double: the float overloads refuse it
    -(10**400),
    -0.0,
    0.1,
    math.nan,
    -math.inf,
    IntFloating(3),
    FloatFloating(3.0),
    Index(),
    Floating(),
    np.float32(3),
    np.float32(0.1),
    np.float32(-0.0),
    np.float32(math.nan),
    np.float32(-math.inf),
    np.float32(1e-45),
    np.float64(0.1),
    np.float64(-0.0),
    np.float64(math.nan),
    np.float64(1e300),
    np.float64(1e-50),
    np.float16(0.1),
    np.int64(-3),
    np.uint64(2**64 - 1),
    np.bool_(True),
    "2",
    None,
    [1.0],
    1j,
]

OPERATORS = [
    operator.add,
    operator.mul,
    operator.sub,
    operator.truediv,
    operator.pow,
    operator.iadd,
    operator.imul,
    operator.isub,
    operator.itruediv,
    operator.ipow,
]
METHODS = ["__add__", "__radd__", "__mul__", "__rmul__", "__sub__", "__rsub__", "__truediv__", "__rtruediv__", "__pow__"]


def recording(name):
    def method(self, other):
        self.calls.append((name, other))
        return NotImplemented

    return method


def start_recording(self):
    self.calls = []


# Has Node's arithmetic methods, each of which notes the operand that Python
# hands it and declines; its type's name, which Python's messages show, is
# Node's. In its place Python calls the method it would call on a node, with
# what the other operand hands over (a NumPy scalar on the left hands over
# a Python number), and then goes on as it does for a node that declines.
StandIn = type("_korvel.Node", (), {"__init__": start_recording, **{name: recording(name) for name in METHODS}})


def operand_id(operand):
    text = repr(operand)
    if isinstance(operand, int) and len(text) > 20:
        return f"{'-' if operand < 0 else ''}int of {operand.bit_length()} bits"
    return text


def bits(value):
    return struct.pack("<d", value)


def graph(node, operand):
    """Values, gradients and labels bit for bit, with the node operand marked."""
    if node is operand:
        return "operand"
    return (bits(node.data()), bits(node.grad()), node.op(), [graph(p, operand) for p in node.prev()])


def outcome(compute, operand):
    """The graph below the result after a reverse pass from it, or the error."""
    try:
        result = compute()
    except Exception as error:
        return type(error), str(error)
    if not isinstance(result, Node):
        return result
    result.backward()
    return graph(result, operand)


def apply(op, node, other, node_first):
    return op(node, other) if node_first else op(other, node)


def by_methods(op, other, node_first):
    """What the operator gives according to Node's registered methods, which
    convert and choose an overload through pybind11's dispatcher: the first
    call that does not decline decides."""
    stand_in = StandIn()
    declined = outcome(lambda: apply(op, stand_in, other, node_first), stand_in)
    for name, operand in stand_in.calls:
        node = Node(1.5)
        try:
            result = getattr(Node, name)(node, operand)
        except Exception as error:
            return type(error), str(error)
        if result is not NotImplemented:
            return outcome(lambda: result, node)
    return declined


@pytest.mark.parametrize("other", OPERANDS, ids=operand_id)
@pytest.mark.parametrize("op", OPERATORS, ids=lambda op: op.__name__)
@pytest.mark.parametrize("node_first", [True, False], ids=["node-first", "node-second"])
def test_operator_gives_what_the_methods_give(op, other, node_first):
    node = Node(1.5)
    assert outcome(lambda: apply(op, node, other, node_first), node) == by_methods(op, other, node_first)


# A number operand becomes a leaf of the double it is read as, rounded to
# float32: an int through a double, a float subclass by its value.
@pytest.mark.parametrize(
    "other, leaf",
    [
        (3, 3.0),
        (True, 1.0),
        (2**24 + 1, 2.0**24),
        (2**60 + 2**36 + 1, 2.0**60),
        (-(2**64) - 1, -(2.0**64)),
        (2**128, math.inf),
        (IntFloating(3), 0.25),
        (FloatFloating(3.0), 3.0),
        (Index(), 3.0),
        (np.float32(0.1), float(np.float32(0.1))),
        (np.float64(0.1), float(np.float32(0.1))),
        (np.float64(1e300), math.inf),
        (np.float64(-0.0), -0.0),
        (np.float16(0.1), float(np.float16(0.1))),
    ],
    ids=operand_id,
)
@pytest.mark.parametrize("build", [lambda a, y: a + y, lambda a, y: y * a], ids=["a + y", "y * a"])
def test_number_becomes_a_float32_leaf(build, other, leaf):
    a = Node(1.5)
    first, second = build(a, other).prev()
    assert first is a
    assert bits(second.data()) == bits(leaf) and second.op() == "" and second.prev() == []
