#!/usr/bin/python3
"""Writes the ONNX model files the backend loads (opset 13, onnx 1.12).

Run with Debian's interpreter (it has python3-onnx):
    /usr/bin/python3 generate_models.py --tiny DIR --representative DIR --broken DIR \
        [--near-zero DIR]

All inputs have no fixed shape unless stated, so any shape works; elementwise inputs of one
model broadcast against each other, so tests normally give them the same shape.

Tiny models (DIR given by --tiny; the build puts them in <bin>/tessal). Their outputs are
predictable exactly from their inputs:

  kestrel_decoder_fp16.onnx   input "codes" FLOAT16 -> output "mel" FLOAT16 = codes unchanged.
      The backend sends floats converted to half precision, so the result is each input value
      rounded to half precision and widened back (70000 -> inf, 65519 -> 65504, 1e-8 -> 0).
  kestrel_pitch_fp32.onnx     input "mel" FLOAT -> output "f0" FLOAT = mel * 2 + 0.5.
  kestrel_vocoder_fp32.onnx   inputs "mel", "pulse", "in", "noise" FLOAT
      -> output "audio" FLOAT = mel + 4 * pulse + 16 * in + 64 * noise.
  kestrel_vocoder_fp16.onnx   same inputs
      -> output "audio" FLOAT16 = half(mel + 4 * pulse + 16 * in + 64 * noise + 0.5).
      The +0.5 tells the two vocoder files apart; with inputs in {0, 1, 2, 3} every sum is
      exact in half precision, and the base-4 weights show which input reached which name.

Broken and special variants (DIR given by --broken), for tests that need them:

  kestrel_pitch_fp32.onnx     damaged bytes: the runtime refuses to load it.
  kestrel_vocoder_fp32.onnx   damaged bytes likewise.
  int64_output.onnx           input "mel" FLOAT -> output "rounded" INT64 = Cast(mel).
  two_outputs.onnx            input "mel" FLOAT -> outputs "doubled" = mel * 2, then
                              "negated" = -mel, in this order.
  no_outputs.onnx             input "mel" FLOAT and a graph that declares no output.
  unused_initializer.onnx     the tiny mel-to-pitch model plus an initializer no node uses: the
                              runtime logs a warning about it while loading.
  on_workers.onnx             input "x" FLOAT -> output "y" FLOAT through one node of the custom
                              operator "OnWorkers" (domain "corvane.test"), which the tests
                              register themselves (tests/support/OnWorkersOp): it runs test code
                              on the session's worker threads.

Representative models (DIR given by --representative), seeded random weights, sized so one
request takes roughly 5 to 50 ms on two threads of this machine for the request sizes the
backend benchmark uses: 128 latent frames for the decoder, 256 mel frames for the estimator,
64 mel frames (16384 samples) for the vocoder:

  kestrel_decoder_fp16.onnx   "codes" FLOAT16 [1, 32, T] -> "mel" FLOAT16 [1, 80, 4T]
      convolutional decoder (conv, 4x transposed-conv upsampling, residual convs).
  kestrel_pitch_fp32.onnx     "mel" FLOAT [1, 80, F] -> "f0" FLOAT [1, 1, F]
      convolutional estimator (dilated conv stack, softplus output).
  kestrel_vocoder_fp32.onnx / kestrel_vocoder_fp16.onnx
      "mel" [1, 80, F], "pulse", "in", "noise" [1, 1, 256F] FLOAT -> "audio" FLOAT [1, 1, 256F]
      HiFi-GAN-like: upsampling 8x, 8x, 4x with residual dilated blocks; the three excitation
      signals are mixed in at every resolution through strided convolutions. The fp16 file
      stores its weights in half precision (cast to float when loaded), so its output differs
      slightly from the fp32 file's.

Near-zero-cost models (DIR given by --near-zero): the representative models' input and output
names, element types and shapes, with almost nothing to compute, so that a request's time
through the runner is the runner's own handling (the end-to-end benchmark's yardstick):

  kestrel_decoder_fp16.onnx   "codes" FLOAT16 [1, 32, T] -> "mel" FLOAT16 [1, 80, 4T], zeros.
  kestrel_pitch_fp32.onnx     "mel" FLOAT [1, 80, F] -> "f0" FLOAT [1, 1, F], mel's first row.
  kestrel_vocoder_fp32.onnx / kestrel_vocoder_fp16.onnx
      "mel" [1, 80, F], "pulse", "in", "noise" [1, 1, 256F] FLOAT -> "audio" FLOAT [1, 1, 256F],
      the pulse input unchanged.
"""

import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
FLOAT = TensorProto.FLOAT
FLOAT16 = TensorProto.FLOAT16
INT64 = TensorProto.INT64


def model(nodes, inputs, outputs, initializers=(), name="kestrel"):
    graph = helper.make_graph(list(nodes), name, list(inputs), list(outputs),
                              initializer=list(initializers))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                          producer_name="corvane-models")
    # The checker wants a shape on every graph input and output; the tiny models leave even
    # the rank open on purpose (the runtime accepts that), so only fully typed graphs are checked.
    if all(v.type.tensor_type.HasField("shape") for v in list(inputs) + list(outputs)):
        onnx.checker.check_model(m)
    return m


def any_shape(name, elem_type):
    return helper.make_tensor_value_info(name, elem_type, None)


def scalar(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def save(m, folder, file_name):
    path = os.path.join(folder, file_name)
    onnx.save(m, path)
    return path


def damage(path_in, path_out):
    # An invalid protobuf wire type at the very start: no parser takes it for a model.
    with open(path_in, "rb") as f:
        data = f.read()
    with open(path_out, "wb") as f:
        f.write(b"\xff\xff\xff\xff\x0f" + data[len(data) // 3:])


# ----------------------------------------------------------------------------- tiny models

def tiny_decoder():
    return model([helper.make_node("Identity", ["codes"], ["mel"])],
                 [any_shape("codes", FLOAT16)], [any_shape("mel", FLOAT16)])


def tiny_pitch():
    return model([helper.make_node("Mul", ["mel", "two"], ["scaled"]),
                  helper.make_node("Add", ["scaled", "half"], ["f0"])],
                 [any_shape("mel", FLOAT)], [any_shape("f0", FLOAT)],
                 [scalar("two", 2.0), scalar("half", 0.5)])


def weighted_sum_nodes(out):
    return [helper.make_node("Mul", ["pulse", "w_pulse"], ["p"]),
            helper.make_node("Mul", ["in", "w_in"], ["i"]),
            helper.make_node("Mul", ["noise", "w_noise"], ["n"]),
            helper.make_node("Add", ["mel", "p"], ["s1"]),
            helper.make_node("Add", ["s1", "i"], ["s2"]),
            helper.make_node("Add", ["s2", "n"], [out])]


def weighted_sum_weights():
    return [scalar("w_pulse", 4.0), scalar("w_in", 16.0), scalar("w_noise", 64.0)]


def vocoder_inputs():
    return [any_shape(n, FLOAT) for n in ("mel", "pulse", "in", "noise")]


def tiny_vocoder_fp32():
    return model(weighted_sum_nodes("audio"), vocoder_inputs(), [any_shape("audio", FLOAT)],
                 weighted_sum_weights())


def tiny_vocoder_fp16():
    nodes = weighted_sum_nodes("sum") + [
        helper.make_node("Add", ["sum", "half"], ["shifted"]),
        helper.make_node("Cast", ["shifted"], ["audio"], to=FLOAT16)]
    return model(nodes, vocoder_inputs(), [any_shape("audio", FLOAT16)],
                 weighted_sum_weights() + [scalar("half", 0.5)])


def int64_output():
    return model([helper.make_node("Cast", ["mel"], ["rounded"], to=INT64)],
                 [any_shape("mel", FLOAT)], [any_shape("rounded", INT64)])


def two_outputs():
    return model([helper.make_node("Mul", ["mel", "two"], ["doubled"]),
                  helper.make_node("Neg", ["mel"], ["negated"])],
                 [any_shape("mel", FLOAT)],
                 [any_shape("doubled", FLOAT), any_shape("negated", FLOAT)],
                 [scalar("two", 2.0)])


def no_outputs():
    return model([helper.make_node("Identity", ["mel"], ["unused"])],
                 [any_shape("mel", FLOAT)], [])


def unused_initializer():
    m = tiny_pitch()
    m.graph.initializer.append(scalar("unused_weight", 3.0))
    return m


def on_workers():
    graph = helper.make_graph([helper.make_node("OnWorkers", ["x"], ["y"], domain="corvane.test")],
                              "kestrel", [any_shape("x", FLOAT)], [any_shape("y", FLOAT)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET),
                                                   helper.make_opsetid("corvane.test", 1)],
                             producer_name="corvane-models")


# ------------------------------------------------------------------ representative models

class Builder:
    """Collects nodes and seeded random weights for one convolutional graph."""

    def __init__(self, seed, weight_dtype=np.float32):
        self.rng = np.random.RandomState(seed)
        self.nodes = []
        self.initializers = []
        self.counter = 0
        self.weight_dtype = weight_dtype

    def name(self, prefix):
        self.counter += 1
        return "%s_%d" % (prefix, self.counter)

    def weight(self, shape, fan_in):
        values = (self.rng.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32)
        if self.weight_dtype == np.float16:
            stored = self.name("w16")
            self.initializers.append(numpy_helper.from_array(values.astype(np.float16), stored))
            name = self.name("w")
            self.nodes.append(helper.make_node("Cast", [stored], [name], to=FLOAT))
            return name
        name = self.name("w")
        self.initializers.append(numpy_helper.from_array(values, name))
        return name

    def bias(self, channels):
        name = self.name("b")
        values = (self.rng.standard_normal(channels) * 0.01).astype(np.float32)
        self.initializers.append(numpy_helper.from_array(values, name))
        return name

    def conv(self, x, c_in, c_out, k, dilation=1, stride=1):
        out = self.name("conv")
        pad = (k - 1) * dilation // 2
        self.nodes.append(helper.make_node(
            "Conv", [x, self.weight((c_out, c_in, k), c_in * k), self.bias(c_out)], [out],
            kernel_shape=[k], dilations=[dilation], strides=[stride], pads=[pad, pad]))
        return out

    def strided_conv(self, x, c_in, c_out, stride):
        # Kernel equal to the stride: one output per input block, length divides exactly.
        out = self.name("down")
        self.nodes.append(helper.make_node(
            "Conv", [x, self.weight((c_out, c_in, stride), c_in * stride), self.bias(c_out)],
            [out], kernel_shape=[stride], strides=[stride]))
        return out

    def upsample(self, x, c_in, c_out, factor):
        out = self.name("up")
        k = factor * 2
        self.nodes.append(helper.make_node(
            "ConvTranspose", [x, self.weight((c_in, c_out, k), c_in * 2), self.bias(c_out)],
            [out], kernel_shape=[k], strides=[factor], pads=[factor // 2, factor // 2]))
        return out

    def op(self, op_type, inputs, **attrs):
        out = self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], **attrs))
        return out

    def leaky(self, x):
        return self.op("LeakyRelu", [x], alpha=0.1)

    def resblock(self, x, channels, k, dilations):
        for d in dilations:
            y = self.conv(self.leaky(x), channels, channels, k, dilation=d)
            x = self.op("Add", [x, y])
        return x


def representative_decoder():
    b = Builder(seed=11)
    x = b.op("Cast", ["codes"], to=FLOAT)
    x = b.conv(x, 32, 384, 3)
    x = b.resblock(x, 384, 3, (1, 3, 5))
    x = b.upsample(b.leaky(x), 384, 256, 4)
    x = b.resblock(x, 256, 3, (1, 3, 5))
    x = b.conv(b.leaky(x), 256, 80, 5)
    b.nodes.append(helper.make_node("Cast", [x], ["mel"], to=FLOAT16))
    return model(b.nodes,
                 [helper.make_tensor_value_info("codes", FLOAT16, [1, 32, "frames"])],
                 [helper.make_tensor_value_info("mel", FLOAT16, [1, 80, "mel_frames"])],
                 b.initializers)


def representative_pitch():
    b = Builder(seed=23)
    x = b.conv("mel", 80, 384, 5)
    for d in (1, 2, 4, 8, 1, 2):
        x = b.resblock(x, 384, 3, (d,))
    x = b.conv(b.leaky(x), 384, 1, 3)
    b.nodes.append(helper.make_node("Softplus", [x], ["f0"]))
    return model(b.nodes,
                 [helper.make_tensor_value_info("mel", FLOAT, [1, 80, "frames"])],
                 [helper.make_tensor_value_info("f0", FLOAT, [1, 1, "frames"])],
                 b.initializers)


def representative_vocoder(weight_dtype):
    b = Builder(seed=37, weight_dtype=weight_dtype)
    excitation = b.op("Concat", ["pulse", "in", "noise"], axis=1)
    x = b.conv("mel", 80, 192, 7)
    channels = 192
    remaining = 256
    for factor in (8, 8, 4):
        out_channels = channels // 2
        x = b.upsample(b.leaky(x), channels, out_channels, factor)
        remaining //= factor
        if remaining > 1:
            source = b.strided_conv(excitation, 3, out_channels, remaining)
        else:
            source = b.conv(excitation, 3, out_channels, 7)
        x = b.op("Add", [x, source])
        x = b.resblock(x, out_channels, 3, (1, 3))
        channels = out_channels
    x = b.conv(b.leaky(x), channels, 1, 7)
    b.nodes.append(helper.make_node("Tanh", [x], ["audio"]))
    samples = "samples"
    return model(b.nodes,
                 [helper.make_tensor_value_info("mel", FLOAT, [1, 80, "frames"])]
                 + [helper.make_tensor_value_info(n, FLOAT, [1, 1, samples])
                    for n in ("pulse", "in", "noise")],
                 [helper.make_tensor_value_info("audio", FLOAT, [1, 1, samples])],
                 b.initializers)


# ------------------------------------------------------------------ near-zero-cost models

def near_zero_decoder():
    # [1, 32, T] -> [1, 80, 4T]: the output shape from the input's, then zeros of that shape.
    nodes = [helper.make_node("Shape", ["codes"], ["in_shape"]),
             helper.make_node("Mul", ["in_shape", "scale"], ["scaled"]),
             helper.make_node("Add", ["scaled", "channels"], ["out_shape"]),
             helper.make_node("ConstantOfShape", ["out_shape"], ["mel"],
                              value=numpy_helper.from_array(np.zeros(1, np.float16)))]
    return model(nodes,
                 [helper.make_tensor_value_info("codes", FLOAT16, [1, 32, "frames"])],
                 [helper.make_tensor_value_info("mel", FLOAT16, [1, 80, "mel_frames"])],
                 [numpy_helper.from_array(np.array([1, 0, 4], np.int64), "scale"),
                  numpy_helper.from_array(np.array([0, 80, 0], np.int64), "channels")])


def near_zero_pitch():
    nodes = [helper.make_node("Gather", ["mel", "first"], ["f0"], axis=1)]
    return model(nodes,
                 [helper.make_tensor_value_info("mel", FLOAT, [1, 80, "frames"])],
                 [helper.make_tensor_value_info("f0", FLOAT, [1, 1, "frames"])],
                 [numpy_helper.from_array(np.array([0], np.int64), "first")])


def near_zero_vocoder():
    # Every input stays a graph input (the backend feeds all four by name); only pulse is used.
    return model([helper.make_node("Identity", ["pulse"], ["audio"])],
                 [helper.make_tensor_value_info("mel", FLOAT, [1, 80, "frames"])]
                 + [helper.make_tensor_value_info(n, FLOAT, [1, 1, "samples"])
                    for n in ("pulse", "in", "noise")],
                 [helper.make_tensor_value_info("audio", FLOAT, [1, 1, "samples"])])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiny", required=True)
    parser.add_argument("--representative", required=True)
    parser.add_argument("--broken", required=True)
    parser.add_argument("--near-zero")
    args = parser.parse_args()
    for folder in (args.tiny, args.representative, args.broken, args.near_zero):
        if folder:
            os.makedirs(folder, exist_ok=True)

    save(tiny_decoder(), args.tiny, "kestrel_decoder_fp16.onnx")
    pitch = save(tiny_pitch(), args.tiny, "kestrel_pitch_fp32.onnx")
    vocoder32 = save(tiny_vocoder_fp32(), args.tiny, "kestrel_vocoder_fp32.onnx")
    save(tiny_vocoder_fp16(), args.tiny, "kestrel_vocoder_fp16.onnx")

    damage(pitch, os.path.join(args.broken, "kestrel_pitch_fp32.onnx"))
    damage(vocoder32, os.path.join(args.broken, "kestrel_vocoder_fp32.onnx"))
    save(int64_output(), args.broken, "int64_output.onnx")
    save(two_outputs(), args.broken, "two_outputs.onnx")
    save(no_outputs(), args.broken, "no_outputs.onnx")
    save(unused_initializer(), args.broken, "unused_initializer.onnx")
    save(on_workers(), args.broken, "on_workers.onnx")

    save(representative_decoder(), args.representative, "kestrel_decoder_fp16.onnx")
    save(representative_pitch(), args.representative, "kestrel_pitch_fp32.onnx")
    save(representative_vocoder(np.float32), args.representative, "kestrel_vocoder_fp32.onnx")
    save(representative_vocoder(np.float16), args.representative, "kestrel_vocoder_fp16.onnx")

    if args.near_zero:
        save(near_zero_decoder(), args.near_zero, "kestrel_decoder_fp16.onnx")
        save(near_zero_pitch(), args.near_zero, "kestrel_pitch_fp32.onnx")
        save(near_zero_vocoder(), args.near_zero, "kestrel_vocoder_fp32.onnx")
        save(near_zero_vocoder(), args.near_zero, "kestrel_vocoder_fp16.onnx")


if __name__ == "__main__":
    main()
