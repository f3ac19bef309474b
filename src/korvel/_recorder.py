"""Recorder(model): a record of each training step, taken between the
reverse pass and the optimizer's step, to plot and to look back at.

A training step of a small network takes a fraction of a millisecond, so
a record keeps only what it cannot get later, as float32 copies: the
weights and the gradients, each read in one call, and the step's batch if
given. What is plotted is computed from them when it is read: each layer's
gradient norm, and each layer's share of units on the leaky side of the
rectifier. A call on an array keeps the hidden layers' sums inside the
engine, and building their nodes to read them would cost more than the
step; the shares come from a forward pass in NumPy over a record's weights
and batch instead, adding in the engine's order and rounding as it rounds,
so that each sum is the one the engine computed, sign and all.
"""
from __future__ import annotations

import math
import operator
from numbers import Real
from typing import TYPE_CHECKING, cast

import numpy as np
import numpy.typing as npt
from _korvel import MLP, Node

from korvel._extras import needed
from korvel._layer_arrays import require_mlp, split
from korvel._network import Shape, network_shape
from korvel._network_description import rectified, weighted_sums
from korvel._network_picture import picture
from korvel._picture import Picture
from korvel._weights import gradients, weights

if TYPE_CHECKING:
    from matplotlib.figure import Figure

# Every record holds a float32 copy of the weights and one of the gradients,
# 8 bytes a parameter, and of its batch. Past this many bytes in all, a
# recorder refuses to grow: a long run of a large network would otherwise
# take the machine's memory a step at a time, and fail far from its cause.
MAX_BYTES = 256 * 2**20


class Recorder:
    """Records a network's training, one step at a time: call record(loss)
    after the loss's backward() and before the optimizer's step().

    Each record keeps the loss, the held-out loss if given, each layer's
    gradient norm (the L2 norm of its weights' and biases' gradients), each
    layer's share of units on the leaky side of the rectifier (their sum at
    or below 0, where the rectifier takes its slope; known only for a record
    given its batch x), and the weights and gradients as they were, exactly.

    A record takes 8 bytes a parameter, for the weights and gradients, and
    4 bytes an input of its batch: 19 KB for MLP(64, [32, 10]), and 8 KB
    more for a batch of 32 points. A recorder keeps at most 256 MiB of
    records, and refuses a network that one record would not fit in; record
    every few steps to follow a longer run.

    plot() draws the losses and each layer's health; weights_at(k) gives
    record k's weights; draw_network(k) draws the network as it was then.
    TypeError for a model that is no MLP.
    """

    def __init__(self, model: MLP) -> None:
        self._model = require_mlp(model, "Recorder")
        self._shape = network_shape(self._model)
        self._blocks = layer_blocks(self._shape)
        count = sum(block.stop - block.start for block in self._blocks)
        self._parameter_bytes = 8 * count
        if self._parameter_bytes > MAX_BYTES:
            raise ValueError(
                f"{self._shape} has {count:,} parameters: one record of its weights and gradients takes "
                f"{self._parameter_bytes / 2**20:,.0f} MiB, more than the {MAX_BYTES // 2**20} MiB a Recorder "
                "keeps in all"
            )
        self._bytes = 0
        self._losses: list[float] = []
        self._held_out: list[float] = []
        self._weights: list[npt.NDArray[np.float32]] = []
        self._gradients: list[npt.NDArray[np.float32]] = []
        self._batches: list[npt.NDArray[np.float32] | None] = []

    def record(
        self, loss: Node | float, held_out: Node | float | None = None, x: npt.NDArray[np.float32] | None = None
    ) -> None:
        """Records this step: loss (a node or a number), held_out (the same,
        or None) and the model's weights and gradients as they are now.

        x is the step's input, the batch its loss was computed from: a
        float32 array of one point, shape (nin,), or of one point a row,
        shape (points, nin), copied. With it, each layer's share of units on
        the leaky side is counted over every unit and point, from a forward
        pass in NumPy; without it, the shares of this record are NaN. They
        are the step's own when record comes between backward() and the
        step, while the weights are still those the loss was computed with.

        TypeError for a loss, held_out or x of another kind, ValueError for
        an x of another shape; RuntimeError once the records would pass 256
        MiB. A refused record leaves the recorder as it was.
        """
        loss_value = number(loss, "loss")
        held_out_value = math.nan if held_out is None else number(held_out, "held_out")
        batch = None if x is None else checked_batch(x, self._shape.nin)
        size = self._parameter_bytes + (0 if batch is None else batch.nbytes)
        if self._bytes + size > MAX_BYTES:
            raise RuntimeError(
                f"this Recorder holds {len(self):,} records of {self._shape} in {self._bytes / 2**20:,.1f} MiB; "
                f"another would pass the {MAX_BYTES // 2**20} MiB it keeps. Record every few steps, or start "
                "a new Recorder"
            )
        self._bytes += size
        self._losses.append(loss_value)
        self._held_out.append(held_out_value)
        self._weights.append(weights(self._model))
        self._gradients.append(gradients(self._model))
        self._batches.append(batch)

    def __len__(self) -> int:
        """The number of records."""
        return len(self._losses)

    @property
    def losses(self) -> npt.NDArray[np.float64]:
        """Every record's loss, in record order."""
        return np.array(self._losses, dtype=np.float64)

    @property
    def held_out_losses(self) -> npt.NDArray[np.float64]:
        """Every record's held-out loss, NaN for a record made without one."""
        return np.array(self._held_out, dtype=np.float64)

    @property
    def gradient_norms(self) -> npt.NDArray[np.float64]:
        """Each record's gradient norm of each layer, shape (records, layers)."""
        norms = [[gradient_norm(grads[block]) for block in self._blocks] for grads in self._gradients]
        return np.array(norms, dtype=np.float64).reshape(len(self), len(self._blocks))

    @property
    def leaky_shares(self) -> npt.NDArray[np.float64]:
        """Each record's share of each layer's units on the leaky side, from 0
        to 1, shape (records, layers); NaN for a record made without x.
        Computed from the records each time it is read."""
        shares = [
            [math.nan] * len(self._blocks) if batch is None else leaky_shares(values, self._shape, batch)
            for values, batch in zip(self._weights, self._batches)
        ]
        return np.array(shares, dtype=np.float64).reshape(len(self), len(self._blocks))

    def weights_at(self, k: int) -> npt.NDArray[np.float32]:
        """Record k's weights, as korvel.weights(model) gave them then, bit for
        bit, as a new array; k counts from 0, and from the end when negative.
        IndexError for a k past the records."""
        return self._weights[self._index(k)].copy()

    def draw_network(self, k: int, x: npt.NDArray[np.float32] | None = None) -> Picture:
        """korvel.draw_network's picture of the network as it was at record k:
        its weights then and, with one point x, the gradients of that step.
        IndexError for a k past the records."""
        k = self._index(k)
        return picture(self._shape, self._weights[k], self._gradients[k], x)

    def plot(self) -> Figure:
        """A matplotlib figure of three plots over the records: the loss and
        the held-out loss; each layer's gradient norm, on a log scale; each
        layer's share of units on the leaky side. Needs matplotlib (pip
        install 'korvel[plot]'); ImportError without it."""
        pyplot = needed("matplotlib.pyplot", "Recorder.plot", "matplotlib", "plot")
        figure, (losses, norms, shares) = pyplot.subplots(3, 1, sharex=True, figsize=(7, 8))
        steps = np.arange(len(self))
        losses.plot(steps, self.losses, label="loss")
        held_out = self.held_out_losses
        if not np.isnan(held_out).all():
            measured = ~np.isnan(held_out)
            losses.plot(steps[measured], held_out[measured], marker="o", label="held-out loss")
        losses.set_ylabel("loss")
        losses.legend()
        gradient_norms = self.gradient_norms
        for layer, column in enumerate(gradient_norms.T):
            norms.plot(steps, column, label=f"layer {layer}")
        if (gradient_norms > 0).any():  # a log scale of nothing but zeros has no range
            norms.set_yscale("log")
        norms.set_ylabel("gradient norm")
        norms.legend()
        counted = self.leaky_shares
        if np.isnan(counted).all():
            shares.text(
                0.5, 0.5, "no record was given its batch x", ha="center", va="center", transform=shares.transAxes
            )
        else:
            for layer, column in enumerate(counted.T):
                known = ~np.isnan(column)
                shares.plot(steps[known], column[known], label=f"layer {layer}")
            shares.legend()
        shares.set_ylim(0.0, 1.0)
        shares.set_ylabel("share on the leaky side")
        shares.set_xlabel("record")
        figure.tight_layout()
        return cast("Figure", figure)  # pyplot comes through an import by name, untyped

    def _index(self, k: object) -> int:
        try:
            index = operator.index(k)  # type: ignore[arg-type]
        except TypeError:
            raise TypeError(f"k is a record's number, an int, not {type(k).__name__}") from None
        if not -len(self) <= index < len(self):
            raise IndexError(f"k is {index}, and this Recorder holds {len(self)} records")
        return index % len(self)


def layer_blocks(shape: Shape) -> list[slice]:
    """Where each layer's weights and biases are in parameters()."""
    blocks, start = [], 0
    for nin, size in zip((shape.nin, *shape.sizes[:-1]), shape.sizes):
        blocks.append(slice(start, start + size * (nin + 1)))
        start += size * (nin + 1)
    return blocks


def gradient_norm(grads: npt.NDArray[np.float32]) -> float:
    # In float64: the squares of float32 gradients neither overflow nor
    # lose the small ones beside the large.
    wide = grads.astype(np.float64)
    return math.sqrt(float(np.dot(wide, wide)))


def leaky_shares(values: npt.NDArray[np.float32], shape: Shape, batch: npt.NDArray[np.float32]) -> list[float]:
    """Each layer's share of sums at or below 0 (or NaN) over its units and
    the batch's points, for a network of shape with weights values."""
    shares = []
    activations = batch
    for layer in split(values, shape):
        sums = weighted_sums(layer, activations)
        shares.append(float(np.mean(~(sums > 0))) if sums.size else math.nan)
        activations = rectified(sums)
    return shares


def number(value: object, argument: str) -> float:
    """value's number, for a node or a real number."""
    if isinstance(value, Node):
        return value.data()
    if isinstance(value, Real) and not isinstance(value, bool):
        return float(value)
    raise TypeError(f"record's {argument} is a Node or a number, not {type(value).__name__}")


def checked_batch(x: object, nin: int) -> npt.NDArray[np.float32]:
    """x as a batch of points, one a row, once it has shown itself one."""
    if not isinstance(x, np.ndarray):
        raise TypeError(f"record's x is a float32 array, as model(x) takes, not {type(x).__name__}")
    if x.dtype != np.float32:
        raise TypeError(f"record's x is a float32 array, as model(x) takes, not {x.dtype}")
    if x.ndim not in (1, 2) or x.shape[-1] != nin or len(x) == 0:
        raise ValueError(
            f"record's x is one point of shape ({nin},) or a batch of shape (points, {nin}), not {x.shape}"
        )
    return np.array(x if x.ndim == 2 else x[None, :], dtype=np.float32)  # a copy the caller cannot change
