"""Operators: results, labels, operand order, local derivatives and the
overload chains that decide between a result, NotImplemented and TypeError."""
import math

import numpy as np
import pytest

from _korvel import Node

f32 = np.float32


def shape(node):
    """(value, label, [shape of each input]) down to the leaves."""
    return (node.data(), node.op(), [shape(p) for p in node.prev()])


def leaf(v):
    return (float(f32(v)), "", [])


# expression of (a, b) -> value and structure of the result
STRUCTURES = [
    ("a + b", lambda a, b: a + b, (5.0, "+", [leaf(2), leaf(3)])),
    ("a + 3", lambda a, b: a + 3, (5.0, "+", [leaf(2), leaf(3)])),
    ("3 + a", lambda a, b: 3 + a, (5.0, "+", [leaf(2), leaf(3)])),
    ("a * 3.0", lambda a, b: a * 3.0, (6.0, "*", [leaf(2), leaf(3)])),
    ("3.0 * a", lambda a, b: 3.0 * a, (6.0, "*", [leaf(2), leaf(3)])),
    ("a * b", lambda a, b: a * b, (6.0, "*", [leaf(2), leaf(3)])),
    ("-a", lambda a, b: -a, (-2.0, "neg", [leaf(2)])),
    ("a - b", lambda a, b: a - b, (-1.0, "+", [leaf(2), (-3.0, "neg", [leaf(3)])])),
    ("a ** 3", lambda a, b: a**3, (8.0, "pow", [leaf(2)])),
    ("a ** b", lambda a, b: a**b, (8.0, "pow", [leaf(2), leaf(3)])),
    ("a / b", lambda a, b: a / b, (float(f32(2) * f32(1 / (3 + 1e-9))), "*", [leaf(2), (float(f32(1 / (3 + 1e-9))), "pow", [leaf(3)])])),
    ("a.relu()", lambda a, b: a.relu(), (2.0, "LeakyReLU", [leaf(2)])),
    ("a.__radd__(b)", lambda a, b: a.__radd__(b), (5.0, "+", [leaf(3), leaf(2)])),
    ("a.__rmul__(b)", lambda a, b: a.__rmul__(b), (6.0, "*", [leaf(3), leaf(2)])),
    ("a.__rsub__(b)", lambda a, b: a.__rsub__(b), (1.0, "+", [leaf(3), (-2.0, "neg", [leaf(2)])])),
    ("a.__rtruediv__(b)", lambda a, b: a.__rtruediv__(b), (float(f32(3) * f32(1 / (2 + 1e-9))), "*", [leaf(3), (0.5, "pow", [leaf(2)])])),
]


@pytest.mark.parametrize("expr, structure", [(e, s) for e, _, s in STRUCTURES], ids=[e for e, _, _ in STRUCTURES])
def test_result_structure(expr, structure):
    build = {e: f for e, f, _ in STRUCTURES}[expr]
    a, b = Node(2), Node(3)
    assert shape(build(a, b)) == structure


def test_operands_are_shared_not_copied():
    a, b = Node(2), Node(3)
    assert (a - b).prev()[0] is a
    assert (a - b).prev()[1].prev()[0] is b
    assert (a / b).prev()[1].prev()[0] is b
    first, second = a.__rmul__(b).prev()
    assert first is b and second is a


def test_no_operator_returns_an_operand():
    a = Node(2)
    assert a + 0 is not a and a * 1 is not a and a.relu() is not a


def test_augmented_assignment_rebinds():
    a, b = Node(1), Node(2)
    x = a
    x += b
    assert a.op() == "" and a.data() == 1.0
    assert x.prev()[0] is a and x.prev()[1] is b


def test_sum_starts_from_a_zero_leaf():
    a, b = Node(1), Node(2)
    s = sum([a, b])
    assert shape(s) == (3.0, "+", [(1.0, "+", [leaf(1), leaf(0)]), leaf(2)])


def test_non_float_numbers_convert():
    a = Node(2)
    assert (a * np.float32(1.5)).data() == 3.0
    assert (a + True).data() == 3.0
    assert (a**2).data() == pytest.approx(4.0)


# Local derivatives: gradient reaching each input after a pass from the result.
def grads(build, *values):
    nodes = [Node(v) for v in values]
    out = build(*nodes)
    out.backward()
    return out.data(), [n.grad() for n in nodes]


@pytest.mark.parametrize(
    "build, values, value, expected",
    [
        (lambda a, b: a + b, (2, 3), 5.0, [1.0, 1.0]),
        (lambda a, b: a * b, (2, 3), 6.0, [3.0, 2.0]),
        (lambda a, b: a - b, (5, 2), 3.0, [1.0, -1.0]),
        (lambda a: -a, (4,), -4.0, [-1.0]),
        (lambda a: a + a, (1.5,), 3.0, [2.0]),
        (lambda a: a * a, (3,), 9.0, [6.0]),
        (lambda a: a**3.0, (2,), 8.0, [float(f32(3 * (2 + 1e-9) ** 2))]),
        (lambda a: a**2.0, (0,), float(f32(1e-18)), [float(f32(2e-9))]),
        (lambda a, b: a**b, (2, 3), 8.0, [12.0, float(f32(8) * f32(math.log(2)))]),
        (lambda a: a.relu(), (3,), 3.0, [1.0]),
        (lambda a: a.relu(), (-1,), float(f32(-1) * f32(0.2)), [float(f32(0.2))]),
        (lambda a: a.relu(), (0,), 0.0, [float(f32(0.2))]),
    ],
)
def test_local_derivatives(build, values, value, expected):
    got_value, got = grads(build, *values)
    assert got_value == value
    assert got == expected


def test_division_rounds_like_its_definition():
    value, (g6, g3) = grads(lambda a, b: a / b, 6, 3)
    recip = f32((3 + 1e-9) ** -1)
    assert value == float(f32(6) * recip)
    assert g6 == float(recip)
    assert g3 == float(f32((3 + 1e-9) ** -2 * -1 * float(f32(6)) + 0.0))
    assert repr(Node(1) / Node(0)) == "Node(data=1e+09, grad=0, op='*')"


def test_float_operand_leaf_receives_a_gradient():
    a = Node(2)
    y = a * 5.0
    y.backward()
    assert y.prev()[1].grad() == 2.0 and a.grad() == 5.0


def test_relu_tests_the_result_strictly():
    n = Node(math.nan).relu()
    n.backward()
    assert math.isnan(n.data())
    assert n.prev()[0].grad() == float(f32(0.2))


def test_negation_flips_the_sign_bit():
    assert math.copysign(1.0, (-Node(0.0)).data()) == -1.0
    assert math.copysign(1.0, (-Node(-0.0)).data()) == 1.0


def test_special_values_flow_through():
    assert (Node(1e30) * Node(1e30)).data() == math.inf
    assert math.isnan((Node(-8) ** 0.5).data())
    base, exponent = Node(0), Node(2)
    z = base**exponent
    z.backward()
    assert base.grad() == 0.0
    assert math.isnan(exponent.grad())  # 0 * log(0)


@pytest.mark.parametrize(
    "expr",
    [
        lambda a: a - 2,
        lambda a: 5 - a,
        lambda a: a / 3,
        lambda a: 6 / a,
        lambda a: 2**a,
        lambda a: pow(a, 2, 3),
        lambda a: a + None,
        lambda a: None + a,
        lambda a: a * "x",
        lambda a: a ** None,
        lambda a: a @ a,
        lambda a: a < a,
        lambda a: abs(a),
    ],
)
def test_unsupported_operands_raise_type_error(expr):
    with pytest.raises(TypeError):
        expr(Node(2))


@pytest.mark.parametrize("name", ["__add__", "__radd__", "__mul__", "__rmul__"])
def test_number_operators_decline_with_not_implemented(name):
    assert getattr(Node(1), name)(None) is NotImplemented
    assert getattr(Node(1), name)("2") is NotImplemented


def test_power_and_plain_methods_raise_instead_of_declining():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Node(1).__pow__(None)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Node(1).__sub__(2.0)
