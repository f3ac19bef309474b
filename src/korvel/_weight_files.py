"""save and load: a network's weights in an .npz file, with its shape, so
that weights are never loaded into a network of another shape.

The file holds three arrays: "weights" (float32, in parameters() order),
"nin" (the input count) and "sizes" (the layer sizes), as in
MLP(nin, sizes). Saved with an optimizer, it also holds "optimizer", the
optimizer's class name, and its state_dict() with each name prefixed by
"optimizer.", so that training can go on where it stopped.
"""
from __future__ import annotations

import math
import os
import zipfile
import zlib
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
from _korvel import MLP

from korvel import _native
from korvel._atomic_file import checked_path, write_atomically
from korvel._network import Shape, network_shape, require_mlp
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
    stored = read(path, network_shape(model), _native.count(model), optimizer is not None)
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
    # The weights and the state in one call (Note [Updates an interrupt
    # cannot split], bindings.h).
    _native.set_values(model, values, vars(optimizer), state)


def require_optimizer_of(model: MLP, optimizer: object, function: str) -> None:
    if not isinstance(optimizer, Optimizer):
        raise TypeError(f"{function} takes an optimizer of korvel.optim, not {type(optimizer).__name__}")
    if optimizer.model is not model:
        raise ValueError(f"{function} was given the optimizer of another model, whose state is not this one's")


# What reading raises for a file that is not an .npz archive, or one cut short.
UNREADABLE = (ValueError, EOFError, zipfile.BadZipFile, zlib.error)
# The first bytes of a zip file: a member's header, or the end of an empty one.
ZIP_STARTS = (b"PK\x03\x04", b"PK\x05\x06")
# save writes seven members at most; a file of many more is none of its.
MOST_MEMBERS = 32
# The longest optimizer name a file may hold, in characters.
LONGEST_NAME = 64
# NumPy's .npy header readers, whose types its stubs leave out in some versions.
NPY_FORMAT: Any = np.lib.format


@dataclass(frozen=True)
class Stored:
    """What a file that save wrote holds."""

    shape: Shape
    values: npt.NDArray[np.float32]
    optimizer: str | None
    optimizer_state: dict[str, npt.NDArray[Any]]


def read(path: str, model_shape: Shape, count: int, with_optimizer: bool) -> Stored:
    """The network, and the optimizer's state where with_optimizer, that
    path holds, for a model of model_shape and count parameters. Every array
    is read only once its header has shown it to be one that such a model
    can take, so that a damaged or hostile file costs no more than the
    model's own weights."""
    try:
        with open(path, "rb") as file:
            if file.read(4) not in ZIP_STARTS:
                raise ValueError("it is not an .npz archive, which starts as a zip file does")
            file.seek(0)
            with zipfile.ZipFile(file) as archive:
                members = Members(archive)
                shape = Shape(int(members.array("nin", scalar_int)), tuple(int(size) for size in members.array(
                    "sizes", lambda dtype, dims: ints_of_length(dtype, dims, len(model_shape.sizes)))))
                if shape != model_shape:
                    raise Refused(f"holds the weights of {shape}; this model is {model_shape}")
                values = members.array("weights", lambda dtype, dims: float32_of_length(dtype, dims, count))
                optimizer, state = None, {}
                if with_optimizer and OPTIMIZER in members.names:
                    optimizer = str(members.array(OPTIMIZER, optimizer_name))
                    state = {
                        name[len(OPTIMIZER_PREFIX):]: members.array(name, lambda d, dims: state_of(d, dims, count))
                        for name in members.names
                        if name.startswith(OPTIMIZER_PREFIX)
                    }
    except Refused as refusal:
        raise ValueError(f"{path!r} {refusal}") from None
    except UNREADABLE as error:
        raise ValueError(f"{path!r} is not a file that korvel.save wrote: {error}") from error
    return Stored(shape, values, optimizer, state)


class Refused(Exception):
    """What a file holds that this model cannot take, said after the file's name."""


class Members:
    """The arrays of an .npz archive by name, each read only once its
    header, its type and its shape, has been accepted."""

    def __init__(self, archive: zipfile.ZipFile) -> None:
        members = archive.infolist()
        if len(members) > MOST_MEMBERS:
            raise ValueError(f"it holds {len(members)} members, where save writes at most {MOST_MEMBERS}")
        self.archive = archive
        self.names = [member.filename[: -len(".npy")] for member in members if member.filename.endswith(".npy")]
        if not set(KEYS) <= set(self.names):
            raise ValueError(f"it holds the arrays {sorted(self.names)}, not {list(KEYS)}")

    def array(self, name: str, accepts: Callable[[np.dtype[Any], tuple[int, ...]], str | None]) -> npt.NDArray[Any]:
        """The array name, if accepts(dtype, shape) finds nothing wrong with it."""
        with self.archive.open(name + ".npy") as member:
            version = NPY_FORMAT.read_magic(member)
            if version == (1, 0):
                dims, fortran_order, dtype = NPY_FORMAT.read_array_header_1_0(member)
            elif version == (2, 0):
                dims, fortran_order, dtype = NPY_FORMAT.read_array_header_2_0(member)
            else:
                raise ValueError(f"its array {name!r} is in the .npy format {version}, which save does not write")
            wrong = None if dtype.hasobject else accepts(dtype, dims)
            if dtype.hasobject or wrong is not None:
                raise Refused(f"holds {name!r} as {dtype.str} of shape {abbreviated(dims)}, not {wrong or 'numbers'}")
            size = math.prod(dims) * dtype.itemsize
            data = member.read(size)
            if len(data) != size:
                raise ValueError(f"its array {name!r} is cut short")
        return np.frombuffer(data, dtype=dtype).reshape(dims, order="F" if fortran_order else "C")


def abbreviated(dims: tuple[int, ...]) -> str:
    """A shape as a tuple, its middle left out where it has many dimensions."""
    if len(dims) <= 4:
        return str(dims)
    return f"({dims[0]}, {dims[1]}, ..., {dims[-1]}) of {len(dims)} dimensions"


def scalar_int(dtype: np.dtype[Any], dims: tuple[int, ...]) -> str | None:
    return None if dtype.kind == "i" and dims == () else "an integer"


def ints_of_length(dtype: np.dtype[Any], dims: tuple[int, ...], length: int) -> str | None:
    return None if dtype.kind == "i" and dims == (length,) else f"{length} layer sizes, as this model has"


def float32_of_length(dtype: np.dtype[Any], dims: tuple[int, ...], length: int) -> str | None:
    return None if dtype.kind == "f" and dtype.itemsize == 4 and dims == (length,) else f"float32 of shape ({length},)"


def optimizer_name(dtype: np.dtype[Any], dims: tuple[int, ...]) -> str | None:
    return None if dtype.kind == "U" and dims == () and dtype.itemsize <= 4 * LONGEST_NAME else "an optimizer's name"


def state_of(dtype: np.dtype[Any], dims: tuple[int, ...], length: int) -> str | None:
    """An optimizer's state: a count, or one number per parameter."""
    return None if dtype.itemsize <= 8 and dims in ((), (length,)) else f"numbers of shape () or ({length},)"
