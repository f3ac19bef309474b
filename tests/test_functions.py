"""korvel.exp, korvel.log, korvel.tanh and korvel.sigmoid: values and
gradients over each function's whole range against a float64 reference (and
PyTorch's float32 functions where PyTorch is installed), no infinity or NaN
anywhere in their graphs, log's values where float32 log has no finite one,
their decomposition into the nodes' own operations, and backward() through a
composition."""
import math
from collections import Counter

import numpy as np
import pytest

import korvel
from korvel import MLP, Node
from korvel._graph import walk

SMALLEST_NORMAL = 2.0**-126
LARGEST = float(np.finfo(np.float32).max)


def tanh_derivative(x):
    u = math.exp(-2 * abs(x))  # 1 - tanh(x)**2, without its cancellation
    return 4 * u / (1 + u) ** 2


def sigmoid(x):
    u = math.exp(-abs(x))
    return 1 / (1 + u) if x >= 0 else u / (1 + u)


def sigmoid_derivative(x):
    u = math.exp(-abs(x))
    return u / (1 + u) ** 2


# function, float64 value, float64 derivative, range, absolute allowance.
# The error allowed is 1e-5 relative plus the allowance: below the smallest
# normal float32 (where sigmoid and the gradients underflow) relative errors
# mean nothing; tanh's value near 0 comes from 1 - e ** -2|x|, which cancels,
# and has an absolute error of up to 3e-8.
CASES = [
    pytest.param(korvel.exp, math.exp, math.exp, 80.0, 0.0, id="exp"),
    pytest.param(korvel.tanh, math.tanh, tanh_derivative, 100.0, 1e-7, id="tanh"),
    pytest.param(korvel.sigmoid, sigmoid, sigmoid_derivative, 100.0, SMALLEST_NORMAL, id="sigmoid"),
]
RANGES = [pytest.param(case.values[0], case.values[3], id=case.id) for case in CASES]
FUNCTIONS = [pytest.param(case.values[0], id=case.id) for case in CASES]
WITH_LOG = FUNCTIONS + [pytest.param(korvel.log, id="log")]

TINY = [1e-45, 1e-38, 1e-30, 1e-10, 1e-7, 1e-4, 1e-2]


def inputs(limit):
    """float32 inputs across [-limit, limit]: evenly spaced and random, with
    the edges, 0 and -0 (where the forms chosen by sign switch), and tiny
    values of both signs."""
    rng = np.random.default_rng(15)
    points = [np.linspace(-limit, limit, 4001), rng.uniform(-limit, limit, 2000), [0.0, -0.0, limit, -limit], TINY]
    points.append(np.negative(TINY))
    return [float(x) for x in np.concatenate(points).astype(np.float32)]


def evaluated(function, x):
    """The input node, and the result after a reverse pass from it."""
    node = Node(x)
    result = function(node)
    result.backward()
    return node, result


def graph(root):
    """Every node reachable from root, root included, each once."""
    return walk(root)[0]


@pytest.mark.parametrize("function, value, derivative, limit, allowance", CASES)
def test_value_and_gradient_agree_with_float64(function, value, derivative, limit, allowance):
    wrong = []
    for x in inputs(limit):
        node, result = evaluated(function, x)
        for got, expected in ((result.data(), value(x)), (node.grad(), derivative(x))):
            if not abs(got - expected) <= 1e-5 * abs(expected) + allowance:  # NaN fails too
                wrong.append((x, got, expected))
    assert not wrong, wrong[:5]


@pytest.mark.parametrize("function, limit", RANGES)
def test_no_node_overflows_anywhere_in_the_range(function, limit):
    # Constants of the graph as well as the result and the input: a reverse
    # pass passes every gradient it computes on.
    for x in inputs(limit)[::10] + [limit, -limit]:
        _, result = evaluated(function, x)
        for node in graph(result):
            assert math.isfinite(node.data()) and math.isfinite(node.grad()), (x, node)


@pytest.mark.parametrize(
    "function, x, labels",
    [
        pytest.param(korvel.exp, 1.5, {"pow": 1, "*": 1, "": 2}, id="exp"),
        pytest.param(korvel.tanh, 1.5, {"pow": 2, "*": 3, "+": 2, "": 5}, id="tanh, x >= 0"),
        pytest.param(korvel.tanh, -1.5, {"pow": 2, "*": 3, "+": 2, "": 5}, id="tanh, x < 0"),
        pytest.param(korvel.sigmoid, 1.5, {"pow": 2, "*": 1, "+": 1, "": 3}, id="sigmoid, x >= 0"),
        pytest.param(korvel.sigmoid, -1.5, {"pow": 2, "*": 2, "+": 1, "": 3}, id="sigmoid, x < 0"),
        pytest.param(korvel.log, 1.2, {"pow": 1, "*": 9, "+": 8, "neg": 1, "": 7}, id="log, x near 1"),
        pytest.param(korvel.log, 3.0, {"pow": 1, "*": 10, "+": 10, "neg": 1, "": 10}, id="log, x = 3"),
        pytest.param(korvel.log, 1e-40, {"pow": 1, "*": 11, "+": 10, "neg": 1, "": 11}, id="log, subnormal x"),
        pytest.param(korvel.log, 0.0, {"pow": 1, "neg": 1, "": 1}, id="log, x = 0"),
        pytest.param(korvel.log, -2.0, {"pow": 1, "": 1}, id="log, x < 0"),
    ],
)
def test_graph_is_made_of_the_nodes_own_operations(function, x, labels):
    given = Node(x)
    nodes = graph(function(given))
    assert any(node is given for node in nodes)
    assert Counter(node.op() for node in nodes if node is not given) == labels


def log_inputs():
    """Positive float32 inputs from the smallest subnormal number to the
    largest finite one, evenly in the exponent, densely from 1/2 to 2 and
    around 1, where ln x is small and its relative error shows."""
    rng = np.random.default_rng(16)
    one = np.float32(1)
    points = [np.geomspace(2.0**-149, 3.4e38, 3000), rng.uniform(0.5, 2.0, 2000), 1 + rng.uniform(-1e-3, 1e-3, 500),
              [1.0, np.nextafter(one, np.float32(0)), np.nextafter(one, np.float32(2)), 3.4028235e38]]
    return [float(x) for x in np.concatenate(points).astype(np.float32)]


def test_log_value_and_gradient_agree_with_float64():
    """Within 1.2e-7 relative for the value, about one rounding, and 4e-7 for
    the gradient where 1 / x is a normal float32 (or one step of the
    smallest subnormal where it is subnormal, and inf where it overflows)."""
    wrong = []
    for x in log_inputs():
        node, result = evaluated(korvel.log, x)
        value, gradient = math.log(x), 1 / x
        if not abs(result.data() - value) <= 1.2e-7 * abs(value):
            wrong.append(("value", x, result.data(), value))
        if gradient > LARGEST:
            right = node.grad() == math.inf
        elif gradient < SMALLEST_NORMAL:
            right = abs(node.grad() - gradient) <= 2.0**-149
        else:
            right = abs(node.grad() - gradient) <= 4e-7 * gradient
        if not right:
            wrong.append(("gradient", x, node.grad(), gradient))
    assert not wrong, wrong[:5]


SUBNORMAL = float(np.float32(1e-40))


@pytest.mark.parametrize(
    "x, value, gradient",
    [
        (0.0, -math.inf, math.inf),
        (-0.0, -math.inf, -math.inf),
        (math.inf, math.inf, 0.0),
        (-1.0, math.nan, math.nan),
        (-math.inf, math.nan, math.nan),
        (math.nan, math.nan, math.nan),
        (1.0, 0.0, 1.0),
        (SUBNORMAL, math.log(SUBNORMAL), math.inf),  # 1 / x overflows a float32
    ],
    ids=repr,
)
def test_log_at_the_edges_of_its_domain(x, value, gradient):
    node, result = evaluated(korvel.log, x)
    np.testing.assert_allclose([result.data(), node.grad()], [value, gradient], rtol=1e-7)


def test_exp_is_a_power_of_e_to_the_8():
    x = Node(2.0)
    result = korvel.exp(x)
    base, exponent = result.prev()
    assert result.op() == "pow" and base.op() == "" and exponent.op() == "*"
    assert base.data() == float(np.float32(math.exp(8)))
    scaled, scale = exponent.prev()
    assert scaled is x and scale.data() == 0.125


@pytest.mark.parametrize("function", FUNCTIONS)
def test_backward_runs_through_a_network_output(function):
    """The chain rule through the function: each parameter's gradient is the
    function's derivative at the output times the output's own gradient."""
    model = MLP(2, [4, 1])
    point = np.array([0.5, -0.25], dtype=np.float32)
    output = model(point)[0]
    output.backward()
    own = [p.grad() for p in model.parameters()]
    model.zero_grad()

    output = model(point)[0]
    result = function(output)
    result.backward()
    slope = output.grad()
    assert slope != 0
    assert [p.grad() for p in model.parameters()] == pytest.approx([slope * g for g in own], rel=1e-6, abs=1e-12)


@pytest.mark.parametrize("function", WITH_LOG)
@pytest.mark.parametrize("number", [2, -0.5, np.float32(1.25), np.int64(-3)], ids=repr)
def test_number_becomes_a_leaf(function, number):
    result = function(number)
    reference = function(Node(float(number)))
    np.testing.assert_equal(result.data(), reference.data())  # NaN equals NaN here
    leaves = [node for node in graph(result) if not node.prev()]
    assert float(np.float32(number)) in [leaf.data() for leaf in leaves]


@pytest.mark.parametrize("function", WITH_LOG)
@pytest.mark.parametrize("argument", ["1.0", None, [1.0], 1 + 2j])
def test_other_arguments_are_refused(function, argument):
    with pytest.raises(TypeError, match=r"\(\) takes a Node or a real number, not "):
        function(argument)


@pytest.mark.parametrize("function, limit", RANGES)
def test_agrees_with_pytorch_float32(function, limit):
    """The agreement asked of the functions: a relative error of 1e-5, or an
    absolute error of 1e-6 near zero (PyTorch's own gradients of tanh and
    sigmoid, 1 - y ** 2 and y * (1 - y), cancel for large |x|)."""
    torch = pytest.importorskip("torch")
    xs = inputs(limit)
    x = torch.tensor(xs, dtype=torch.float32, requires_grad=True)
    y = getattr(torch, function.__name__)(x)
    y.sum().backward()
    values, gradients = y.tolist(), x.grad.tolist()
    wrong = []
    for xi, value, gradient in zip(xs, values, gradients):
        node, result = evaluated(function, xi)
        for got, expected in ((result.data(), value), (node.grad(), gradient)):
            if not abs(got - expected) <= max(1e-5 * abs(expected), 1e-6):
                wrong.append((xi, got, expected))
    assert not wrong, wrong[:5]


def test_log_agrees_with_pytorch_float32():
    """As closely as exp does: 7.3e-7 relative, for the value and, where 1 / x
    is a normal float32, the gradient."""
    torch = pytest.importorskip("torch")
    xs = log_inputs()
    x = torch.tensor(xs, dtype=torch.float32, requires_grad=True)
    y = torch.log(x)
    y.sum().backward()
    wrong = []
    for xi, value, gradient in zip(xs, y.tolist(), x.grad.tolist()):
        node, result = evaluated(korvel.log, xi)
        if not abs(result.data() - value) <= 7.3e-7 * abs(value):
            wrong.append(("value", xi, result.data(), value))
        normal = SMALLEST_NORMAL <= abs(gradient) <= LARGEST
        if normal and not abs(node.grad() - gradient) <= 7.3e-7 * abs(gradient):
            wrong.append(("gradient", xi, node.grad(), gradient))
    assert not wrong, wrong[:5]
