"""korvel.to_torch, from_torch and to_onnx: the same network in PyTorch and
ONNX, checked against PyTorch and onnxruntime themselves (make test-handoff
runs them in an environment that has both), and what cannot be handed over
refused."""
import sys

import numpy as np
import pytest

import korvel
from korvel import MLP, Node

SHAPES = [(1, [1]), (2, [3, 1]), (5, [8, 8, 3])]


def seeded(nin, sizes, seed=0):
    """MLP(nin, sizes) with weights and biases drawn from seed."""
    model = MLP(nin, sizes)
    rng = np.random.default_rng(seed)
    korvel.set_weights(model, rng.uniform(-1, 1, korvel.weights(model).size).astype(np.float32))
    return model


def points(nin, count=16, seed=1):
    return np.random.default_rng(seed).uniform(-2, 2, (count, nin)).astype(np.float32)


def korvel_pass(model, xs, coefficients):
    """Every point's outputs, and the gradients of sum over points and
    outputs of coefficient * output."""
    outputs, loss = [], Node(0.0)
    for x, row in zip(xs, coefficients):
        out = model(x)
        outputs.append([node.data() for node in out])
        for node, c in zip(out, row):
            loss = loss + node * float(c)
    loss.backward()
    return np.array(outputs, np.float32), korvel.gradients(model)


def torch_gradients(torch, seq):
    """seq's gradients in korvel's parameters() order: per neuron, its row
    of the weight matrix, then its bias."""
    linears = [module for module in seq if isinstance(module, torch.nn.Linear)]
    return torch.cat([torch.cat([m.weight.grad, m.bias.grad[:, None]], 1).flatten() for m in linears]).numpy()


def assert_float32_close(actual, expected):
    """Within 16 float32 ulps of the largest value: the engine, BLAS and
    onnxruntime add in different orders, and near 0, where values cancel,
    an ulp of the value itself is far smaller than the roundings before."""
    assert actual.shape == expected.shape
    difference = np.max(np.abs(actual.astype(np.float64) - expected))
    assert difference <= 16 * np.spacing(np.max(np.abs(expected)))


@pytest.mark.parametrize("nin, sizes", SHAPES)
def test_to_torch_computes_korvels_outputs_and_gradients(nin, sizes):
    torch = pytest.importorskip("torch")
    model = seeded(nin, sizes)
    xs = points(nin)
    coefficients = np.random.default_rng(2).normal(size=(len(xs), sizes[-1])).astype(np.float32)
    rng_state = torch.get_rng_state()
    seq = korvel.to_torch(model)
    assert torch.equal(torch.get_rng_state(), rng_state)
    outputs, grads = korvel_pass(model, xs, coefficients)
    assert any(output < 0 for output in outputs.ravel()), "the rectifier's slope is at work"
    result = seq(torch.from_numpy(xs))
    (result * torch.from_numpy(coefficients)).sum().backward()
    assert_float32_close(result.detach().numpy(), outputs)
    assert_float32_close(torch_gradients(torch, seq), grads)


def test_to_torch_is_linear_and_leaky_relu_of_korvels_slope_after_every_layer():
    torch = pytest.importorskip("torch")
    seq = korvel.to_torch(seeded(2, [3, 1]))
    assert [type(module) for module in seq] == [torch.nn.Linear, torch.nn.LeakyReLU] * 2
    assert [(m.in_features, m.out_features) for m in seq[::2]] == [(2, 3), (3, 1)]
    assert all(np.float32(m.negative_slope) == np.float32(0.2) for m in seq[1::2])
    assert all(p.dtype == torch.float32 and p.requires_grad for p in seq.parameters())


def test_from_torch_computes_what_a_torch_network_computes():
    # Its own check of from_torch's layout: a transposition in both
    # directions would pass the round trip below.
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    seq = torch.nn.Sequential(
        torch.nn.Linear(3, 4), torch.nn.LeakyReLU(0.2), torch.nn.Linear(4, 2), torch.nn.LeakyReLU(0.2)
    )
    model = korvel.from_torch(seq)
    xs = points(3)
    outputs, _ = korvel_pass(model, xs, np.ones((len(xs), 2), np.float32))
    assert_float32_close(seq(torch.from_numpy(xs)).detach().numpy(), outputs)


def test_round_trip_keeps_every_weight_bit_for_bit():
    pytest.importorskip("torch")
    model = seeded(3, [4, 2])
    values = korvel.weights(model)
    values[:3] = [-0.0, np.float32(1e-45), np.finfo(np.float32).max]  # a sign, a subnormal, the largest
    korvel.set_weights(model, values)
    back = korvel.from_torch(korvel.to_torch(model))
    assert repr(back).endswith("Total Parameters: 20")
    assert korvel.weights(back).tobytes() == values.tobytes()


def torch_refusals():
    torch = pytest.importorskip("torch")
    nn = torch.nn

    class MyLinear(nn.Linear):
        pass

    def with_nan():
        linear = nn.Linear(2, 3)
        with torch.no_grad():
            linear.weight[1, 0] = float("nan")
        return nn.Sequential(linear, nn.LeakyReLU(0.2))

    return [
        (nn.Linear(2, 3), TypeError, r"takes a torch.nn.Sequential, not Linear"),
        (nn.Sequential(), ValueError, r"seq is an empty Sequential"),
        (nn.Sequential(nn.Linear(2, 3), nn.ReLU()), ValueError, r"seq\[1\] is ReLU, where a LeakyReLU belongs"),
        (nn.Sequential(nn.Linear(2, 3), nn.LeakyReLU(0.2), nn.Dropout()), ValueError, r"seq\[2\] is Dropout"),
        (nn.Sequential(nn.Linear(2, 3), nn.Linear(3, 1)), ValueError, r"seq\[1\] is Linear, where a LeakyReLU"),
        (nn.Sequential(nn.Linear(2, 3), nn.LeakyReLU(0.1)), ValueError, r"negative_slope=0.1\).*0.2"),
        (nn.Sequential(nn.Linear(2, 3, bias=False), nn.LeakyReLU(0.2)), ValueError, r"seq\[0\].*without a bias"),
        (
            nn.Sequential(nn.Linear(2, 3), nn.LeakyReLU(0.2), nn.Linear(3, 1)),
            ValueError,
            r"ends with a Linear layer, seq\[2\], that no LeakyReLU follows",
        ),
        (
            nn.Sequential(nn.Linear(2, 4), nn.LeakyReLU(0.2), nn.Linear(5, 1), nn.LeakyReLU(0.2)),
            ValueError,
            r"seq\[2\] takes 5 inputs, but the layer before it gives 4",
        ),
        (nn.Sequential(nn.Linear(2, 3), nn.LeakyReLU(0.2)).double(), TypeError, r"seq\[0\].weight is torch.float64"),
        (nn.Sequential(MyLinear(2, 3), nn.LeakyReLU(0.2)), ValueError, r"seq\[0\] is MyLinear"),
        (with_nan(), ValueError, r"seq\[0\].weight holds 1 infinite or NaN"),
    ]


REFUSAL_IDS = [
    "not-sequential", "empty", "relu", "dropout", "no-rectifier-between", "slope", "no-bias", "no-last-rectifier",
    "sizes", "float64", "subclass", "nan",
]


@pytest.mark.parametrize("case", range(len(REFUSAL_IDS)), ids=REFUSAL_IDS)
def test_from_torch_refuses_what_korvel_cannot_hold(case):
    seq, error, message = torch_refusals()[case]
    with pytest.raises(error, match=message):
        korvel.from_torch(seq)


def test_a_slope_that_is_korvels_in_float32_is_taken():
    torch = pytest.importorskip("torch")
    seq = torch.nn.Sequential(torch.nn.Linear(2, 1), torch.nn.LeakyReLU(float(np.float32(0.2))))
    assert korvel.weights(korvel.from_torch(seq)).size == 3


@pytest.mark.parametrize("nin, sizes", SHAPES)
def test_to_onnx_runs_in_onnxruntime_as_korvel_computes(nin, sizes, tmp_path):
    onnx = pytest.importorskip("onnx")
    onnxruntime = pytest.importorskip("onnxruntime")
    model = seeded(nin, sizes)
    path = tmp_path / "model.onnx"
    korvel.to_onnx(model, path)
    onnx.checker.check_model(str(path))
    stored = onnx.load(str(path))
    arrays = [onnx.numpy_helper.to_array(tensor) for tensor in stored.graph.initializer]
    rows = [np.concatenate([w, b[:, None]], 1).ravel() for w, b in zip(arrays[::2], arrays[1::2])]
    assert np.concatenate(rows).tobytes() == korvel.weights(model).tobytes()
    xs = points(nin)
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    (result,) = session.run(["y"], {"x": xs})
    assert_float32_close(result, korvel_pass(model, xs, np.ones((len(xs), sizes[-1]), np.float32))[0])


def test_to_onnx_takes_a_str_path_and_refuses_others(tmp_path):
    pytest.importorskip("onnx")
    korvel.to_onnx(seeded(2, [1]), str(tmp_path / "a.onnx"))
    assert (tmp_path / "a.onnx").stat().st_size > 0
    with pytest.raises(TypeError, match=r"to_onnx takes the path as a str or an os.PathLike, not bytes"):
        korvel.to_onnx(seeded(2, [1]), b"b.onnx")
    with pytest.raises(TypeError, match=r"to_onnx takes an MLP, not Neuron"):
        korvel.to_onnx(korvel.Neuron(2), tmp_path / "c.onnx")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.onnx"]


@pytest.mark.parametrize(
    "call, blocked, message",
    [
        (lambda path: korvel.to_torch(MLP(2, [1])), "torch", "korvel.to_torch needs PyTorch: pip install 'korvel[torch]'"),
        (lambda path: korvel.from_torch(None), "torch", "korvel.from_torch needs PyTorch: pip install 'korvel[torch]'"),
        (
            lambda path: korvel.to_onnx(MLP(2, [1]), path),
            "onnx",
            "korvel.to_onnx needs the package onnx: pip install 'korvel[onnx]'",
        ),
    ],
    ids=["to_torch", "from_torch", "to_onnx"],
)
def test_without_the_extra_says_which_to_install(call, blocked, message, monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, blocked, None)  # as if not installed
    with pytest.raises(ImportError) as missing:
        call(tmp_path / "model.onnx")
    assert str(missing.value) == message
    assert list(tmp_path.iterdir()) == []
