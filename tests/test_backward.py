"""The reverse pass: order, accumulation, repeated passes and clear_prev; and
gradients of random expressions against an independent float64 computation."""
import math
import random

import numpy as np
import pytest

from _korvel import Node


def test_pass_from_a_leaf_sets_only_its_gradient():
    a = Node(4)
    a.backward()
    assert a.grad() == 1.0 and a.data() == 4.0


def test_shared_input_is_visited_once_and_accumulates():
    x = Node(3)
    y = x * x + x
    y.backward()
    assert x.grad() == 7.0


def test_second_pass_adds_on_top_and_resets_only_the_root():
    a, b, d = Node(2), Node(3), Node(1)
    product = a * b
    c = product + d
    c.backward()
    assert (a.grad(), b.grad(), d.grad(), product.grad()) == (3.0, 2.0, 1.0, 1.0)
    c.backward()
    # the interior node passes its old gradient on again with the new one
    assert (c.grad(), product.grad(), a.grad(), b.grad(), d.grad()) == (1.0, 2.0, 9.0, 6.0, 2.0)


def test_pass_from_an_interior_node_overwrites_its_gradient():
    a, b = Node(2), Node(3)
    inner = a * b
    outer = inner * 5.0
    outer.backward()
    assert inner.grad() == 5.0
    inner.backward()
    assert inner.grad() == 1.0
    assert a.grad() == 15.0 + 3.0


def test_contributions_arrive_in_depth_first_order():
    # Post-order (first input first): a, 1e8, t, 3, u1, t+u1, 3, u2, root.
    # Rules run in reverse, so a receives 3 (from u2), then 3 (u1), then 1e8
    # (t). In float32, 3 + 3 + 1e8 rounds to 100000008, while any order that
    # adds 1e8 first loses both threes.
    a = Node(1)
    t, u1, u2 = a * 1e8, a * 3.0, a * 3.0
    root = (t + u1) + u2
    root.backward()
    assert a.grad() == 100000008.0


def test_clear_prev_cuts_the_node_loose():
    a, b = Node(2), Node(3)
    c = a * b
    c.backward()
    c.clear_prev()
    assert c.prev() == [] and c.op() == "*" and c.data() == 6.0 and c.grad() == 1.0
    assert a.prev() == []
    c.backward()  # a leaf from now on: nothing below it changes
    assert (a.grad(), b.grad()) == (3.0, 2.0)


def test_pass_through_a_cleared_node_stops_there():
    a = Node(2)
    mid = a * 3.0
    top = mid + 1.0
    mid.clear_prev()
    top.backward()
    assert mid.grad() == 1.0 and a.grad() == 0.0


def test_cleared_node_whose_inputs_were_freed_is_safe(run_python):
    result = run_python(
        """
        import gc
        from _korvel import Node
        c = Node(2) * Node(3)
        d = c + 1.0
        c.clear_prev()        # the two factors are freed here
        gc.collect()
        junk = [Node(i) * Node(i) for i in range(10000)]  # reuse their memory
        d.backward()
        c.backward()
        print(c.grad(), d.grad(), c.prev())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1.0", "1.0", "[]"]


@pytest.mark.parametrize("length", [1_000_000])
def test_deep_chain_backward_and_release(run_python, length):
    result = run_python(
        f"""
        from _korvel import Node
        x0 = Node(0.5)
        c = Node(1)
        x = x0
        for _ in range({length}):
            x = x + c
        x.backward()
        print(x0.grad(), c.grad())
        del x
        print("released")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1.0", str(float(length)), "released"]


def test_deep_chain_of_self_additions_releases(run_python):
    # x + x holds its input twice: releasing must not recurse either
    result = run_python(
        """
        from _korvel import Node
        x = Node(0)
        for _ in range(1_000_000):
            x = x + x
        x.clear_prev()
        del x
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# ---------------------------------------------------------------- random expressions


class Dual:
    """A value with its derivatives with respect to every input, in float64."""

    def __init__(self, value, derivs):
        self.value, self.derivs = value, derivs

    def combine(self, other, value, d_self, d_other):
        return Dual(value, [d_self * p + d_other * q for p, q in zip(self.derivs, other.derivs)])

    def scale(self, value, d_self):
        return Dual(value, [d_self * p for p in self.derivs])


def reference(op, x, y, e):
    if op == "add":
        return x.combine(y, x.value + y.value, 1.0, 1.0)
    if op == "sub":
        return x.combine(y, x.value - y.value, 1.0, -1.0)
    if op == "mul":
        return x.combine(y, x.value * y.value, y.value, x.value)
    if op == "div":
        return x.combine(y, x.value / y.value, 1.0 / y.value, -x.value / y.value**2)
    if op == "powf":
        return x.scale(x.value**e, e * x.value ** (e - 1))
    if op == "pown":
        v = x.value**y.value
        return x.combine(y, v, y.value * x.value ** (y.value - 1), v * math.log(x.value))
    if op == "neg":
        return x.scale(-x.value, -1.0)
    if op == "relu":
        return x.scale(x.value if x.value > 0 else 0.2 * x.value, 1.0 if x.value > 0 else 0.2)
    if op == "addf":
        return x.scale(x.value + e, 1.0)
    if op == "mulf":
        return x.scale(x.value * e, e)
    raise AssertionError(op)


def apply(op, x, y, e):
    return {
        "add": lambda: x + y,
        "sub": lambda: x - y,
        "mul": lambda: x * y,
        "div": lambda: x / y,
        "powf": lambda: x**e,
        "pown": lambda: x**y,
        "neg": lambda: -x,
        "relu": lambda: x.relu(),
        "addf": lambda: e + x,
        "mulf": lambda: e * x,
    }[op]()


def admissible(op, x, y, e):
    """Operands whose result is real and whose float32 rounding stays small
    against the float64 reference."""
    if op == "div":
        return abs(y.value) > 0.25
    if op == "powf":
        return x.value > 0.25 if e != int(e) else abs(x.value) > 0.25
    if op == "pown":
        return 0.25 < x.value < 4 and abs(y.value) < 2.5
    if op == "relu":
        return abs(x.value) > 1e-2
    return True


def bounded(out):
    return abs(out.value) < 50 and all(abs(d) < 1e3 for d in out.derivs)


def random_graph(rng, n_inputs=4, n_ops=25):
    """Builds the same random graph, with shared sub-expressions, in korvel
    nodes and in float64 duals; returns the inputs and both roots."""
    values = [rng.uniform(0.5, 2.0) for _ in range(n_inputs)]
    inputs = [Node(v) for v in values]
    nodes = list(inputs)
    duals = [Dual(float(n.data()), [1.0 if i == j else 0.0 for j in range(n_inputs)]) for i, n in enumerate(inputs)]
    ops = ["add", "sub", "mul", "div", "powf", "pown", "neg", "relu", "addf", "mulf"]
    while len(nodes) < n_inputs + n_ops:
        op = rng.choice(ops)
        i, j = rng.randrange(len(nodes)), rng.randrange(len(nodes))
        e = rng.choice([2.0, 3.0, -1.0, 0.5, 1.5]) if op == "powf" else rng.choice([-1.5, 0.5, 2.0, 3.0])
        if not admissible(op, duals[i], duals[j], e):
            continue
        out = reference(op, duals[i], duals[j], e)
        if bounded(out):
            nodes.append(apply(op, nodes[i], nodes[j], e))
            duals.append(out)
    # the root sums the last few results so that most of the graph is reachable
    root, root_dual = nodes[-1], duals[-1]
    for k in (-2, -3, -4):
        root, root_dual = root + nodes[k], reference("add", root_dual, duals[k], None)
    return inputs, root, root_dual


@pytest.mark.parametrize("seed", range(40))
def test_random_expression_matches_float64(seed):
    inputs, root, ref = random_graph(random.Random(seed))
    root.backward()
    assert root.data() == pytest.approx(ref.value, rel=1e-4, abs=1e-4)
    for node, expected in zip(inputs, ref.derivs):
        assert node.grad() == pytest.approx(expected, rel=1e-3, abs=1e-3)


# ---------------------------------------------------------------- bit-exact replay


class Replayed:
    """A node of a float32 replay of the engine: the same operations, the same
    roundings, and the rules run in the depth-first post-order that a
    recursive walk gives, first input first."""

    def __init__(self, data, rule=None, inputs=(), exponent=None):
        self.data, self.grad = np.float32(data), np.float32(0)
        self.rule, self.inputs, self.exponent = rule, list(inputs), exponent


F32 = np.float32
SLOPE = F32(0.2)


def replay_power(base, exponent):
    return F32(math.pow(float(base) + 1e-9, float(exponent)))


REPLAY = {
    "add": lambda x, y, e: Replayed(x.data + y.data, "add", [x, y]),
    "mul": lambda x, y, e: Replayed(x.data * y.data, "mul", [x, y]),
    "neg": lambda x, y, e: Replayed(-x.data, "neg", [x]),
    "relu": lambda x, y, e: Replayed(x.data if x.data > 0 else x.data * SLOPE, "relu", [x]),
    "powf": lambda x, y, e: Replayed(replay_power(x.data, e), "powf", [x], F32(e)),
    "pown": lambda x, y, e: Replayed(F32(math.pow(float(x.data), float(y.data))), "pown", [x, y]),
}
REPLAY["sub"] = lambda x, y, e: REPLAY["add"](x, REPLAY["neg"](y, None, None), None)
REPLAY["div"] = lambda x, y, e: REPLAY["mul"](x, REPLAY["powf"](y, None, -1.0), None)
REPLAY["addf"] = lambda x, y, e: REPLAY["add"](x, Replayed(e), None)
REPLAY["mulf"] = lambda x, y, e: REPLAY["mul"](x, Replayed(e), None)


def run_rule(n):
    g = n.grad
    if n.rule == "add":
        a, b = n.inputs
        a.grad = g + a.grad
        b.grad = g + b.grad
    elif n.rule == "mul":
        a, b = n.inputs
        a.grad = g * b.data + a.grad
        b.grad = g * a.data + b.grad
    elif n.rule == "neg":
        (a,) = n.inputs
        a.grad = a.grad - g
    elif n.rule == "relu":
        (a,) = n.inputs
        a.grad = g + a.grad if n.data > 0 else g * SLOPE + a.grad
    elif n.rule == "powf":
        (a,) = n.inputs
        d = math.pow(float(a.data) + 1e-9, float(n.exponent - F32(1))) * float(n.exponent) * float(g)
        a.grad = F32(d + float(a.grad))
    elif n.rule == "pown":
        a, b = n.inputs
        p1 = F32(math.pow(float(a.data), float(b.data - F32(1))))
        a.grad = p1 * b.data * g + a.grad
        p2 = F32(math.pow(float(a.data), float(b.data)))
        ln = F32(math.log(float(a.data)))
        b.grad = p2 * ln * g + b.grad


def replay_backward(root):
    order, seen = [], set()

    def visit(n):
        if id(n) in seen:
            return
        seen.add(id(n))
        for i in n.inputs:
            visit(i)
        order.append(n)

    visit(root)
    root.grad = F32(1)
    for n in reversed(order):
        run_rule(n)


def replayable(op, x, y, e):
    """Operands for which Python's math functions give what the C library
    gives, without raising: positive bases for the logarithm and for
    non-integral powers, and values of moderate size."""
    if op == "pown":
        return 0.25 < x.data < 4 and abs(y.data) < 3
    if op == "powf":
        return x.data > 0.25 if e != int(e) else 0.25 < abs(x.data) < 8
    if op == "div":
        return abs(y.data) > 0.25
    return True


def bits(value):
    return F32(value).tobytes()


@pytest.mark.parametrize("seed", range(60))
def test_random_graph_matches_a_float32_replay_bit_for_bit(seed):
    # Many paths into the same nodes, so that the order in which rules add
    # into a gradient decides its low bits.
    rng = random.Random(seed)
    values = [rng.uniform(-2.0, 2.0) for _ in range(4)]
    nodes = [Node(v) for v in values]
    replayed = [Replayed(F32(v)) for v in values]
    ops = ["add", "sub", "mul", "div", "powf", "pown", "neg", "relu", "addf", "mulf"]
    while len(nodes) < 40:
        op = rng.choice(ops)
        i, j = rng.randrange(len(nodes)), rng.randrange(len(nodes))
        e = rng.choice([2.0, 3.0, -1.0, 0.5, 1.5]) if op == "powf" else rng.choice([-1.5, 0.3, 2.0, 3.0])
        if not replayable(op, replayed[i], replayed[j], e):
            continue
        out = REPLAY[op](replayed[i], replayed[j], e)
        if not abs(out.data) < 1e4:
            continue
        nodes.append(apply(op, nodes[i], nodes[j], e))
        replayed.append(out)
    root, replayed_root = nodes[-1], replayed[-1]
    for k in range(2, 12):
        root, replayed_root = root + nodes[-k], REPLAY["add"](replayed_root, replayed[-k], None)
    root.backward()
    replay_backward(replayed_root)
    assert [bits(n.data()) for n in nodes] == [bits(r.data) for r in replayed]
    assert [bits(n.grad()) for n in nodes] == [bits(r.grad) for r in replayed]
