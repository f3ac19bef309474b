"""Node objects: one Python object per node while it lives, whichever way the
node reaches Python, a new one once it has died, and no object handed out
while it is being freed."""
import gc
import itertools
import random
import weakref

import numpy as np
import pytest

import korvel
from _korvel import MLP, Module, Neuron, Node

MARK = 0.375  # a value no other node of these graphs has


class Tagged(Node):
    pass


class Slotted(Node):
    __slots__ = ("tag",)


class NodeAndModule(Node, Module):
    pass


def made_by_new(cls):
    """An object made by __new__ alone, then given its host by Node.__init__."""
    obj = cls.__new__(cls)
    Node.__init__(obj, MARK)
    return obj


def below(root):
    """Every node object that prev() gives on the way down from root, a
    node met twice listed twice."""
    found, stack = [], [root]
    while stack:
        for node in stack.pop().prev():
            found.append(node)
            stack.append(node)
    return found


def marked(root):
    """The one object below root whose value is MARK."""
    [node] = {id(n): n for n in below(root) if n.data() == MARK}.values()
    return node


def one_neuron_net():
    """MLP(1, [1]) with weight MARK and bias 0."""
    model = MLP(1, [1])
    korvel.set_weights(model, np.array([MARK, 0.0], np.float32))
    return model


def reached_after_its_object(make):
    obj = make()
    return obj, (obj * 1.0).prev()[0]


def prev_twice():
    s = Node(MARK) * 2.0 + 1.0
    return s.prev()[0], s.prev()[0]


def same_input_twice():
    x = Node(MARK) * 1.0
    s = x + x
    del x
    first, second = s.prev()
    return first, second


def right_input():
    a = Node(MARK)
    return a, (Node(1.0) * a).prev()[1]


def parameters_twice():
    model = MLP(2, [2, 1])
    return model.parameters()[4], model.parameters()[4]


def parameters_across_a_step():
    model = MLP(2, [2, 1])
    before = model.parameters()[4]
    model.step(0.1)
    return before, model.parameters()[4]


def parameter_then_below(call):
    model = one_neuron_net()
    weight = model.parameters()[0]
    return weight, marked(call(model)[0])


def below_then_parameter(call):
    model = one_neuron_net()
    out = call(model)[0]
    return marked(out), model.parameters()[0]


def on_list(model):
    return model([Node(2.0)])


def on_array(model):
    return model(np.array([2.0], np.float32))


def bias_as_output():
    neuron = Neuron(0, nonlin=False)
    return neuron.parameters()[0], neuron([])


def function_input():
    a = Node(MARK)
    return a, korvel.exp(a).prev()[0]


def below_a_loss(loss):
    out = Node(MARK)
    return out, marked(loss(out))


def with_weak_reference():
    a = Node(MARK)
    ref = weakref.ref(a)
    c = a * 1.0
    return ref(), c.prev()[0]


# Each returns the same node as Python met it first and as it meets it again.
TWICE = {
    "prev() twice": prev_twice,
    "the same input twice in one list": same_input_twice,
    "a leaf, then as a left input": lambda: reached_after_its_object(lambda: Node(MARK)),
    "a leaf, then as a right input": right_input,
    "an operator's result, then as an input": lambda: reached_after_its_object(lambda: Node(MARK) * 1.0),
    "a registered method's result (__add__)": lambda: reached_after_its_object(lambda: Node.__add__(Node(MARK), 1.0)),
    "a registered method's result (relu)": lambda: reached_after_its_object(lambda: Node(MARK).relu()),
    "parameters() twice": parameters_twice,
    "parameters() across a step": parameters_across_a_step,
    "a parameter, then below a list-path output": lambda: parameter_then_below(on_list),
    "a parameter, then below an array-path output": lambda: parameter_then_below(on_array),
    "a parameter below a list-path output, then in parameters()": lambda: below_then_parameter(on_list),
    "a parameter below an array-path output, then in parameters()": lambda: below_then_parameter(on_array),
    "a list-path output, then as an input": lambda: reached_after_its_object(lambda: on_list(MLP(1, [1]))[0]),
    "an array-path output, then as an input": lambda: reached_after_its_object(lambda: on_array(MLP(1, [1]))[0]),
    "a neuron's output without inputs, which is its bias": bias_as_output,
    "a function's input": function_input,
    "a function's result, then as an input": lambda: reached_after_its_object(lambda: korvel.tanh(Node(MARK))),
    "softmax's output, then as an input": lambda: reached_after_its_object(
        lambda: korvel.softmax([Node(MARK), Node(0.0)])[0]),
    "an output, then below its squared error": lambda: below_a_loss(lambda out: korvel.mse([out], [1.0])),
    "a logit, then below its cross-entropy": lambda: below_a_loss(
        lambda out: korvel.cross_entropy([out, Node(0.0)], 0)),
    "an object with a weak reference": with_weak_reference,
    "a subclass's object": lambda: reached_after_its_object(lambda: Tagged(MARK)),
    "a subclass's object with slots": lambda: reached_after_its_object(lambda: Slotted(MARK)),
    "an object made by __new__, then __init__": lambda: reached_after_its_object(lambda: made_by_new(Node)),
    "a subclass's object made by __new__, then __init__": lambda: reached_after_its_object(
        lambda: made_by_new(Tagged)),
    "an object of a class with Node and Module as bases": lambda: reached_after_its_object(
        lambda: made_by_new(NodeAndModule)),
}


@pytest.mark.parametrize("way", TWICE.values(), ids=TWICE.keys())
def test_a_node_reached_twice_is_one_object(way):
    first, second = way()
    assert second is first


KINDS = {
    "Node(value)": lambda: Node(MARK),
    "an operator's result": lambda: Node(MARK) * 1.0,
    "an array-path output": lambda: one_neuron_net()(np.array([1.0], np.float32))[0],
    "a subclass's object": lambda: Tagged(MARK),
    "a subclass's object with slots": lambda: Slotted(MARK),
    "made by __new__, then __init__": lambda: made_by_new(Node),
    "a subclass's, made by __new__, then __init__": lambda: made_by_new(Tagged),
    "of a class with Node and Module as bases": lambda: made_by_new(NodeAndModule),
}
ids = list(KINDS)
kinds = list(KINDS.values())


@pytest.mark.parametrize("make", kinds, ids=ids)
def test_a_second_init_is_ignored(make):
    obj = make()
    assert obj.__init__(9.0) is None
    assert obj.data() == MARK
    assert (obj * 1.0).prev()[0] is obj


@pytest.mark.parametrize("make", kinds, ids=ids)
def test_a_node_whose_object_died_comes_back_as_a_new_node(make):
    obj = make()
    ref = weakref.ref(obj)
    result = obj * 1.0
    del obj
    assert ref() is None
    again = result.prev()[0]
    assert type(again) is Node and again.data() == MARK
    assert result.prev()[0] is again


@pytest.mark.parametrize("make", kinds, ids=ids)
def test_a_weak_reference_callback_meets_the_node_as_a_new_object(make):
    obj = make()
    result = obj * 1.0
    met = []
    ref = weakref.ref(obj, lambda dead: met.append((dead(), result.prev()[0])))
    del obj
    [(dead, again)] = met
    assert dead is None and ref() is None
    assert type(again) is Node and again.data() == MARK
    assert result.prev()[0] is again


@pytest.mark.parametrize("cls", [Tagged, NodeAndModule], ids=["subclass", "Node and Module as bases"])
def test_the_collector_frees_an_object_in_a_cycle(cls):
    obj = made_by_new(cls)
    obj.me = obj
    ref = weakref.ref(obj)
    result = obj * 1.0
    del obj
    gc.collect()
    assert ref() is None
    assert type(result.prev()[0]) is Node


INPUTS = {"c": ("a", "b"), "d": ("c", "a")}
VALUES = {"a": 1.0, "b": 2.0, "c": 2.0}


def check_inputs(objects):
    """Each result still held gives its held inputs' objects, and new
    objects for the others."""
    for result, names in INPUTS.items():
        if result in objects:
            for got, name in zip(objects[result].prev(), names):
                if name in objects:
                    assert got is objects[name]
                else:
                    assert (type(got), got.data()) == (Node, VALUES[name])


@pytest.mark.parametrize("order", list(itertools.permutations("abcd")), ids="".join)
def test_deletion_orders(order):
    objects = {"a": Node(1.0), "b": Tagged(2.0)}
    objects["c"] = objects["a"] * objects["b"]
    objects["d"] = objects["c"] + objects["a"]
    refs = {name: weakref.ref(obj) for name, obj in objects.items()}
    for name in order:
        del objects[name]
        check_inputs(objects)
    assert all(ref() is None for ref in refs.values())


# Python code that meets a node while its object is being freed or
# resurrected runs in a child interpreter: a fault there crashes it.
FINALISER_MEETS_THE_NODE = """
from _korvel import Node

class Tagged(Node):
    {slots}

met = []

class Trap:
    def __del__(self):
        met.append(result.prev()[0])

obj = Tagged(0.375)
result = obj * 1.0
obj.trap = Trap()
del obj
[again] = met
assert type(again) is Node, type(again)
filler = [Tagged(1.0) for _ in range(1000)]
assert again.data() == 0.375 and result.prev()[0] is again
del again, filler
assert type(result.prev()[0]) is Node
print("ok")
"""


@pytest.mark.parametrize("slots", ["pass", "__slots__ = ('trap',)"], ids=["in __dict__", "in a slot"])
def test_a_finaliser_run_while_an_object_is_freed_meets_a_new_object(run_python, slots):
    result = run_python(FINALISER_MEETS_THE_NODE.format(slots=slots))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


RESURRECTION = """
from _korvel import Node

saved = []

class Phoenix(Node):
    def __del__(self):
        saved.append({keep})

obj = Phoenix(0.375)
result = obj * 1.0
del obj
[back] = saved
assert type(back) is Phoenix and result.prev()[0] is back
saved.clear()
del back  # __del__ runs once: the object goes now
again = result.prev()[0]
assert type(again) is Node and again.data() == 0.375 and result.prev()[0] is again
print("ok")
"""


@pytest.mark.parametrize("keep", ["self", "result.prev()[0]"], ids=["itself", "through the graph"])
def test_an_object_resurrected_in_del_stays_the_nodes_object(run_python, keep):
    result = run_python(RESURRECTION.format(keep=keep))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# Nodes made in C++ take the slots of nodes whose objects just died, and
# other objects take those objects' memory: prev() must make new objects.
FRESH_SLOTS = """
import korvel
from _korvel import Node

class Tagged(Node):
    pass

def below(root):
    found, stack = [], [root]
    while stack:
        for node in stack.pop().prev():
            found.append(node)
            stack.append(node)
    return found

outputs = [Node(2.0), Node(3.0)]
for kind in (Node, Tagged):
    for _ in range(3):
        gone = [kind(-1.0) for _ in range(2000)]
        del gone
        filler = [bytes(24) for _ in range(4000)]
        loss = korvel.mse(outputs, [0.0, 0.0])
        seen = below(loss)
        assert all(type(n) is Node for n in seen), {type(n) for n in seen}
        assert sorted({n.data() for n in seen}) == [0.0, 0.5, 2.0, 3.0, 4.0, 9.0, 13.0], seen
        assert [sum(n is out for n in seen) for out in outputs] == [2, 2]
print("ok")
"""


def test_nodes_in_the_slots_of_freed_nodes_get_new_objects(run_python):
    result = run_python(FRESH_SLOTS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# Thousands of objects at once, so that many share a run of the map, dropped
# in a random order; the map then grows and shrinks around the few kept.
@pytest.mark.parametrize("kind", [Node, Tagged], ids=["Node", "a subclass"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_objects_dropped_in_any_order_leave_the_others_found(kind, seed):
    order = random.Random(seed)
    leaves = [kind(float(i)) for i in range(5000)]
    holders = [leaf * 1.0 for leaf in leaves]
    kept = set(order.sample(range(5000), 200))
    dropped = [i for i in range(5000) if i not in kept]
    order.shuffle(dropped)
    for i in dropped:
        leaves[i] = None
    for i, holder in enumerate(holders):
        met = holder.prev()[0]
        assert met.data() == i
        assert (met is leaves[i]) == (i in kept)
        assert holder.prev()[0] is met
    order.shuffle(dropped)
    for i in dropped:
        holders[i] = None
    for i in kept:
        assert holders[i].prev()[0] is leaves[i]
        assert (leaves[i] * 2.0).prev()[0] is leaves[i]
