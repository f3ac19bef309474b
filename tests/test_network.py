"""Module, Neuron, Layer and MLP: construction, evaluation, training and text.

The weights are random, so expected values are recomputed from the
parameters the network reports. Forward values are rebuilt in float32 with
one rounding per operation, in the order the network evaluates them:
((bias + w0*x0) + w1*x1) + ..., then the leaky rectifier.
"""
import math

import numpy as np
import pytest

from _korvel import MLP, Layer, Module, Neuron, Node

f32 = np.float32
SLOPE = f32(0.2)


def values(nodes):
    return [n.data() for n in nodes]


def neuron_forward(weights, bias, xs, nonlin=True):
    acc = f32(bias)
    for w, x in zip(weights, xs):
        product = f32(w) * f32(x)
        acc = acc + product
    if nonlin and not acc > 0:
        acc = acc * SLOPE
    return acc


def split_layers(params, nin, sizes):
    """Cuts a flat parameter list into (weights rows, biases) per layer."""
    layers, pos, width = [], 0, nin
    for size in sizes:
        rows, biases = [], []
        for _ in range(size):
            rows.append(params[pos:pos + width])
            biases.append(params[pos + width])
            pos += width + 1
        layers.append((rows, biases))
        width = size
    assert pos == len(params)
    return layers


def mlp_forward(params, nin, sizes, xs):
    acts = [f32(x) for x in xs]
    for rows, biases in split_layers(params, nin, sizes):
        acts = [neuron_forward(w, b, acts) for w, b in zip(rows, biases)]
    return acts


def limit(nin):
    return np.sqrt(f32(6) / f32(nin + 1))


def on_weight_grid(w, nin):
    """Whether w == float32(float32(k * 2**-24 * span) + lo) for an integer k in [0, 2**24)."""
    lo = -limit(nin)
    span = limit(nin) - lo
    guess = int(round((float(w) - float(lo)) / float(span) * 2**24))
    for k in range(max(0, guess - 4), min(2**24, guess + 5)):
        if f32(f32(f32(k * 2.0**-24) * span) + lo) == f32(w):
            return True
    return False


def inputs(*vals):
    return [Node(v) for v in vals]


def trained(mlp, xs, lr=0.05):
    """Gives every parameter, biases included, a value off its initial one."""
    sum(mlp(inputs(*xs)), Node(0.0)).backward()
    mlp.step(lr)
    return mlp


def neuron_text(weights, bias):
    return "Neuron(" + "".join("%g, " % w for w in weights) + "b = %g)\n" % bias


def layer_text(rows, biases):
    return "Layer(\n" + "".join("  " + neuron_text(w, b) for w, b in zip(rows, biases))


# --- the Module base and the Python surface ---------------------------------


def test_module_is_an_abstract_base():
    with pytest.raises(TypeError):
        Module()
    for obj in (Neuron(2), Layer(2, 3), MLP(2, [3, 1])):
        assert isinstance(obj, Module)
        with pytest.raises(AttributeError):
            obj.extra = 1


@pytest.mark.parametrize(
    "make, nparams",
    [
        (lambda: Neuron(nin=3, nonlin=False), 4),
        (lambda: Layer(2, 3), 9),
        (lambda: MLP(2, [3, 1]), 13),
        (lambda: MLP(2, (3, 1)), 13),
    ],
)
def test_accepted_constructor_forms(make, nparams):
    assert len(make().parameters()) == nparams


@pytest.mark.parametrize(
    "make",
    [
        lambda: Layer(nin=2, nout=3),
        lambda: MLP(nin=2, nouts=[1]),
        lambda: Layer(2),
        lambda: MLP(2),
        lambda: Neuron(),
        lambda: Neuron(2.0),
        lambda: MLP(2, [1.5]),
        lambda: Layer(2**31, 1),
    ],
)
def test_refused_constructor_forms(make):
    with pytest.raises(TypeError):
        make()


def test_step_arguments_and_doc():
    mlp = MLP(2, [1])
    mlp.step(0.1)
    mlp.step(lr=0.1)
    with pytest.raises(TypeError):
        mlp.step()
    with pytest.raises(TypeError):
        mlp.step(rate=0.1)
    assert "Performs a step of gradient descent." in MLP.step.__doc__


@pytest.mark.parametrize(
    "make",
    [
        lambda: Neuron(-1),
        lambda: Layer(-1, 2),
        lambda: Layer(2, -2),
        lambda: MLP(-1, [3]),
        lambda: MLP(2, [-2]),
        lambda: MLP(2, [3, -2]),
        lambda: Layer(2, -1).parameters(),
        lambda: MLP(2, [-1]).parameters(),
        lambda: MLP(2, [3, -1]).parameters(),
        lambda: MLP(2, [-1]).zero_grad(),
        lambda: MLP(2, [-1]).step(0.1),
    ],
)
def test_negative_sizes_give_length_errors(make):
    with pytest.raises(ValueError) as excinfo:
        make()
    assert str(excinfo.value) == "vector too long"


@pytest.mark.parametrize("nin", [0, -1, -4])
def test_layer_of_minus_one_neurons_without_inputs_lists_nothing(nin):
    layer = Layer(nin, -1)
    assert layer.size() == 0
    assert layer.parameters() == []
    assert layer([]) == []


def test_layer_of_minus_one_neurons_has_no_neurons():
    layer = Layer(2, -1)
    assert layer.size() == 0
    assert layer(inputs(1.0, 2.0)) == []
    assert repr(layer) == "Layer(\n"


def test_mlp_needs_a_layer_size():
    with pytest.raises(ValueError):
        MLP(2, [])


# --- construction ------------------------------------------------------------


def test_new_neuron_parameters_are_fresh_leaves():
    params = Neuron(3).parameters()
    assert len(params) == 4
    assert params[-1].data() == 0.0
    for p in params:
        assert (p.grad(), p.op(), p.prev()) == (0.0, "", [])


def test_neuron_without_inputs():
    neuron = Neuron(0)
    [bias] = neuron.parameters()
    assert bias.data() == 0.0
    out = neuron([])
    assert (out.op(), out.data(), out.prev()) == ("LeakyReLU", 0.0, [bias])
    # Without the rectifier the output is the bias node itself.
    linear = Neuron(0, nonlin=False)
    assert linear([]) is linear.parameters()[0]


@pytest.mark.parametrize("nin, count", [(5, 200), (1, 500), (2, 400), (6, 150), (10, 100)])
def test_weights_lie_on_the_24_bit_grid_of_their_range(nin, count):
    bound = limit(nin)
    params = Layer(nin, count).parameters()
    biases = params[nin::nin + 1]
    assert all(b.data() == 0.0 for b in biases)
    weights = [f32(p.data()) for i, p in enumerate(params) if i % (nin + 1) != nin]
    assert len(weights) == nin * count
    assert all(-bound <= w < bound for w in weights)
    assert [w for w in weights if not on_weight_grid(w, nin)] == []
    # Spread over the whole range, not bunched in a part of it.
    assert min(weights) < -bound / 2 and max(weights) > bound / 2


def test_neurons_built_one_after_another_differ():
    first = values(Neuron(8).parameters())
    second = values(Neuron(8).parameters())
    assert first != second


def test_layer_sizes():
    layer = Layer(2, 3)
    assert layer.size() == 3
    assert [layer.input_size(i) for i in range(3)] == [2, 2, 2]
    assert len(layer.parameters()) == 9
    assert Layer(0, 2).input_size(1) == 0


@pytest.mark.parametrize("nout, index", [(3, 3), (3, 2**32 - 1), (0, 0), (-1, 0)])
def test_input_size_out_of_range(nout, index):
    with pytest.raises(IndexError):
        Layer(2, nout).input_size(index)


def test_input_size_refuses_a_negative_index():
    with pytest.raises(TypeError):
        Layer(2, 3).input_size(-1)


def test_empty_layer():
    layer = Layer(2, 0)
    assert layer.size() == 0
    assert layer.parameters() == []
    assert layer(inputs(1.0, 2.0)) == []
    assert repr(layer) == "Layer(\n"


@pytest.mark.parametrize(
    "nin, sizes, nparams, total",
    [
        (2, [3, 1], 13, 9),
        (4, [5], 25, 20),
        (3, [4, 4, 1], 41, 32),
        (2, [0, 3], 3, 0),
    ],
)
def test_mlp_counts(nin, sizes, nparams, total):
    mlp = MLP(nin, sizes)
    assert len(mlp.parameters()) == nparams
    assert repr(mlp).endswith("))\nTotal Parameters: %d" % total)


# --- evaluation -----------------------------------------------------------------


@pytest.mark.parametrize(
    "make, op",
    [
        (lambda: Neuron(3), "LeakyReLU"),
        (lambda: Neuron(nin=3), "LeakyReLU"),
        (lambda: Neuron(3, False), "+"),
        (lambda: Neuron(nin=3, nonlin=False), "+"),
        (lambda: Neuron(3, nonlin=True), "LeakyReLU"),
    ],
)
def test_neuron_output_label(make, op):
    assert make()(inputs(1.0, 2.0, 3.0)).op() == op


def test_neuron_builds_a_left_leaning_chain():
    neuron = Neuron(2, nonlin=False)
    w0, w1, bias = neuron.parameters()
    x0, x1 = inputs(0.5, -1.5)
    out = neuron([x0, x1])
    inner, p1 = out.prev()
    assert (p1.op(), p1.prev()) == ("*", [w1, x1])
    first_bias, p0 = inner.prev()
    assert first_bias is bias
    assert (p0.op(), p0.prev()) == ("*", [w0, x0])


def test_layer_values_in_float32():
    nin, nout = 4, 64
    layer = Layer(nin, nout)
    xs = [0.3, -1.7, 2.9, 0.11]
    outs = layer(inputs(*xs))
    assert len(outs) == nout
    assert all(o.op() == "LeakyReLU" for o in outs)
    [(rows, biases)] = split_layers(values(layer.parameters()), nin, [nout])
    sums = [neuron_forward(w, b, xs, nonlin=False) for w, b in zip(rows, biases)]
    expected = [neuron_forward(w, b, xs) for w, b in zip(rows, biases)]
    assert values(outs) == expected
    # Both sides of the rectifier were exercised.
    assert any(s > 0 for s in sums) and any(s < 0 for s in sums)


def test_mlp_values_in_float32():
    nin, sizes = 3, [6, 5, 4]
    mlp = trained(MLP(nin, sizes), [0.4, -0.9, 1.3])
    params = values(mlp.parameters())
    assert any(b != 0.0 for _, biases in split_layers(params, nin, sizes) for b in biases)
    xs = [1.25, -0.35, 0.77]
    outs = mlp(inputs(*xs))
    assert len(outs) == sizes[-1]
    assert all(o.op() == "LeakyReLU" for o in outs)
    assert values(outs) == mlp_forward(params, nin, sizes, xs)


def test_extra_inputs_are_ignored():
    xs = inputs(0.5, -2.0, 3.0)
    extra = xs + inputs(7.0, -9.0)
    neuron = Neuron(3)
    assert neuron(extra).data() == neuron(xs).data()
    layer = Layer(3, 4)
    assert values(layer(extra)) == values(layer(xs))
    mlp = MLP(3, [4, 2])
    assert values(mlp(extra)) == values(mlp(xs))


def test_mlp_with_an_empty_first_layer_still_evaluates():
    outs = MLP(3, [0, 2])([])
    assert len(outs) == 2
    assert all((o.op(), o.data()) == ("LeakyReLU", 0.0) for o in outs)


@pytest.mark.parametrize(
    "make, width",
    [(lambda: Neuron(2), 2), (lambda: Layer(2, 3), 2), (lambda: MLP(2, [3, 1]), 2), (lambda: MLP(3, [2]), 3)],
)
@pytest.mark.parametrize("given", [0, 1])
def test_short_input_lists_are_refused(make, width, given):
    with pytest.raises(ValueError) as excinfo:
        make()(inputs(*range(given)))
    assert str(excinfo.value) == "Input list too short: expected %d nodes but got %d" % (width, given)


@pytest.mark.parametrize("make", [lambda: Neuron(2), lambda: Layer(2, 3), lambda: MLP(2, [3, 1])])
@pytest.mark.parametrize("position", [0, 1])
def test_none_in_an_input_list_is_refused(make, position):
    xs = inputs(1.0, 2.0, 3.0)
    xs[position] = None
    with pytest.raises(TypeError) as excinfo:
        make()(xs)
    assert str(excinfo.value) == "element %d of the input list is None, not a Node" % position


# --- results handed back are never changed by later calls ------------------------


def as_list(result):
    return result if isinstance(result, list) else [result]


@pytest.mark.parametrize("make", [lambda: Neuron(2), lambda: Layer(2, 3), lambda: MLP(2, [3, 2])])
def test_earlier_results_survive_later_calls(make):
    net, other = make(), make()
    xs = inputs(0.5, -1.0)
    first = as_list(net(xs))
    kept, first_values = list(first), values(first)
    later = as_list(other(inputs(2.0, 3.0))) + as_list(net(xs))
    assert first == kept
    assert values(first) == first_values
    # Every call builds a new graph.
    assert all(old is not new for old in first for new in later)


@pytest.mark.parametrize("make", [lambda: Neuron(2), lambda: Layer(2, 3), lambda: MLP(2, [3, 2])])
def test_earlier_parameter_lists_survive_later_listings(make):
    net, other = make(), make()
    listed = net.parameters()
    kept = list(listed)
    other.parameters()
    assert listed == kept
    assert all(a is b for a, b in zip(listed, net.parameters()))
    assert all(a is not b for a, b in zip(listed, other.parameters()))


def test_editing_a_parameter_list_does_not_change_the_network():
    mlp = MLP(2, [2])
    listed = mlp.parameters()
    listed.pop()
    listed.append(Node(5.0))
    fresh = mlp.parameters()
    assert len(fresh) == 6
    assert all(a is b for a, b in zip(listed[:5], fresh))
    assert fresh[-1].data() == 0.0


# --- gradients ---------------------------------------------------------------------


def test_linear_neuron_gradients():
    neuron = Neuron(3, nonlin=False)
    xs = inputs(0.5, -1.25, 2.0)
    *weights, bias = neuron.parameters()
    neuron(xs).backward()
    for w, x in zip(weights, xs):
        assert w.grad() == x.data()
        assert x.grad() == w.data()
    assert bias.grad() == 1.0


def test_mlp_gradients_match_a_float64_computation():
    nin, sizes = 3, [4, 3, 2]
    mlp = trained(MLP(nin, sizes), [0.2, 0.7, -0.4])
    params = mlp.parameters()
    xs = inputs(0.9, -0.6, 1.4)
    y0, y1 = mlp(xs)
    loss = y0 * y0 + y1 * 3.0
    loss.backward()

    # Independent forward and reverse pass in float64 with numpy.
    layers = [(np.array(rows, dtype=np.float64), np.array(b, dtype=np.float64))
              for rows, b in split_layers(values(params), nin, sizes)]
    acts = [np.array(values(xs), dtype=np.float64)]
    slopes = []
    for w, b in layers:
        z = w @ acts[-1] + b
        slopes.append(np.where(z > 0, 1.0, 0.2))
        acts.append(np.where(z > 0, z, 0.2 * z))
    out = acts[-1]
    upstream = np.array([2.0 * out[0], 3.0])
    grads = []
    for (w, _), slope, a in zip(reversed(layers), reversed(slopes), reversed(acts[:-1])):
        dz = upstream * slope
        grads.append(np.concatenate([np.append(row, d) for row, d in zip(np.outer(dz, a), dz)]))
        upstream = w.T @ dz
    expected = np.concatenate(grads[::-1])

    # Sums inside the network can cancel, so the float32 error follows the
    # size of their terms: the same pass over absolute values bounds it.
    size = np.abs(np.array(values(xs), dtype=np.float64))
    for w, b in layers:
        size = np.abs(w) @ size + np.abs(b)
    scale = size[0] ** 2 + 3.0 * size[1]
    assert loss.data() == pytest.approx(out[0] ** 2 + 3.0 * out[1], rel=1e-5, abs=1e-5 * scale)
    np.testing.assert_allclose([p.grad() for p in params], expected, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose([x.grad() for x in xs], upstream, rtol=1e-5, atol=1e-6)
    assert np.count_nonzero(expected) > len(expected) // 2


def test_zero_grad_resets_only_the_parameters():
    for net in (Neuron(2), Layer(2, 3), MLP(2, [3, 1])):
        xs = inputs(0.5, -1.5)
        out = net(xs)
        root = out if isinstance(out, Node) else sum(out, Node(0.0))
        root.backward()
        assert any(p.grad() != 0.0 for p in net.parameters())
        net.zero_grad()
        assert all(p.grad() == 0.0 and p.prev() == [] for p in net.parameters())
        assert root.grad() == 1.0
        assert any(x.grad() != 0.0 for x in xs)


# --- the gradient-descent step ------------------------------------------------------


@pytest.fixture
def after_backward():
    """An MLP whose parameters hold gradients from one reverse pass, with
    their values and gradients as float32."""
    mlp = trained(MLP(2, [4, 3]), [0.5, -0.25])
    y = mlp(inputs(1.5, -0.75))
    loss = y[0] * y[1] + y[2] * y[2]
    loss.backward()
    params = mlp.parameters()
    data = [f32(p.data()) for p in params]
    grads = [f32(p.grad()) for p in params]
    assert sum(g != 0 for g in grads) > len(grads) // 2
    return mlp, params, data, grads, loss


@pytest.mark.parametrize("lr", [0.1, 0.37, 1e-3, -0.5, 0.0])
def test_step_updates_in_float32_and_resets(after_backward, lr):
    mlp, params, data, grads, loss = after_backward
    mlp.step(lr)
    expected = [d - f32(f32(lr) * g) for d, g in zip(data, grads)]
    # The list obtained before the step holds the network's own nodes.
    assert [f32(p.data()) for p in params] == expected
    assert all(p.grad() == 0.0 and p.prev() == [] for p in mlp.parameters())
    # Nodes of the graph other than the parameters are left alone.
    assert loss.grad() == 1.0 and len(loss.prev()) == 2
    before = values(mlp.parameters())
    mlp.zero_grad()
    assert values(mlp.parameters()) == before


def test_step_with_nan_rate_makes_every_value_nan(after_backward):
    mlp, params, _, _, _ = after_backward
    mlp.step(float("nan"))
    assert all(math.isnan(p.data()) for p in params)
    assert all(p.grad() == 0.0 for p in params)


# --- renewing parameter nodes ---------------------------------------------------------


def test_clear_weights_renews_nodes_and_keeps_values():
    neuron = Neuron(3)
    xs = inputs(0.5, -1.0, 2.0)
    old = neuron.parameters()
    neuron(xs).backward()
    old_grads = [p.grad() for p in old]
    neuron.clear_weights()
    new = neuron.parameters()
    assert [f32(p.data()).tobytes() for p in new] == [f32(p.data()).tobytes() for p in old]
    assert all(a is not b for a, b in zip(old, new))
    assert all((p.grad(), p.prev(), p.op()) == (0.0, [], "") for p in new)
    # The old nodes are no longer part of the neuron.
    neuron(xs).backward()
    assert [p.grad() for p in old] == old_grads
    assert all(p.grad() != 0.0 for p in new)


def test_clear_neurons_renews_every_node_in_order():
    layer = Layer(2, 3)
    old = layer.parameters()
    layer.clear_neurons()
    new = layer.parameters()
    assert [f32(p.data()).tobytes() for p in new] == [f32(p.data()).tobytes() for p in old]
    assert all(a is not b for a, b in zip(old, new))
    assert all((p.grad(), p.prev()) == (0.0, []) for p in new)


# --- text forms -------------------------------------------------------------------------


def test_neuron_text():
    neuron = Neuron(3)
    *weights, bias = values(neuron.parameters())
    assert repr(neuron) == neuron_text(weights, bias)
    assert repr(Neuron(0)) == "Neuron(b = 0)\n"


def test_layer_text():
    layer = Layer(2, 3)
    [(rows, biases)] = split_layers(values(layer.parameters()), 2, [3])
    assert repr(layer) == layer_text(rows, biases)


@pytest.mark.parametrize("lr", [0.05, 3e6])
def test_mlp_text(lr):
    nin, sizes = 2, [3, 2]
    mlp = trained(MLP(nin, sizes), [0.6, -0.8], lr)
    layers = split_layers(values(mlp.parameters()), nin, sizes)
    expected = "MLP(\n" + "".join(layer_text(r, b) for r, b in layers) + "))\nTotal Parameters: 12"
    assert repr(mlp) == expected


def test_mlp_text_of_one_neuron_has_five_lines():
    mlp = MLP(2, [1])
    w0, w1, b = values(mlp.parameters())
    text = repr(mlp)
    assert text.split("\n") == [
        "MLP(",
        "Layer(",
        "  Neuron(%g, %g, b = %g)" % (w0, w1, b),
        "))",
        "Total Parameters: 2",
    ]
