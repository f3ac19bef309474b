"""Automatic differentation module written in C++"""

# Values, gradients and learning rates are stored as 32-bit floats: any number
# passed in is rounded to the nearest one (Node(0.1).data() == 0.10000000149011612).
# Parameters without a keyword name in the module are positional-only here too.

from abc import abstractmethod
from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, overload

from numpy.typing import ArrayLike

# What the module accepts where it wants a number: float, int, bool, NumPy
# scalars and anything else with __float__ or __index__.
_Float = SupportsFloat | SupportsIndex

class Node:
    """A scalar in an expression graph: a 32-bit float value, the gradient
    accumulated for it by reverse passes, and the nodes it was computed from.

    Nodes compare and hash by identity. Every operator returns a new node and
    leaves its operands unchanged; `a += b` rebinds `a` to a new node.
    """

    def __init__(self, value: _Float, /) -> None:
        """A leaf holding `value` rounded to a 32-bit float, with gradient 0."""
    def __repr__(self) -> str: ...
    def backward(self) -> None:
        """Set this node's gradient to 1 and add its share of it to every node
        it was computed from. Gradients below the root accumulate across
        passes: nothing else is reset."""
    def relu(self) -> Node:
        """Leaky rectifier: the value when positive, else 0.2 times it."""
    def data(self) -> float:
        """The value (a 32-bit float, widened exactly)."""
    def clear_prev(self) -> None:
        """Forget the inputs: the node keeps its value, gradient and label and
        acts as a leaf from then on."""
    def grad(self) -> float:
        """The gradient accumulated so far (a 32-bit float)."""
    def prev(self) -> list[Node]:
        """A new list of the inputs, in operand order. A number operand appears
        as a leaf holding it, always after the node."""
    def op(self) -> str:
        """The label of the operation that made the node: "+", "*", "neg",
        "pow", "LeakyReLU", or "" for a leaf."""
    # A number on either side of + and * becomes a leaf and the second input.
    @overload
    def __add__(self, other: Node, /) -> Node: ...
    @overload
    def __add__(self, other: _Float, /) -> Node: ...
    @overload
    def __radd__(self, other: _Float, /) -> Node: ...
    @overload
    def __radd__(self, other: Node, /) -> Node: ...
    @overload
    def __mul__(self, other: Node, /) -> Node: ...
    @overload
    def __mul__(self, other: _Float, /) -> Node: ...
    @overload
    def __rmul__(self, other: _Float, /) -> Node: ...
    @overload
    def __rmul__(self, other: Node, /) -> Node: ...
    def __neg__(self) -> Node: ...
    # Subtraction and division take nodes only: write `a + (-2)` for `a - 2`
    # and `a * 0.5` for `a / 2`.
    def __sub__(self, other: Node, /) -> Node:
        """`self + (-other)`."""
    def __rsub__(self, other: Node, /) -> Node:
        """`other + (-self)`."""
    @overload
    def __pow__(self, exponent: _Float, /) -> Node:
        """`(self + 1e-9) ** exponent`: the offset keeps `0 ** -1` finite."""
    @overload
    def __pow__(self, exponent: Node, /) -> Node:
        """`self ** exponent`, both differentiated."""
    # No __rpow__: a number cannot be raised to a node.
    def __truediv__(self, other: Node, /) -> Node:
        """`self * other ** -1.0`: dividing by a zero node gives 1e9 times self."""
    def __rtruediv__(self, other: Node, /) -> Node:
        """`other * self ** -1.0`."""

class Module:
    """Base of Neuron, Layer and MLP; it cannot be made directly."""

    def zero_grad(self) -> None:
        """Set the gradient of every parameter to 0. Other nodes keep theirs."""
    @abstractmethod
    def parameters(self) -> list[Node]:
        """A new list of the trainable nodes (the network's own nodes, not
        copies): per neuron its weights, then its bias."""

class Neuron(Module):
    def __init__(self, nin: SupportsIndex, nonlin: bool = True) -> None:
        """`nin` weights drawn uniformly from [-L, L), L = sqrt(6 / (nin + 1)),
        and a bias of 0. `nonlin=False` leaves out the leaky rectifier."""
    def __call__(self, x: Sequence[Node], /) -> Node:
        """b + sum(w * x), leaky-rectified when `nonlin` is true. Reads the
        first `nin` inputs; fewer raise ValueError."""
    def parameters(self) -> list[Node]: ...
    def clear_weights(self) -> None:
        """Replace every weight and the bias by a fresh leaf of the same value."""
    def __repr__(self) -> str: ...

class Layer(Module):
    def __init__(self, nin: SupportsIndex, nout: SupportsIndex, /) -> None:
        """`nout` rectified neurons reading the same `nin` inputs."""
    def __call__(self, x: Sequence[Node], /) -> list[Node]:
        """A new list with one output per neuron."""
    def parameters(self) -> list[Node]: ...
    def clear_neurons(self) -> None:
        """Replace every parameter by a fresh leaf of the same value."""
    def size(self) -> int:
        """The number of neurons."""
    def input_size(self, i: SupportsIndex, /) -> int:
        """The number of inputs of neuron `i`."""
    def __repr__(self) -> str: ...

class MLP(Module):
    def __init__(self, nin: SupportsIndex, nouts: Sequence[SupportsIndex], /) -> None:
        """One layer per size in `nouts`, every layer rectified, the last too."""
    @overload
    def __call__(self, x: Sequence[Node], /) -> list[Node]:
        """A new list of output nodes."""
    @overload
    def __call__(self, x: ArrayLike, /) -> list[Node]:
        """A new list of output nodes. The input is a one-dimensional float32
        array (other numbers are converted) of exactly `nin` elements;
        each element becomes a fresh leaf. Raises ValueError otherwise."""
    def step(self, lr: _Float) -> None:
        """Performs a step of gradient descent.

        Every weight and bias becomes `data - lr * grad` (32-bit floats), then
        its gradient is set to 0 as `zero_grad` does, so that the next
        `backward` starts afresh. Other nodes keep their gradients.
        """
    def parameters(self) -> list[Node]: ...
    def __repr__(self) -> str: ...
