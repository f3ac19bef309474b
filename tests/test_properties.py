"""Random expression graphs against an independent float64 evaluation.

An example is a small program: a few inputs, then operations whose operands
are any earlier results, so sub-expressions are shared. Each operation is built
twice: as korvel nodes, and as a float64 reference that also carries a bound on
the error that float32 rounding can put into the engine's value. The reverse
pass is mirrored the same way: a float64 gradient with a bound that grows by
one rounding error per float32 operation of the derivative rules, plus the
effect of the value errors on the local derivatives.

The bounds are first order, so operations that would make them meaningless are
left out of the program instead of widening any tolerance: values far from 1
in magnitude, cancellation beyond 1e-4 relative error, a rectifier whose
branch the rounding could flip, a non-integral power of a negative number.
"""
import math

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

from _korvel import Node
from hypothesis_counts import examples

U = 2.0**-24  # unit roundoff of float32
SLOPE = float(np.float32(0.2))  # the rectifier's slope as the engine stores it
OFFSET = 1e-9  # added to the base of a power with a float exponent
NORMAL_FLOOR = 2.0**-126  # below it float32 loses relative precision
EXPONENTS = [-2.0, -1.0, -0.5, 0.5, 1.5, 2.0, 3.0]
MAX_RELATIVE_ERROR = 1e-4


class Ref:
    """A node of the float64 reference: its value, a bound on the engine's
    error in it, and for each input (input, local derivative, bound on the
    engine's error in that derivative, roundings in forming the contribution)."""

    def __init__(self, v, e=0.0, edges=()):
        self.v, self.e, self.edges = v, e, list(edges)
        self.g = self.eg = 0.0


def leaf(v):
    return Ref(v)


def add(a, b):
    v = a.v + b.v
    return Ref(v, a.e + b.e + U * abs(v), [(a, 1.0, 0.0, 0), (b, 1.0, 0.0, 0)])


def mul(a, b):
    v = a.v * b.v
    e = abs(b.v) * a.e + abs(a.v) * b.e + U * abs(v)
    return Ref(v, e, [(a, b.v, b.e, 1), (b, a.v, a.e, 1)])


def neg(a):
    return Ref(-a.v, a.e, [(a, -1.0, 0.0, 0)])


def relu(a):
    if a.v > 0:
        return Ref(a.v, a.e, [(a, 1.0, 0.0, 0)])
    v = a.v * SLOPE
    return Ref(v, SLOPE * a.e + U * abs(v), [(a, SLOPE, 0.0, 1)])


def pow_float(a, p):
    base = a.v + OFFSET
    v = base**p
    d = p * base ** (p - 1)
    ed = abs(p * (p - 1) * base ** (p - 2)) * a.e
    # the rule works in float64 and rounds once, when it accumulates
    return Ref(v, abs(d) * a.e + U * abs(v), [(a, d, ed, 0)])


def pow_node(a, b):
    v = a.v**b.v
    ln = math.log(a.v)
    da, db = b.v * a.v ** (b.v - 1), v * ln
    dda_a, dda_b = b.v * (b.v - 1) * a.v ** (b.v - 2), a.v ** (b.v - 1) * (1 + b.v * ln)
    # b - 1 is formed in float32 before the power
    ed_a = abs(dda_a) * a.e + abs(dda_b) * b.e + abs(da * ln) * U * abs(b.v - 1)
    ed_b = abs(dda_b) * a.e + abs(v * ln * ln) * b.e
    e = abs(da) * a.e + abs(db) * b.e + U * abs(v)
    # a: pow rounded, times b, times g; b: pow and log rounded, product, times g
    return Ref(v, e, [(a, da, ed_a, 3), (b, db, ed_b, 4)])


# Each operation: how Python builds it, and its reference as (outer node,
# [(position in the outer node's inputs, inner node)]) so that the nodes the
# engine makes inside composite operations are compared too.
OPERATIONS = {
    "add": (lambda a, b, c: a + b, lambda A, B, c: (add(A, B), [])),
    "mul": (lambda a, b, c: a * b, lambda A, B, c: (mul(A, B), [])),
    "radd": (lambda a, b, c: a.__radd__(b), lambda A, B, c: (add(B, A), [])),
    "rmul": (lambda a, b, c: a.__rmul__(b), lambda A, B, c: (mul(B, A), [])),
    "neg": (lambda a, b, c: -a, lambda A, B, c: (neg(A), [])),
    "relu": (lambda a, b, c: a.relu(), lambda A, B, c: (relu(A), [])),
    "pow_node": (lambda a, b, c: a**b, lambda A, B, c: (pow_node(A, B), [])),
    "pow_float": (lambda a, b, c: a ** c[1], lambda A, B, c: (pow_float(A, c[1]), [])),
    "sub": (lambda a, b, c: a - b, lambda A, B, c: composite(add, A, neg(B))),
    "rsub": (lambda a, b, c: a.__rsub__(b), lambda A, B, c: composite(add, B, neg(A))),
    "div": (lambda a, b, c: a / b, lambda A, B, c: composite(mul, A, pow_float(B, -1.0))),
    "rtruediv": (lambda a, b, c: a.__rtruediv__(b), lambda A, B, c: composite(mul, B, pow_float(A, -1.0))),
    "add_float_right": (lambda a, b, c: a + c[0], lambda A, B, c: composite(add, A, leaf(c[0]))),
    "add_float_left": (lambda a, b, c: c[0] + a, lambda A, B, c: composite(add, A, leaf(c[0]))),
    "mul_float_right": (lambda a, b, c: a * c[0], lambda A, B, c: composite(mul, A, leaf(c[0]))),
    "mul_float_left": (lambda a, b, c: c[0] * a, lambda A, B, c: composite(mul, A, leaf(c[0]))),
}


def composite(outer, first, inner):
    """The engine's composite and float-operand forms: the outer node's second
    input is a node the operation made itself."""
    return outer(first, inner), [(1, inner)]


def admissible(op, A, B, c):
    """Operands for which the result is real and its rounding bounded."""
    if op == "relu":
        return abs(A.v) > 4 * A.e
    if op == "pow_node":
        return A.v > 0 and abs(B.v) <= 3
    if op == "pow_float":
        return A.v > 0 or c[1] == int(c[1])
    return True


def well_conditioned(refs):
    return all(2.0**-6 <= abs(r.v) <= 2.0**6 and r.e <= MAX_RELATIVE_ERROR * abs(r.v) for r in refs)


magnitudes = st.floats(2.0**-4, 2.0**4, width=32)
values = st.builds(lambda m, negative: -m if negative else m, magnitudes, st.booleans())
steps = st.tuples(
    st.sampled_from(sorted(OPERATIONS)),
    st.integers(0, 2**16),
    st.integers(0, 2**16),
    st.tuples(values, st.sampled_from(EXPONENTS)),
)


def build(inputs, program):
    """The graph of a program in both forms: a list of (node, reference)
    holding every node the engine made, constants included."""
    pairs = [(Node(v), leaf(v)) for v in inputs]
    for op, i, j, c in program:
        (a, A), (b, B) = pairs[i % len(pairs)], pairs[j % len(pairs)]
        make, reference = OPERATIONS[op]
        if not admissible(op, A, B, c):
            continue
        outer, inner = reference(A, B, c)
        if not well_conditioned([outer] + [r for _, r in inner]):
            continue
        node = make(a, b, c)
        # inner nodes before the outer one: the list stays in creation order
        pairs.extend((node.prev()[position], r) for position, r in inner)
        pairs.append((node, outer))
    return pairs


def sum_of_sinks(pairs):
    """A root that reaches every node: the sum of the results no other uses."""
    used = {id(r) for _, ref in pairs for r, *_ in ref.edges}
    sinks = [(n, r) for n, r in pairs if id(r) not in used]
    root, ref = sinks[0]
    for n, r in sinks[1:]:
        root, ref = root + n, add(ref, r)
        pairs.append((root, ref))
    return root, ref


def reference_backward(root, refs):
    """The reverse pass in float64: the root's gradient becomes 1 and every
    node reachable from it pushes its current gradient into its inputs, the
    engine's accumulation included."""
    reachable, todo = {id(root)}, [root]
    while todo:
        for a, *_ in todo.pop().edges:
            if id(a) not in reachable:
                reachable.add(id(a))
                todo.append(a)
    root.g, root.eg = 1.0, 0.0
    # refs are in creation order, so reversed they list users before inputs
    for n in reversed(refs):
        if id(n) not in reachable:
            continue
        for a, d, ed, k in n.edges:
            contribution = n.g * d
            a.g += contribution
            a.eg += abs(d) * n.eg + abs(n.g) * ed + k * U * abs(contribution) + U * abs(a.g)


def check(pairs):
    # the bounds are first order: twice their size covers what they drop
    for node, ref in pairs:
        assert abs(node.data() - ref.v) <= 2 * ref.e + NORMAL_FLOOR, (node, ref.v, ref.e)
        assert abs(node.grad() - ref.g) <= 2 * ref.eg + NORMAL_FLOOR, (node, ref.g, ref.eg)


@pytest.mark.slow
@examples(300)
@given(
    inputs=st.lists(values, min_size=1, max_size=4),
    program=st.lists(steps, min_size=8, max_size=40),
    second_root=st.integers(0, 2**16),
)
def test_values_and_gradients_match_float64(inputs, program, second_root):
    pairs = build(inputs, program)
    root, root_ref = sum_of_sinks(pairs)
    refs = [r for _, r in pairs]

    root.backward()
    reference_backward(root_ref, refs)
    assume(all(abs(r.g) < 1e30 for r in refs))
    check(pairs)

    # a second pass, from any node, adds on top of the first
    node, ref = pairs[second_root % len(pairs)]
    node.backward()
    reference_backward(ref, refs)
    assume(all(abs(r.g) < 1e30 for r in refs))
    check(pairs)
