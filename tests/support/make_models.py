#!/usr/bin/python3
"""Builds tiny ONNX models for the tests: make_models.py OUTDIR NAME...

Each NAME becomes OUTDIR/NAME.onnx. Run with the system interpreter (/usr/bin/python3), which has Debian's
python3-onnx and numpy. The weights are fixed formulas, never random, so a test can recompute an output by
hand. Every model keeps to IR version 7 and opset 11, which both ONNX Runtime and OpenCV's DNN module read.
To add a model, write a builder that returns a ModelProto (or the file's bytes, for what the onnx package
will not write) and list it in MODELS.

The stand-ins of the installed networks follow the contracts in models/README.md (each builder names its
section); the ones whose names say "breaks" each break one rule of a contract, for the refusal tests.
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


def _const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def _grid_rows(prefix, src, channels, nodes, inits, shape):
    """[1,C,h,w] -> Transpose -> [1,h,w,C] -> Reshape -> [1,h*w,C]: one row per cell, row-major cells."""
    nodes.append(helper.make_node("Transpose", [src], [prefix + "_t"], perm=[0, 2, 3, 1]))
    inits.append(numpy_helper.from_array(np.array(shape, dtype=np.int64), prefix + "_shape"))
    nodes.append(helper.make_node("Reshape", [prefix + "_t", prefix + "_shape"], [prefix]))


def detector_grid(names=None):
    """models/README.md, "Person detector": data [1,3,416,416] -> per stride s in 8, 16, 32, 64 a class-score
    output [1, G*G, 80] and an edge-distribution output [1, G*G, 32] (G = 416 // s), named p0_cls8, p1_dis8,
    p2_cls16, ... so that OpenCV, which lists outputs in the byte order of their names, lists them in that
    order. `names` replaces those eight names, in the same order.

    Each cell's scores come from its mean normalised colour (AveragePool over the cell): only the stride-32
    level scores, class 0 ("person") = sigmoid(4 (r - 1)) and class 33 ("kite") = sigmoid(4 (g - 1)); every
    other class and level is sigmoid(-30). Every edge distribution has the logits [0, 10, 0, 0, 0, 0, 0, 0],
    an expected bin of (e^10 + 27) / (e^10 + 7), so a box reaches about one stride from its anchor each way.
    """
    nodes, inits, outputs = [], [], []
    for level, s in enumerate((8, 16, 32, 64)):
        g = 416 // s
        cls_name, dis_name = "p%d_cls%d" % (2 * level, s), "p%d_dis%d" % (2 * level + 1, s)
        if names:
            cls_name, dis_name = names[2 * level], names[2 * level + 1]
        pool = "pool%d" % s
        nodes.append(helper.make_node("AveragePool", ["data"], [pool], kernel_shape=[s, s], strides=[s, s]))
        w = np.zeros((80, 3, 1, 1), dtype=np.float32)
        b = np.full(80, -30.0, dtype=np.float32)
        if s == 32:
            w[0, 0, 0, 0], b[0] = 4.0, -4.0
            w[33, 1, 0, 0], b[33] = 4.0, -4.0
        inits += [_const("wc%d" % s, w), _const("bc%d" % s, b)]
        nodes.append(helper.make_node("Conv", [pool, "wc%d" % s, "bc%d" % s], ["c%d" % s], kernel_shape=[1, 1]))
        nodes.append(helper.make_node("Sigmoid", ["c%d" % s], ["sig%d" % s]))
        _grid_rows(cls_name, "sig%d" % s, 80, nodes, inits, [1, g * g, 80])
        bd = np.tile(np.array([0, 10, 0, 0, 0, 0, 0, 0], dtype=np.float32), 4)
        inits += [_const("wd%d" % s, np.zeros((32, 3, 1, 1))), _const("bd%d" % s, bd)]
        nodes.append(helper.make_node("Conv", [pool, "wd%d" % s, "bd%d" % s], ["d%d" % s], kernel_shape=[1, 1]))
        _grid_rows(dis_name, "d%d" % s, 32, nodes, inits, [1, g * g, 32])
        outputs += [helper.make_tensor_value_info(cls_name, TensorProto.FLOAT, [1, g * g, 80]),
                    helper.make_tensor_value_info(dis_name, TensorProto.FLOAT, [1, g * g, 32])]
    return _model("detector_grid", nodes,
                  [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 416, 416])], outputs, inits)


def face_grid(height, width, outputs=("cls", "obj", "bbox", "kps")):
    """models/README.md, "Face detector": on an unscaled BGR input [1,3,H,W] (H, W multiples of 32, or names
    for a model that takes any such size), per stride s in 8, 16, 32 the outputs cls_s, obj_s [1,N,1],
    bbox_s [1,N,4] and kps_s [1,N,10], N = (H/s)(W/s); `outputs` limits them to those kinds.

    Only stride 32 scores: cls = obj = sigmoid(0.05 (B + R - G - 400)) of the cell's mean colour, so a
    magenta cell (255, 0, 255) scores about 0.996 and grey or black ones about 0. Every cell's box is
    (0.5, 0.5, ln 2, ln 2): centred on the cell, 64 px square; landmarks are 0.
    """
    nodes, inits, outputs, kinds = [], [], [], outputs
    dynamic = isinstance(height, str)
    for s in (8, 16, 32):
        n = "N%d" % s if dynamic else (height // s) * (width // s)
        pool = "pool%d" % s
        nodes.append(helper.make_node("AveragePool", ["input"], [pool], kernel_shape=[s, s], strides=[s, s]))
        w = np.zeros((1, 3, 1, 1), dtype=np.float32)
        b = np.array([-30.0], dtype=np.float32)
        if s == 32:
            w[0, :, 0, 0] = [0.05, -0.05, 0.05]
            b[0] = -20.0
        inits += [_const("wf%d" % s, w), _const("bf%d" % s, b)]
        nodes.append(helper.make_node("Conv", [pool, "wf%d" % s, "bf%d" % s], ["f%d" % s], kernel_shape=[1, 1]))
        nodes.append(helper.make_node("Sigmoid", ["f%d" % s], ["p%d" % s]))
        _grid_rows("cls_%d" % s, "p%d" % s, 1, nodes, inits, [1, -1, 1])
        _grid_rows("obj_%d" % s, "p%d" % s, 1, nodes, inits, [1, -1, 1])
        for name, bias in (("bbox", [0.5, 0.5, float(np.log(2.0)), float(np.log(2.0))]), ("kps", [0.0] * 10)):
            c = len(bias)
            inits += [_const("w%s%d" % (name, s), np.zeros((c, 3, 1, 1))), _const("b%s%d" % (name, s), bias)]
            nodes.append(helper.make_node("Conv", [pool, "w%s%d" % (name, s), "b%s%d" % (name, s)],
                                          ["%s%d" % (name, s)], kernel_shape=[1, 1]))
            _grid_rows("%s_%d" % (name, s), "%s%d" % (name, s), c, nodes, inits, [1, -1, c])
        for name, c in (("cls", 1), ("obj", 1), ("bbox", 4), ("kps", 10)):
            if name not in kinds:
                continue
            outputs.append(helper.make_tensor_value_info("%s_%d" % (name, s), TensorProto.FLOAT, [1, n, c]))
    return _model("face_grid", nodes,
                  [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, height, width])], outputs, inits)


def reid(weights, bias, input_shape=(1, 3, 256, 128)):
    """models/README.md, "Person re-identification": input [1,3,256,128] -> GlobalAveragePool -> Flatten ->
    Gemm(W [4,3] transposed, b [4]) -> output [1,4]."""
    nodes = [helper.make_node("GlobalAveragePool", ["input"], ["pool"]),
             helper.make_node("Flatten", ["pool"], ["flat"], axis=1),
             helper.make_node("Gemm", ["flat", "w", "b"], ["output"], transB=1)]
    return _model("reid", nodes,
                  [helper.make_tensor_value_info("input", TensorProto.FLOAT, list(input_shape))],
                  [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 4])],
                  [_const("w", weights), _const("b", bias)])


def reid_pool():
    """The embedding of a region is the unit vector of (r, g, b, r + g + b + 0.5), r g b its mean normalised
    colour ((x / 255 - mean) / std per channel, mean 0.485 0.456 0.406, std 0.229 0.224 0.225)."""
    return reid([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]], [0, 0, 0, 0.5])


def reid_zero():
    """Always the zero vector."""
    return reid(np.zeros((4, 3)), np.zeros(4))


def _segmenter(name, weight, bias, pool, sigmoid, side_in=192):
    """models/README.md, "Person segmenter": data [1,3,192,192] -> (AveragePool pool x pool when pool > 1) ->
    Conv 1x1 (one output channel per row of `weight`) -> (Sigmoid) -> prob [1,C,192/pool,192/pool]."""
    nodes, src = [], "data"
    if pool > 1:
        nodes.append(helper.make_node("AveragePool", ["data"], ["pooled"], kernel_shape=[pool, pool],
                                      strides=[pool, pool]))
        src = "pooled"
    nodes.append(helper.make_node("Conv", [src, "w", "b"], ["logits" if sigmoid else "prob"], kernel_shape=[1, 1]))
    if sigmoid:
        nodes.append(helper.make_node("Sigmoid", ["logits"], ["prob"]))
    side, channels = side_in // pool, len(bias)
    return _model(name, nodes, [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, side_in, side_in])],
                  [helper.make_tensor_value_info("prob", TensorProto.FLOAT, [1, channels, side, side])],
                  [_const("w", np.asarray(weight).reshape(channels, 3, 1, 1)), _const("b", bias)])


def segmenter_red():
    """The person segmenter's contract, red is a person: on the normalised RGB input (v / 255 - 0.5) / 0.5, per
    pixel channel 1 = sigmoid(8 (r - g - b - 2)) and channel 0 = 1 - channel 1, at 192 x 192. Pure red scores
    sigmoid(8), black sigmoid(-8), blue, green and white sigmoid(-24)."""
    return _segmenter("segmenter_red", [[-8, 8, 8], [8, -8, -8]], [16, -16], 1, True)


def segmenter_linear():
    """The person segmenter's contract with the red level as the probability: channel 1 is each 4 x 4 cell's
    mean of 0.5 r + 0.5 (R / 255 of the resized input), channel 0 is 0, at 48 x 48."""
    return _segmenter("segmenter_linear", [[0, 0, 0], [0.5, 0, 0]], [0, 0.5], 4, False)


def segmenter_breaks_input_size():
    """segmenter_red's network declared for a 256 x 256 input."""
    return _segmenter("segmenter_breaks_input_size", [[-8, 8, 8], [8, -8, -8]], [16, -16], 1, True, side_in=256)


def segmenter_breaks_channels():
    """A segmenter whose output has the person channel only, [1,1,192,192]: channel 1 is missing."""
    return _segmenter("segmenter_breaks_channels", [[8, -8, -8]], [-16], 1, True)


def segmenter_input_name_not_utf8():
    """segmenter_breaks_input_size with its input named by the bytes "in", ff fe, "put", which are not UTF-8:
    protobuf writes names unchecked, so a model file may carry any bytes there. Returned as file bytes."""
    model = segmenter_breaks_input_size()
    placeholder, name = b"in__put", b"in\xff\xfeput"
    for value in model.graph.input:
        value.name = placeholder.decode()
    for node in model.graph.node:
        node.input[:] = [placeholder.decode() if i == "data" else i for i in node.input]
    onnx.checker.check_model(model)
    data = model.SerializeToString()
    assert data.count(placeholder) == 2, "the placeholder must name the input and its one reader only"
    return data.replace(placeholder, name)


def detector_breaks_output_order():
    """detector_grid with outputs named by stride as cls_pred_stride_S and dis_pred_stride_S: in the graph
    they alternate, but by name OpenCV lists the stride-16 class scores first."""
    return detector_grid(["%s_pred_stride_%d" % (kind, s) for s in (8, 16, 32, 64) for kind in ("cls", "dis")])


MODELS = {
    "segmenter_red": segmenter_red,
    "segmenter_linear": segmenter_linear,
    "tiny_conv": tiny_conv,
    "detector_grid": detector_grid,
    "face_grid_320x192": lambda: face_grid(192, 320),
    "face_grid_dynamic": lambda: face_grid("H", "W"),
    "reid_pool": reid_pool,
    "reid_zero": reid_zero,
    "segmenter_breaks_input_size": segmenter_breaks_input_size,
    "segmenter_breaks_channels": segmenter_breaks_channels,
    "detector_breaks_output_order": detector_breaks_output_order,
    "segmenter_input_name_not_utf8": segmenter_input_name_not_utf8,
    "face_breaks_outputs": lambda: face_grid("H", "W", outputs=("cls", "obj", "bbox")),
    "reid_breaks_input_shape": lambda: reid(np.eye(4, 3), np.zeros(4), input_shape=(1, 3, 128, 256)),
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
        model = MODELS[name]()
        path = os.path.join(outdir, name + ".onnx")
        if isinstance(model, bytes):
            with open(path, "wb") as out:
                out.write(model)
        else:
            onnx.save(model, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
