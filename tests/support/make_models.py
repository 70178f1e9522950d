#!/usr/bin/python3
"""Builds tiny ONNX models for the tests: make_models.py OUTDIR NAME...

Each NAME becomes OUTDIR/NAME.onnx. Run with the system interpreter (/usr/bin/python3), which has Debian's
python3-onnx and numpy. The weights are fixed formulas, never random, so a test can recompute an output by
hand. Every model keeps to IR version 7 and opset 11, which both ONNX Runtime and OpenCV's DNN module read.
To add a model, write a builder that returns a ModelProto and list it in MODELS.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

IR_VERSION = 7
OPSET = 11


def _model(name, nodes, inputs, outputs, initializers):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=initializers)
    model = helper.make_model(graph, producer_name="kovtan-tests",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def tiny_conv():
    """input [1,3,8,8] -> Conv(2 filters, 3x3, pads 1, stride 1) -> Relu -> output [1,2,8,8].

    weight[o][c][kh][kw] = (o*27 + c*9 + kh*3 + kw - 27) / 32 and bias = [0.5, -0.25]: small binary fractions,
    so the float32 sums are exact and a hand computation in double matches to the last bit.
    """
    weight = ((np.arange(54, dtype=np.float64) - 27.0) / 32.0).reshape(2, 3, 3, 3).astype(np.float32)
    bias = np.array([0.5, -0.25], dtype=np.float32)
    conv = helper.make_node("Conv", ["input", "weight", "bias"], ["conv"], name="conv",
                            kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[1, 1], dilations=[1, 1],
                            group=1)
    relu = helper.make_node("Relu", ["conv"], ["output"], name="relu")
    return _model(
        "tiny_conv", [conv, relu],
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 8, 8])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 2, 8, 8])],
        [numpy_helper.from_array(weight, "weight"), numpy_helper.from_array(bias, "bias")])


MODELS = {
    "tiny_conv": tiny_conv,
}


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: make_models.py OUTDIR NAME...\nmodels: %s\n" % ", ".join(sorted(MODELS)))
        return 2
    outdir, names = argv[1], argv[2:]
    unknown = [n for n in names if n not in MODELS]
    if unknown:
        sys.stderr.write("unknown model %s; models: %s\n" % (", ".join(unknown), ", ".join(sorted(MODELS))))
        return 2
    os.makedirs(outdir, exist_ok=True)
    for name in names:
        onnx.save(MODELS[name](), os.path.join(outdir, name + ".onnx"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
