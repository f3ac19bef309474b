"""Scalar reverse-mode automatic differentiation and a small multi-layer
perceptron, written in C++.

The five classes are those of the extension module `_korvel`, the same
objects under a second name; `exp`, `log`, `tanh` and `sigmoid` are one
node each, and `softmax`, `cross_entropy` and `mse` build the graphs of the
usual outputs and losses of a network; `gradcheck` compares a
function's gradients with finite differences; `to_dot` and `draw` draw the
expression graph behind a node, and `draw_network` a network's neurons and
weights; `Recorder` keeps a record of each training step, to plot and to
look back at; `backward_steps`, `explain` and `draw_steps` follow the
reverse pass step by step, path by path and picture by picture; `zero_grad`
zeroes a whole graph's gradients for a second pass; `weights`, `gradients`,
`set_weights`, `save`, `load` and `init_weights` read, set, keep and seed a
network's weights, exactly; `to_torch` and `from_torch` hand a network to
PyTorch and back, and `to_onnx` writes it as an ONNX model; the submodule
`korvel.optim` holds the optimizers SGD, Adam and AdamW.
"""
from importlib.metadata import version as _distribution_version

from _korvel import MLP, Layer, Module, Neuron, Node

from korvel import _load_native  # noqa: F401  (korvel._native, which the modules below use)
from korvel import optim
from korvel._drawing import draw, to_dot
from korvel._explain import explain
from korvel._functions import exp, log, sigmoid, tanh
from korvel._gradcheck import gradcheck
from korvel._initial_weights import init_weights
from korvel._losses import cross_entropy, mse, softmax
from korvel._network_picture import draw_network
from korvel._onnx_export import to_onnx
from korvel._recorder import Recorder
from korvel._step_pictures import draw_steps
from korvel._steps import backward_steps
from korvel._torch_handoff import from_torch, to_torch
from korvel._weight_files import load, save
from korvel._weights import gradients, set_weights, weights
from korvel._zero_grad import zero_grad

__all__ = [
    "MLP", "Layer", "Module", "Neuron", "Node", "Recorder", "backward_steps", "cross_entropy", "draw",
    "draw_network", "draw_steps", "exp", "explain", "from_torch", "gradcheck", "gradients", "init_weights", "load",
    "log", "mse", "optim", "save", "set_weights", "sigmoid", "softmax", "tanh", "to_dot", "to_onnx", "to_torch",
    "weights", "zero_grad",
]

__version__ = _distribution_version("korvel")
