"""korvel.exp, korvel.log, korvel.tanh and korvel.sigmoid: one node each,
whose value is within one unit in the last place (ulp) of the correctly
rounded float32 value and whose gradient is within one ulp of the float64
derivative's, over a sweep of every kind of float32 (subnormals, large
magnitudes, ±0, ±inf, NaN); their labels and one-node graphs; the same bits
on the outputs of both of an MLP's call paths; numbers and other arguments;
PyTorch's float32 functions where PyTorch is installed."""
import math

import numpy as np
import pytest

import korvel
from korvel import MLP, Node
from observation import on_both_call_paths

LARGEST = float(np.finfo(np.float32).max)


def exp64(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def log64(x):
    if math.isnan(x) or x < 0:
        return math.nan
    return math.log(x) if x > 0 else -math.inf


def sigmoid64(x):
    u = exp64(-abs(x))
    return 1 / (1 + u) if x >= 0 else u / (1 + u)


def sigmoid_derivative64(x):
    u = exp64(-abs(x))
    return u / (1 + u) ** 2


def tanh_derivative64(x):
    u = exp64(-2 * abs(x))  # 1 - tanh(x) ** 2 without its cancellation
    return 4 * u / (1 + u) ** 2


def log_derivative64(x):
    """1 / x, as the rule computes it for every x (PyTorch's gradient too):
    finite where x is negative and the value NaN."""
    return math.copysign(math.inf, x) if x == 0 else 1 / x


def rounded(x):
    """The float32 nearest to the float64 x, as a float (inf past the range)."""
    with np.errstate(over="ignore"):
        return float(np.float32(x))


def ulps(a, b):
    """How many float32 numbers lie between the float32 values a and b,
    counting one end: 0 when equal (NaN and NaN too), inf when only one is
    NaN or they are infinities of different kinds."""
    if math.isnan(a) or math.isnan(b):
        return 0 if math.isnan(a) and math.isnan(b) else math.inf
    if math.isinf(a) or math.isinf(b):
        return 0 if a == b else math.inf

    def ordered(v):
        bits = int(np.array(v, dtype=np.float32).view(np.int32))
        return bits if bits >= 0 else -(bits & 0x7FFFFFFF)

    return abs(ordered(a) - ordered(b))


# name, function, float64 value, float64 derivative
FUNCTIONS = {
    "exp": (korvel.exp, exp64, exp64),
    "log": (korvel.log, log64, log_derivative64),
    "tanh": (korvel.tanh, math.tanh, tanh_derivative64),
    "sigmoid": (korvel.sigmoid, sigmoid64, sigmoid_derivative64),
}


def sweep():
    """float32 inputs of every kind: evenly spaced and random ones across
    the ranges where the functions move, both signs of subnormal, tiny,
    large and the largest magnitudes, ±0, ±inf and NaN."""
    rng = np.random.default_rng(15)
    magnitudes = np.concatenate([
        [0.0, 1e-45, 1e-40, 2.0**-126, 1e-30, 1e-10, 1e-7, 1e-4, 0.5, 1.0, 2.0, 9.0, 17.0, 20.0, 50.0],
        [87.3, 88.7, 88.8, 103.9, 104.0, 710.0, 1e10, 1e30, LARGEST, math.inf],
        np.geomspace(1e-45, LARGEST, 400),
        rng.uniform(0, 110, 1500),
    ])
    points = np.concatenate([magnitudes, -magnitudes, np.linspace(-20, 20, 4001), [math.nan]])
    return [float(x) for x in points.astype(np.float32)]


SWEEP = sweep()


def evaluated(function, x):
    node = Node(x)
    result = function(node)
    result.backward()
    return node, result


@pytest.mark.parametrize("name", FUNCTIONS)
def test_value_within_one_ulp_and_gradient_within_one_ulp_of_float64(name):
    function, value, derivative = FUNCTIONS[name]
    wrong = []
    for x in SWEEP:
        node, result = evaluated(function, x)
        for what, got, expected in (("value", result.data(), value(x)), ("gradient", node.grad(), derivative(x))):
            if ulps(got, rounded(expected)) > 1:
                wrong.append((what, x, got, expected))
    assert not wrong, wrong[:5]


@pytest.mark.parametrize(
    "name, x, value, gradient",
    [
        ("log", 0.0, -math.inf, math.inf),
        ("log", -0.0, -math.inf, -math.inf),
        ("log", math.inf, math.inf, 0.0),
        ("log", -1.0, math.nan, -1.0),
        ("log", -math.inf, math.nan, -0.0),
        ("log", math.nan, math.nan, math.nan),
        ("log", 1.0, 0.0, 1.0),
        ("log", 1e-40, math.log(float(np.float32(1e-40))), math.inf),  # 1 / x overflows a float32
        ("exp", 89.0, math.inf, math.inf),
        ("exp", -math.inf, 0.0, 0.0),
        ("exp", math.nan, math.nan, math.nan),
        ("tanh", math.inf, 1.0, 0.0),
        ("tanh", -0.0, -0.0, 1.0),
        ("sigmoid", -math.inf, 0.0, 0.0),
        ("sigmoid", math.inf, 1.0, 0.0),
        ("sigmoid", math.nan, math.nan, math.nan),
    ],
    ids=repr,
)
def test_domains_and_edges(name, x, value, gradient):
    node, result = evaluated(FUNCTIONS[name][0], x)
    assert ulps(result.data(), value) == 0 and ulps(node.grad(), gradient) == 0, (result, node)
    assert math.copysign(1, result.data()) == math.copysign(1, value) or math.isnan(value)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_one_node_of_its_own_label(name):
    function = FUNCTIONS[name][0]
    x = Node(0.75)
    y = function(x)
    assert y.op() == name and len(y.prev()) == 1 and y.prev()[0] is x
    assert x.prev() == [] and y.grad() == 0.0


@pytest.mark.parametrize("name", FUNCTIONS)
def test_gradients_accumulate_and_follow_the_chain(name):
    """The rule adds g times the derivative into what the input holds: here
    through x * 3 and twice, from two users."""
    function, _, derivative = FUNCTIONS[name]
    x = Node(0.75)
    u = x * 3.0
    y = function(u) + function(u)
    y.backward()
    d = rounded(derivative(u.data()))
    assert u.grad() == d + d
    assert x.grad() == float(np.float32(u.grad()) * np.float32(3.0))


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("number", [2, -0.5, np.float32(1.25), np.int64(-3), True, np.bool_(True)], ids=repr)
def test_number_becomes_a_leaf(name, number):
    function = FUNCTIONS[name][0]
    result = function(number)
    (leaf,) = result.prev()
    assert leaf.op() == "" and leaf.data() == float(np.float32(number))
    np.testing.assert_equal(result.data(), function(Node(float(number))).data())  # NaN equals NaN here


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("argument", ["1.0", None, [1.0], 1 + 2j, Node.__new__(Node)], ids=lambda a: type(a).__name__)
def test_other_arguments_are_refused(name, argument):
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes a Node or a real number, not "):
        FUNCTIONS[name][0](argument)


def test_a_node_of_a_subclass_is_taken_as_a_node():
    class Named(Node):
        pass

    x = Named(2.0)
    assert korvel.exp(x).prev()[0] is x


@pytest.mark.parametrize("name", FUNCTIONS)
def test_the_same_bits_on_both_call_paths_of_a_network(name):
    function = FUNCTIONS[name][0]

    def program(outputs):
        loss = function(outputs[0]) * function(outputs[2]) + function(outputs[1])
        loss.backward()
        return loss

    on_array, on_list = on_both_call_paths(program)
    assert on_array == on_list


@pytest.mark.parametrize("name", FUNCTIONS)
def test_agrees_with_pytorch_float32(name):
    """PyTorch's own float32 functions and autograd agree to within a
    relative error of 1e-5 or an absolute one of 1e-6 (PyTorch's gradients
    of tanh and sigmoid, 1 - y ** 2 and y * (1 - y), cancel for large |x|)."""
    torch = pytest.importorskip("torch")
    function = FUNCTIONS[name][0]
    xs = [x for x in SWEEP if math.isfinite(x) and (name != "log" or x > 0) and (name != "exp" or abs(x) <= 80)]
    x = torch.tensor(xs, dtype=torch.float32, requires_grad=True)
    y = getattr(torch, name)(x)
    y.sum().backward()
    wrong = []
    for xi, value, gradient in zip(xs, y.tolist(), x.grad.tolist()):
        node, result = evaluated(function, xi)
        for got, expected in ((result.data(), value), (node.grad(), gradient)):
            if not (got == expected or abs(got - expected) <= max(1e-5 * abs(expected), 1e-6)):
                wrong.append((xi, got, expected))
    assert not wrong, wrong[:5]
