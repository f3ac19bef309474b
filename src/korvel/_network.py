"""What the weight files need to know of a network: that it is an MLP, and
its shape."""
from __future__ import annotations

from dataclasses import dataclass

from _korvel import MLP, Layer, Neuron

from korvel import _native


def require_mlp(model: object, function: str) -> MLP:
    """model itself if it is an MLP, else a TypeError naming function."""
    if isinstance(model, MLP):
        return model
    if isinstance(model, (Neuron, Layer)):
        raise TypeError(
            f"{function} takes an MLP, not a {type(model).__name__}: a file keeps an MLP's shape, "
            "MLP(nin, sizes). MLP(nin, [n]) is one layer of n neurons."
        )
    raise TypeError(f"{function} takes an MLP, not {type(model).__name__}")


@dataclass(frozen=True)
class Shape:
    """An MLP's input count and layer sizes, as in MLP(nin, sizes)."""

    nin: int
    sizes: tuple[int, ...]

    def __str__(self) -> str:
        return f"MLP({self.nin}, {list(self.sizes)})"


def network_shape(model: MLP) -> Shape:
    nin, sizes = _native.mlp_shape(model)
    return Shape(nin, tuple(sizes))
