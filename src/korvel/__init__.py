"""Scalar reverse-mode automatic differentiation and a small multi-layer
perceptron, written in C++.

The five classes are those of the extension module `_korvel`, the same
objects under a second name; `exp`, `tanh` and `sigmoid` build those
functions from the nodes' own operations; `to_dot` and `draw` draw the
expression graph behind a node; `weights`, `set_weights`, `save`, `load` and
`init_weights` read, set, keep and seed a network's weights, exactly.
"""
from importlib.metadata import version as _distribution_version

from _korvel import MLP, Layer, Module, Neuron, Node

from korvel._drawing import draw, to_dot
from korvel._functions import exp, sigmoid, tanh
from korvel._initial_weights import init_weights
from korvel._weight_files import load, save
from korvel._weights import set_weights, weights

__all__ = [
    "MLP", "Layer", "Module", "Neuron", "Node", "draw", "exp", "init_weights", "load", "save", "set_weights",
    "sigmoid", "tanh", "to_dot", "weights",
]

__version__ = _distribution_version("korvel")
