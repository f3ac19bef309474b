"""korvel.explain: d root / d node as a sum over paths of products of
local derivatives, its numbers and its formula."""
import math

import pytest

import korvel
from korvel import Node


def test_c_equals_a_times_b_plus_a_is_written_out():
    a, b = Node(2.0), Node(-3.0)
    ab = a * b
    c = ab + a
    explained = korvel.explain(c, a, names={"a": a, "b": b, "c": c})
    assert explained.paths == [[a, ab, c], [a, c]]
    assert explained.derivatives == [[-3.0, 1.0], [1.0]]
    assert explained.total == -2.0
    assert str(explained) == "\n".join(
        [
            "∂c/∂a = b·1 + 1",
            "      = (−3)·1 + 1",
            "      = −2",
            "2 paths from a to c:",
            "  a → (* −6) → c",
            "  a → c",
        ]
    )


@pytest.mark.parametrize("twice", [lambda x: x * x, lambda x: x + x], ids=["x * x", "x + x"])
def test_a_node_used_twice_has_two_paths(twice):
    x = Node(3.0)
    y = twice(x)
    explained = korvel.explain(y, x, names={"x": x, "y": y})
    assert explained.paths == [[x, y], [x, y]]
    y.backward()
    assert explained.total == x.grad()
    assert "2 paths from x to y" in str(explained)


def test_a_node_the_root_is_not_computed_from_has_no_paths():
    a, other = Node(1.0), Node(5.0)
    root = a * 2.0
    explained = korvel.explain(root, other, names={"root": root, "other": other})
    assert (explained.paths, explained.total) == ([], 0.0)
    assert str(explained) == "∂root/∂other = 0: root is not computed from other"


def test_the_root_by_itself_is_1():
    root = Node(1.0) * Node(2.0)
    explained = korvel.explain(root, root)
    assert (explained.paths, explained.derivatives, explained.total) == ([[root]], [[]], 1.0)


# Each operation's derivative, against the gradient its rule leaves (a
# float32 sum and product here, so to float32 precision).
CASES = {
    "+": lambda x, y: x + y,
    "*": lambda x, y: x * y,
    "-": lambda x, y: x - y,
    "/": lambda x, y: x / y,
    "** 2.5": lambda x, y: x**2.5,
    "** node": lambda x, y: x**y,
    "relu": lambda x, y: (x + -2.0).relu() * y + (x * y).relu(),
    "exp": lambda x, y: korvel.exp(x * y),
    "log": lambda x, y: korvel.log(x) * y,
    "tanh": lambda x, y: korvel.tanh(x * y),
    "sigmoid": lambda x, y: korvel.sigmoid(x) + korvel.sigmoid(x * y),
    "shared": lambda x, y: (x * y + x) * (x * y),
}


@pytest.mark.parametrize("build", CASES.values(), ids=CASES.keys())
def test_the_total_is_the_gradient(build):
    x, y = Node(1.25), Node(0.75)
    root = build(x, y)
    explained = {node: korvel.explain(root, node) for node in (x, y)}
    root.backward()
    for node, explanation in explained.items():
        assert math.isclose(explanation.total, node.grad(), rel_tol=1e-6, abs_tol=1e-12)
        assert math.isclose(sum(explanation.terms), explanation.total)


def doubled(levels):
    """x + x, that result added to itself, and so on: 2 ** levels paths."""
    x = root = Node(1.0)
    for _ in range(levels):
        root = root + root
    return x, root


def test_more_than_1000_paths_are_refused_before_any_is_listed():
    x, root = doubled(9)
    assert len(korvel.explain(root, x).paths) == 512
    with pytest.raises(ValueError, match="1,024 paths .* more than the 1,000"):
        korvel.explain(*reversed(doubled(10)))
    # 2 ** 60 paths, counted and refused at once.
    with pytest.raises(ValueError, match="1,152,921,504,606,846,976 paths"):
        korvel.explain(*reversed(doubled(60)))


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ((1.0, Node(1.0)), "explain's root is a Node, not float"),
        ((Node(1.0), "x"), "explain's node is a Node, not str"),
    ],
)
def test_arguments_of_the_wrong_kind_are_named(arguments, message):
    with pytest.raises(TypeError, match=message):
        korvel.explain(*arguments)
    with pytest.raises(TypeError, match="names is a mapping"):
        korvel.explain(Node(1.0), Node(1.0), names=[1])
