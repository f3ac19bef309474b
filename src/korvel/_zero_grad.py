"""zero_grad of a whole graph: what makes a second reverse pass over the
same graph give the first pass's gradients."""
from __future__ import annotations

from _korvel import Node

from korvel import _native


def zero_grad(root: Node) -> None:
    """Sets to 0 the gradient of root and of every node it was computed from,
    the inner nodes of a network's call on an array included.

    backward() sets only its root's gradient and adds into every other, so a
    second pass over the same graph would pass the inner nodes' old
    gradients on again; Module.zero_grad() zeroes only the parameters. After
    zero_grad(loss), loss.backward() gives every node the gradient a first
    pass gave it.
    """
    if not isinstance(root, Node):
        raise TypeError(f"zero_grad takes the Node a graph was built up to, not {type(root).__name__}")
    _native.zero_grad(root)
