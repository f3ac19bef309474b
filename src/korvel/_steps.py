"""The reverse pass one rule at a time: which node's rule ran, with what
gradient, and what it added into each of its inputs.

The engine records the pass as it runs it (src/engine/backward_steps.cpp):
the order is backward()'s own, and each share is formed with its rule's own
arithmetic, so that the steps retell the gradients bit for bit rather than
approximately.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import NamedTuple

from _korvel import Node

from korvel import _native

# Past this many steps a list of them is no longer something to read, and
# recording it would cost some 200 bytes a step. A training step over 100
# points of MLP(2, [8, 8, 1]) runs some 20,000 rules.
MAX_STEPS = 100_000


class Share(NamedTuple):
    """What a rule added into one input: input.grad() went from g to
    float32(g + share)."""

    input: Node
    derivative: float
    """The local derivative of the step's node by this input."""
    share: float
    """The amount added: the step's grad times derivative, as the rule rounds it."""


@dataclass(frozen=True)
class Step:
    """One rule of the reverse pass, as it ran."""

    node: Node
    """The node whose rule ran."""
    grad: float
    """node.grad() when its rule ran: what it passed on, and its gradient from then on."""
    shares: list[Share]
    """What the rule added into each input, in the order it added them: twice
    into an input used twice, as in a * a."""


def backward_steps(root: Node) -> list[Step]:
    """Runs the reverse pass from root, as root.backward() does, and returns
    its steps in the order the rules ran.

    Afterwards every gradient is the one root.backward() would have left, bit
    for bit. The steps retell it exactly: starting from the gradients before
    the pass, with root's set to 1, adding each share into its input's
    gradient in order, as input.grad() = float32(input.grad() + share), gives
    every node's gradient after the pass. Each share is a float32 number,
    float32(grad * derivative), except in three rules: log's is
    float32(grad / x), which it divides; the power with a number exponent,
    x ** 2.0, forms its share and adds it in float64 and rounds the sum once.

    Leaves run no rule, so they take no step. A network called on an array
    keeps its inner nodes compactly until they are needed; they are built
    here, as node.prev() builds them, and take their steps one by one.

    Raises ValueError, changing nothing, when the pass would run more than
    100,000 rules.
    """
    if not isinstance(root, Node):
        raise TypeError(f"backward_steps takes the Node a graph was built up to, not {type(root).__name__}")
    check_step_count("backward_steps", root, MAX_STEPS)
    return [
        Step(node, grad, [Share(*share) for share in shares])
        for node, grad, shares in _native.backward_steps(root)
    ]


def check_step_count(function: str, root: Node, limit: int) -> None:
    """ValueError, before anything is built or changed, past limit steps."""
    if _native.more_steps_than(root, limit):
        raise ValueError(
            f"{function} follows at most {limit:,} steps, and the reverse pass from this node runs more "
            "(one neuron with 2 inputs runs 5 rules, the output of MLP(2, [8, 8, 1]) for one point 193). "
            "Follow a smaller graph: one neuron's output, or a small network's output for a single point."
        )
