"""save and load: a network's weights in an .npz file, with its shape, so
that weights are never loaded into a network of another shape.

The file holds three arrays: "weights" (float32, in parameters() order),
"nin" (the input count) and "sizes" (the layer sizes), as in
MLP(nin, sizes).
"""
from __future__ import annotations

import os
import zipfile
import zlib

import numpy as np
import numpy.typing as npt
from _korvel import MLP

from korvel._network import Shape, network_shape, require_mlp
from korvel._weights import set_weights, weights

KEYS = ("weights", "nin", "sizes")


def save(model: MLP, path: str | os.PathLike[str]) -> None:
    """Writes model's weights and shape to path, an .npz file (the name is
    used as given). An OSError says when path cannot be written."""
    model = require_mlp(model, "save")
    shape = network_shape(model)
    values = weights(model)
    with open(path, "wb") as file:
        np.savez(file, weights=values, nin=np.int64(shape.nin), sizes=np.array(shape.sizes, dtype=np.int64))


def load(model: MLP, path: str | os.PathLike[str], *, allow_nonfinite: bool = False) -> None:
    """Sets model's weights, exactly, to those save wrote to path; the
    gradients are 0 afterwards. A file of another shape, or one that save did
    not write or that is cut short, gets a ValueError; a missing file an
    OSError; infinities and NaN are refused unless allow_nonfinite is true.
    Anything refused leaves the model as it was."""
    model = require_mlp(model, "load")
    shape = network_shape(model)
    stored_shape, values = read(path)
    if stored_shape != shape:
        raise ValueError(f"{os.fspath(path)!r} holds the weights of {stored_shape}; this model is {shape}")
    set_weights(model, values, allow_nonfinite=allow_nonfinite)


# What NumPy raises for a file that is not an .npz archive, or one cut short.
UNREADABLE = (ValueError, EOFError, zipfile.BadZipFile, zlib.error)
# The first bytes of a zip file: a member's header, or the end of an empty one.
ZIP_STARTS = (b"PK\x03\x04", b"PK\x05\x06")


def read(path: str | os.PathLike[str]) -> tuple[Shape, npt.NDArray[np.float32]]:
    try:
        with open(path, "rb") as file:
            if file.read(4) not in ZIP_STARTS:
                raise ValueError("it is not an .npz archive, which starts as a zip file does")
            file.seek(0)
            with np.load(file, allow_pickle=False) as archive:
                if not set(KEYS) <= set(archive.files):
                    raise ValueError(f"it holds the arrays {sorted(archive.files)}, not {list(KEYS)}")
                values, nin, sizes = (archive[key] for key in KEYS)
    except UNREADABLE as error:
        raise ValueError(f"{os.fspath(path)!r} is not a file that korvel.save wrote: {error}") from error
    if not (values.dtype.kind == "f" and values.dtype.itemsize == 4 and values.ndim == 1):
        raise ValueError(f"{os.fspath(path)!r} holds weights of {values.dtype} in shape {values.shape}, not float32")
    if not (nin.dtype.kind == "i" and nin.ndim == 0 and sizes.dtype.kind == "i" and sizes.ndim == 1):
        raise ValueError(f"{os.fspath(path)!r} holds no network shape: nin {nin!r}, sizes {sizes!r}")
    return Shape(int(nin), tuple(int(size) for size in sizes)), values
