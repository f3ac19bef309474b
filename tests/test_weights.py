"""korvel.weights, gradients, set_weights, save, load and init_weights: exact
to the bit, and every bad input refused with the model as it was."""
import sys

import numpy as np
import pytest

import korvel
from korvel import MLP, Layer, Neuron, Node

F32 = np.finfo(np.float32)
SMALLEST_SUBNORMAL = np.float32(1e-45)


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32).tolist()


def gradients(model):
    return [p.grad() for p in model.parameters()]


def awkward_values(count, seed):
    """count float32 values: random ones of every magnitude, with subnormals,
    the extremes of the range and +0 among them."""
    rng = np.random.default_rng(seed)
    values = (rng.standard_normal(count) * 10.0 ** rng.integers(-40, 39, count)).astype(np.float32)
    special = [SMALLEST_SUBNORMAL, -SMALLEST_SUBNORMAL, F32.smallest_normal / 3, F32.tiny, F32.max, -F32.max, 0.0]
    values[: len(special)] = special[:count]
    return values


@pytest.mark.parametrize(
    "nin, sizes", [(1, [1]), (2, [3, 1]), (0, [2]), (3, [4, 4, 2]), (64, [32, 10])], ids=str
)
def test_set_weights_then_weights_round_trips_bit_for_bit(nin, sizes):
    model = MLP(nin, sizes)
    parameters = model.parameters()
    values = awkward_values(len(parameters), seed=nin)
    korvel.set_weights(model, values)
    assert bits(korvel.weights(model)) == bits(values)
    assert gradients(model) == [0.0] * len(parameters)
    # The same nodes, moved: graphs built on them before see the new values.
    assert all(p is q for p, q in zip(parameters, model.parameters()))


def test_gradients_and_earlier_graphs_do_not_disturb_setting():
    model = MLP(2, [3, 1])
    loss = model(np.array([0.5, -2.0], dtype=np.float32))[0] * 7.0
    loss.backward()
    assert any(gradients(model))
    values = awkward_values(13, seed=1)
    korvel.set_weights(model, values)
    assert bits(korvel.weights(model)) == bits(values)
    assert gradients(model) == [0.0] * 13


EDGE_VALUES = np.array([-0.0, 0.0, np.inf, -np.inf, np.nan, SMALLEST_SUBNORMAL, -F32.max, 1.5], dtype=np.float32)


@pytest.mark.parametrize("make", [lambda: Neuron(7), lambda: Layer(3, 2), lambda: MLP(1, [1, 3])],
                         ids=["Neuron", "Layer", "MLP"])
def test_every_kind_of_network_is_set_and_read_exactly(make):
    # Eight parameters each: -0, the infinities and NaN kept to the bit, and
    # a network holding them set again.
    model = make()
    parameters = model.parameters()
    (sum(parameters[1:], parameters[0]) * 2.0).backward()
    assert bits(korvel.gradients(model)) == bits([2.0] * 8)
    korvel.set_weights(model, EDGE_VALUES, allow_nonfinite=True)
    assert bits(korvel.weights(model)) == bits(EDGE_VALUES)
    assert bits(korvel.gradients(model)) == bits([0.0] * 8)
    assert [p.data() for p in model.parameters()][:2] == [-0.0, 0.0]
    korvel.set_weights(model, EDGE_VALUES[::-1].copy(), allow_nonfinite=True)
    assert bits(korvel.weights(model)) == bits(EDGE_VALUES[::-1])


def test_big_endian_float32_is_taken_exactly():
    model = MLP(2, [1])
    values = np.array([1.5, -SMALLEST_SUBNORMAL, 3.0], dtype=">f4")
    korvel.set_weights(model, values)
    assert bits(korvel.weights(model)) == bits(values.astype(np.float32))


def test_weights_reads_any_network_in_parameter_order():
    for network in (Neuron(3), Layer(2, 2), MLP(2, [2, 1])):
        read = korvel.weights(network)
        assert read.dtype == np.float32
        assert read.tolist() == [p.data() for p in network.parameters()]


def test_save_then_load_in_a_fresh_process(run_python, tmp_path):
    path = tmp_path / "weights.npz"
    model = MLP(3, [5, 2])
    values = awkward_values(len(model.parameters()), seed=3)
    korvel.set_weights(model, values)
    korvel.save(model, path)
    result = run_python(
        f"""
        import korvel
        model = korvel.MLP(3, [5, 2])
        korvel.load(model, {str(path)!r})
        print(korvel.weights(model).tobytes().hex(), sum(p.grad() != 0 for p in model.parameters()))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [values.tobytes().hex(), "0"]


# ---------------------------------------------------------------- drawing weights


def limit(nin):
    return np.sqrt(np.float32(6.0) / np.float32(nin + 1))


def drawn(nin, r):
    """The weight that generator output r gives: its top 24 bits as a
    fraction of the span from -L, in float32 with both steps rounded."""
    low = -limit(nin)
    span = limit(nin) - low
    fraction = np.float32(int(r) >> 8) * np.float32(2.0**-24)
    return np.float32(np.float32(fraction * span) + low)


@pytest.mark.parametrize("nin", [1, 2, 5, 64, 1000])
def test_module_draws_lie_on_the_mapping_s_grid(nin):
    # The module's seeds cannot be observed; every weight it draws must still
    # be what some 24-bit fraction gives, in [-L, L).
    neurons = -(-3000 // nin)
    weights = korvel.weights(MLP(nin, [neurons])).reshape(neurons, nin + 1)[:, :-1].ravel()
    low, span = -limit(nin), limit(nin) * np.float32(2)
    for w in weights:
        assert low <= w < limit(nin)
        nearest = round((float(w) - float(low)) / float(span) * 2**24)
        assert any(drawn(nin, k << 8) == w for k in (nearest - 1, nearest, nearest + 1) if 0 <= k < 2**24), w
    assert drawn(nin, 0) == low and drawn(nin, 2**32 - 1) < limit(nin)


def expected_draws(neuron_inputs, seed):
    """The weights and biases init_weights gives neurons of these input
    counts: NumPy's legacy generator seeds MT19937 the standard way from a
    32-bit integer and takes one 32-bit output per draw of this range."""
    expected = []
    for i, inputs in enumerate(neuron_inputs):
        outputs = np.random.RandomState((seed + i) % 2**32).randint(0, 2**32, size=inputs, dtype=np.uint64)
        expected += [drawn(inputs, r) for r in outputs] + [0.0]
    return expected


@pytest.mark.parametrize(
    "make, neuron_inputs, seed",
    [
        (lambda: MLP(3, [2, 2]), [3, 3, 2, 2], 2**32 - 1),  # the second neuron's seed wraps round to 0
        (lambda: MLP(0, [2]), [0, 0], 3),
        (lambda: MLP(2, [0, 3]), [0, 0, 0], 3),
        (lambda: MLP(64, [32, 10]), [64] * 32 + [32] * 10, 12345),
        (lambda: Layer(5, 3), [5, 5, 5], 2**31),
        (lambda: Neuron(700), [700], 0),
    ],
    ids=["wrapping seed", "no inputs", "empty layer", "digits", "Layer", "Neuron"],
)
def test_init_weights_draws_each_neuron_from_its_own_seed(make, neuron_inputs, seed):
    model = make()
    (sum(model.parameters()) * 3.0).backward()
    korvel.init_weights(model, seed)
    expected = expected_draws(neuron_inputs, seed)
    assert bits(korvel.weights(model)) == bits(expected)
    assert gradients(model) == [0.0] * len(expected)


def test_init_weights_moves_what_a_fused_call_reads():
    model = MLP(2, [3, 1])
    x = np.array([0.5, -2.0], dtype=np.float32)
    model(x)
    korvel.init_weights(model, 8)
    assert model(x)[0].data() == model([Node(0.5), Node(-2.0)])[0].data()


def test_same_seed_same_weights_in_another_process(run_python):
    model = MLP(4, [8, 3])
    korvel.init_weights(model, -5)  # the same as 2**32 - 5
    first = korvel.weights(model)
    result = run_python(
        """
        import korvel
        model = korvel.MLP(4, [8, 3])
        korvel.init_weights(model, 2**32 - 5)
        print(korvel.weights(model).tobytes().hex())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == first.tobytes().hex()
    korvel.init_weights(model, 6)
    assert bits(korvel.weights(model)) != bits(first)


# ---------------------------------------------------------------- bad input


def saved(tmp_path, nin, sizes, values=None):
    path = tmp_path / "other.npz"
    model = MLP(nin, sizes)
    if values is not None:
        korvel.set_weights(model, values, allow_nonfinite=True)
    korvel.save(model, path)
    return path


def truncated(tmp_path):
    path = saved(tmp_path, 2, [3, 1])
    path.write_bytes(path.read_bytes()[:-40])
    return path


def foreign(tmp_path):
    path = tmp_path / "foreign.npz"
    np.savez(path, x=np.zeros(13, dtype=np.float32))
    return path


def single_array(tmp_path):
    path = tmp_path / "weights.npy"
    np.save(path, np.zeros(13, dtype=np.float32))
    return path


def text(tmp_path):
    path = tmp_path / "notes.npz"
    path.write_text("not weights", encoding="utf-8")
    return path


def stored_nan(tmp_path):
    return saved(tmp_path, 2, [3, 1], np.full(13, np.nan, dtype=np.float32))


def holding_inf(model):
    korvel.set_weights(model, np.full(13, np.inf, dtype=np.float32), allow_nonfinite=True)


# (what is done to the model MLP(2, [3, 1]), exception, words of its message)
BAD_INPUTS = {
    "list": (lambda m, t: korvel.set_weights(m, [0.0] * 13), TypeError, "NumPy float32 array, not list"),
    "float64": (lambda m, t: korvel.set_weights(m, np.zeros(13)), TypeError, "float32, not float64"),
    "int32": (lambda m, t: korvel.set_weights(m, np.zeros(13, np.int32)), TypeError, "float32, not int32"),
    "2-D": (lambda m, t: korvel.set_weights(m, np.zeros((13, 1), np.float32)), ValueError, r"shape \(13, 1\)"),
    "short": (lambda m, t: korvel.set_weights(m, np.zeros(12, np.float32)), ValueError, "13 parameters"),
    "NaN": (lambda m, t: korvel.set_weights(m, np.array([0] * 12 + [np.nan], np.float32)), ValueError, "12 is nan"),
    "inf": (lambda m, t: korvel.set_weights(m, np.full(13, -np.inf, np.float32)), ValueError, "allow_nonfinite"),
    "seed 1.5": (lambda m, t: korvel.init_weights(m, 1.5), TypeError, "float"),
    "seed text": (lambda m, t: korvel.init_weights(m, "7"), TypeError, "str"),
    "other shape": (lambda m, t: korvel.load(m, saved(t, 2, [4, 1])), ValueError, r"4, 1\]\); this model is MLP"),
    "other nin": (lambda m, t: korvel.load(m, saved(t, 3, [3, 1])), ValueError, r"MLP\(3, \[3, 1\]\)"),
    "truncated": (lambda m, t: korvel.load(m, truncated(t)), ValueError, "not a file that korvel.save wrote"),
    "foreign .npz": (lambda m, t: korvel.load(m, foreign(t)), ValueError, r"arrays \['x'\]"),
    ".npy": (lambda m, t: korvel.load(m, single_array(t)), ValueError, "not an .npz archive"),
    "text": (lambda m, t: korvel.load(m, text(t)), ValueError, "not an .npz archive"),
    "missing file": (lambda m, t: korvel.load(m, t / "none.npz"), FileNotFoundError, "none.npz"),
    "stored NaN": (lambda m, t: korvel.load(m, stored_nan(t)), ValueError, "weight 0 is nan"),
    "unwritable": (lambda m, t: korvel.save(m, t / "no such folder" / "w.npz"), FileNotFoundError, "no such folder"),
}


@pytest.fixture
def trained():
    """MLP(2, [3, 1]) with gradients from a reverse pass, which a refusal
    must leave as they are."""
    model = MLP(2, [3, 1])
    (model(np.array([0.5, -2.0], dtype=np.float32))[0] * 3.0).backward()
    return model


@pytest.mark.parametrize("action, error, message", BAD_INPUTS.values(), ids=BAD_INPUTS.keys())
def test_bad_input_is_refused_and_the_model_is_as_it_was(trained, tmp_path, action, error, message):
    before = bits(korvel.weights(trained)), gradients(trained), trained.parameters()
    with pytest.raises(error, match=message):
        action(trained, tmp_path)
    assert bits(korvel.weights(trained)) == before[0]
    assert gradients(trained) == before[1]
    assert all(p is q for p, q in zip(before[2], trained.parameters()))


def test_a_model_holding_infinities_is_set_again_and_moves_what_a_fused_call_reads():
    model = MLP(2, [3, 1])
    x = np.array([0.5, -2.0], dtype=np.float32)
    model(x)
    holding_inf(model)
    korvel.set_weights(model, np.full(13, 0.25, dtype=np.float32))
    assert korvel.weights(model).tolist() == [0.25] * 13
    assert model(x)[0].data() == model([Node(0.5), Node(-2.0)])[0].data()


@pytest.mark.parametrize("function", ["weights", "gradients", "set_weights", "init_weights"])
def test_anything_but_a_network_is_refused(function):
    arguments = {"set_weights": (np.zeros(1, dtype=np.float32),), "init_weights": (0,)}.get(function, ())
    with pytest.raises(TypeError, match=f"{function} takes a network .MLP, Layer or Neuron., not Node"):
        getattr(korvel, function)(Node(1.0), *arguments)


def test_a_masked_array_is_refused():
    model = MLP(1, [1])
    before = bits(korvel.weights(model))
    with pytest.raises(TypeError, match="not MaskedArray"):
        korvel.set_weights(model, np.ma.masked_array(np.zeros(2, np.float32), mask=[True, False]))
    assert bits(korvel.weights(model)) == before


@pytest.mark.parametrize("network", [Neuron(2), Layer(2, 3), Node(1.0)], ids=["Neuron", "Layer", "Node"])
@pytest.mark.parametrize("function", ["save", "load"])
def test_only_an_mlp_is_saved_or_loaded(network, function, tmp_path):
    arguments = {"save": (tmp_path / "w.npz",), "load": (saved(tmp_path, 2, [3, 1]),)}[function]
    before = [p.data() for p in network.parameters()] if hasattr(network, "parameters") else []
    with pytest.raises(TypeError, match=f"{function} takes an MLP, not (a )?{type(network).__name__}") as refused:
        getattr(korvel, function)(network, *arguments)
    if isinstance(network, (Neuron, Layer)):
        assert "MLP(nin, [n])" in str(refused.value)
        assert [p.data() for p in network.parameters()] == before
    assert not (tmp_path / "w.npz").exists()


def test_a_first_layer_without_neurons_is_saved_with_its_shape(tmp_path):
    model = MLP(2, [0, 3])
    korvel.init_weights(model, 1)
    korvel.save(model, tmp_path / "w.npz")
    with pytest.raises(ValueError, match=r"MLP\(2, \[0, 3\]\); this model is MLP\(1, \[0, 3\]\)"):
        korvel.load(MLP(1, [0, 3]), tmp_path / "w.npz")
    again = MLP(2, [0, 3])
    korvel.load(again, tmp_path / "w.npz")
    assert bits(korvel.weights(again)) == bits(korvel.weights(model))


@pytest.mark.skipif(sys.byteorder != "little", reason="the hex below is of little-endian float32")
def test_file_layout(tmp_path):
    # What another program reads: three arrays under their names.
    model = MLP(1, [2])
    korvel.set_weights(model, np.array([1.0, 0.0, -2.0, 0.5], dtype=np.float32))
    korvel.save(model, tmp_path / "w.npz")
    with np.load(tmp_path / "w.npz") as archive:
        assert sorted(archive.files) == ["nin", "sizes", "weights"]
        assert archive["weights"].tobytes().hex() == "0000803f00000000000000c00000003f"
        assert archive["nin"].item() == 1 and archive["sizes"].tolist() == [2]


@pytest.mark.parametrize(
    "values, error",
    [
        (np.zeros(13), TypeError),  # float64
        (np.zeros(13, dtype=">f4"), TypeError),  # not in native byte order
        (np.zeros(26, dtype=np.float32)[::2], ValueError),  # strided
        (np.zeros(12, dtype=np.float32), ValueError),
        (np.zeros((13, 1), dtype=np.float32), ValueError),
        ([0.0] * 13, TypeError),
    ],
    ids=["float64", "big-endian", "strided", "short", "2-D", "list"],
)
def test_the_native_setter_refuses_what_it_cannot_read_as_is(values, error):
    from korvel import _native

    model = MLP(2, [3, 1])
    before = bits(korvel.weights(model))
    with pytest.raises(error):
        _native.set_values(model, values)
    assert bits(korvel.weights(model)) == before
