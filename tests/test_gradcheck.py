"""korvel.gradcheck: it passes the package's functions, catches a function
whose hand-written gradient rule is wrong, and refuses bad input."""
import math

import pytest

import korvel
from korvel import Node


def own_tanh(x, slope):
    """tanh with its value from math and its gradient slope(t), t the value,
    as a user writes a function with a rule of their own: a constant leaf for
    the value plus (x - x's value) * slope, which is 0 but carries the rule."""
    t = math.tanh(x.data())
    return Node(t) + (x - Node(x.data())) * slope(t)


# (function, the input values of each check)
PASSING = {
    "exp": (korvel.exp, [[-3.0], [0.0], [2.5], [40.0]]),
    "log": (korvel.log, [[1e-3], [0.7], [1.0], [5.0], [1e6]]),
    "tanh": (korvel.tanh, [[-4.0], [-0.5], [0.0], [0.5], [4.0]]),
    "sigmoid": (korvel.sigmoid, [[-10.0], [-1.0], [0.0], [3.0]]),
    "rectifier": (Node.relu, [[-0.01], [2e-4], [1.5]]),
    "softmax, one output": (lambda *xs: korvel.softmax(list(xs))[1], [[0.5, -1.0, 2.0]]),
    "cross_entropy": (lambda *xs: korvel.cross_entropy(list(xs), 2), [[0.3, 1.5, -0.7, 2.2]]),
    "mse": (lambda *xs: korvel.mse(list(xs), [1.0, 0.0, -2.0]), [[0.4, -0.3, 1.0]]),
    "composition": (lambda a, b: korvel.log(a) * korvel.exp(b) + korvel.tanh(a * b), [[2.0, -0.5]]),
    "own tanh, right rule": (lambda x: own_tanh(x, lambda t: 1 - t * t), [[-1.0], [0.3], [2.0]]),
}


@pytest.mark.parametrize("f, checks", PASSING.values(), ids=PASSING.keys())
def test_right_gradients_pass(f, checks):
    for values in checks:
        report = korvel.gradcheck(f, values)
        assert report, report


FAILING = {
    "own tanh, 1 - t": (lambda x: own_tanh(x, lambda t: 1 - t), [0.5], [False]),
    "own tanh, sign": (lambda x: own_tanh(x, lambda t: t * t - 1), [0.0], [False]),
    "value read out of the graph": (lambda a, b: a * Node(b.data()), [2.0, 3.0], [True, False]),
}


@pytest.mark.parametrize("f, values, agreeing", FAILING.values(), ids=FAILING.keys())
def test_a_wrong_rule_is_caught_at_its_input(f, values, agreeing):
    report = korvel.gradcheck(f, values)
    assert not report
    assert [check.agrees for check in report.inputs] == agreeing
    assert "WRONG" in repr(report) and "disagree" in repr(report).splitlines()[0]


def test_report_holds_both_gradients_of_every_input():
    report = korvel.gradcheck(lambda a, b: a * b + a, [2.0, -3.0])
    (a, b) = report.inputs
    assert (a.value, a.analytic, b.value, b.analytic) == (2.0, -2.0, -3.0, 2.0)
    assert a.numeric == pytest.approx(-2.0, rel=1e-4) and b.numeric == pytest.approx(2.0, rel=1e-4)
    assert a.relative_difference < 1e-4 and a.agrees and b.agrees
    assert repr(report).splitlines()[0] == "gradcheck: 2 inputs, all agree"


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((korvel.exp, []), ValueError, "at least one input value"),
        ((korvel.exp, 1.0), TypeError, "sequence of numbers, not float"),
        ((korvel.exp, [1.0, "2"]), TypeError, "value 1 is str"),
        ((korvel.exp, [Node(1.0)]), TypeError, "value 0 is Node"),
        (("exp", [1.0]), TypeError, "a function of nodes, not str"),
        ((lambda x: x.data(), [1.0]), TypeError, "returns a Node, not float"),
        ((korvel.exp, [1.0], 0.0), ValueError, "eps is a positive finite number, not 0.0"),
        ((korvel.exp, [1.0], 1e-3, math.nan), ValueError, "rtol is a positive finite number, not nan"),
    ],
)
def test_bad_input_is_refused(arguments, error, message):
    with pytest.raises(error, match=message):
        korvel.gradcheck(*arguments)
