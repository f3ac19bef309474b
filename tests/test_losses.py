"""korvel.softmax, korvel.cross_entropy and korvel.mse: values and gradients
on a table of logits against float64 formulas and, where PyTorch is
installed, against its float32 functions; the graphs they build, which are
those of their formulas written with the nodes' operations, to the bit; the
same bits on both of an MLP's call paths; large logits that do not
overflow; NaN and infinities; bad input refused."""
import math
from collections import Counter

import numpy as np
import pytest

import korvel
from korvel import MLP, Node
from korvel._graph import walk
from observation import observe, on_both_call_paths

# (logits, label)
LOGITS = {
    "small": ([0.5, -1.25, 2.0, 0.0], 2),
    "large": ([1000.0, 998.5, 1001.0, 990.0], 0),
    "equal": ([3.0] * 10, 7),
    "one dominant": ([30.0, 1.0, -2.0, 0.5, 0.0], 0),
    "dominant, other label": ([30.0, 1.0, -2.0, 0.5, 0.0], 3),
    "close to dominant": ([8.0, 0.0, 0.0, 0.0], 0),
    "negative": ([-5.0, -7.5, -6.0, -80.0], 1),
    "one logit": ([4.0], 0),
    "ten outputs": ([0.12, -0.3, 0.45, 0.05, -0.2, 0.33, -0.07, 0.21, 0.0, -0.4], 4),
}
# (outputs, targets)
PAIRS = {
    "one-hot": ([0.9, 0.1, -0.2, 0.3], [1.0, 0.0, 0.0, 0.0]),
    "far": ([1000.0, -250.0], [-3.0, 7.5]),
    "exact": ([0.25, -0.5], [0.25, -0.5]),
    "tiny differences": ([1.0 + 2**-20, 3.0], [1.0, 3.0 - 2**-21]),
}


def nodes(values):
    return [Node(v) for v in values]


def float64_softmax(values):
    largest = max(values)
    exponentials = [math.exp(v - largest) for v in values]
    return [e / sum(exponentials) for e in exponentials]


def float64_cross_entropy(values, label):
    largest = max(values)
    return math.log(sum(math.exp(v - largest) for v in values)) - (values[label] - largest)


def assert_close(got, expected, rel, abs_=0.0):
    np.testing.assert_allclose(got, expected, rtol=rel, atol=abs_)


@pytest.mark.parametrize("values, label", LOGITS.values(), ids=LOGITS.keys())
def test_cross_entropy_and_softmax_agree_with_float64(values, label):
    logits = nodes(values)
    loss = korvel.cross_entropy(logits, label)
    loss.backward()
    values32 = [x.data() for x in logits]
    probabilities = float64_softmax(values32)
    # The loss is ln of a float32 sum that is at least 1: near 0, where that
    # sum rounds, the error is an absolute one of up to 2 ** -24.
    assert_close(loss.data(), float64_cross_entropy(values32, label), 2e-7, 2.0**-24)
    expected = [p - (i == label) for i, p in enumerate(probabilities)]
    assert_close([x.grad() for x in logits], expected, 5e-7, 2.0**-24)
    assert_close([p.data() for p in korvel.softmax(nodes(values))], probabilities, 5e-7, 1e-45)


@pytest.mark.parametrize("outputs, targets", PAIRS.values(), ids=PAIRS.keys())
def test_mse_agrees_with_float64(outputs, targets):
    given = nodes(outputs)
    loss = korvel.mse(given, targets)
    loss.backward()
    o, t = [x.data() for x in given], [float(np.float32(v)) for v in targets]
    n = len(o)
    assert_close(loss.data(), sum((a - b) ** 2 for a, b in zip(o, t)) / n, 2e-7)
    assert_close([x.grad() for x in given], [2 * (a - b) / n for a, b in zip(o, t)], 2e-7)


def test_mse_takes_nodes_arrays_and_numbers_as_targets():
    outputs = [0.5, -1.0, 2.0]
    losses = []
    for targets in ([1, 0, 0], np.array([1, 0, 0], dtype=np.float32), nodes([1.0, 0.0, 0.0])):
        losses.append(korvel.mse(nodes(outputs), targets).data())
    assert losses == [losses[0]] * 3
    wanted = nodes([1.0, 0.0, 0.0])
    korvel.mse(nodes(outputs), wanted).backward()
    assert [t.grad() for t in wanted] == pytest.approx([1 / 3, 2 / 3, -4 / 3])


def test_softmax_of_a_dominant_logit_has_no_nan_or_infinity():
    probabilities = korvel.softmax(nodes([1e4, -1e4, 0.0]))
    assert [p.data() for p in probabilities] == [1.0, 0.0, 0.0]
    probabilities[0].backward()


def by_hand_cross_entropy(logits, label):
    """The graph cross_entropy builds, written with the operators."""
    shift = Node(-max(x.data() for x in logits))
    shifted = [x + shift for x in logits]
    total = korvel.exp(shifted[0])
    for y in shifted[1:]:
        total = total + korvel.exp(y)
    return korvel.log(total) - shifted[label]


def by_hand_softmax(logits):
    shift = Node(-max(x.data() for x in logits))
    exponentials = [korvel.exp(x + shift) for x in logits]
    total = exponentials[0]
    for e in exponentials[1:]:
        total = total + e
    reciprocal = total**-1.0
    return [e * reciprocal for e in exponentials]


def by_hand_mse(outputs, targets):
    total = None
    for o, t in zip(outputs, targets):
        d = o - t if isinstance(t, Node) else o + (-float(t))
        total = d * d if total is None else total + d * d
    return total * (1.0 / len(outputs))


BY_HAND = [
    pytest.param(lambda xs: korvel.cross_entropy(xs, 2), lambda xs: by_hand_cross_entropy(xs, 2), id="cross_entropy"),
    pytest.param(lambda xs: korvel.softmax(xs)[1], lambda xs: by_hand_softmax(xs)[1], id="softmax"),
    pytest.param(lambda xs: korvel.mse(xs, [1.0, 0, Node(0.25), -2]), lambda xs: by_hand_mse(xs, [1.0, 0, Node(0.25), -2]),
                 id="mse"),
]


@pytest.mark.parametrize("loss, by_hand", BY_HAND)
@pytest.mark.parametrize("values", [[0.5, -1.25, 2.0, 0.0], [1000.0, 998.5, 1001.0, 990.0], [3.0, math.nan, 1.0, 0.0],
                                    [math.inf, 1.0, 2.0, 0.0]], ids=["small", "large", "nan", "inf"])
def test_the_graph_is_the_formula_written_with_the_operators(loss, by_hand, values):
    """Node for node, value, gradient and label, to the bit."""
    looks = []
    for build in (loss, by_hand):
        logits = nodes(values)
        root = build(logits)
        root.backward()
        looks.append(observe([root, logits]))
    assert looks[0] == looks[1]


def labels(root):
    return Counter(node.op() for node in walk(root)[0])


def test_cross_entropy_over_ten_logits_is_thirty_three_nodes():
    logits = nodes(LOGITS["ten outputs"][0])
    loss = korvel.cross_entropy(logits, 4)
    assert loss.op() == "+" and [n.op() for n in loss.prev()] == ["log", "neg"]
    # ten logits, one shared leaf -M, ten shifts, ten exponentials, nine sums, log, neg, the difference
    assert labels(loss) == {"": 11, "+": 20, "exp": 10, "log": 1, "neg": 1}
    (shift,) = {id(n.prev()[1]): n.prev()[1] for n in walk(loss)[0] if n.op() == "+" and n.prev()[0] in logits}.values()
    assert shift.data() == -float(np.float32(0.45)) and shift.op() == ""


def test_softmax_and_mse_graphs():
    p = korvel.softmax(nodes([2.0, 1.0, -1.0]))
    assert labels(p[0]) == {"": 4, "+": 5, "exp": 3, "pow": 1, "*": 1}
    loss = korvel.mse(nodes([0.5, 1.0]), [1.0, Node(0.0)])
    assert labels(loss) == {"": 5, "+": 3, "neg": 1, "*": 3}


def test_nan_and_infinite_logits_make_nan():
    for bad in (math.nan, math.inf, -math.inf):
        for values in ([bad, 1.0, 0.0], [1.0, bad, 0.0]):
            if bad == -math.inf:
                values = [bad] * 3
            assert all(math.isnan(p.data()) for p in korvel.softmax(nodes(values)))
            assert math.isnan(korvel.cross_entropy(nodes(values), 1).data())


def test_losses_on_both_call_paths_of_a_network():
    def program(outputs):
        loss = korvel.cross_entropy(outputs, 1) + korvel.mse(outputs, [0.0, 1.0, Node(0.5)]) + korvel.softmax(outputs)[2]
        loss.backward()
        return loss

    on_array, on_list = on_both_call_paths(program)
    assert on_array == on_list


@pytest.mark.parametrize("values, label", LOGITS.values(), ids=LOGITS.keys())
def test_cross_entropy_agrees_with_pytorch(values, label):
    torch = pytest.importorskip("torch")
    x = torch.tensor(values, dtype=torch.float32, requires_grad=True)
    loss = torch.nn.functional.cross_entropy(x[None], torch.tensor([label]))
    loss.backward()
    logits = nodes(values)
    ours = korvel.cross_entropy(logits, label)
    ours.backward()
    # Both take ln of a float32 sum near 1 where the loss is near 0, which
    # rounds the loss by up to 2 ** -24; and PyTorch's gradient of a very
    # unlikely class, exp of a float32 log-probability near -75, is off by up
    # to 4e-6 relative, at 1e-33.
    assert_close(ours.data(), loss.item(), 1e-6, 2.0**-24)
    assert_close([n.grad() for n in logits], x.grad.tolist(), 1e-6, 2.0**-24)
    probabilities = torch.softmax(x.detach(), 0).tolist()
    assert_close([p.data() for p in korvel.softmax(nodes(values))], probabilities, 1e-6, 1e-45)


@pytest.mark.parametrize("outputs, targets", PAIRS.values(), ids=PAIRS.keys())
def test_mse_agrees_with_pytorch(outputs, targets):
    torch = pytest.importorskip("torch")
    x = torch.tensor(outputs, dtype=torch.float32, requires_grad=True)
    loss = torch.nn.functional.mse_loss(x, torch.tensor(targets, dtype=torch.float32))
    loss.backward()
    given = nodes(outputs)
    ours = korvel.mse(given, targets)
    ours.backward()
    assert_close(ours.data(), loss.item(), 1e-6)
    assert_close([n.grad() for n in given], x.grad.tolist(), 1e-6)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: korvel.softmax([]), ValueError, r"softmax\(\) takes at least one node; the logits are empty"),
        (lambda: korvel.softmax(Node(1.0)), TypeError, r"the logits as a list of nodes, not Node"),
        (lambda: korvel.softmax([Node(1.0), 2.0]), TypeError, "list of nodes; item 1 is float"),
        (lambda: korvel.cross_entropy([], 0), ValueError, "the logits are empty"),
        (lambda: korvel.cross_entropy(nodes([1.0, 2.0]), 2), ValueError, "label 2 is out of range for 2 logits"),
        (lambda: korvel.cross_entropy(nodes([1.0, 2.0]), -1), ValueError, "label -1 is out of range"),
        (lambda: korvel.cross_entropy(nodes([1.0, 2.0]), 1.0), TypeError, "label as an int class index, not float"),
        (lambda: korvel.cross_entropy(nodes([1.0, 2.0]), True), TypeError, "int class index, not bool"),
        (lambda: korvel.cross_entropy(np.array(nodes([1.0])), 0), TypeError, "list of nodes, not ndarray"),
        (lambda: korvel.cross_entropy((Node(1.0), "x"), 0), TypeError, "list of nodes; item 1 is str"),
        (lambda: korvel.cross_entropy([Node(1.0), None], 0), TypeError, "list of nodes; item 1 is NoneType"),
        (lambda: korvel.mse([], []), ValueError, r"mse\(\) takes at least one node; the outputs are empty"),
        (lambda: korvel.mse(nodes([1.0, 2.0]), [1.0]), ValueError, "2 outputs but 1 targets"),
        (lambda: korvel.mse(nodes([1.0]), 1.0), TypeError, "targets as a sequence, not float"),
        (lambda: korvel.mse(nodes([1.0]), "1"), TypeError, "targets as a sequence, not str"),
        (lambda: korvel.mse(nodes([1.0, 2.0]), [1.0, "2"]), TypeError, "target 1 is str"),
        (lambda: korvel.mse([1.0], [1.0]), TypeError, "outputs as a list of nodes; item 0 is float"),
        (lambda: korvel.mse((Node(1.0),), (None,)), TypeError, "target 0 is NoneType"),
        (lambda: korvel.mse([Node(1.0)], [2**1024]), OverflowError, "int too large to convert to float"),
        (lambda: korvel.cross_entropy([Node(1.0)], 2**70), ValueError, "label 1180591620717411303424 is out of range"),
        (lambda: korvel.cross_entropy(nodes([1.0, 2.0]), np.int64(5)), ValueError, "label 5 is out of range"),
        (lambda: korvel.cross_entropy(iter(nodes([1.0])), 0), TypeError, "list of nodes, not list_iterator"),
    ],
)
def test_bad_input_is_refused(call, error, message):
    with pytest.raises(error, match=message) as raised:
        call()
    assert raised.value.__context__ is None  # the engine's own refusal is not shown


def test_other_forms_of_the_arguments_are_taken():
    logits = nodes([0.5, 2.0, -1.0])
    expected = korvel.cross_entropy(logits, 1).data()
    for given, label in ((tuple(logits), 1), (logits, np.int64(1)), (np.array(logits, dtype=object), 1)):
        if isinstance(given, np.ndarray):
            continue  # an array of nodes is refused, as above
        assert korvel.cross_entropy(given, label).data() == expected
    outputs = nodes([0.5, -1.0])
    expected = korvel.mse(outputs, [1.0, 0.0]).data()
    for targets in ((1.0, 0.0), np.array([1, 0]), [np.float32(1.0), True - 1], [1, False]):
        assert korvel.mse(outputs, targets).data() == expected
