"""save and load: a network's weights in an .npz file, with its shape, so
that weights are never loaded into a network of another shape.

The file holds three arrays: "weights" (float32, in parameters() order),
"nin" (the input count) and "sizes" (the layer sizes), as in
MLP(nin, sizes). Saved with an optimizer, it also holds "optimizer", the
optimizer's class name, and its state_dict() with each name prefixed by
"optimizer.", so that training can go on where it stopped.
"""
from __future__ import annotations

import os
import zipfile
import zlib
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
from _korvel import MLP

from korvel._atomic_file import checked_path, write_atomically
from korvel._network import Shape, network_shape, require_mlp
from korvel import _native
from korvel._weights import checked_values, set_weights, weights
from korvel.optim._optimizer import Optimizer

KEYS = ("weights", "nin", "sizes")
OPTIMIZER = "optimizer"
OPTIMIZER_PREFIX = "optimizer."


def save(model: MLP, path: str | os.PathLike[str], *, optimizer: Optimizer | None = None) -> None:
    """Writes model's weights and shape to path, an .npz file (the name is
    used as given), with the state of optimizer, which steps model, when one
    is given. An OSError says when path cannot be written.

    The file is written in full beside path first and then put in its place,
    so that a save that fails in any way (a full disk, an error, a killed
    process) leaves the file that was there as it was; the permissions of
    that file are kept."""
    model = require_mlp(model, "save")
    path = checked_path(path, "save")
    if optimizer is not None:
        require_optimizer_of(model, optimizer, "save")
    shape = network_shape(model)
    # Any: savez takes its arrays as keywords beside a keyword of its own.
    arrays: dict[str, Any] = {
        "weights": weights(model), "nin": np.int64(shape.nin), "sizes": np.array(shape.sizes, dtype=np.int64)
    }
    if optimizer is not None:
        arrays[OPTIMIZER] = np.array(type(optimizer).__name__)
        arrays.update({OPTIMIZER_PREFIX + name: array for name, array in optimizer.state_dict().items()})
    write_atomically(path, lambda file: np.savez(file, **arrays))


def load(
    model: MLP, path: str | os.PathLike[str], *, allow_nonfinite: bool = False, optimizer: Optimizer | None = None
) -> None:
    """Sets model's weights, exactly, to those save wrote to path; the
    gradients are 0 afterwards. With an optimizer, which steps model, its
    state is set too, exactly, from a file saved with an optimizer of the
    same class. A file of another shape, or one that save did not write or
    that is cut short, or one without that optimizer's state, gets a
    ValueError; a missing file an OSError; infinities and NaN are refused
    unless allow_nonfinite is true. Anything refused leaves the model and
    the optimizer as they were."""
    model = require_mlp(model, "load")
    path = checked_path(path, "load")
    if optimizer is not None:
        require_optimizer_of(model, optimizer, "load")
    shape = network_shape(model)
    stored = read(path)
    if stored.shape != shape:
        raise ValueError(f"{os.fspath(path)!r} holds the weights of {stored.shape}; this model is {shape}")
    if optimizer is None:
        set_weights(model, stored.values, allow_nonfinite=allow_nonfinite)
        return
    kind = type(optimizer).__name__
    if stored.optimizer is None:
        raise ValueError(f"{os.fspath(path)!r} holds no optimizer's state: save(..., optimizer=...) keeps one")
    if stored.optimizer != kind:
        raise ValueError(f"{os.fspath(path)!r} holds the state of {stored.optimizer}, not of {kind}")
    state = optimizer.prepared_state(stored.optimizer_state)
    values = checked_values(stored.values, _native.count(model), allow_nonfinite)
    # The weights and the state in one call, which no interrupt can split.
    _native.set_values(model, values, vars(optimizer), state)


def require_optimizer_of(model: MLP, optimizer: object, function: str) -> None:
    if not isinstance(optimizer, Optimizer):
        raise TypeError(f"{function} takes an optimizer of korvel.optim, not {type(optimizer).__name__}")
    if optimizer.model is not model:
        raise ValueError(f"{function} was given the optimizer of another model, whose state is not this one's")


# What NumPy raises for a file that is not an .npz archive, or one cut short.
UNREADABLE = (ValueError, EOFError, zipfile.BadZipFile, zlib.error)
# The first bytes of a zip file: a member's header, or the end of an empty one.
ZIP_STARTS = (b"PK\x03\x04", b"PK\x05\x06")


@dataclass(frozen=True)
class Stored:
    """What a file that save wrote holds."""

    shape: Shape
    values: npt.NDArray[np.float32]
    optimizer: str | None
    optimizer_state: dict[str, npt.NDArray[Any]]


def read(path: str | os.PathLike[str]) -> Stored:
    try:
        with open(path, "rb") as file:
            if file.read(4) not in ZIP_STARTS:
                raise ValueError("it is not an .npz archive, which starts as a zip file does")
            file.seek(0)
            with np.load(file, allow_pickle=False) as archive:
                if not set(KEYS) <= set(archive.files):
                    raise ValueError(f"it holds the arrays {sorted(archive.files)}, not {list(KEYS)}")
                values, nin, sizes = (archive[key] for key in KEYS)
                optimizer = archive[OPTIMIZER] if OPTIMIZER in archive.files else None
                state = {
                    key[len(OPTIMIZER_PREFIX) :]: archive[key]
                    for key in archive.files
                    if key.startswith(OPTIMIZER_PREFIX)
                }
    except UNREADABLE as error:
        raise ValueError(f"{os.fspath(path)!r} is not a file that korvel.save wrote: {error}") from error
    if not (values.dtype.kind == "f" and values.dtype.itemsize == 4 and values.ndim == 1):
        raise ValueError(f"{os.fspath(path)!r} holds weights of {values.dtype} in shape {values.shape}, not float32")
    if not (nin.dtype.kind == "i" and nin.ndim == 0 and sizes.dtype.kind == "i" and sizes.ndim == 1):
        raise ValueError(f"{os.fspath(path)!r} holds no network shape: nin {nin!r}, sizes {sizes!r}")
    if optimizer is not None and not (optimizer.dtype.kind == "U" and optimizer.ndim == 0):
        raise ValueError(f"{os.fspath(path)!r} holds no optimizer's name: {optimizer!r}")
    shape = Shape(int(nin), tuple(int(size) for size in sizes))
    return Stored(shape, values, None if optimizer is None else str(optimizer), state)
