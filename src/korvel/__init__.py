"""Scalar reverse-mode automatic differentiation and a small multi-layer
perceptron, written in C++.

The five classes are those of the extension module `_korvel`, the same
objects under a second name; `to_dot` and `draw` draw the expression graph
behind a node.
"""
from _korvel import MLP, Layer, Module, Neuron, Node

from korvel._drawing import draw, to_dot

__all__ = ["MLP", "Layer", "Module", "Neuron", "Node", "draw", "to_dot"]
