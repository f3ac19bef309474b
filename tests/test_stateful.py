"""The whole Python API driven in random order by a state machine: nodes and
networks are made, combined, called on lists and arrays, back-propagated from
any node, cut loose, reset, stepped with any rate, renewed and dropped.

The machine keeps a record of every object it holds and checks after each
step that nothing changed that the step had no right to change: a node's
value changes only through `step` of the network that owns it, its inputs
only through clear_prev, zero_grad and step, its label never; a network keeps
its parameter count, and its parameter nodes until it renews them. Only the
documented exceptions may be raised, each where it is due.
"""
import gc
import math

import numpy as np
import pytest
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

from _korvel import MLP, Layer, Module, Neuron, Node
from hypothesis_counts import examples

f32 = np.float32
SLOPE = f32(0.2)
MAX_NODES = 60

any_number = st.floats() | st.integers(-(2**40), 2**40)
# Mostly ordinary learning rates, so that values stay finite across steps.
rates = st.floats(-1, 1) | st.floats() | st.integers(-3, 3)
small = st.integers(0, 3)


def as_f32(x):
    with np.errstate(all="ignore"):
        return float(f32(x))


def same(x, y):
    return x == y or (math.isnan(x) and math.isnan(y))


class Record:
    """What a node must still show: its value, label and number of inputs."""

    def __init__(self, node):
        self.node = node
        self.data, self.op, self.inputs = node.data(), node.op(), len(node.prev())


class NetworkRecord:
    def __init__(self, net, nin, width, count, outputs):
        # width: how many inputs the first neurons read (None: there are none)
        self.net, self.nin, self.width, self.count, self.outputs = net, nin, width, count, outputs
        self.params = net.parameters()


# How each combination is made, and its value in float32 where that is
# exact to state (the powers round in float64 and are checked elsewhere).
COMBINATIONS = {
    "add": (lambda a, b, c: a + b, lambda a, b, c: f32(a) + f32(b)),
    "add_float": (lambda a, b, c: a + c, lambda a, b, c: f32(a) + f32(c)),
    "radd_float": (lambda a, b, c: c + a, lambda a, b, c: f32(a) + f32(c)),
    "radd_node": (lambda a, b, c: a.__radd__(b), lambda a, b, c: f32(b) + f32(a)),
    "mul": (lambda a, b, c: a * b, lambda a, b, c: f32(a) * f32(b)),
    "mul_float": (lambda a, b, c: a * c, lambda a, b, c: f32(a) * f32(c)),
    "rmul_float": (lambda a, b, c: c * a, lambda a, b, c: f32(a) * f32(c)),
    "rmul_node": (lambda a, b, c: a.__rmul__(b), lambda a, b, c: f32(b) * f32(a)),
    "neg": (lambda a, b, c: -a, lambda a, b, c: -f32(a)),
    "relu": (lambda a, b, c: a.relu(), lambda a, b, c: f32(a) if f32(a) > 0 else f32(a) * SLOPE),
    "sub": (lambda a, b, c: a - b, None),
    "rsub": (lambda a, b, c: a.__rsub__(b), None),
    "div": (lambda a, b, c: a / b, None),
    "rtruediv": (lambda a, b, c: a.__rtruediv__(b), None),
    "pow_float": (lambda a, b, c: a**c, None),
    "pow_node": (lambda a, b, c: a**b, None),
}


def reachable(root):
    """The Python objects of every node below root, held while in use, so that
    their ids stay valid."""
    seen, todo, held = {id(root)}, [root], [root]
    while todo:
        for p in todo.pop().prev():
            if id(p) not in seen:
                seen.add(id(p))
                todo.append(p)
                held.append(p)
    return seen, held


class Session(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.records = {}  # id(node) -> Record, for every node held
        self.networks = []

    # ------------------------------------------------------------ helpers

    def track(self, node):
        if id(node) not in self.records:
            self.records[id(node)] = Record(node)
        return self.records[id(node)]

    def pick_node(self, data):
        return data.draw(st.sampled_from(list(self.records.values())))

    def pick_network(self, data, kinds=(Neuron, Layer, MLP)):
        return data.draw(st.sampled_from([n for n in self.networks if isinstance(n.net, kinds)]))

    def has(self, *kinds):
        return any(isinstance(n.net, kinds) for n in self.networks)

    def adopt(self, net, nin, width, count, outputs):
        record = NetworkRecord(net, nin, width, count, outputs)
        assert len(record.params) == count
        for p in record.params:
            self.track(p)
        self.networks.append(record)

    def track_all(self, nodes):
        for n in nodes:
            self.track(n)

    # ------------------------------------------------------------ making things

    @precondition(lambda self: len(self.records) < MAX_NODES)
    @rule(value=any_number)
    def leaf(self, value):
        node = Node(value)
        assert same(node.data(), as_f32(value))
        assert (node.grad(), node.op(), node.prev()) == (0.0, "", [])
        self.track(node)

    @precondition(lambda self: self.records and len(self.records) < MAX_NODES)
    @rule(data=st.data(), name=st.sampled_from(sorted(COMBINATIONS)), c=any_number)
    def combine(self, data, name, c):
        a, b = self.pick_node(data), self.pick_node(data)
        make, value = COMBINATIONS[name]
        node = make(a.node, b.node, c)
        if value is not None:
            with np.errstate(all="ignore"):
                assert same(node.data(), float(value(a.data, b.data, c)))
        assert node.grad() == 0.0
        self.track(node)

    @precondition(lambda self: len(self.records) < MAX_NODES)
    @rule(nin=st.integers(0, 4), nonlin=st.booleans())
    def neuron(self, nin, nonlin):
        self.adopt(Neuron(nin, nonlin=nonlin), nin, nin, nin + 1, 1)

    @precondition(lambda self: len(self.records) < MAX_NODES)
    @rule(nin=small, nout=small)
    def layer(self, nin, nout):
        self.adopt(Layer(nin, nout), nin, nin if nout else None, nout * (nin + 1), nout)

    @precondition(lambda self: len(self.records) < MAX_NODES)
    @rule(nin=small, sizes=st.lists(small, min_size=1, max_size=3))
    def mlp(self, nin, sizes):
        count = sum(n * (w + 1) for w, n in zip([nin] + sizes, sizes))
        self.adopt(MLP(nin, sizes), nin, nin if sizes[0] else None, count, sizes[-1])

    @rule(make=st.sampled_from([
        lambda: Neuron(-1),
        lambda: Layer(-1, 2),
        lambda: Layer(2, -2),
        lambda: MLP(-3, [1]),
        lambda: MLP(2, [2, -2]),
    ]))
    def negative_size(self, make):
        try:
            make()
        except ValueError as e:
            assert str(e) == "vector too long"
        else:
            raise AssertionError("a negative size was accepted")

    # ------------------------------------------------------------ calls

    @precondition(lambda self: self.networks and self.records)
    @rule(data=st.data(), length=st.integers(0, 5), none_at=st.none() | st.integers(0, 4))
    def call_on_nodes(self, data, length, none_at):
        net = self.pick_network(data)
        xs = [self.pick_node(data).node for _ in range(length)]
        if none_at is not None and none_at < length:
            xs[none_at] = None
            try:
                net.net(xs)
            except TypeError as e:
                assert str(e) == f"element {none_at} of the input list is None, not a Node"
                return
            raise AssertionError("a None element was accepted")
        if net.width is not None and length < net.width:
            try:
                net.net(xs)
            except ValueError as e:
                assert str(e) == f"Input list too short: expected {net.width} nodes but got {length}"
                return
            raise AssertionError("a short input list was accepted")
        self.take_outputs(net, net.net(xs))

    @precondition(lambda self: self.has(MLP))
    @rule(data=st.data(), width=st.integers(0, 4), dtype=st.sampled_from([np.float32, np.float64, np.int32]),
          strided=st.booleans(), values=st.lists(st.floats(-4, 4), min_size=8, max_size=8))
    def call_on_array(self, data, width, dtype, strided, values):
        net = self.pick_network(data, MLP)
        x = np.array(values, dtype=dtype)[: 2 * width : 2] if strided else np.array(values[:width], dtype=dtype)
        if width == 0:  # every empty sequence takes the list route
            short = net.width is not None and net.width > 0
        else:
            short = width != net.nin
        if short:
            try:
                net.net(x)
            except ValueError as e:
                expected = (f"Input list too short: expected {net.width} nodes but got 0" if width == 0
                            else f"Input dimension mismatch: expected {net.nin} but got {width}")
                assert str(e) == expected
                return
            raise AssertionError("an array of the wrong width was accepted")
        self.take_outputs(net, net.net(x))

    def take_outputs(self, net, out):
        outs = [out] if isinstance(net.net, Neuron) else out
        assert len(outs) == net.outputs
        if isinstance(net.net, Neuron):
            assert out.op() in ("LeakyReLU", "+", "")
        else:
            assert all(o.op() == "LeakyReLU" for o in outs)
        self.track_all(outs)

    # ------------------------------------------------------------ gradients

    @precondition(lambda self: self.records)
    @rule(data=st.data())
    def backward(self, data):
        root = self.pick_node(data)
        below, held = reachable(root.node)
        before = {key: r.node.grad() for key, r in self.records.items()}
        root.node.backward()
        assert root.node.grad() == 1.0
        for key, r in self.records.items():
            if key not in below:
                assert same(r.node.grad(), before[key]), "a pass changed a node it cannot reach"

    @precondition(lambda self: self.records)
    @rule(data=st.data())
    def clear_prev(self, data):
        r = self.pick_node(data)
        grad = r.node.grad()
        r.node.clear_prev()
        r.inputs = 0
        assert same(r.node.grad(), grad)

    @precondition(lambda self: self.networks)
    @rule(data=st.data(), through_base=st.booleans())
    def zero_grad(self, data, through_base):
        net = self.pick_network(data)
        Module.zero_grad(net.net) if through_base else net.net.zero_grad()
        for p in net.params:
            assert p.grad() == 0.0
            self.records[id(p)].inputs = 0

    @precondition(lambda self: self.has(MLP))
    @rule(data=st.data(), lr=rates, by_keyword=st.booleans())
    def step(self, data, lr, by_keyword):
        self.check_step(self.pick_network(data, MLP), lr, by_keyword)

    @precondition(lambda self: self.has(MLP) and len(self.records) < MAX_NODES)
    @rule(data=st.data(), lr=rates, values=st.lists(st.floats(-4, 4), min_size=4, max_size=4))
    def train(self, data, lr, values):
        """The usual road: a call, a loss, a reverse pass and a step."""
        net = self.pick_network(data, MLP)
        outs = net.net(np.array(values[: net.nin], dtype=np.float32)) if net.nin else net.net([])
        loss = sum(o * o for o in outs)
        if outs:
            loss.backward()
            self.track(loss)
        self.check_step(net, lr, by_keyword=False)

    def check_step(self, net, lr, by_keyword):
        before = [(p.data(), p.grad()) for p in net.params]
        net.net.step(lr=lr) if by_keyword else net.net.step(lr)
        for p, (d, g) in zip(net.params, before):
            with np.errstate(all="ignore"):
                expected = float(f32(d) - f32(f32(lr) * f32(g)))
            assert same(p.data(), expected)
            assert (p.grad(), p.prev()) == (0.0, [])
            record = self.records[id(p)]
            record.data, record.inputs = p.data(), 0

    @precondition(lambda self: self.has(Neuron, Layer))
    @rule(data=st.data())
    def renew(self, data):
        net = self.pick_network(data, (Neuron, Layer))
        old = net.params
        net.net.clear_weights() if isinstance(net.net, Neuron) else net.net.clear_neurons()
        net.params = net.net.parameters()
        assert len(net.params) == len(old)
        for new, previous in zip(net.params, old):
            assert new is not previous
            assert same(new.data(), previous.data())
            assert (new.grad(), new.op(), new.prev()) == (0.0, "", [])
        self.track_all(net.params)

    # ------------------------------------------------------------ the rest

    @precondition(lambda self: self.has(Layer))
    @rule(data=st.data(), index=st.integers(0, 5))
    def measure(self, data, index):
        net = self.pick_network(data, Layer)
        assert net.net.size() == net.outputs
        if index < net.outputs:
            assert net.net.input_size(index) == net.nin
        else:
            try:
                net.net.input_size(index)
            except IndexError:
                return
            raise AssertionError("an index beyond the last neuron was accepted")

    @precondition(lambda self: self.records or self.networks)
    @rule(data=st.data())
    def render(self, data):
        if self.networks and data.draw(st.booleans()):
            text = repr(self.pick_network(data).net)
            assert text.startswith(("Neuron(", "Layer(", "MLP("))
        elif self.records:
            r = self.pick_node(data)
            assert repr(r.node).startswith("Node(data=") and str(r.node) == repr(r.node)

    @precondition(lambda self: self.records or self.networks)
    @rule(data=st.data())
    def drop(self, data):
        if self.networks and data.draw(st.booleans()):
            self.networks.remove(self.pick_network(data))
        elif self.records:
            r = self.pick_node(data)
            if all(r.node is not p for n in self.networks for p in n.params):
                del self.records[id(r.node)]
        gc.collect()

    # ------------------------------------------------------------ invariants

    @invariant()
    def nodes_keep_what_no_step_changed(self):
        for r in self.records.values():
            assert same(r.node.data(), r.data)
            assert r.node.op() == r.op
            assert len(r.node.prev()) == r.inputs

    @invariant()
    def networks_keep_their_parameters(self):
        for net in self.networks:
            params = net.net.parameters()
            assert len(params) == net.count
            assert all(a is b for a, b in zip(params, net.params))


Session.TestCase.settings = examples(60, stateful_step_count=40)
test_session = Session.TestCase
test_session.pytestmark = [pytest.mark.slow]
