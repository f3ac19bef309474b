"""korvel.optim: SGD, Adam and AdamW against a float64 run of the same
algorithms and against torch.optim where PyTorch is installed, bit for bit
the float32 arithmetic of the first, NumPy implementation, their state kept
and saved exactly, and bad input refused with everything left as it was."""
import math
from pathlib import Path

import numpy as np
import pytest

import korvel
from korvel import MLP, Layer, Neuron, Node, _native
from korvel.optim import SGD, Adam, AdamW
from optimizer_reference import Float32Steps, float64_run

DATA = Path(__file__).parent / "data"

# (korvel's optimizer, its arguments, torch.optim's class name)
CONFIGS = {
    "SGD": (SGD, dict(lr=0.1), "SGD"),
    "SGD momentum": (SGD, dict(lr=0.05, momentum=0.9), "SGD"),
    "SGD Nesterov, decay": (SGD, dict(lr=0.05, momentum=0.9, nesterov=True, weight_decay=1e-3), "SGD"),
    "Adam": (Adam, dict(lr=1e-3), "Adam"),
    "Adam, decay": (Adam, dict(lr=1e-2, betas=(0.8, 0.99), eps=1e-6, weight_decay=1e-2), "Adam"),
    "AdamW": (AdamW, dict(lr=1e-2), "AdamW"),
}


def trained(kind, options, steps, seed=0):
    """MLP(64, [32, 10]) stepped by the optimizer on the cross-entropy of
    random samples: its first weights, the gradients of every step and the
    weights at the end."""
    rng = np.random.default_rng(seed)
    model = MLP(64, [32, 10])
    korvel.init_weights(model, seed)
    start = korvel.weights(model)
    optimizer = kind(model, **options)
    gradients = []
    for _ in range(steps):
        optimizer.zero_grad()
        korvel.cross_entropy(model(rng.uniform(0, 1, 64).astype(np.float32)), int(rng.integers(10))).backward()
        gradients.append(np.array([p.grad() for p in model.parameters()], dtype=np.float32))
        optimizer.step()
    assert all(p.grad() == 0 for p in model.parameters())
    return start, gradients, korvel.weights(model)


def assert_close_to_the_weights_scale(got, expected):
    """Within 1e-6 of the largest weight: float32 roundings of the updates,
    which a weight near 0 shows as a large relative difference."""
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-6 * np.abs(expected).max())


@pytest.mark.parametrize("kind, options, _", CONFIGS.values(), ids=CONFIGS.keys())
def test_steps_follow_the_algorithm_in_float64(kind, options, _):
    start, gradients, end = trained(kind, options, steps=30)
    assert not np.array_equal(end, start)
    assert_close_to_the_weights_scale(end, float64_run(kind, options, start, gradients))


@pytest.mark.parametrize("kind, options, name", CONFIGS.values(), ids=CONFIGS.keys())
def test_steps_agree_with_torch_optim(kind, options, name):
    torch = pytest.importorskip("torch")
    start, gradients, end = trained(kind, options, steps=100)
    weights = torch.tensor(start, requires_grad=True)
    optimizer = getattr(torch.optim, name)([weights], foreach=False, **options)
    for g in gradients:
        weights.grad = torch.tensor(g)
        optimizer.step()
    assert_close_to_the_weights_scale(end, weights.detach().numpy())


# ---------------------------------------------------------------- float32, bit for bit


def give(model, gradients):
    """Gives every parameter its gradient as a program would: one reverse
    pass from the sum of each parameter times its gradient (a -0 arrives
    as +0)."""
    model.zero_grad()
    parameters = model.parameters()
    total = parameters[0] * float(gradients[0])
    for parameter, gradient in zip(parameters[1:], gradients[1:]):
        total = total + parameter * float(gradient)
    total.backward()


def assert_same_bits(optimizer, reference, step):
    assert bits(korvel.weights(optimizer.model)) == bits(reference.weights), f"weights after step {step}"
    state = optimizer.state_dict()
    assert state.keys() == reference.state.keys()
    for name, array in reference.state.items():
        assert state[name].dtype == array.dtype and state[name].tobytes() == array.tobytes(), f"{name}, step {step}"


TINY = np.float32(2.0**-149)
DEAD = [0, 11]  # parameters whose gradient is always 0, their weights -0


def mixed_gradients(rng, count):
    """Gradients of every scale, with zeros, -0 (a +0 once given), subnormals
    and a few huge values; always 0 at DEAD."""
    g = rng.normal(0, 1, count) * 10.0 ** rng.uniform(-4, 1)
    kind = rng.choice(5, count, p=[0.7, 0.1, 0.07, 0.08, 0.05])
    g[kind == 1] = 0.0
    g[kind == 2] = -0.0
    g[kind == 3] = TINY * rng.integers(-(2**20), 2**20, np.count_nonzero(kind == 3))
    g[kind == 4] = rng.choice([-1.0, 1.0], np.count_nonzero(kind == 4)) * 1e15
    g[DEAD] = 0.0
    return g.astype(np.float32)


# (optimizer, options, the largest weight): with large weights and the huge
# gradients, the first implementation's reverse pass refused some steps of
# SGD and of Adam's large steps, and set the weights exactly instead, where
# -0 weights became +0.
FLOAT32_CONFIGS = {
    "SGD": (SGD, dict(lr=0.1), 1e20),
    "SGD momentum": (SGD, dict(lr=0.05, momentum=0.9), 1e20),
    "SGD Nesterov, decay": (SGD, dict(lr=0.05, momentum=0.9, nesterov=True, weight_decay=1e-3), 1e20),
    "Adam": (Adam, dict(lr=1e-3), 1e20),
    "Adam, decay": (Adam, dict(lr=1e-2, betas=(0.8, 0.99), eps=1e-6, weight_decay=1e-2), 1e15),
    "Adam, large lr": (Adam, dict(lr=10.0), 1e30),
    "AdamW": (AdamW, dict(lr=1e-2), 1e20),
    "AdamW without decay": (AdamW, dict(lr=1e-2, weight_decay=0.0), 1e20),
}


@pytest.mark.parametrize("kind, options, largest", FLOAT32_CONFIGS.values(), ids=FLOAT32_CONFIGS.keys())
def test_every_step_is_the_numpy_float32_arithmetic_bit_for_bit(kind, options, largest, loop_build):
    rng = np.random.default_rng(len(options))
    model = MLP(5, [8, 3])
    korvel.init_weights(model, 1)
    start = korvel.weights(model)
    start[DEAD] = -0.0
    start[[3, 4, 5]] = [0.0, -3 * TINY, largest]
    korvel.set_weights(model, start)
    optimizer = kind(model, **options)
    reference = Float32Steps(kind, options, start)
    for step in range(300):
        give(model, mixed_gradients(rng, len(start)))
        reference.step(korvel.gradients(model))
        optimizer.step()
        assert_same_bits(optimizer, reference, step)
    assert not any(p.grad() for p in model.parameters())


COUNT = 26  # MLP(3, [4, 2])


def spread(*values):
    return np.resize(np.float32(values), COUNT)


# (optimizer, options, weights, gradients) of one step from a fresh optimizer
ONE_STEPS = {
    "-0 weights without a step stay -0": (SGD, dict(lr=0.1), spread(-0.0, 1.0, -0.0, 0.5), spread(0.0, 1.0, 2.0)),
    "a rate of 0 keeps -0, whatever the gradient": (SGD, dict(lr=0.0), spread(-0.0), spread(-1.0, 1.0, 0.0)),
    "a step of 2**103 makes -0 weights +0": (SGD, dict(lr=1.0), spread(-0.0, 1.0), spread(0.0, -(2.0**103))),
    "a weighted sum below -2**100 makes -0 weights +0": (
        SGD, dict(lr=1.0), spread(-0.0, 2.0**60), spread(0.0, -(2.0**60))),
    "AdamW's decay makes -0 weights +0": (AdamW, dict(lr=0.1), spread(-0.0, 1.0), spread(0.0, 1.0)),
    "Adam's decay keeps -0 without a step": (
        Adam, dict(lr=0.1, weight_decay=0.1), spread(-0.0, 1.0), spread(0.0, 1.0)),
    "subnormal weights and gradients": (
        SGD, dict(lr=0.5, momentum=0.5), spread(TINY, -TINY, 3 * TINY), spread(TINY, 2 * TINY, -TINY)),
    "weights cancelled exactly": (SGD, dict(lr=1.0), spread(1.0, -2.0, 0.75), spread(1.0, -2.0, 0.75)),
    "ties of rounding": (SGD, dict(lr=1.0), spread(1.0), spread(-(2.0**-24))),
    "Adam on huge gradients": (Adam, dict(lr=1.0), spread(1.0, -0.0), spread(1e18, -1e18, 0.0)),
}


@pytest.mark.parametrize("kind, options, weights, gradients", ONE_STEPS.values(), ids=ONE_STEPS.keys())
def test_one_step_on_chosen_values_is_the_numpy_float32_arithmetic(kind, options, weights, gradients, loop_build):
    model = MLP(3, [4, 2])
    korvel.set_weights(model, weights)
    give(model, gradients)
    optimizer = kind(model, **options)
    reference = Float32Steps(kind, options, weights)
    reference.step(korvel.gradients(model))
    optimizer.step()
    assert_same_bits(optimizer, reference, 0)


def test_sgd_without_momentum_or_decay_steps_as_mlp_step():
    rng = np.random.default_rng(2)
    models = [MLP(4, [6, 3]) for _ in range(2)]
    for model in models:
        korvel.init_weights(model, 2)
    optimizer = SGD(models[0], lr=0.3)
    for _ in range(20):
        x, y = rng.normal(size=4).astype(np.float32), int(rng.integers(3))
        for model in models:
            model.zero_grad()
            korvel.cross_entropy(model(x), y).backward()
        optimizer.step()
        models[1].step(0.3)
        assert bits(korvel.weights(models[0])) == bits(korvel.weights(models[1]))


# Files saved with the first implementation, after three steps of
# make_optimizer(MLP(3, [4, 2])), the weights at FIXTURE_DEAD -0 and without
# gradients; beside each, the gradients of four more steps and the weights
# and state after each.
SAVED = {
    "adam": lambda model: Adam(model, lr=0.01),
    "sgd": lambda model: SGD(model, lr=0.05, momentum=0.9, nesterov=True, weight_decay=1e-3),
}
FIXTURE_DEAD = [0, 9]


@pytest.mark.parametrize("name, make_optimizer", SAVED.items(), ids=SAVED.keys())
def test_files_saved_by_the_first_implementation_go_on_identically(name, make_optimizer):
    optimizer = make_optimizer(MLP(3, [4, 2]))
    korvel.load(optimizer.model, DATA / f"{name}_saved.npz", optimizer=optimizer)
    with np.load(DATA / f"{name}_continued.npz") as archive:
        recorded = dict(archive)
    for step, gradients in enumerate(recorded["gradients"]):
        give(optimizer.model, gradients)
        optimizer.step()
        weights = korvel.weights(optimizer.model)
        assert bits(weights) == bits(recorded["weights"][step]), f"weights after step {step}"
        for key, array in optimizer.state_dict().items():
            assert array.tobytes() == recorded[f"state.{key}"][step].tobytes(), f"{key}, step {step}"
    assert bits(weights[FIXTURE_DEAD]) == bits(np.float32([-0.0, -0.0]))


# ---------------------------------------------------------------- state, files


def stepped(optimizer, steps, seed):
    """steps steps of the optimizer on the cross-entropy of random samples
    of MLP(3, [4, 2])."""
    rng = np.random.default_rng(seed)
    for _ in range(steps):
        optimizer.zero_grad()
        korvel.cross_entropy(optimizer.model(rng.normal(size=3).astype(np.float32)), int(rng.integers(2))).backward()
        optimizer.step()


def plain_sgd(model, lr):
    """SGD without momentum or weight decay, which steps in a pass of its own."""
    return SGD(model, lr=lr)


def fresh(kind, seed=3):
    model = MLP(3, [4, 2])
    korvel.init_weights(model, seed)
    return kind(model, lr=0.05, **({"momentum": 0.9} if kind is SGD else {}))


def bits(values):
    return values.view(np.uint32).tolist()


@pytest.mark.parametrize("kind", [SGD, Adam, AdamW])
def test_saved_and_loaded_training_goes_on_as_if_uninterrupted(kind, tmp_path):
    straight = fresh(kind)
    stepped(straight, 5, seed=1)
    korvel.save(straight.model, tmp_path / "half.npz", optimizer=straight)
    stepped(straight, 5, seed=2)

    resumed = fresh(kind, seed=4)
    stepped(resumed, 2, seed=9)  # weights and state that loading replaces
    korvel.load(resumed.model, tmp_path / "half.npz", optimizer=resumed)
    stepped(resumed, 5, seed=2)
    assert bits(korvel.weights(resumed.model)) == bits(korvel.weights(straight.model))
    for name, array in straight.state_dict().items():
        assert resumed.state_dict()[name].tobytes() == array.tobytes(), name


def test_state_dict_gives_copies_and_an_sgd_without_momentum_has_none():
    adam = fresh(Adam)
    stepped(adam, 3, seed=1)
    state = adam.state_dict()
    assert state["step"] == 3 and state["exp_avg"].shape == (26,) and (state["exp_avg_sq"] > 0).all()
    state["exp_avg"][:] = 0
    assert adam.state_dict()["exp_avg"].any()
    plain = SGD(MLP(3, [4, 2]), lr=0.1)
    stepped(plain, 2, seed=1)
    assert plain.state_dict() == {}


def test_lr_can_be_changed_between_steps():
    first, second = fresh(SGD), fresh(SGD)
    second.lr = 0.025
    assert second.lr == 0.025
    for optimizer in (first, second):
        stepped(optimizer, 1, seed=1)
    moved = [korvel.weights(o.model) - korvel.weights(fresh(SGD).model) for o in (first, second)]
    np.testing.assert_allclose(moved[1], moved[0] / 2, rtol=0, atol=1e-7)  # a rounding of a weight near 1


# ---------------------------------------------------------------- bad input


def snapshot(optimizer):
    model = optimizer.model
    state = {name: array.tobytes() for name, array in optimizer.state_dict().items()}
    gradients = np.array([p.grad() for p in model.parameters()], dtype=np.float32)
    return bits(korvel.weights(model)), bits(gradients), state


def holding_inf(optimizer):
    korvel.set_weights(optimizer.model, np.full(26, np.inf, dtype=np.float32), allow_nonfinite=True)


def saved_without_state(optimizer, path):
    korvel.save(optimizer.model, path)
    korvel.load(optimizer.model, path, optimizer=optimizer)


def saved_with_other_kind(optimizer, path):
    other = AdamW(optimizer.model)
    korvel.save(optimizer.model, path, optimizer=other)
    korvel.load(optimizer.model, path, optimizer=optimizer)


def saved_with_nan_weights(optimizer, path):
    model = MLP(3, [4, 2])
    korvel.set_weights(model, np.full(26, np.nan, dtype=np.float32), allow_nonfinite=True)
    korvel.save(model, path, optimizer=Adam(model))
    korvel.load(optimizer.model, path, optimizer=optimizer)


def saved_with_bad_state(optimizer, path):
    korvel.save(optimizer.model, path, optimizer=optimizer)
    with np.load(path) as archive:
        arrays = dict(archive)
    arrays["optimizer.exp_avg_sq"] = -arrays["optimizer.exp_avg_sq"] - 1
    np.savez(path, **arrays)
    korvel.load(optimizer.model, path, optimizer=optimizer)


def other_models_optimizer(optimizer, path):
    korvel.save(MLP(3, [4, 2]), path, optimizer=optimizer)


# (what is done to an Adam that has taken two steps, exception, words of its message)
REFUSED_STEPS = {
    "lr set to -1": (lambda o, p: setattr(o, "lr", -1.0), ValueError, "lr must be a finite number >= 0, not -1.0"),
    "no state in file": (saved_without_state, ValueError, "holds no optimizer's state"),
    "state of AdamW": (saved_with_other_kind, ValueError, "holds the state of AdamW, not of Adam"),
    "NaN weights in file": (saved_with_nan_weights, ValueError, "weight 0 is nan"),
    "bad state in file": (saved_with_bad_state, ValueError, "negative values"),
    "another model's": (other_models_optimizer, ValueError, "optimizer of another model"),
    "state dict shape": (lambda o, p: o.load_state_dict({**o.state_dict(), "exp_avg": np.zeros(3, np.float32)}),
                         ValueError, r"float32 of shape \(26,\)"),
    "state dict name": (lambda o, p: o.load_state_dict({**o.state_dict(), "momentum_buffer": np.zeros(26)}),
                        ValueError, r"holds \['momentum_buffer'\], which this optimizer does not know"),
    "state dict step": (lambda o, p: o.load_state_dict({**o.state_dict(), "step": np.array(-1)}),
                        ValueError, "not a count of steps"),
}


@pytest.mark.parametrize("action, error, message", REFUSED_STEPS.values(), ids=REFUSED_STEPS.keys())
def test_refusals_leave_model_and_state_as_they_were(action, error, message, tmp_path):
    optimizer = fresh(Adam)
    stepped(optimizer, 2, seed=1)
    optimizer.model.parameters()[4].backward()  # a gradient a refusal must keep
    before = snapshot(optimizer)
    with pytest.raises(error, match=message):
        action(optimizer, tmp_path / "saved.npz")
    assert snapshot(optimizer) == before
    assert optimizer.lr == 0.05


@pytest.mark.parametrize(
    "kind, gradient, lr, message",
    [
        (Adam, math.nan, 0.05, "gradient 7 is nan .1 are not finite.: the step is refused"),
        (SGD, 3e38, 10.0, "updated weight 7 is -inf .1 are not finite.: the step is refused"),
        (Adam, 3e38, 0.05, "'exp_avg_sq' value 7 is inf .1 are not finite.: the step is refused"),
        (SGD, math.inf, 0.05, "gradient 7 is inf .1 are not finite.: the step is refused"),
        (AdamW, 1.0, 1e300, "updated weight 0 is nan .26 are not finite.: the step is refused"),
        (plain_sgd, math.nan, 0.05, "gradient 7 is nan .1 are not finite.: the step is refused"),
        (plain_sgd, 3e38, 10.0, "updated weight 7 is -inf .1 are not finite.: the step is refused"),
    ],
    ids=["NaN gradient", "weight overflows", "state overflows", "infinite gradient", "decayed weight overflows",
         "plain SGD, NaN gradient", "plain SGD, weight overflows"],
)
def test_refused_steps_leave_model_and_state_as_they_were(kind, gradient, lr, message):
    optimizer = fresh(kind)
    stepped(optimizer, 2, seed=1)
    optimizer.lr = lr
    (optimizer.model.parameters()[7] * gradient).backward()
    before = snapshot(optimizer)
    x = np.array([0.5, -1.0, 2.0], dtype=np.float32)
    called = [output.data() for output in optimizer.model(x)]
    with pytest.raises(ValueError, match=message):
        optimizer.step()
    assert snapshot(optimizer) == before
    # The network's calls read the weights put back, not the refused ones.
    assert [output.data() for output in optimizer.model(x)] == called


@pytest.mark.parametrize("kind", [SGD, plain_sgd, Adam, AdamW])
@pytest.mark.parametrize("gradient", [1.0, math.nan], ids=["finite gradients", "a NaN gradient"])
def test_a_network_holding_infinities_is_not_stepped(kind, gradient):
    optimizer = fresh(kind)
    holding_inf(optimizer)
    (optimizer.model.parameters()[7] * gradient).backward()
    before = snapshot(optimizer)
    with pytest.raises(ValueError, match="weight 0 is inf .26 are not finite.: a network holding one cannot be"):
        optimizer.step()
    assert snapshot(optimizer) == before


def read_only(count):
    array = np.zeros(count, dtype=np.float32)
    array.flags.writeable = False
    return array


SGD_ARGUMENTS = dict(lr=0.1, momentum=0.9, nesterov=False, weight_decay=None, buffer=None)
# (the arrays or numbers changed in a call of the engine's SGD step, exception, words of its message)
REFUSED_ARRAYS = {
    "too short": (dict(new_weights=np.zeros(25, np.float32)), ValueError, "one-dimensional array of 26 values"),
    "two-dimensional": (dict(new_weights=np.zeros((26, 1), np.float32)), ValueError, "one-dimensional array of 26"),
    "read-only": (dict(new_weights=read_only(26)), ValueError, "not writeable"),
    "read-only gradients before": (dict(gradients_before=read_only(26)), ValueError, "not writeable"),
    "float64": (dict(new_weights=np.zeros(26)), TypeError, "incompatible function arguments"),
    "strided": (dict(buffer=np.zeros(52, np.float32)[::2]), TypeError, "incompatible function arguments"),
    "a buffer of another length": (dict(buffer=np.zeros(27, np.float32)), ValueError, "array of 26 values"),
    "momentum without a new buffer": (dict(new_buffer=None), ValueError, "new_buffer is given exactly when momentum"),
}


@pytest.mark.parametrize("changed, error, message", REFUSED_ARRAYS.values(), ids=REFUSED_ARRAYS.keys())
def test_the_engine_refuses_arrays_it_cannot_step_with(changed, error, message):
    optimizer = fresh(SGD)
    stepped(optimizer, 1, seed=1)
    optimizer.model.parameters()[4].backward()
    before = snapshot(optimizer)
    arrays = {name: np.zeros(26, np.float32) for name in ("new_weights", "values_before", "gradients_before")}
    arguments = dict(new_buffer=np.zeros(26, np.float32), **SGD_ARGUMENTS)
    for name, value in changed.items():
        (arrays if name in arrays else arguments)[name] = value
    with pytest.raises(error, match=message):
        _native.sgd_step(vars(optimizer), {}, optimizer.model, *arrays.values(), **arguments)
    assert snapshot(optimizer) == before


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda m: SGD(m, lr=-0.1), ValueError, "lr must be a finite number >= 0, not -0.1"),
        (lambda m: SGD(m, lr=math.nan), ValueError, "lr must be a finite number >= 0, not nan"),
        (lambda m: Adam(m, lr=math.inf), ValueError, "lr must be a finite number >= 0, not inf"),
        (lambda m: SGD(m, lr="0.1"), TypeError, "lr is a real number, not str"),
        (lambda m: SGD(m, lr=True), TypeError, "lr is a real number, not bool"),
        (lambda m: SGD(m, lr=0.1, momentum=-0.5), ValueError, "momentum must be a finite number >= 0"),
        (lambda m: SGD(m, lr=0.1, nesterov=True), ValueError, "nesterov=True takes a momentum above 0"),
        (lambda m: SGD(m, lr=0.1, momentum=0.9, nesterov=1), TypeError, "nesterov is True or False, not int"),
        (lambda m: SGD(m, lr=0.1, weight_decay=-1e-4), ValueError, "weight_decay must be a finite number >= 0"),
        (lambda m: Adam(m, betas=(1.0, 0.999)), ValueError, r"betas\[0\] must be a number >= 0 and < 1, not 1.0"),
        (lambda m: Adam(m, betas=(0.9, -0.1)), ValueError, r"betas\[1\] must be a number >= 0 and < 1"),
        (lambda m: Adam(m, betas=(0.9, math.nan)), ValueError, r"betas\[1\] must be a number >= 0 and < 1, not nan"),
        (lambda m: Adam(m, betas=0.9), TypeError, r"betas is a pair of numbers \(beta1, beta2\), not 0.9"),
        (lambda m: AdamW(m, eps=-1e-8), ValueError, "eps must be a finite number >= 0"),
    ],
)
def test_bad_hyperparameters_are_refused(make, error, message):
    model = MLP(3, [4, 2])
    before = bits(korvel.weights(model))
    with pytest.raises(error, match=message):
        make(model)
    assert bits(korvel.weights(model)) == before


@pytest.mark.parametrize("kind", [SGD, Adam, AdamW])
@pytest.mark.parametrize("network", [Neuron(2), Layer(2, 3), Node(1.0), None], ids=["Neuron", "Layer", "Node", "None"])
def test_only_an_mlp_is_taken(kind, network):
    with pytest.raises(TypeError, match=f"{kind.__name__} takes an MLP, not"):
        kind(network, lr=0.1)
