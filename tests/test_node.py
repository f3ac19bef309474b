"""The Node class: construction, conversions, accessors and the text form."""
import math

import numpy as np
import pytest

from _korvel import Node


def f32(x):
    return float(np.float32(x))


def test_fresh_leaf():
    n = Node(2)
    assert (n.data(), n.grad(), n.op(), n.prev()) == (2.0, 0.0, "", [])
    assert repr(n) == "Node(data=2, grad=0, op='')"
    assert str(n) == repr(n)


@pytest.mark.parametrize(
    "given, expected",
    [
        (True, 1.0),
        (0.1, f32(0.1)),
        (1e40, math.inf),
        (-1e40, -math.inf),
        (np.float32(2.5), 2.5),
        (np.float64(0.1), f32(0.1)),
        (np.int64(7), 7.0),
        (16777217, 16777216.0),  # nearest float32, ties to even
    ],
)
def test_value_is_narrowed_to_float32(given, expected):
    assert Node(given).data() == expected


def test_nan_stays_nan():
    assert math.isnan(Node(math.nan).data())


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), (("2",), {}), ((b"2",), {}), ((None,), {}), ((2**1024,), {}), ((1j,), {}), ((1.0, 2.0), {}), ((), {"x": 2.0})],
)
def test_constructor_refuses(args, kwargs):
    with pytest.raises(TypeError):
        Node(*args, **kwargs)


@pytest.mark.parametrize(
    "value, text",
    [
        (0.1, "0.1"),
        (1.5e6, "1.5e+06"),
        (1e-7, "1e-07"),
        (100000, "100000"),
        (999999, "999999"),
        (0.0001, "0.0001"),
        (0.123456789, "0.123457"),
        (123456789, "1.23457e+08"),
        (-0.0, "-0"),
        (-2.5, "-2.5"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
    ],
)
def test_text_form_uses_general_format(value, text):
    assert repr(Node(value)) == f"Node(data={text}, grad=0, op='')"


def test_text_form_shows_label_and_gradient():
    s = Node(1.5) + Node(2)
    s.backward()
    assert repr(s) == "Node(data=3.5, grad=1, op='+')"


def test_accessors_are_methods_and_read_only():
    n = Node(1)
    assert callable(n.data)
    for name in ("data", "grad", "prev", "op"):
        with pytest.raises(AttributeError):
            setattr(n, name, 3.0)
    with pytest.raises(AttributeError):
        n.extra = 1


def test_prev_is_a_new_list_of_the_same_objects():
    a, b = Node(1), Node(2)
    s = a + b
    first, second = s.prev(), s.prev()
    assert first is not second
    assert first[0] is a and first[1] is b and second[0] is a
    first.clear()
    assert len(s.prev()) == 2


@pytest.mark.parametrize(
    "name, args",
    [
        ("data", ()),
        ("grad", ()),
        ("prev", ()),
        ("op", ()),
        ("__repr__", ()),
        ("backward", ()),
        ("relu", ()),
        ("clear_prev", ()),
        ("__neg__", ()),
        ("__sub__", (Node(1),)),
        ("__pow__", (2.0,)),
        ("__truediv__", (Node(1),)),
    ],
)
def test_method_through_class_with_none_instance_raises(name, args):
    with pytest.raises(TypeError):
        getattr(Node, name)(None, *args)


@pytest.mark.parametrize("name", ["__add__", "__radd__", "__mul__", "__rmul__"])
def test_operator_through_class_with_none_instance_declines(name):
    assert getattr(Node, name)(None, 1.0) is NotImplemented


def test_python_subclass_works_as_a_node():
    class Tagged(Node):
        pass

    t = Tagged(2)
    s = t * Node(3)
    s.backward()
    assert (s.data(), t.grad()) == (6.0, 3.0)
    assert s.prev()[0] is t


def graph_shape(node, leaves):
    """The graph below `node`: labels, values and which leaf sits where."""
    if node in leaves:
        return leaves.index(node)
    return (node.op(), node.data(), [graph_shape(n, leaves) for n in node.prev()])


@pytest.mark.parametrize(
    "operation",
    [
        lambda a, b: a + b,
        lambda a, b: a * b,
        lambda a, b: a - b,
        lambda a, b: a / b,
        lambda a, b: a**b,
        lambda a, b: 0.5 + a * 2.0 + b,
        lambda a, b: -a - b,
    ],
)
@pytest.mark.parametrize("tagged", ["left", "right", "both"])
def test_python_subclass_operands_build_the_same_graph(operation, tagged):
    class Tagged(Node):
        pass

    def operands(left_class, right_class):
        return [left_class(3.0), right_class(2.0)]

    plain = operands(Node, Node)
    mixed = operands(Tagged if tagged != "right" else Node, Tagged if tagged != "left" else Node)
    assert graph_shape(operation(*mixed), mixed) == graph_shape(operation(*plain), plain)
