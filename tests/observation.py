"""Everything a program can read from nodes and networks, as records that two
runs of one program can compare.

A look walks everything reachable from what it is given, through prev(), and
records each node's value and gradient bits, label, text form and inputs (by
the place where each input was first met, so that shared nodes and
identities are compared too).

NaN is recorded as NaN: values and gradients must be the same bits, except
which NaN survives where NaNs meet. IEEE 754 leaves open which of its
operands' NaNs an operation returns, and a compiler may swap the operands of
an addition, so neither a call on an array nor one on nodes keeps a NaN's
sign or payload by any rule; a NaN still stays a NaN.
"""
import math
import re
import struct

import numpy as np
from _korvel import MLP, Node

import korvel

NAN = b"NaN"
# A NaN as C's printf writes it: "nan" or "-nan", and on Windows also with
# its kind, "-nan(ind)" for the default NaN or "nan(snan)".
NAN_TEXT = re.compile(r"-?nan(\([a-z]+\))?")


def bits(value):
    """The float32 bits of `value`, every NaN alike."""
    return NAN if math.isnan(value) else struct.pack("<f", value)


def text(thing):
    """The text form of a node or network, every NaN written alike."""
    return NAN_TEXT.sub("nan", repr(thing))


def observe(roots):
    """Everything a program can read from `roots` (nodes, lists of them,
    networks), as a list of records, one per node in the order first met."""
    place, nodes, records = {}, [], []

    def meet(node):
        if id(node) not in place:
            place[id(node)] = len(nodes)
            nodes.append(node)
        return place[id(node)]

    pending = list(reversed(roots))
    while pending:
        root = pending.pop()
        if isinstance(root, MLP):
            records.append(("network", text(root), [meet(p) for p in root.parameters()]))
        elif isinstance(root, list):
            pending.extend(reversed(root))
        else:
            meet(root)
    done = 0
    while done < len(nodes):
        node = nodes[done]
        done += 1
        inputs = node.prev()
        again = node.prev()
        assert all(a is b for a, b in zip(inputs, again)), "prev() gave other objects the second time"
        records.append((bits(node.data()), bits(node.grad()), node.op(), text(node), [meet(n) for n in inputs]))
    return records


def on_both_call_paths(program):
    """The looks of what `program(outputs)` returns for the outputs of an MLP
    called on a float32 array (a fused call) and on a list of leaves holding
    the same values, each on a network of the same weights, with the
    network's parameters."""
    looks = []
    for on_array in (True, False):
        model = MLP(3, [4, 3])
        korvel.set_weights(model, np.linspace(-1.0, 1.0, len(model.parameters()), dtype=np.float32))
        x = np.array([0.5, -1.5, 2.0], dtype=np.float32)
        outputs = model(x) if on_array else model([Node(float(v)) for v in x])
        looks.append(observe([program(outputs), model]))
    return looks


def every_node(root):
    """root and every node below it, each once, in a fixed order."""
    seen, order, waiting = set(), [], [root]
    while waiting:
        node = waiting.pop()
        if id(node) not in seen:
            seen.add(id(node))
            order.append(node)
            waiting.extend(reversed(node.prev()))
    return order
