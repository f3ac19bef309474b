"""Softmax, cross-entropy and mean squared error over a list of nodes, each
built by the engine as the graph of its formula (Note [Losses as graphs],
src/nn/losses.h): ordinary nodes that print and draw, whose gradients
backward() gives by their own rules.

The engine takes the arguments in their usual form (a list or tuple of
nodes, an int label, a list or tuple of targets that are nodes, floats or
ints) and refuses anything else before it makes a node. Only then are the
arguments looked at here, to say what is wrong, or to put them in that form
(any sequence, an integer label of another type, an array of targets or
numbers of other types) and call the engine again; a refused call builds
nothing.
"""
from __future__ import annotations

import numbers
import operator
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
from _korvel import Node

from korvel import _native


def softmax(logits: Sequence[Node]) -> list[Node]:
    """e ** x_i / sum_j e ** x_j for each node x_i of logits, as a new list,
    built as exp(x_i + (-M)) * (sum_j exp(x_j + (-M))) ** -1.

    The largest value M is subtracted first, as one leaf holding -M, a
    constant whose gradient reaches no logit, so that large logits do not
    overflow: each e ** (x_i - M) is at most 1 and their sum at least 1 (the
    power adds its 1e-9 to it, 1e-9 relative at most). A logit that is NaN
    or infinite makes every result NaN.
    """
    try:
        return _native.softmax(logits)
    except (TypeError, ValueError):
        pass
    return _native.softmax(checked_nodes(logits, "softmax", "logits"))


def cross_entropy(logits: Sequence[Node], label: int) -> Node:
    """One sample's loss -ln softmax(logits)[label], built as
    log(sum_j exp(x_j + (-M))) - (x_label + (-M)) with M the largest logit,
    one constant leaf, so that it neither overflows nor takes the logarithm
    of a rounded probability: a "+" node of a "log" node and a "neg" node.
    Its gradient is softmax(logits) less 1 at label. A logit that is NaN or
    infinite makes the loss NaN.

    label is the class index, an int from 0 to len(logits) - 1.
    """
    try:
        return _native.cross_entropy(logits, label)
    except (TypeError, ValueError):
        pass
    logits = checked_nodes(logits, "cross_entropy", "logits")
    if isinstance(label, bool) or not isinstance(label, numbers.Integral):
        raise TypeError(f"cross_entropy() takes the label as an int class index, not {type(label).__name__}")
    label = operator.index(label)
    if not 0 <= label < len(logits):
        raise ValueError(f"label {label} is out of range for {len(logits)} logits: it is from 0 to {len(logits) - 1}")
    return _native.cross_entropy(logits, label)


def mse(outputs: Sequence[Node], targets: Sequence[Node | float] | npt.NDArray[Any]) -> Node:
    """The mean of (output - target) ** 2 over the pairs, each square a
    product d * d (a power would add its 1e-9 to d), the sum taken left to
    right and multiplied by 1 / len(outputs). d is output - target for a
    node target, and output + (-target) for a real number, whose negation
    becomes a leaf."""
    try:
        return _native.mse(outputs, targets)
    except (TypeError, ValueError):
        pass
    outputs = checked_nodes(outputs, "mse", "outputs")
    if isinstance(targets, (str, bytes)) or not isinstance(targets, (Sequence, np.ndarray)):
        raise TypeError(f"mse() takes the targets as a sequence, not {type(targets).__name__}")
    if len(targets) != len(outputs):
        raise ValueError(f"mse() has {len(outputs)} outputs but {len(targets)} targets: give one target per output")
    # An array of real numbers becomes Python floats at once.
    if isinstance(targets, np.ndarray) and targets.dtype.kind in "fiu":
        given: list[Any] = targets.astype(float).tolist()
    else:
        given = list(targets)
    for i, target in enumerate(given):
        if isinstance(target, Node):
            continue
        if not isinstance(target, numbers.Real):
            raise TypeError(f"mse() takes nodes or real numbers as targets; target {i} is {type(target).__name__}")
        given[i] = float(target)
    return _native.mse(outputs, given)


def checked_nodes(nodes: object, function: str, what: str) -> list[Node]:
    """nodes as a new list, if it is a non-empty sequence of nodes."""
    if isinstance(nodes, Node) or not isinstance(nodes, Sequence):
        raise TypeError(f"{function}() takes the {what} as a list of nodes, not {type(nodes).__name__}")
    if not nodes:
        raise ValueError(f"{function}() takes at least one node; the {what} are empty")
    checked = list(nodes)
    for i, node in enumerate(checked):
        if not isinstance(node, Node):
            raise TypeError(f"{function}() takes the {what} as a list of nodes; item {i} is {type(node).__name__}")
    return checked
