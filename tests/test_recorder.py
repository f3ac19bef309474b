"""korvel.Recorder: each record's weights bit for bit as a rerun of the same
seed has them at that step, the layers' gradient norms and leaky shares as
a hand computation and the engine itself give them, its refusals, its plot
and its picture of the network at a step."""
import math
import sys

import numpy as np
import pytest

import korvel
import korvel._recorder
from korvel import MLP, Node, Recorder


def seeded(seed, nin=3, sizes=(4, 2)):
    model = MLP(nin, list(sizes))
    korvel.init_weights(model, seed)
    return model


def train(model, steps, recorder=None, seed=0):
    """steps steps of Adam on the cross-entropy of batches of 5 random
    points, each recorded by recorder if given, with a held-out loss every
    other step; returns each step's loss."""
    rng = np.random.default_rng(seed)
    optimizer = korvel.optim.Adam(model, lr=0.05)
    losses = []
    for step in range(steps):
        optimizer.zero_grad()
        batch = rng.uniform(-2, 2, (5, 3)).astype(np.float32)
        loss = sum((korvel.cross_entropy(model(point), step % 2) for point in batch), Node(0.0))
        loss.backward()
        if recorder is not None:
            recorder.record(loss, held_out=float(step) if step % 2 else None, x=batch)
        optimizer.step()
        losses.append(loss.data())
    return losses


def bits(values):
    return values.view(np.uint32)


def test_each_record_holds_the_weights_and_losses_of_its_step_bit_for_bit():
    model = seeded(11)
    recorder = Recorder(model)
    losses = train(model, 12, recorder)
    assert len(recorder) == 12
    for k in (0, 1, 6, 11, -1, -12):
        rerun = seeded(11)
        train(rerun, k % 12)  # stopped where record k was made: after k steps
        assert np.array_equal(bits(recorder.weights_at(k)), bits(korvel.weights(rerun)))
    assert not np.array_equal(recorder.weights_at(0), recorder.weights_at(11))  # the weights moved
    assert list(recorder.losses) == losses
    held_out = recorder.held_out_losses
    assert np.isnan(held_out[::2]).all() and list(held_out[1::2]) == [1.0, 3.0, 5.0, 7.0, 9.0, 11.0]


def test_a_record_is_kept_from_later_changes():
    model = seeded(3)
    recorder = Recorder(model)
    x = np.array([[1.0, -1.0, 0.5]], dtype=np.float32)
    recorder.record(1.0, x=x)
    kept, shares = recorder.weights_at(0), recorder.leaky_shares
    recorder.weights_at(0)[:] = 7.0
    x[:] = -x
    korvel.set_weights(model, np.zeros_like(kept))
    assert np.array_equal(bits(recorder.weights_at(0)), bits(kept))
    assert np.array_equal(recorder.leaky_shares, shares)


# MLP(2, [2, 1]): L0N0 sums x0 + 2 x1, L0N1 sums -1 - x0 + x1, and L1N0
# sums 1 + 3 h0 - 2 h1 of their rectified outputs h (a sum at or below 0
# times 0.2).
BY_HAND = np.array([1, 2, 0, -1, 1, -1, 3, -2, 1], dtype=np.float32)


def by_hand():
    model = MLP(2, [2, 1])
    korvel.set_weights(model, BY_HAND)
    return model


def test_gradient_norms_are_each_layers_own_by_hand():
    # At x = (1, 1): the sums 3 and -1, so h = (3, -0.2), and the output's
    # sum 1 + 9 + 0.4. The output's gradient is 1: layer 1's weights get h,
    # its bias 1; L0N0's sum gets 3 and L0N1's -2 * 0.2, and their weights
    # and biases those times (1, 1, 1).
    model = by_hand()
    recorder = Recorder(model)
    out = model(np.array([1, 1], dtype=np.float32))[0]
    out.backward()
    recorder.record(out)
    assert recorder.losses[0] == pytest.approx(10.4)
    assert recorder.gradient_norms.shape == (1, 2)
    assert recorder.gradient_norms[0] == pytest.approx([math.sqrt(3 * 3**2 + 3 * 0.4**2), math.sqrt(9 + 0.04 + 1)])
    assert np.isnan(recorder.leaky_shares).all()  # no x, no shares


@pytest.mark.parametrize(
    "x, shares",
    [
        # (1, 1): L0N1's sum is -1; the output's is 10.4.
        ([1, 1], [1 / 2, 0]),
        # (0, 0): L0N0's sum is 0, on the leaky side as in the engine's rule.
        ([[0, 0]], [2 / 2, 0]),
        # (-1, -1): sums -3 and -1, h = (-0.6, -0.2), the output's sum -0.4.
        ([[1, 1], [0, 0], [-1, -1]], [5 / 6, 1 / 3]),
    ],
)
def test_leaky_shares_count_every_unit_and_point_by_hand(x, shares):
    recorder = Recorder(by_hand())
    recorder.record(0.0, x=np.array(x, dtype=np.float32))
    assert recorder.leaky_shares[0] == pytest.approx(shares)


def test_leaky_shares_are_the_engines_signs():
    # A network of the first k layers, called node by node, shows layer k's
    # sums through its outputs: the rectifier keeps a sum's sign.
    rng = np.random.default_rng(4)
    sizes = [6, 5, 3]
    model = MLP(4, sizes)
    korvel.set_weights(model, rng.normal(size=korvel.weights(model).size).astype(np.float32))
    batch = rng.normal(size=(20, 4)).astype(np.float32)
    recorder = Recorder(model)
    recorder.record(0.0, x=batch)
    values, expected = korvel.weights(model), []
    for k in range(1, len(sizes) + 1):
        prefix = MLP(4, sizes[:k])
        korvel.set_weights(prefix, values[: korvel.weights(prefix).size])
        outputs = [out.data() for point in batch for out in prefix([Node(float(v)) for v in point])]
        expected.append(np.mean(~(np.array(outputs) > 0)))
    assert 0 < min(expected) and max(expected) < 1
    assert list(recorder.leaky_shares[0]) == expected


POINT = np.zeros(2, dtype=np.float32)


@pytest.mark.parametrize(
    "error, message, arguments",
    [
        (TypeError, "record's loss is a Node or a number, not str", dict(loss="1.0")),
        (TypeError, "record's loss is a Node or a number, not bool", dict(loss=True)),
        (TypeError, "record's held_out is a Node or a number, not list", dict(loss=1.0, held_out=[1.0])),
        (TypeError, r"record's x is a float32 array, as model\(x\) takes, not list", dict(loss=1.0, x=[0.0, 0.0])),
        (TypeError, "record's x is a float32 array, .* not float64", dict(loss=1.0, x=np.zeros(2))),
        (ValueError, r"shape \(2,\) or a batch of shape \(points, 2\), not \(3,\)", dict(loss=1, x=np.zeros(3, "f"))),
        (ValueError, r"not \(0, 2\)", dict(loss=1.0, x=POINT[None, :][:0])),
        (ValueError, r"not \(1, 1, 2\)", dict(loss=1.0, x=POINT[None, None])),
    ],
)
def test_a_refused_record_leaves_the_recorder_as_it_was(error, message, arguments):
    recorder = Recorder(by_hand())
    recorder.record(Node(1.0), held_out=Node(0.5))
    with pytest.raises(error, match=message):
        recorder.record(**arguments)
    assert (list(recorder.losses), list(recorder.held_out_losses)) == ([1.0], [0.5])
    assert recorder.gradient_norms.shape == recorder.leaky_shares.shape == (1, 2)


def test_a_full_recorder_refuses_another_record(monkeypatch):
    # Room for two records of 9 parameters, 8 bytes each, and a batch of two
    # points of 2 inputs, 4 bytes each.
    monkeypatch.setattr(korvel._recorder, "MAX_BYTES", 2 * 9 * 8 + 2 * 2 * 4)
    recorder = Recorder(by_hand())
    recorder.record(1.0)
    recorder.record(2.0, x=np.zeros((2, 2), np.float32))
    with pytest.raises(RuntimeError, match=r"holds 2 records of MLP\(2, \[2, 1\]\) .*another would pass"):
        recorder.record(3.0)
    assert list(recorder.losses) == [1.0, 2.0] and recorder.gradient_norms.shape == (2, 2)


def test_refused_models_and_record_numbers(monkeypatch):
    for model in (korvel.Neuron(2), korvel.Layer(2, 2), "MLP"):
        with pytest.raises(TypeError, match="Recorder takes an MLP"):
            Recorder(model)
    monkeypatch.setattr(korvel._recorder, "MAX_BYTES", 8 * 9 - 1)
    with pytest.raises(ValueError, match=r"MLP\(2, \[2, 1\]\) has 9 parameters: one record"):
        Recorder(by_hand())
    monkeypatch.undo()
    recorder = Recorder(by_hand())
    recorder.record(1.0)
    for k in (1, -2):
        with pytest.raises(IndexError, match=f"k is {k}, and this Recorder holds 1 records"):
            recorder.weights_at(k)
        with pytest.raises(IndexError, match=f"k is {k}"):
            recorder.draw_network(k)
    with pytest.raises(TypeError, match="k is a record's number, an int, not float"):
        recorder.weights_at(0.0)


def test_the_network_drawn_at_a_step_is_the_one_drawn_then():
    model = seeded(8)
    recorder = Recorder(model)
    point = np.array([0.5, -1.0, 1.5], dtype=np.float32)
    drawn = []
    optimizer = korvel.optim.SGD(model, lr=0.1)
    for _ in range(3):
        optimizer.zero_grad()
        out = model(point)
        loss = out[0] * out[0] + out[1]
        loss.backward()
        recorder.record(loss, x=point)
        drawn.append((korvel.draw_network(model).svg, korvel.draw_network(model, point).svg))
        optimizer.step()
    for k, (plain, with_point) in enumerate(drawn):
        assert recorder.draw_network(k).svg == plain
        assert recorder.draw_network(k, point).svg == with_point
    assert drawn[0][1] != drawn[2][1]


@pytest.fixture
def pyplot():
    matplotlib = pytest.importorskip("matplotlib", reason="Recorder.plot draws with matplotlib, the plot extra")
    matplotlib.use("Agg")
    import matplotlib.pyplot

    yield matplotlib.pyplot
    matplotlib.pyplot.close("all")


def lines(axis):
    return {line.get_label(): (list(line.get_xdata()), list(line.get_ydata())) for line in axis.get_lines()}


def test_plot_draws_the_losses_norms_and_shares(pyplot):
    model = seeded(2)
    recorder = Recorder(model)
    train(model, 6, recorder)
    figure = recorder.plot()
    losses, norms, shares = figure.axes
    steps = list(range(6))
    assert lines(losses) == {
        "loss": (steps, list(recorder.losses)),
        "held-out loss": ([1, 3, 5], [1.0, 3.0, 5.0]),
    }
    for axis, values in ((norms, recorder.gradient_norms), (shares, recorder.leaky_shares)):
        assert lines(axis) == {f"layer {k}": (steps, list(values[:, k])) for k in range(2)}
    assert norms.get_yscale() == "log"


def test_plot_leaves_out_what_was_not_recorded(pyplot):
    recorder = Recorder(by_hand())
    for loss in (3.0, 2.0):
        recorder.record(loss)  # no pass: the gradients are 0
    losses, norms, shares = recorder.plot().axes
    assert list(lines(losses)) == ["loss"]
    assert norms.get_yscale() == "linear"
    assert lines(shares) == {} and [text.get_text() for text in shares.texts] == ["no record was given its batch x"]


def test_plot_without_matplotlib_names_the_extra(monkeypatch):
    recorder = Recorder(by_hand())
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)  # makes the import fail
    with pytest.raises(ImportError, match=r"Recorder.plot needs matplotlib: pip install 'korvel\[plot\]'"):
        recorder.plot()
