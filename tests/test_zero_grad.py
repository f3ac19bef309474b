"""korvel.zero_grad: after it, a second reverse pass over the same graph
gives every node the first pass's gradient, on both call paths."""
import numpy as np
import pytest

import korvel
from korvel import MLP, Node
from observation import every_node

X = [np.array([0.5, -2.0, 1.0], dtype=np.float32), np.array([-1.5, 0.25, 3.0], dtype=np.float32)]


def loss_of(model, path):
    """A loss over two calls of model that reaches each parameter along
    many paths, built on arrays (fused calls) or on lists of nodes."""
    total = None
    for x in X:
        outputs = model(x) if path == "array" else model([Node(float(v)) for v in x])
        term = outputs[0] * outputs[1] + outputs[1] * 3.0
        total = term if total is None else total + term
    return total * total


def gradients(nodes):
    return np.array([node.grad() for node in nodes], dtype=np.float32).view(np.uint32).tolist()


@pytest.mark.parametrize("path", ["array", "list"])
@pytest.mark.parametrize("sizes", [[2], [4, 2], [3, 3, 2]], ids=str)
def test_second_pass_gives_the_first_pass_gradients(path, sizes):
    model = MLP(3, sizes)
    korvel.init_weights(model, 7)
    loss = loss_of(model, path)
    loss.backward()
    first = korvel.gradients(model)
    korvel.zero_grad(loss)
    assert not korvel.gradients(model).any()
    loss.backward()
    assert korvel.gradients(model).view(np.uint32).tolist() == first.view(np.uint32).tolist()
    # Every node, the fused calls' built now, matches a graph passed once.
    fresh = loss_of(model, path)
    fresh.backward()
    assert gradients(every_node(loss)) == gradients(every_node(fresh))


@pytest.mark.parametrize("path", ["array", "list"])
def test_without_it_a_second_pass_passes_old_gradients_on(path):
    model = MLP(3, [4, 2])
    loss = loss_of(model, path)
    loss.backward()
    first = korvel.gradients(model)
    model.zero_grad()
    loss.backward()
    assert korvel.gradients(model).tolist() != first.tolist()


def test_only_the_graph_below_the_root_is_zeroed():
    a, b = Node(2.0), Node(3.0)
    inner = a * b
    outer = inner + a
    other = Node(5.0)
    (outer + other).backward()
    korvel.zero_grad(inner)
    assert [n.grad() for n in (inner, a, b)] == [0.0, 0.0, 0.0]
    assert outer.grad() == 1.0 and other.grad() == 1.0


def test_a_deep_chain_is_zeroed_without_recursion():
    x = Node(1.0)
    y = x
    for _ in range(200_000):
        y = y + 1.0
    y.backward()
    korvel.zero_grad(y)
    assert x.grad() == 0.0 and y.grad() == 0.0


@pytest.mark.parametrize("argument", [1.0, None, MLP(1, [1])], ids=["float", "None", "MLP"])
def test_anything_but_a_node_is_refused(argument):
    with pytest.raises(TypeError, match="zero_grad takes the Node"):
        korvel.zero_grad(argument)
