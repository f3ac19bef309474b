"""Softmax, cross-entropy and mean squared error over a list of nodes, built
from Node's own operations as the functions of _functions.py are.

Every input is checked before the first node is made, so that a refused
call builds nothing.
"""
from __future__ import annotations

import numbers
import operator
from collections.abc import Iterable, Iterator, Sequence
from functools import reduce
from itertools import repeat
from typing import Any

import numpy as np
import numpy.typing as npt
from _korvel import Node

from korvel._functions import E_TO_THE_8, log_of_node
from korvel._reads import value_of


def softmax(logits: Sequence[Node]) -> list[Node]:
    """e ** x_i / sum_j e ** x_j for each node x_i of logits, as a new list.

    The largest value M is subtracted first, as a constant leaf that takes
    no part in the reverse pass, so that large logits do not overflow: each
    e ** (x_i - M) is at most 1 and their sum at least 1. A logit that is
    NaN or infinite makes every result NaN.
    """
    logits, largest = checked_logits(logits, "softmax")
    exponentials = list(shifted_exponentials(logits, largest)[0])
    reciprocal = summed(exponentials) ** -1.0
    return [e * reciprocal for e in exponentials]


def cross_entropy(logits: Sequence[Node], label: int) -> Node:
    """One sample's loss -ln softmax(logits)[label], computed as
    ln(sum_j e ** (x_j - M)) - (x_label - M) with M the largest logit, a
    constant, so that it neither overflows nor takes the logarithm of a
    rounded probability. Its gradient is softmax(logits) less 1 at label.

    label is the class index, an int from 0 to len(logits) - 1.
    """
    logits, largest = checked_logits(logits, "cross_entropy")
    if type(label) is not int:  # an int passes at a glance; numbers.Integral's test costs as much as a node
        if isinstance(label, bool) or not isinstance(label, numbers.Integral):
            raise TypeError(f"cross_entropy() takes the label as an int class index, not {type(label).__name__}")
        label = operator.index(label)
    if not 0 <= label < len(logits):
        raise ValueError(f"label {label} is out of range for {len(logits)} logits: it is from 0 to {len(logits) - 1}")
    exponentials, shifted = shifted_exponentials(logits, largest)
    return log_of_node(summed(exponentials)) - shifted[label]


def mse(outputs: Sequence[Node], targets: Sequence[Node | float] | npt.NDArray[Any]) -> Node:
    """The mean of (output - target) ** 2 over the pairs, each square a
    product d * d (a power would add its 1e-9 to d), the sum taken left to
    right and multiplied by 1 / len(outputs). A target is a node or a real
    number, which becomes a leaf."""
    outputs = checked_nodes(outputs, "mse", "outputs")
    if isinstance(targets, (str, bytes)) or not isinstance(targets, (Sequence, np.ndarray)):
        raise TypeError(f"mse() takes the targets as a sequence, not {type(targets).__name__}")
    if len(targets) != len(outputs):
        raise ValueError(f"mse() has {len(outputs)} outputs but {len(targets)} targets: give one target per output")
    # An array of real numbers becomes Python floats at once: its elements,
    # NumPy scalars, would each take the slower test below.
    if isinstance(targets, np.ndarray) and targets.dtype.kind in "fiu":
        given: list[Any] = targets.astype(float).tolist()
    else:
        given = list(targets)
    for i, target in enumerate(given):
        if not isinstance(target, (Node, float, int, numbers.Real)):  # float and int first: an ABC is slower
            raise TypeError(f"mse() takes nodes or real numbers as targets; target {i} is {type(target).__name__}")
    squares = []
    for output, target in zip(outputs, given):
        difference = output - target if isinstance(target, Node) else output + (-float(target))
        squares.append(difference * difference)
    return summed(squares) * (1.0 / len(outputs))


def checked_nodes(nodes: object, function: str, what: str) -> list[Node]:
    """nodes as a new list, if it is a non-empty sequence of nodes."""
    checked = checked_sequence(nodes, function, what)
    require_nodes(checked, function, what)
    return checked


def checked_logits(logits: object, function: str) -> tuple[list[Node], float]:
    """logits as a new list, and the largest of their values, if logits is a
    non-empty sequence of nodes."""
    checked = checked_sequence(logits, function, "logits")
    try:
        # value_of refuses anything but a node, so that reading the values
        # checks every item as well, with no pass of its own.
        largest = max(map(value_of, checked))
    except TypeError:
        require_nodes(checked, function, "logits")
        raise
    return checked, largest


def checked_sequence(nodes: object, function: str, what: str) -> list[Node]:
    """nodes as a new list, if it is a non-empty sequence; its items are
    not looked at."""
    # A list, the usual case, is a Sequence without the ABC's slower test.
    if type(nodes) is not list and (isinstance(nodes, Node) or not isinstance(nodes, Sequence)):
        raise TypeError(f"{function}() takes the {what} as a list of nodes, not {type(nodes).__name__}")
    if not nodes:
        raise ValueError(f"{function}() takes at least one node; the {what} are empty")
    return list(nodes)


def require_nodes(nodes: Sequence[object], function: str, what: str) -> None:
    for i, node in enumerate(nodes):
        if not isinstance(node, Node):
            raise TypeError(f"{function}() takes the {what} as a list of nodes; item {i} is {type(node).__name__}")


def shifted_exponentials(logits: list[Node], largest: float) -> tuple[Iterator[Node], list[Node]]:
    """e ** (x - M) for each logit x, with M = largest their largest value,
    and the differences x - M themselves: e ** y is built as exp() builds it,
    (e ** 8) ** (y * 0.125), with one leaf for e ** 8 serving every logit.
    The exponentials come as an iterator that makes each as it is taken, so
    that a sum of them needs no list."""
    base = Node(E_TO_THE_8)
    # The maps run the operators from C, without a Python frame per node.
    shifted = list(map(operator.add, logits, repeat(-largest)))
    return map(operator.pow, repeat(base), map(operator.mul, shifted, repeat(0.125))), shifted


def summed(nodes: Iterable[Node]) -> Node:
    """nodes[0] + nodes[1] + ..., left to right, with no leaf for a start."""
    return reduce(operator.add, nodes)
