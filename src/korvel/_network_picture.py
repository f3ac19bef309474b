"""draw_network(model, x): an MLP as neurons in columns and one edge per weight.

The inputs are the first column and each layer a column after it. An edge's
width grows with its weight's magnitude, relative to the network's largest,
and its colour gives the sign. Given one point x, after a reverse pass from a
loss over model(x), each edge shows its weight and gradient, and each neuron
its bias, the bias's gradient, its weighted sum and its output for x.

The layout is korvel's own (korvel._network_svg), not Graphviz's: the
columns are known in advance, and only a layout that knows them keeps each
edge's text beside its own edge.
"""
from __future__ import annotations

import importlib.util
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt
from _korvel import MLP, Node

from korvel._layer_arrays import require_mlp, split
from korvel._network import Shape, network_shape
from korvel._network_description import Circle, Edge, describe
from korvel._network_svg import network_svg
from korvel._picture import Picture, rasterised
from korvel._weights import gradients, weights

# Past this many edges a picture is a texture, not a network; past this
# many circles in a column it is taller than any screen, and its PNG takes
# seconds to make.
MAX_WEIGHTS = 500
MAX_COLUMN = 32
NO_RASTERISER = (
    "a PNG of a network's picture needs the Python package resvg-py (pip install resvg-py, or install korvel "
    "with its draw extra: pip install 'korvel[draw]'); picture.svg holds the SVG without it."
)


def draw_network(model: MLP, x: npt.NDArray[np.float32] | Sequence[Node] | None = None) -> Picture:
    """A picture of model that Jupyter and IPython show: the inputs and the
    neurons as circles, a column per layer, and one edge per weight, as wide
    as the weight is large beside the others, blue where it is positive, red
    where it is negative, grey for 0. Each neuron shows its bias.

    x is one point: a one-dimensional float32 array, or a list of nodes, of
    model's input count. With it, after a reverse pass from a loss over
    model(x), each edge also shows its weight w and its gradient dL/dw, and
    each neuron the gradient of its bias, its weighted sum and its output for
    x. A batch is not drawn: its sums differ from point to point. Draw one of
    its points, x[i]; the gradients shown are the parameters' own, whatever
    losses were summed into them.

    The picture is drawn by korvel itself, without Graphviz; its png() needs
    the package resvg-py (pip install 'korvel[draw]'). Refused with a
    ValueError past 500 weights, or past 32 inputs or neurons in a layer;
    TypeError for a model that is no MLP or an x of another kind,
    ValueError for an x of another shape."""
    model = require_mlp(model, "draw_network")
    return picture(network_shape(model), weights(model), gradients(model), x)


def picture(
    shape: Shape,
    values: npt.NDArray[np.float32],
    grads: npt.NDArray[np.float32],
    x: npt.NDArray[np.float32] | Sequence[Node] | None,
) -> Picture:
    """The picture draw_network makes of a network of shape whose weights
    are values and whose gradients are grads, both in parameters() order."""
    count = sum(nin * size for nin, size in zip((shape.nin, *shape.sizes[:-1]), shape.sizes))
    if count > MAX_WEIGHTS:
        raise ValueError(
            f"{shape} has {count:,} weights, too many to draw one edge each: draw_network draws at most "
            f"{MAX_WEIGHTS:,}. Draw a network of fewer inputs and neurons; korvel.weights(model) and "
            "korvel.gradients(model) give every weight and gradient of any network as arrays."
        )
    tallest = max(shape.nin, *shape.sizes)
    if tallest > MAX_COLUMN:
        raise ValueError(
            f"{shape} has a column of {tallest:,} circles, too many to draw: draw_network draws at most "
            f"{MAX_COLUMN} inputs or neurons a layer"
        )
    point = None if x is None else one_point(x, shape.nin)
    circles, edges = describe(split(values, shape), grads, point, shape.nin)
    return rendered(circles, edges)


def one_point(x: object, nin: int) -> npt.NDArray[np.float32]:
    """x's values, once x has shown itself one point of nin inputs."""
    if isinstance(x, np.ndarray):
        if x.dtype != np.float32:
            raise TypeError(f"draw_network's x is a float32 array, as model(x) takes, not {x.dtype}")
        if x.ndim != 1:
            raise ValueError(
                f"draw_network's x is one point, an array of shape ({nin},), not {x.shape}: "
                "draw one point of a batch, x[i]"
            )
        values = x.astype(np.float32)
    elif isinstance(x, Sequence) and not isinstance(x, str):
        wrong = next((i for i, node in enumerate(x) if not isinstance(node, Node)), None)
        if wrong is not None:
            raise TypeError(f"draw_network's x is a list of nodes, and x[{wrong}] is {type(x[wrong]).__name__}")
        values = np.array([node.data() for node in x], dtype=np.float32)
    else:
        raise TypeError(f"draw_network's x is a float32 array or a list of nodes, not {type(x).__name__}")
    if values.shape != (nin,):
        raise ValueError(f"this network takes {nin} inputs; x has {values.shape[0]}")
    return values


def rendered(circles: list[Circle], edges: list[Edge]) -> Picture:
    svg = network_svg(circles, edges)
    return Picture(svg, len(circles), len(edges), "korvel", lambda: png(svg))


def png(svg: str) -> bytes:
    if importlib.util.find_spec("resvg_py") is None:
        raise ImportError(NO_RASTERISER)
    return rasterised(svg)
