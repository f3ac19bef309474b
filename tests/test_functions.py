"""korvel.exp, korvel.tanh and korvel.sigmoid: values and gradients over each
function's whole range against a float64 reference (and PyTorch's float32
functions where PyTorch is installed), no infinity or NaN anywhere in their
graphs, their decomposition into the nodes' own operations, and backward()
through a composition."""
import math
from collections import Counter

import numpy as np
import pytest

import korvel
from korvel import MLP, Node
from korvel._graph import walk

SMALLEST_NORMAL = 2.0**-126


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
    ],
)
def test_graph_is_made_of_the_nodes_own_operations(function, x, labels):
    given = Node(x)
    nodes = graph(function(given))
    assert any(node is given for node in nodes)
    assert Counter(node.op() for node in nodes if node is not given) == labels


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


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("number", [2, -0.5, np.float32(1.25), np.int64(-3)], ids=repr)
def test_number_becomes_a_leaf(function, number):
    result = function(number)
    reference = function(Node(float(number)))
    assert result.data() == reference.data()
    leaves = [node for node in graph(result) if not node.prev()]
    assert float(np.float32(number)) in [leaf.data() for leaf in leaves]


@pytest.mark.parametrize("function", FUNCTIONS)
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
