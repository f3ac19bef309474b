"""The engine operations of the package korvel beyond _korvel's own surface."""

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
from _korvel import MLP, Module, Node

def count(model: Module, /) -> int:
    """The number of parameters."""

def values(model: Module, /) -> npt.NDArray[np.float32]:
    """Every parameter's value, in parameters() order, as a new float32 array."""

def gradients(model: Module, /) -> npt.NDArray[np.float32]:
    """Every parameter's gradient, in parameters() order, as a new float32 array."""

def set_values(
    model: Module,
    values: npt.NDArray[np.float32],
    attributes: dict[str, Any] = ...,
    changes: dict[str, Any] = ...,
) -> None:
    """Sets every parameter to values[i] exactly, its gradient to 0 and cuts its inputs, as step does; then
    updates attributes with changes."""

def mlp_shape(mlp: MLP, /) -> tuple[int, list[int]]:
    """The input count and the layer sizes, as in MLP(nin, sizes)."""

def init_weights(model: Module, seed: int, /) -> None:
    """New weights drawn from seed, as a neuron draws them from the random device, and biases of 0."""

def fused_record(
    output: Node, /
) -> (
    tuple[int, int, Node, list[float], list[float], list[list[float]], list[list[float]], list[list[float]]] | None
):
    """For an output of a fused call whose nodes are not built: (call, place, first parameter, inputs, input gradients, activations, chain gradients, hidden gradients), the last three per layer; else None."""

def zero_grad(root: Node, /) -> None:
    """Sets to 0 the gradient of root and of every node it was computed from."""

def exp(x: Node | float, /) -> Node:
    """A node of label "exp" whose value is e ** x; a number x becomes a leaf."""

def log(x: Node | float, /) -> Node:
    """A node of label "log" whose value is ln x; a number x becomes a leaf."""

def tanh(x: Node | float, /) -> Node:
    """A node of label "tanh" whose value is tanh x; a number x becomes a leaf."""

def sigmoid(x: Node | float, /) -> Node:
    """A node of label "sigmoid" whose value is 1 / (1 + e ** -x); a number x becomes a leaf."""

def softmax(logits: Sequence[Node], /) -> list[Node]:
    """exp(x_i - M) * (sum_j exp(x_j - M)) ** -1 for each logit, M the largest."""

def cross_entropy(logits: Sequence[Node], label: int, /) -> Node:
    """log(sum_j exp(x_j - M)) - (x_label - M), M the largest logit."""

def mse(outputs: Sequence[Node], targets: object, /) -> Node:
    """The mean of (output - target) squared, each square a product."""  # targets: a list or tuple of nodes, floats or ints, else TypeError

def sgd_step(
    attributes: dict[str, Any],
    changes: dict[str, Any],
    model: MLP,
    new_weights: npt.NDArray[np.float32],
    values_before: npt.NDArray[np.float32],
    gradients_before: npt.NDArray[np.float32],
    *,
    lr: float,
    momentum: float | None,
    nesterov: bool,
    weight_decay: float | None,
    buffer: npt.NDArray[np.float32] | None,
    new_buffer: npt.NDArray[np.float32] | None,
) -> bool:
    """One step of SGD of every parameter, attributes updated with changes once it is taken; False, with only
    the new arrays written, where a value is not finite."""

def adam_step(
    attributes: dict[str, Any],
    changes: dict[str, Any],
    model: MLP,
    new_weights: npt.NDArray[np.float32],
    values_before: npt.NDArray[np.float32],
    gradients_before: npt.NDArray[np.float32],
    *,
    one_minus_beta1: float,
    beta2: float,
    one_minus_beta2: float,
    step_size: float,
    root_correction: float,
    eps: float,
    weight_decay: float | None,
    decay_factor: float | None,
    exp_avg: npt.NDArray[np.float32],
    exp_avg_sq: npt.NDArray[np.float32],
    new_exp_avg: npt.NDArray[np.float32],
    new_exp_avg_sq: npt.NDArray[np.float32],
) -> bool:
    """One step of Adam of every parameter, attributes updated with changes once it is taken; False, with only
    the new arrays written, where a value is not finite."""

def more_steps_than(root: Node, limit: int, /) -> bool:
    """Whether a reverse pass from root would run more than limit rules; builds nothing."""

def backward_steps(root: Node, /) -> list[tuple[Node, float, list[tuple[Node, float, float]]]]:
    """Runs the reverse pass from root and returns each rule that ran as (node, grad, shares)."""

def local_derivatives(node: Node, /) -> list[float]:
    """The local derivative of node by each of its inputs, in operand order."""

def dense_loop_builds() -> list[str]:
    """The builds of the loops of array calls that this processor runs, the portable one first and the one array
    calls start with last."""

def use_dense_loops(name: str) -> None:
    """Makes array calls and the optimizers' steps run the build of their loops named, one of dense_loop_builds(),
    from now on; every build gives the same bits."""
