"""An MLP written as an ONNX model, with the package onnx alone.

Each layer is a Gemm, x times the transposed weight matrix plus the biases,
followed by a LeakyRelu of korvel's slope; the last layer is rectified too,
as korvel's network is. The model takes a batch: x of shape (N, nin), one
point a row, gives y of shape (N, last size).
"""
from __future__ import annotations

import os
from importlib.metadata import version
from typing import Any, BinaryIO

from _korvel import MLP

from korvel._atomic_file import checked_path, write_atomically
from korvel._extras import needed
from korvel._layer_arrays import layer_arrays, require_mlp
from korvel._network import network_shape
from korvel._slope import SLOPE

# Gemm and LeakyRelu are as they are now since opset 13; IR version 7 is
# the one that goes with it, which every runtime of the last years reads.
OPSET = 13
IR_VERSION = 7


def to_onnx(model: MLP, path: str | os.PathLike[str]) -> None:
    """Writes model to path as an ONNX model: input "x", float32 of shape
    (N, nin), one point a row; output "y", of shape (N, last layer size);
    each layer a Gemm with model's weights, exactly, followed by a LeakyRelu
    of alpha 0.2 (the float32 korvel computes with), the last one too.

    The file is written in full beside path, then put in its place, as save
    writes. ImportError without the package onnx (pip install
    'korvel[onnx]'); TypeError for a model that is no MLP or a path that is
    no str or os.PathLike; OSError when path cannot be written."""
    model = require_mlp(model, "to_onnx")
    path = checked_path(path, "to_onnx")
    onnx = needed("onnx", "korvel.to_onnx", "the package onnx", "onnx")
    proto = onnx_model(onnx, model)
    onnx.checker.check_model(proto)
    data = proto.SerializeToString()

    def write(file: BinaryIO) -> None:
        file.write(data)

    write_atomically(path, write)


def onnx_model(onnx: Any, model: MLP) -> Any:
    """The ModelProto of model."""
    helper, numpy_helper = onnx.helper, onnx.numpy_helper
    shape = network_shape(model)
    nodes, initializers = [], []
    current = "x"
    layers = layer_arrays(model)
    for k, layer in enumerate(layers):
        weights, biases, total = f"layer{k}.weight", f"layer{k}.bias", f"layer{k}.sum"
        output = "y" if k == len(layers) - 1 else f"layer{k}.out"
        initializers += [numpy_helper.from_array(layer.weights, weights), numpy_helper.from_array(layer.biases, biases)]
        nodes += [
            helper.make_node("Gemm", [current, weights, biases], [total], name=f"layer{k}", transB=1),
            helper.make_node("LeakyRelu", [total], [output], name=f"layer{k}.rectifier", alpha=float(SLOPE)),
        ]
        current = output
    graph = helper.make_graph(
        nodes,
        str(shape),
        [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, ["N", shape.nin])],
        [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, ["N", shape.sizes[-1]])],
        initializers,
    )
    return helper.make_model(
        graph,
        opset_imports=[helper.make_opsetid("", OPSET)],
        ir_version=IR_VERSION,
        producer_name="korvel",
        producer_version=version("korvel"),
    )
