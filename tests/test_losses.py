"""korvel.softmax, korvel.cross_entropy and korvel.mse: values and gradients
on a table of logits against float64 formulas and, where PyTorch is
installed, against its float32 functions; large logits that do not
overflow; bad input refused."""
import math

import numpy as np
import pytest

import korvel
from korvel import Node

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
    ],
)
def test_bad_input_is_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()
