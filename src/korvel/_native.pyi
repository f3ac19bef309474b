"""The engine operations of the package korvel beyond _korvel's own surface."""

import numpy as np
import numpy.typing as npt
from _korvel import MLP, Module, Node

def count(model: Module, /) -> int:
    """The number of parameters."""

def values(model: Module, /) -> npt.NDArray[np.float32]:
    """Every parameter's value, in parameters() order, as a new float32 array."""

def gradients(model: Module, /) -> npt.NDArray[np.float32]:
    """Every parameter's gradient, in parameters() order, as a new float32 array."""

def set_values(model: Module, values: npt.NDArray[np.float32]) -> None:
    """Sets every parameter to values[i] exactly, its gradient to 0 and cuts its inputs, as step does."""

def mlp_shape(mlp: MLP, /) -> tuple[int, list[int]]:
    """The input count and the layer sizes, as in MLP(nin, sizes)."""

def init_weights(model: Module, seed: int, /) -> None:
    """New weights drawn from seed, as a neuron draws them from the random device, and biases of 0."""

def zero_grad(root: Node, /) -> None:
    """Sets to 0 the gradient of root and of every node it was computed from."""
