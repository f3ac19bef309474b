"""The two routes of MLP.__call__ and the checks of the array input.

A list of nodes goes straight to the layers; everything else that converts to
a float32 array is validated, turned into fresh leaves and then evaluated.
"""
import numpy as np
import pytest

from _korvel import MLP, Node


def values(nodes):
    return [n.data() for n in nodes]


def leaves_read(out):
    """The input nodes a single-layer neuron output was computed from, in order:
    the output rectifies ((bias + w0*x0) + w1*x1) + ..."""
    node = out.prev()[0]
    xs = []
    while node.op() == "+":
        node, product = node.prev()
        xs.append(product.prev()[1])
    return xs[::-1]


@pytest.fixture
def mlp():
    return MLP(2, [3, 2])


class SubArray(np.ndarray):
    pass


@pytest.mark.parametrize(
    "arg",
    [
        np.array([0.5, -1.0], dtype=np.float32),
        np.array([0.5, -1.0], dtype=np.float32).view(SubArray),
        [0.5, -1.0],
        (0.5, -1.0),
        np.array([0.5, -1.0], dtype=np.float64),
        np.array([0.5, -1.0], dtype=">f4"),
        np.array([0.5, -1.0, 9.0, 9.0], dtype=np.float32)[:2],
    ],
    ids=["float32", "subclass", "list", "tuple", "float64", "big-endian", "slice"],
)
def test_array_route_matches_the_list_route(mlp, arg):
    expected = values(mlp([Node(0.5), Node(-1.0)]))
    outs = mlp(arg)
    assert values(outs) == expected
    assert all(o.op() == "LeakyReLU" for o in outs)


def test_array_elements_become_fresh_leaves():
    single = MLP(3, [1])
    a = np.array([0.25, -2.0, 7.5], dtype=np.float32)
    xs = leaves_read(single(a)[0])
    assert values(xs) == [0.25, -2.0, 7.5]
    assert all((x.grad(), x.op(), x.prev()) == (0.0, "", []) for x in xs)


@pytest.mark.parametrize(
    "arg, read",
    [
        (np.array([0.1, 0.2]), [0.10000000149011612, 0.20000000298023224]),
        (np.array([3, -4]), [3.0, -4.0]),
        (np.array([1.0, 2.0, 3.0, 4.0], dtype=np.float32)[::2], [1.0, 3.0]),
        (np.array([5.0, 6.0], dtype=np.float32)[::-1], [6.0, 5.0]),
        (np.arange(12, dtype=np.float32).reshape(3, 4)[:2, 1], [1.0, 5.0]),
    ],
    ids=["float64", "int", "every-second", "reversed", "column"],
)
def test_elements_are_read_as_float32_in_view_order(arg, read):
    single = MLP(2, [1])
    assert values(leaves_read(single(arg)[0])) == read


def test_list_of_nodes_is_not_checked_for_width(mlp):
    three = [Node(0.5), Node(-1.0), Node(8.0)]
    assert values(mlp(three)) == values(mlp(three[:2]))
    assert values(mlp(tuple(three))) == values(mlp(three[:2]))


def test_returned_list_does_not_change_on_later_calls(mlp):
    first = mlp(np.array([0.5, -1.0], dtype=np.float32))
    kept, first_values = list(first), values(first)
    later = mlp(np.array([2.0, 3.0], dtype=np.float32))
    assert first == kept and values(first) == first_values
    assert all(a is not b for a in first for b in later)


@pytest.mark.parametrize(
    "arg",
    [[], (), np.array([], dtype=np.float32), np.zeros((0, 3), dtype=np.float32), np.array([], dtype=np.int64)],
    ids=["list", "tuple", "array", "0x3-array", "int-array"],
)
def test_empty_inputs_take_the_list_route(arg):
    # On the array route these would be reported as empty arrays.
    with pytest.raises(ValueError) as excinfo:
        MLP(2, [3])(arg)
    assert str(excinfo.value) == "Input list too short: expected 2 nodes but got 0"
    assert len(MLP(0, [3])(arg)) == 3


def test_zero_dimensional_array_is_refused_by_the_list_route(mlp):
    with pytest.raises(TypeError):
        mlp(np.array(1.5, dtype=np.float32))


@pytest.mark.parametrize("arg", ["ab", b"ab", object(), [Node(1.0), "x"], {"a": 1}])
def test_unconvertible_arguments(mlp, arg):
    with pytest.raises(TypeError):
        mlp(arg)


def test_none_element_in_a_list_of_nodes(mlp):
    with pytest.raises(TypeError) as excinfo:
        mlp([Node(1.0), None])
    assert str(excinfo.value) == "element 1 of the input list is None, not a Node"


@pytest.mark.parametrize(
    "nin, sizes, arg, message",
    [
        (2, [3], np.zeros((3, 0), dtype=np.float32), "Input array is empty"),
        (2, [3], np.zeros((2, 0, 2)), "Input array is empty"),
        (2, [3], np.zeros((2, 3), dtype=np.float32), "Expected 1D array, got 2D array"),
        (2, [3], [[1.0, 2.0]], "Expected 1D array, got 2D array"),
        (2, [3], np.zeros((1, 1, 2), dtype=np.float32), "Expected 1D array, got 3D array"),
        (2, [3], 1.5, "Expected 1D array, got 0D array"),
        (2, [3], [1.0, 2.0, 3.0], "Input dimension mismatch: expected 2 but got 3"),
        (2, [3], np.array([1.0], dtype=np.float32), "Input dimension mismatch: expected 2 but got 1"),
        (2, [3], np.ones(4, dtype=np.float32)[::2][:1], "Input dimension mismatch: expected 2 but got 1"),
        (0, [3], np.ones(4, dtype=np.float32), "Input dimension mismatch: expected 0 but got 4"),
        (0, [3], [1.0], "Input dimension mismatch: expected 0 but got 1"),
        (3, [0, 2], np.ones(2, dtype=np.float32), "Input dimension mismatch: expected 3 but got 2"),
        (12, [1], np.ones(123, dtype=np.float32), "Input dimension mismatch: expected 12 but got 123"),
    ],
)
def test_array_errors(nin, sizes, arg, message):
    with pytest.raises(ValueError) as excinfo:
        MLP(nin, sizes)(arg)
    assert str(excinfo.value) == message


def test_width_of_an_mlp_with_an_empty_first_layer_is_its_nin():
    outs = MLP(3, [0, 2])(np.ones(3, dtype=np.float32))
    assert len(outs) == 2
    assert all((o.op(), o.data()) == ("LeakyReLU", 0.0) for o in outs)


def test_mlp_without_inputs_still_takes_a_list_of_nodes():
    mlp = MLP(0, [2])
    assert len(mlp([Node(1.0), Node(2.0)])) == 2
