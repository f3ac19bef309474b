"""Every entry point crossed with every kind of argument a program may pass by
mistake. Each parameter kind has one table of arguments: the ones it refuses,
with the exception, and the ones it converts, with the value they become. A
refused call must leave every object it touched exactly as it was."""
import decimal
import fractions
import math

import numpy as np
import pytest

from _korvel import MLP, Layer, Module, Neuron, Node

f32 = np.float32


class Tagged(Node):
    """A Python subclass: a Node for every purpose."""


def value(x):
    with np.errstate(all="ignore"):
        return float(f32(x))


def same(x, y):
    return x == y or (math.isnan(x) and math.isnan(y))


def trained(net, inputs):
    """The network after a reverse pass, so that its parameters have
    gradients a wrongly accepted call could reset."""
    out = net(inputs)
    sum(out if isinstance(out, list) else [out]).backward()
    return net


def snapshot(nodes):
    return [(n.data(), n.grad(), n.op(), len(n.prev())) for n in nodes]


def assert_unchanged(nodes, before):
    after = snapshot(nodes)
    assert all(same(a[0], b[0]) and a[1:] == b[1:] for a, b in zip(after, before)), (after, before)


# ------------------------------------------------------------ 32-bit floats

REFUSED_FLOATS = [None, "1", b"1", 1j, 2**1024, -(2**1024), [1.0], np.array([1.0, 2.0]), np.zeros((2, 2)), object()]

# (argument, the float32 it becomes)
CONVERTED_FLOATS = [
    (math.nan, math.nan),
    (math.inf, math.inf),
    (-math.inf, -math.inf),
    (1e300, math.inf),  # beyond the float32 range
    (2**64, value(2**64)),
    (2**128, math.inf),
    (-(2**200), -math.inf),
    (True, 1.0),
    (False, 0.0),
    (np.float32(2.5), 2.5),
    (np.float64(0.1), value(0.1)),
    (np.int64(-7), -7.0),
    (np.uint64(2**64 - 1), value(2**64)),
    (np.bool_(True), 1.0),
    (np.array(2.5), 2.5),  # zero-dimensional
    (decimal.Decimal("2.5"), 2.5),
    (fractions.Fraction(1, 4), 0.25),
]


@pytest.mark.parametrize("arg", REFUSED_FLOATS, ids=repr)
def test_node_refuses(arg):
    with pytest.raises(TypeError):
        Node(arg)


@pytest.mark.parametrize("arg, expected", CONVERTED_FLOATS, ids=repr)
def test_node_converts(arg, expected):
    assert same(Node(arg).data(), expected)


@pytest.mark.parametrize("arg", REFUSED_FLOATS, ids=repr)
def test_number_operators_refuse(arg):
    a = Node(2.0)
    b = a * 3.0
    before = snapshot([a, b])
    for name in ("__add__", "__radd__", "__mul__", "__rmul__"):
        assert getattr(b, name)(arg) is NotImplemented
    with pytest.raises(TypeError):
        b**arg
    # (NumPy arrays then apply + and * element by element themselves)
    if not isinstance(arg, np.ndarray):
        for apply in (lambda: b + arg, lambda: arg + b, lambda: b * arg, lambda: arg * b):
            with pytest.raises(TypeError):
                apply()
    assert_unchanged([a, b], before)


@pytest.mark.parametrize("name", ["__add__", "__radd__", "__mul__", "__rmul__"])
def test_number_operators_decline_a_keyword_operand(name):
    # no overload takes a keyword, and these are operators
    assert getattr(Node(1.0), name)(arg0=Node(2.0)) is NotImplemented


@pytest.mark.parametrize("arg, expected", CONVERTED_FLOATS, ids=repr)
def test_number_operators_convert(arg, expected):
    a = Node(2.0)
    for result, leaf_value in ((a + arg, expected), (arg + a, expected), (a * arg, expected), (arg * a, expected)):
        assert result.prev()[0] is a
        assert same(result.prev()[1].data(), leaf_value)
    assert same((a**arg).data(), (a**expected).data())


@pytest.mark.parametrize("arg", REFUSED_FLOATS, ids=repr)
def test_step_refuses_and_changes_nothing(arg):
    mlp = trained(MLP(2, [2, 1]), [Node(1.0), Node(-2.0)])
    params = mlp.parameters()
    before = snapshot(params)
    with pytest.raises(TypeError):
        mlp.step(arg)
    with pytest.raises(TypeError):
        mlp.step(lr=arg)
    assert_unchanged(params, before)


@pytest.mark.parametrize("arg, expected", CONVERTED_FLOATS, ids=repr)
def test_step_converts_the_rate(arg, expected):
    mlp = trained(MLP(2, [2, 1]), [Node(1.0), Node(-2.0)])
    params = mlp.parameters()
    before = [(f32(p.data()), f32(p.grad())) for p in params]
    mlp.step(arg)
    with np.errstate(all="ignore"):
        wanted = [float(d - f32(f32(expected) * g)) for d, g in before]
    assert all(same(p.data(), w) for p, w in zip(params, wanted))
    assert all(p.grad() == 0.0 for p in params)


# ------------------------------------------------------------ 32-bit signed sizes

REFUSED_SIZES = [None, "2", b"2", 2.0, np.float64(2.0), math.nan, math.inf, 1j, [2], 2**31, -(2**31) - 1, 2**64, 2**100]

# (argument, the size it becomes): numbers other than floats are truncated
CONVERTED_SIZES = [
    (True, 1),
    (False, 0),
    (np.int64(2), 2),
    (np.uint8(2), 2),
    (np.array(2), 2),
    (np.bool_(True), 1),
    (np.float32(2.7), 2),  # not a Python float
    (decimal.Decimal("2.7"), 2),
    (fractions.Fraction(5, 2), 2),
]

# Each size parameter, and what the built object shows for a size n.
SIZE_PARAMETERS = {
    "Neuron nin": (lambda n: Neuron(n), lambda net, n: len(net.parameters()) == n + 1),
    "Layer nin": (lambda n: Layer(n, 2), lambda net, n: net.input_size(1) == n),
    "Layer nout": (lambda n: Layer(3, n), lambda net, n: net.size() == n),
    "MLP nin": (lambda n: MLP(n, [2]), lambda net, n: len(net.parameters()) == 2 * (n + 1)),
    "MLP size": (lambda n: MLP(3, [n, 1]), lambda net, n: len(net.parameters()) == 4 * n + n + 1),
}


@pytest.mark.parametrize("parameter", SIZE_PARAMETERS)
@pytest.mark.parametrize("arg", REFUSED_SIZES, ids=repr)
def test_sizes_refuse(parameter, arg):
    make, _ = SIZE_PARAMETERS[parameter]
    with pytest.raises(TypeError):
        make(arg)


@pytest.mark.parametrize("parameter", SIZE_PARAMETERS)
@pytest.mark.parametrize("arg, n", CONVERTED_SIZES, ids=repr)
def test_sizes_convert(parameter, arg, n):
    make, shows = SIZE_PARAMETERS[parameter]
    assert shows(make(arg), n)


@pytest.mark.parametrize("sizes", [None, 3, "3", b"\x03", [1.5], [None], [2**31], np.array([2.0])], ids=repr)
def test_layer_size_lists_refuse(sizes):
    with pytest.raises(TypeError):
        MLP(2, sizes)


@pytest.mark.parametrize("sizes", [[], (), np.array([], dtype=np.int64)], ids=repr)
def test_empty_layer_size_lists_are_refused(sizes):
    with pytest.raises(ValueError, match="^MLP needs at least one layer size$"):
        MLP(2, sizes)


@pytest.mark.parametrize(
    "sizes", [(3, 1), np.array([3, 1]), (n for n in [3, 1]), {3: 0, 1: 0}.keys(), [np.int8(3), True]], ids=repr
)
def test_layer_size_lists_convert(sizes):
    assert len(MLP(2, sizes).parameters()) == 13


# ------------------------------------------------------------ the nonlin flag

@pytest.mark.parametrize("arg", ["yes", b"", [], [1], object(), Node(1.0)], ids=repr)
def test_nonlin_refuses(arg):
    with pytest.raises(TypeError):
        Neuron(2, nonlin=arg)


@pytest.mark.parametrize(
    "arg, rectified",
    [(np.bool_(False), False), (None, False), (0, False), (2, True), (0.0, False), (math.nan, True), (np.float32(0), False)],
    ids=repr,
)
def test_nonlin_converts(arg, rectified):
    # without inputs the output is the bias itself, or its rectified result
    assert Neuron(0, nonlin=arg)([]).op() == ("LeakyReLU" if rectified else "")


# ------------------------------------------------------------ neuron indices

@pytest.mark.parametrize("arg", [-1, -(2**31), 2**32, 2**64, 1.0, np.float64(1.0), None, "1", [1]], ids=repr)
def test_input_size_refuses(arg):
    with pytest.raises(TypeError):
        Layer(4, 2).input_size(arg)


@pytest.mark.parametrize("arg", [2, True + 1, 2**32 - 1, np.uint64(7)], ids=repr)
def test_input_size_out_of_range(arg):
    with pytest.raises(IndexError):
        Layer(4, 2).input_size(arg)


@pytest.mark.parametrize("arg", [0, 1, True, False, np.uint64(1), np.int64(1), np.array(1)], ids=repr)
def test_input_size_converts(arg):
    assert Layer(4, 2).input_size(arg) == 4


# ------------------------------------------------------------ lists of nodes

CALLERS = {
    "Neuron": lambda: Neuron(2),
    "Layer": lambda: Layer(2, 3),
    "MLP": lambda: MLP(2, [3, 1]),
}

# Refused by all three; MLP tries its array route too, which fails for these.
REFUSED_LISTS = [
    "ab",
    b"ab",
    object(),
    Node(1.0),
    [Node(1.0), "x"],
    [Node(1.0), 1j],
    [[Node(1.0)], [Node(2.0)]],
    {"a": Node(1.0)},
]


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("arg", REFUSED_LISTS, ids=repr)
def test_calls_refuse(caller, arg):
    net = trained(CALLERS[caller](), [Node(0.5), Node(-1.5)])
    params = net.parameters()
    before = snapshot(params)
    with pytest.raises(TypeError):
        net(arg)
    assert_unchanged(params, before)


@pytest.mark.parametrize("caller", ["Neuron", "Layer"])
@pytest.mark.parametrize("arg", [None, 5, 1.5, [1.0, 2.0], np.array([1.0, 2.0], dtype=np.float32)], ids=repr)
def test_neuron_and_layer_take_no_numbers(caller, arg):
    with pytest.raises(TypeError):
        CALLERS[caller]()(arg)


@pytest.mark.parametrize(
    "arg, message",
    [
        # NumPy turns None into NaN and a number into an array without dimensions
        (None, "Expected 1D array, got 0D array"),
        (5, "Expected 1D array, got 0D array"),
    ],
    ids=repr,
)
def test_mlp_reads_numbers_as_an_array(arg, message):
    mlp = trained(MLP(2, [3, 1]), [Node(0.5), Node(-1.5)])
    params = mlp.parameters()
    before = snapshot(params)
    with pytest.raises(ValueError) as excinfo:
        mlp(arg)
    assert str(excinfo.value) == message
    assert_unchanged(params, before)


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize(
    "wrap",
    [
        tuple,
        lambda xs: (x for x in xs),
        lambda xs: np.array(xs, dtype=object),
        lambda xs: [Tagged(x.data()) for x in xs],
        lambda xs: dict.fromkeys(xs).keys(),
    ],
    ids=["tuple", "generator", "object-array", "subclass", "dict-keys"],
)
def test_calls_accept_any_sequence_of_nodes(caller, wrap):
    net = CALLERS[caller]()
    xs = [Node(0.5), Node(-1.5)]
    expected = net(xs)
    got = net(wrap(xs))
    if caller == "Neuron":
        expected, got = [expected], [got]
    assert [o.data() for o in got] == [o.data() for o in expected]


@pytest.mark.parametrize("rank", range(7))
def test_arrays_of_every_rank(rank):
    mlp = MLP(2, [1])
    arg = np.ones((2,) + (1,) * (rank - 1), dtype=np.float32) if rank else np.float32(1.0)
    if rank == 1:
        assert len(mlp(arg)) == 1
    else:
        with pytest.raises(ValueError, match=f"^Expected 1D array, got {rank}D array$"):
            mlp(arg)


@pytest.mark.parametrize(
    "arg, read",
    [
        (np.array([1.0, 2.0], dtype=object), [1.0, 2.0]),
        (np.array([None, 2.0], dtype=object), [math.nan, 2.0]),
        (np.array([3, -4], dtype=">i8"), [3.0, -4.0]),
        (np.array([True, False]), [1.0, 0.0]),
        (np.array([np.nan, -np.inf], dtype=np.float32), [math.nan, -math.inf]),
        (np.asfortranarray(np.arange(6, dtype=">f4").reshape(2, 3))[:, 1], [1.0, 4.0]),
        # read in place: a misaligned read-only buffer, and one element seen twice
        (np.frombuffer(b"\0" + np.array([1.5, -2.5], dtype=np.float32).tobytes(), np.float32, offset=1), [1.5, -2.5]),
        (np.broadcast_to(np.float32(1.5), (2,)), [1.5, 1.5]),
    ],
    ids=["object", "object-with-None", "big-endian-int", "bool", "nan-inf", "big-endian-column", "misaligned", "stride-0"],
)
def test_arrays_are_cast_to_float32(arg, read):
    # the output rectifies (b + w0*x0) + w1*x1: the leaves are read back from it
    total = MLP(2, [1])(arg)[0].prev()[0]
    first, second = total.prev()[0].prev()[1].prev()[1], total.prev()[1].prev()[1]
    assert same(first.data(), read[0]) and same(second.data(), read[1])


@pytest.mark.parametrize("arg", [np.array(["a", "b"]), [2**1024, 1.0], [b"a", b"b"]], ids=repr)
def test_arrays_numpy_cannot_cast_are_refused(arg):
    with pytest.raises(TypeError):
        MLP(2, [1])(arg)


# ------------------------------------------------------------ the instance itself

WRONG_INSTANCES = [
    (Node.data, (Neuron(1),)),
    (Node.backward, (Layer(1, 1),)),
    (Node.__neg__, (MLP(1, [1]),)),
    (Node.__pow__, (Neuron(1), 2.0)),
    (Node.__sub__, (Neuron(1), Node(1.0))),
    (Neuron.__call__, (Layer(2, 1), [Node(1.0), Node(2.0)])),
    (Neuron.clear_weights, (MLP(1, [1]),)),
    (Layer.clear_neurons, (Neuron(1),)),
    (Layer.size, (MLP(1, [1]),)),
    (Layer.input_size, (Neuron(1), 0)),
    (MLP.step, (Layer(1, 1), 0.1)),
    (MLP.__call__, (Neuron(1), [Node(1.0)])),
    (Module.zero_grad, (Node(1.0),)),
    (Module.parameters, ("x",)),
    (Neuron.__repr__, (Node(1.0),)),
    (Neuron.clear_weights, (None,)),
    (Layer.size, (None,)),
    (MLP.step, (None, 0.1)),
    (Module.zero_grad, (None,)),
    (Module.parameters, (None,)),
]


@pytest.mark.parametrize("method, args", WRONG_INSTANCES, ids=lambda x: getattr(x, "__qualname__", None))
def test_methods_refuse_a_wrong_instance(method, args):
    with pytest.raises(TypeError):
        method(*args)


@pytest.mark.parametrize("name", ["__add__", "__radd__", "__mul__", "__rmul__"])
def test_operators_decline_a_wrong_instance(name):
    assert getattr(Node, name)(Neuron(1), Node(1.0)) is NotImplemented


def test_parameters_through_any_network_class_reach_the_object_itself():
    # every class binds parameters to the same virtual operation
    mlp = MLP(2, [1])
    expected = mlp.parameters()
    for cls in (Module, Neuron, Layer, MLP):
        assert all(a is b for a, b in zip(cls.parameters(mlp), expected))


@pytest.mark.parametrize("cls, args", [(Node, (1.0,)), (Neuron, (2,)), (Layer, (2, 3)), (MLP, (2, [1]))], ids=repr)
def test_subclass_that_skips_the_base_initialiser_is_refused(cls, args):
    class Skipping(cls):
        def __init__(self, *args):
            pass

    with pytest.raises(TypeError, match="__init__\\(\\) must be called when overriding __init__"):
        Skipping(*args)


# Instances made by __new__ alone have no host object behind them.
UNINITIALISED = [
    "Node.__new__(Node).data()",
    "repr(Node.__new__(Node))",
    "Node.__new__(Node).backward()",
    "Node(1.0) + Node.__new__(Node)",
    "Node(1.0) * Node.__new__(Node)",
    "Node.__new__(Node) ** 2.0",
    "MLP(1, [1])([Node.__new__(Node)])",
    "Neuron.__new__(Neuron).parameters()",
    "repr(Neuron.__new__(Neuron))",
    "Layer.__new__(Layer).size()",
    "MLP.__new__(MLP).step(0.1)",
    "MLP.__new__(MLP)(np.zeros(1, np.float32))",
]


@pytest.mark.parametrize("call", UNINITIALISED)
def test_uninitialised_instances_are_refused(run_python, call):
    result = run_python(
        f"""
        import numpy as np
        from _korvel import MLP, Layer, Neuron, Node
        try:
            {call}
        except TypeError:
            print("TypeError")
        """
    )
    assert (result.returncode, result.stdout.strip()) == (0, "TypeError"), result.stderr
