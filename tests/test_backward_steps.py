"""korvel.backward_steps: the reverse pass retold rule by rule. Its
gradients are backward()'s to the bit, and replaying its shares from the
gradients before the pass gives every gradient after it, on random graphs
and on both of a network's call paths."""
import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import korvel
from korvel import MLP, Node, _native
from hypothesis_counts import examples
from observation import every_node


def bits(value):
    """A float32 value's bits; every NaN alike, since neither path keeps a
    NaN's sign or payload by a rule of its own."""
    return "nan" if math.isnan(value) else int(np.float32(value).view(np.uint32))


def rule_order(root):
    """The nodes with inputs in the order their rules run: the reverse of a
    depth-first post-order, first input first."""
    seen, order, waiting = set(), [], [(root, False)]
    while waiting:
        node, leaving = waiting.pop()
        if leaving:
            order.append(node)
        elif id(node) not in seen:
            seen.add(id(node))
            waiting.append((node, True))
            waiting.extend((source, False) for source in reversed(node.prev()))
    return [node for node in reversed(order) if node.prev()]


def replay(nodes, before, root, steps):
    """Every node's gradient from before, root's set to 1, and each share
    added as float32(grad + share)."""
    grads = dict(zip(map(id, nodes), before))
    grads[id(root)] = 1.0
    with np.errstate(over="ignore"):
        for step in steps:
            for share in step.shares:
                grads[id(share.input)] = float(np.float32(grads[id(share.input)] + share.share))
    return [grads[id(node)] for node in nodes]


def check_retold(root, twin):
    """backward_steps(root) against twin.backward(), twin an identical
    graph built apart: gradients, order, shares and their replay."""
    nodes = every_node(root)
    before = [node.grad() for node in nodes]
    steps = korvel.backward_steps(root)
    twin.backward()
    after = [node.grad() for node in nodes]
    assert list(map(bits, after)) == list(map(bits, (node.grad() for node in every_node(twin))))
    assert list(map(bits, replay(nodes, before, root, steps))) == list(map(bits, after))
    assert [step.node for step in steps] == rule_order(root)
    for step in steps:
        assert bits(step.grad) == bits(step.node.grad())  # nothing adds into a node after its rule
        assert [share.input for share in step.shares] == step.node.prev()
        for share in step.shares:
            check_share(step, share)
    return steps


def check_share(step, share):
    """Each share is the step's gradient times the derivative, as its rule
    rounds it."""
    op, x = step.node.op(), step.node.prev()[0].data()
    with np.errstate(all="ignore"):
        if op == "log":
            assert bits(share.derivative) == bits(np.float32(1.0) / np.float32(x))
            assert bits(share.share) == bits(np.float32(step.grad) / np.float32(x))
        elif op == "pow" and len(step.node.prev()) == 1:
            assert share.share == share.derivative * step.grad or math.isnan(share.share)
        else:
            assert bits(share.share) == bits(np.float32(step.grad) * np.float32(share.derivative))


# A program: leaf values, then operations on earlier results (by index,
# modulo how many there are), so that results are shared and an operand
# can be used twice.
UNARY = {
    "neg": lambda a: -a,
    "relu": lambda a: a.relu(),
    "square": lambda a: a**2.0,
    "cube": lambda a: a**3.0,
    "sqrt": lambda a: a**0.5,
    "inverse": lambda a: a**-1.0,
    "exp": korvel.exp,
    "log": korvel.log,
    "tanh": korvel.tanh,
    "sigmoid": korvel.sigmoid,
}
BINARY = {
    "+": lambda a, b: a + b,
    "*": lambda a, b: a * b,
    "-": lambda a, b: a - b,
    "/": lambda a, b: a / b,
    "pow": lambda a, b: a**b,
    "+ 1.5": lambda a, b: a + 1.5,
}
values = st.floats(-3, 3, width=32) | st.sampled_from([0.0, -0.0, 1.0, 0.5])
operations = st.tuples(st.sampled_from(sorted(UNARY) + sorted(BINARY)), st.integers(0, 50), st.integers(0, 50))
programs = st.tuples(st.lists(values, min_size=1, max_size=4), st.lists(operations, min_size=1, max_size=25))


def build(program):
    leaves, ops = program
    results = [Node(v) for v in leaves]
    for op, i, j in ops:
        a, b = results[i % len(results)], results[j % len(results)]
        results.append(UNARY[op](a) if op in UNARY else BINARY[op](a, b))
    return results[-1]


@given(programs, st.booleans())
@examples(300)
def test_random_graphs_are_retold_to_the_bit(program, twice):
    root, twin = build(program), build(program)
    if twice:
        # A second pass adds into the first one's gradients: every share
        # lands on a gradient that is not 0, where a float64 share rounded
        # to float32 first would often land one unit off.
        root.backward()
        twin.backward()
    check_retold(root, twin)


def network_loss(model, path, points):
    loss = None
    for x in points:
        outputs = model(x) if path == "array" else model([Node(float(v)) for v in x])
        term = outputs[0] * outputs[0] + outputs[-1] * 0.5
        loss = term if loss is None else loss + term
    return loss


POINTS = [np.array([0.5, -2.0, 1.0], dtype=np.float32), np.array([-1.5, 0.25, 3.0], dtype=np.float32)]


@pytest.mark.parametrize("sizes", [[2], [4, 2], [3, 3, 2]], ids=str)
@pytest.mark.parametrize("passes", [1, 2], ids=["first pass", "second pass"])
def test_both_call_paths_are_retold_alike(sizes, passes):
    retold = {}
    for path in ("array", "list"):
        model, twin_model = MLP(3, sizes), MLP(3, sizes)
        korvel.init_weights(model, 11)
        korvel.init_weights(twin_model, 11)
        root, twin = network_loss(model, path, POINTS), network_loss(twin_model, path, POINTS)
        for _ in range(passes - 1):
            root.backward()
            twin.backward()
        retold[path] = check_retold(root, twin)
        assert korvel.gradients(model).tobytes() == korvel.gradients(twin_model).tobytes()
    # The array call's nodes, built for the steps, take the list path's steps.
    assert [(s.node.op(), bits(s.grad), [(bits(d), bits(v)) for _, d, v in s.shares]) for s in retold["array"]] == [
        (s.node.op(), bits(s.grad), [(bits(d), bits(v)) for _, d, v in s.shares]) for s in retold["list"]
    ]


def test_a_wrong_share_is_caught_by_the_replay():
    # A rule of * that passed each input its own value times the gradient
    # instead of the other's: the replay then misses the gradients.
    a, b = Node(2.0), Node(-3.0)
    root = a * b + a
    nodes = every_node(root)
    before = [node.grad() for node in nodes]
    steps = korvel.backward_steps(root)
    after = [node.grad() for node in nodes]
    assert replay(nodes, before, root, steps) == after
    product = next(step for step in steps if step.node.op() == "*")
    product.shares[:] = [share._replace(share=product.grad * share.input.data()) for share in product.shares]
    assert replay(nodes, before, root, steps) != after


def test_the_steps_of_c_equals_a_times_b_plus_a():
    a, b = Node(2.0), Node(-3.0)
    ab = a * b
    c = ab + a
    steps = korvel.backward_steps(c)
    assert [(s.node, s.grad, s.shares) for s in steps] == [
        (c, 1.0, [(ab, 1.0, 1.0), (a, 1.0, 1.0)]),
        (ab, 1.0, [(a, -3.0, -3.0), (b, 2.0, 2.0)]),
    ]
    assert (a.grad(), b.grad(), c.grad()) == (-2.0, 2.0, 1.0)


def test_a_leaf_takes_no_step_and_gets_gradient_1():
    leaf = Node(4.0)
    assert korvel.backward_steps(leaf) == []
    assert leaf.grad() == 1.0


def chain(length):
    """A sum of length + 1 leaves: length rules."""
    root = Node(0.0)
    for _ in range(length):
        root = root + 1.0
    return root


def test_past_100000_steps_the_pass_is_refused_before_it_runs():
    assert len(korvel.backward_steps(chain(100_000))) == 100_000
    root = chain(100_001)
    with pytest.raises(ValueError, match="at most 100,000 steps"):
        korvel.backward_steps(root)
    assert root.grad() == 0.0


def test_a_network_on_an_array_is_counted_before_its_nodes_are_built():
    # One output over 300 inputs and 340 hidden neurons: 204,940 rules
    # once built, a single node before.
    model = MLP(300, [340, 1])
    (output,) = model(np.ones(300, dtype=np.float32))
    with pytest.raises(ValueError, match="at most 100,000 steps"):
        korvel.backward_steps(output)
    assert output.grad() == 0.0 and not korvel.gradients(model).any()


@pytest.mark.parametrize("sizes", [[1], [2, 3], [3, 1, 2], [2, 2, 2, 2]], ids=str)
def test_the_count_of_a_network_call_is_its_built_steps(sizes):
    model = MLP(2, sizes)
    outputs = model(np.array([0.5, -1.0], dtype=np.float32))
    root = outputs[-1] + outputs[0] if len(outputs) > 1 else outputs[0]
    assert _native.more_steps_than(root, 10**9) is False
    limit = next(n for n in range(10**4) if not _native.more_steps_than(root, n))
    assert limit == len(korvel.backward_steps(root))


def test_a_node_is_required():
    with pytest.raises(TypeError, match="backward_steps takes the Node"):
        korvel.backward_steps(2.0)
