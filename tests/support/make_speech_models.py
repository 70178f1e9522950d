#!/usr/bin/python3
"""Builds the tiny speech recogniser for the tests: make_speech_models.py OUTDIR [VARIANT]

Writes OUTDIR/speech_en.onnx and OUTDIR/speech_en_tokens.txt, the two files an install's models folder holds.
Run with the system interpreter (/usr/bin/python3), which has Debian's python3-onnx and numpy. A VARIANT
(one of VARIANTS) writes a network that breaks one rule of the contract, for the refusal tests.

The network keeps the contract of models/README.md, "Speech recogniser": a fixed-weight CTC model with inputs
"audio_signal" float [1, 80, T] (normalised log-mel bands) and "length" int64 [1] (valid frames), output
"logprobs" float [1, ceil(T / 8), 3] (log-probabilities, one frame per 8 feature frames), and a token list
of "<token> <id>" lines. Token 0 is the blank "<blk>", 1 is "\u2581lo", 2 is "\u2581hi".
Frames at or past "length" are zeroed before anything else, so the length input really counts. Per output
frame the logits are: blank 0.5; "lo" 4 x the mean of the bands peaking between 150 and 600 Hz; "hi" 4 x the
mean of the bands peaking between 1500 and 5000 Hz, averaged over the frame's 8 feature frames. Features are
normalised per band over the chunk, so a band that carries a tone for part of the chunk reads positive there
and negative elsewhere: a low tone says "lo", a high tone "hi", silence the blank.
"""

import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

IR_VERSION = 7
OPSET = 11
N_MELS = 80
FRAME_STRIDE = 8
TOKENS = ["<blk>", "\u2581lo", "\u2581hi"]
LOW_BAND_HZ = (150.0, 600.0)
HIGH_BAND_HZ = (1500.0, 5000.0)
GAIN = 4.0
BLANK_LOGIT = 0.5


def _hz_to_mel(f):
    return f / (200.0 / 3.0) if f < 1000.0 else 15.0 + math.log(f / 1000.0) / (math.log(6.4) / 27.0)


def _mel_to_hz(m):
    return 1000.0 * math.exp((math.log(6.4) / 27.0) * (m - 15.0)) if m >= 15.0 else m * (200.0 / 3.0)


def band_peaks_hz():
    top = _hz_to_mel(8000.0)
    return [_mel_to_hz(top * (i + 1) / (N_MELS + 1)) for i in range(N_MELS)]


def band_weights():
    weights = np.zeros((len(TOKENS), N_MELS), dtype=np.float32)
    peaks = band_peaks_hz()
    for row, (lo, hi) in ((1, LOW_BAND_HZ), (2, HIGH_BAND_HZ)):
        bands = [i for i, f in enumerate(peaks) if lo <= f <= hi]
        weights[row, bands] = 1.0 / len(bands)
    return weights


# Each breaks one rule: the signal input under another name; a third input beside the two.
VARIANTS = {
    "breaks_input_name": {"signal": "features"},
    "breaks_input_count": {"extra_input": True},
}


def speech_en(signal="audio_signal", extra_input=False):
    c = lambda name, value, dtype: numpy_helper.from_array(np.array(value, dtype=dtype), name)
    initializers = [
        numpy_helper.from_array(band_weights(), "band_weights"),
        c("time_axis", 2, np.int64),
        c("zero", 0, np.int64),
        c("one", 1, np.int64),
        c("gain", np.full((1, len(TOKENS), 1), GAIN), np.float32),
        c("bias", np.array([BLANK_LOGIT, 0.0, 0.0]).reshape(1, len(TOKENS), 1), np.float32),
    ]
    nodes = [
        helper.make_node("Shape", [signal], ["shape"]),
        helper.make_node("Gather", ["shape", "time_axis"], ["frames"], axis=0),
        helper.make_node("Range", ["zero", "frames", "one"], ["frame_index"]),
        helper.make_node("Less", ["frame_index", "length"], ["is_valid"]),
        helper.make_node("Cast", ["is_valid"], ["valid_mask"], to=TensorProto.FLOAT),
        helper.make_node("Mul", [signal, "valid_mask"], ["masked"]),
        helper.make_node("MatMul", ["band_weights", "masked"], ["scores"]),
        helper.make_node("AveragePool", ["scores"], ["pooled"], kernel_shape=[FRAME_STRIDE],
                         strides=[FRAME_STRIDE], pads=[0, FRAME_STRIDE - 1], count_include_pad=0),
        helper.make_node("Mul", ["pooled", "gain"], ["scaled"]),
        helper.make_node("Add", ["scaled", "bias"], ["logits_ct"]),
        helper.make_node("Transpose", ["logits_ct"], ["logits"], perm=[0, 2, 1]),
        helper.make_node("LogSoftmax", ["logits"], ["logprobs"], axis=2),
    ]
    inputs = [helper.make_tensor_value_info(signal, TensorProto.FLOAT, [1, N_MELS, "T"]),
              helper.make_tensor_value_info("length", TensorProto.INT64, [1])]
    if extra_input:
        inputs.append(helper.make_tensor_value_info("sample_rate", TensorProto.INT64, [1]))
    graph = helper.make_graph(
        nodes, "speech_en", inputs,
        [helper.make_tensor_value_info("logprobs", TensorProto.FLOAT, [1, "T_out", len(TOKENS)])],
        initializer=initializers)
    model = helper.make_model(graph, producer_name="kovtan-tests", opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def main(argv):
    if len(argv) not in (2, 3) or (len(argv) == 3 and argv[2] not in VARIANTS):
        sys.stderr.write("usage: make_speech_models.py OUTDIR [%s]\n" % "|".join(sorted(VARIANTS)))
        return 2
    outdir = argv[1]
    os.makedirs(outdir, exist_ok=True)
    onnx.save(speech_en(**VARIANTS.get(argv[2] if len(argv) == 3 else "", {})), os.path.join(outdir, "speech_en.onnx"))
    with open(os.path.join(outdir, "speech_en_tokens.txt"), "w", encoding="utf-8") as f:
        f.write("".join("%s %d\n" % (t, i) for i, t in enumerate(TOKENS)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
