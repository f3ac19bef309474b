"""What the weight functions need to know of a network: that it is an MLP,
and its shape, read from its text form.

The module shows no input count or layer sizes, but the text form of an MLP
has one "Layer(" line per layer and one "  Neuron(w, ..., b = x)" line per
neuron, each weight followed by ", ", between the first line "MLP(" and the
last two, "))" and "Total Parameters: n".
"""
from __future__ import annotations

from dataclasses import dataclass

from _korvel import MLP, Layer, Neuron


def require_mlp(model: object, function: str) -> MLP:
    """model itself if it is an MLP, else a TypeError naming function."""
    if isinstance(model, MLP):
        return model
    if isinstance(model, (Neuron, Layer)):
        raise TypeError(
            f"{function} takes an MLP, not a {type(model).__name__}: weights are set through MLP.step, which "
            "a Neuron or a Layer does not have. MLP(nin, [n]) is one layer of n neurons."
        )
    raise TypeError(f"{function} takes an MLP, not {type(model).__name__}")


@dataclass(frozen=True)
class Shape:
    """An MLP's input count and layer sizes, as in MLP(nin, sizes)."""

    nin: int
    sizes: tuple[int, ...]

    def neuron_inputs(self) -> list[int]:
        """The weight count of every neuron, in parameters() order."""
        inputs = (self.nin, *self.sizes[:-1])
        return [count for count, size in zip(inputs, self.sizes) for _ in range(size)]

    def __str__(self) -> str:
        return f"MLP({self.nin}, {list(self.sizes)})"


def network_shape(model: MLP) -> Shape:
    lines = repr(model).split("\n")
    sizes: list[int] = []
    nin = None
    for line in lines[1:-2]:
        if line == "Layer(":
            sizes.append(0)
            continue
        sizes[-1] += 1
        if len(sizes) == 1 and nin is None:
            nin = line.count(", ")
    if nin is None:
        raise ValueError(
            f"the first layer of this MLP has no neurons, so its input count cannot be read: {repr(model)!r}"
        )
    return Shape(nin, tuple(sizes))
