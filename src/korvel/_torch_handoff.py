"""An MLP handed to PyTorch as a torch.nn.Sequential, and back.

korvel's network is a stack of fully connected layers, each followed by the
leaky rectifier, the last one too. In PyTorch that is Linear, LeakyReLU,
Linear, LeakyReLU, ...; a layer's weight matrix has the same (out, in)
layout as korvel's (korvel._layer_arrays), so the weights go across as they
are, bit for bit. PyTorch is imported only when one of these is called.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
from _korvel import MLP

from korvel._extras import needed
from korvel._layer_arrays import LayerArrays, joined, layer_arrays, require_mlp
from korvel._slope import SLOPE
from korvel._weights import set_weights

if TYPE_CHECKING:
    # Only for the annotations: where PyTorch is not installed, its names are Any.
    import torch  # type: ignore[import-not-found, unused-ignore]

WHAT_KORVEL_HOLDS = "korvel's network is Linear layers with biases, each followed by LeakyReLU(negative_slope=0.2)"


def to_torch(model: MLP) -> torch.nn.Sequential:
    """model as a torch.nn.Sequential of float32 Linear layers, each followed
    by LeakyReLU with korvel's slope of 0.2 (the float32 korvel computes
    with), the last layer too, as korvel's network does. The weights are
    model's, exactly; the new modules are trainable and share nothing with
    model. PyTorch's random generator is left as it was.

    ImportError without PyTorch (pip install 'korvel[torch]'); TypeError for
    a model that is no MLP."""
    model = require_mlp(model, "to_torch")
    pytorch = needed("torch", "korvel.to_torch", "PyTorch", "torch")
    modules: list[Any] = []
    for layer in layer_arrays(model):
        size, nin = layer.weights.shape
        # skip_init: no random draw that copy_ would overwrite at once.
        linear = pytorch.nn.utils.skip_init(pytorch.nn.Linear, nin, size, dtype=pytorch.float32)
        with pytorch.no_grad():
            linear.weight.copy_(pytorch.from_numpy(layer.weights))
            linear.bias.copy_(pytorch.from_numpy(layer.biases))
        modules += [linear, pytorch.nn.LeakyReLU(float(SLOPE))]
    sequential: torch.nn.Sequential = pytorch.nn.Sequential(*modules)
    return sequential


def from_torch(seq: torch.nn.Sequential) -> MLP:
    """A new MLP computing what seq computes: seq must be a
    torch.nn.Sequential of Linear layers with biases, each followed by
    LeakyReLU of slope 0.2 (any slope that is 0.2 in float32), the last one
    too, each layer taking as many inputs as the one before gives. The
    weights are seq's, exactly; they must be float32 and finite.

    Anything else is refused, naming the module of seq at fault: TypeError
    for seq that is no Sequential and for weights of another dtype,
    ValueError for layers korvel's network does not have, a missing bias or
    rectifier, another slope, sizes that do not chain, and infinite or NaN
    weights. ImportError without PyTorch (pip install 'korvel[torch]')."""
    pytorch = needed("torch", "korvel.from_torch", "PyTorch", "torch")
    if not isinstance(seq, pytorch.nn.Sequential):
        raise TypeError(f"from_torch takes a torch.nn.Sequential, not {type(seq).__name__}")
    modules = list(seq)
    if not modules:
        raise ValueError(f"seq is an empty Sequential; {WHAT_KORVEL_HOLDS}")
    layers: list[LayerArrays] = []
    for position in range(0, len(modules), 2):
        layers.append(linear_arrays(pytorch, modules, position, layers))
        check_rectifier(pytorch, modules, position + 1)
    model = MLP(layers[0].weights.shape[1], [layer.biases.shape[0] for layer in layers])
    set_weights(model, joined(layers))
    return model


def linear_arrays(pytorch: Any, modules: list[Any], position: int, before: list[LayerArrays]) -> LayerArrays:
    """The weights and biases of modules[position], once it has shown itself
    a Linear layer that korvel's network can hold after the layers before."""
    linear = modules[position]
    if type(linear) is not pytorch.nn.Linear:
        raise ValueError(f"seq[{position}] is {type(linear).__name__}, where a Linear layer belongs; {WHAT_KORVEL_HOLDS}")
    if linear.bias is None:
        raise ValueError(f"seq[{position}] is a Linear layer without a bias (bias=False); every neuron of korvel's has one")
    for name, tensor in (("weight", linear.weight), ("bias", linear.bias)):
        if tensor.dtype != pytorch.float32:
            raise TypeError(
                f"seq[{position}].{name} is {tensor.dtype}, not torch.float32, which korvel computes in: "
                "seq.float() converts the whole network, if rounding it to float32 is what you want"
            )
    if before and linear.in_features != before[-1].biases.shape[0]:
        raise ValueError(
            f"seq[{position}] takes {linear.in_features} inputs, but the layer before it gives "
            f"{before[-1].biases.shape[0]}"
        )
    return LayerArrays(finite_values(linear.weight, position, "weight"), finite_values(linear.bias, position, "bias"))


def finite_values(tensor: Any, position: int, name: str) -> npt.NDArray[np.float32]:
    """A float32 tensor's values, from whatever device, as a new NumPy
    array, once they have shown themselves finite."""
    values: npt.NDArray[np.float32] = tensor.detach().cpu().numpy().copy()
    bad = int(np.count_nonzero(~np.isfinite(values)))
    if bad:
        raise ValueError(f"seq[{position}].{name} holds {bad} infinite or NaN values; korvel's weights are finite")
    return values


def check_rectifier(pytorch: Any, modules: list[Any], position: int) -> None:
    """A ValueError unless modules[position] is korvel's rectifier."""
    if position == len(modules):
        raise ValueError(
            f"seq ends with a Linear layer, seq[{position - 1}], that no LeakyReLU follows; korvel's network "
            "rectifies the last layer's outputs too"
        )
    rectifier = modules[position]
    if type(rectifier) is not pytorch.nn.LeakyReLU:
        raise ValueError(f"seq[{position}] is {type(rectifier).__name__}, where a LeakyReLU belongs; {WHAT_KORVEL_HOLDS}")
    if np.float32(rectifier.negative_slope) != SLOPE:
        raise ValueError(
            f"seq[{position}] is LeakyReLU(negative_slope={rectifier.negative_slope}); korvel's rectifier has "
            "the slope 0.2, and no other"
        )
