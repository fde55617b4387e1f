"""Synthetic LivePortrait-family graphs for the face generation runtime tests and the headless demo.

The graphs carry the file names, tensor names, shapes and output order the runtime opens; their
arithmetic is a small, deterministic stand-in that keeps the properties the tests rely on:

- appearance_feature_extractor.onnx: the feature volume is a pooled grey image broadcast over the
  32 x 16 feature planes, each plane with its own gain and offset.
- motion_extractor.onnx: constant pose logits (one dominant bin per angle, every other bin 100
  below it, so the softmax expectation is exactly that bin), and translation, expression, scale and
  canonical keypoints from fixed values plus a small linear term of the channel means.
- stitching.onnx: delta_j = 0.05 (driving_j - source_j) for the 63 keypoint values and an offset of
  0.01 times the mean x and y difference.
- retarget_eye.onnx / retarget_lip.onnx: a delta that moves the eye (points 11, 15) or mouth
  (points 14, 20) keypoints in proportion to the control (the last feature).
- warping_module.onnx: Gaussian heat maps of the driving keypoints (x, y in [-1, 1] mapped onto the
  64 x 64 grid, sigma 0.08) added to the feature mean, so that a moved keypoint changes the warped
  feature, the occlusion map and the face only around it.
- spade_generator.onnx: a 1 x 1 convolution to three channels, a sigmoid and an 8x nearest upsample
  to 512 x 512.
- velmora_decode_preview256_fp32.onnx / velmora_decode_economy128_fp32.onnx: fused decoders with the
  same heat maps, channel offsets -0.5, 0.25 and 1.5 and small column and row ramps, so clamping and
  the interleaved layout of the result can be checked.

Variants for the error paths live in liveportrait-variants/<variant>/<file name>, under the name
the runtime expects, so a test can swap one file of a model folder.

Large outputs are built by broadcasting reductions of the inputs, never from large initializers, so
the files stay small and generation takes well under a second.
"""
import os

import numpy as np
from onnx import TensorProto, helper

from onnx_helpers import const, save, tensor

FLOAT = TensorProto.FLOAT
SIGMA = 0.08
HEAT_GAIN = 4.0
POSE_BINS = {"pitch": 35, "yaw": 30, "roll": 33}  # 7.5, -7.5 and 1.5 degrees
VARIANTS = "liveportrait-variants"


def _dims(batch, rest):
    return [batch] + list(rest)


def _canonical_keypoints():
    rng = np.random.RandomState(7)
    points = np.zeros((21, 3), np.float32)
    points[:, 0] = rng.uniform(-0.6, 0.6, 21)
    points[:, 1] = rng.uniform(-0.6, 0.6, 21)
    points[:, 2] = rng.uniform(-0.05, 0.05, 21)
    return points.reshape(1, 63)


def _node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


# --- Preparation graphs ---------------------------------------------------------------------------

def appearance(out_dir, name="appearance_feature_extractor.onnx", batch="batch", input_name="source_image"):
    rng = np.random.RandomState(11)
    gain = (0.5 + rng.uniform(0.0, 1.0, (1, 32, 16, 1, 1))).astype(np.float32)
    offset = rng.uniform(-0.1, 0.1, (1, 32, 16, 1, 1)).astype(np.float32)
    nodes = [
        _node("AveragePool", [input_name], ["pooled"], kernel_shape=[4, 4], strides=[4, 4]),
        _node("ReduceMean", ["pooled"], ["grey"], axes=[1], keepdims=1),
        _node("Unsqueeze", ["grey", "axis2"], ["grey5"]),
        _node("Mul", ["grey5", "gain"], ["scaled"]),
        _node("Add", ["scaled", "offset"], ["feature_3d"]),
    ]
    save(out_dir, name, nodes,
         [tensor(input_name, _dims(batch, [3, 256, 256]))],
         [tensor("feature_3d", _dims(batch, [32, 16, 64, 64]))],
         [const("gain", gain), const("offset", offset), const("axis2", np.array([2], np.int64))])


def _pose_logits(bin_index):
    logits = np.full((1, 66), -100.0, np.float32)
    logits[0, bin_index] = 0.0
    return logits


def motion(out_dir, batch="batch", order=("pitch", "yaw", "roll", "translation", "expression", "scale",
                                          "canonical_keypoints"),
           scale_shape=None, nan_expression=False):
    rng = np.random.RandomState(5)
    w_translation = rng.uniform(-0.02, 0.02, (3, 3)).astype(np.float32)
    b_translation = np.array([[0.01, -0.02, 0.0]], np.float32)
    w_expression = rng.uniform(-0.01, 0.01, (3, 63)).astype(np.float32)
    b_expression = rng.uniform(-0.02, 0.02, (1, 63)).astype(np.float32)
    if nan_expression:
        b_expression[0, 17] = np.nan
    w_canonical = rng.uniform(-0.01, 0.01, (3, 63)).astype(np.float32)
    initializers = [
        const("w_translation", w_translation), const("b_translation", b_translation),
        const("w_expression", w_expression), const("b_expression", b_expression),
        const("w_canonical", w_canonical), const("b_canonical", _canonical_keypoints()),
        const("zero", np.array([0.0], np.float32)), const("scale_gain", np.array([0.1], np.float32)),
        const("scale_base", np.array([1.4], np.float32)),
    ]
    nodes = [
        _node("ReduceMean", ["image"], ["channel_means"], axes=[2, 3], keepdims=0),
        _node("ReduceMean", ["channel_means"], ["mean"], axes=[1], keepdims=1),
        _node("Mul", ["mean", "zero"], ["mean_zero"]),
    ]
    for angle, bin_index in POSE_BINS.items():
        initializers.append(const(angle + "_logits", _pose_logits(bin_index)))
        nodes.append(_node("Add", ["mean_zero", angle + "_logits"], [angle]))
    nodes += [
        _node("MatMul", ["channel_means", "w_translation"], ["translation_linear"]),
        _node("Add", ["translation_linear", "b_translation"], ["translation"]),
        _node("MatMul", ["channel_means", "w_expression"], ["expression_linear"]),
        _node("Add", ["expression_linear", "b_expression"], ["expression"]),
        _node("MatMul", ["channel_means", "w_canonical"], ["canonical_linear"]),
        _node("Add", ["canonical_linear", "b_canonical"], ["canonical_keypoints"]),
        _node("Mul", ["mean", "scale_gain"], ["scale_linear"]),
        _node("Add", ["scale_linear", "scale_base"], ["scale_value"]),
    ]
    widths = {"pitch": 66, "yaw": 66, "roll": 66, "translation": 3, "expression": 63, "scale": 1,
              "canonical_keypoints": 63}
    outputs = []
    for output in order:
        if output == "scale":
            if scale_shape is None:
                nodes.append(_node("Identity", ["scale_value"], ["scale"]))
                outputs.append(tensor("scale", _dims(batch, [1])))
            else:
                initializers.append(const("scale_repeats", np.array([1, scale_shape[1]], np.int64)))
                nodes.append(_node("Tile", ["scale_value", "scale_repeats"], ["scale"]))
                outputs.append(tensor("scale", list(scale_shape)))
        else:
            outputs.append(tensor(output, _dims(batch, [widths[output]])))
    save(out_dir, "motion_extractor.onnx", nodes, [tensor("image", _dims(batch, [3, 256, 256]))], outputs,
         initializers)


def _linear(out_dir, name, width_in, width_out, weights, input_type=FLOAT, extra_output=False, nan_output=False):
    nodes = []
    source = "features"
    if input_type != FLOAT:
        nodes.append(_node("Cast", ["features"], ["features_float"], to=FLOAT))
        source = "features_float"
    nodes.append(_node("MatMul", [source, "weights"], ["product"]))
    initializers = [const("weights", weights.astype(np.float32))]
    if nan_output:
        poison = np.zeros((1, width_out), np.float32)
        poison[0, 3] = np.nan
        initializers.append(const("poison", poison))
        nodes.append(_node("Add", ["product", "poison"], ["delta"]))
    else:
        nodes.append(_node("Identity", ["product"], ["delta"]))
    outputs = [tensor("delta", ["batch", width_out])]
    if extra_output:
        nodes.append(_node("Identity", ["product"], ["extra"]))
        outputs.append(tensor("extra", ["batch", width_out]))
    save(out_dir, name, nodes, [tensor("features", ["batch", width_in], input_type)], outputs, initializers)


def stitching_weights():
    weights = np.zeros((126, 65), np.float32)
    for j in range(63):
        weights[j, j] = -0.05
        weights[63 + j, j] = 0.05
    for p in range(21):
        weights[3 * p, 63] = -0.01 / 21
        weights[63 + 3 * p, 63] = 0.01 / 21
        weights[3 * p + 1, 64] = -0.01 / 21
        weights[63 + 3 * p + 1, 64] = 0.01 / 21
    return weights


def eye_weights():
    weights = np.zeros((66, 63), np.float32)
    weights[65, 3 * 11 + 1] = -0.02
    weights[65, 3 * 15 + 1] = -0.02
    return weights


def lip_weights():
    weights = np.zeros((65, 63), np.float32)
    weights[64, 3 * 14 + 1] = 0.02
    weights[64, 3 * 20 + 1] = 0.02
    return weights


# --- Full decoder ---------------------------------------------------------------------------------

def _heat_nodes(keypoints, prefix, nodes):
    """Sum over the 21 keypoints of exp(-d^2 / (2 sigma^2)) on the 64 x 64 grid: [N, 1, 64, 64]."""
    nodes += [
        _node("Slice", [keypoints, "x_start", "x_end", "last_axis"], [prefix + "_kx"]),
        _node("Slice", [keypoints, "y_start", "y_end", "last_axis"], [prefix + "_ky"]),
        _node("Unsqueeze", [prefix + "_kx", "axis3"], [prefix + "_kx4"]),  # [N, 21, 1, 1]
        _node("Unsqueeze", [prefix + "_ky", "axis3"], [prefix + "_ky4"]),
        _node("Sub", ["grid_x", prefix + "_kx4"], [prefix + "_dx"]),  # [N, 21, 1, 64]
        _node("Sub", ["grid_y", prefix + "_ky4"], [prefix + "_dy"]),  # [N, 21, 64, 1]
        _node("Mul", [prefix + "_dx", prefix + "_dx"], [prefix + "_dx2"]),
        _node("Mul", [prefix + "_dy", prefix + "_dy"], [prefix + "_dy2"]),
        _node("Add", [prefix + "_dx2", prefix + "_dy2"], [prefix + "_d2"]),  # [N, 21, 64, 64]
        _node("Mul", [prefix + "_d2", "neg_inv_two_sigma2"], [prefix + "_exponent"]),
        _node("Exp", [prefix + "_exponent"], [prefix + "_g"]),
        _node("ReduceSum", [prefix + "_g", "axis1"], [prefix + "_heat"], keepdims=1),
    ]
    return prefix + "_heat"


def _heat_initializers():
    centres = ((2.0 * np.arange(64) + 1.0) / 64.0 - 1.0).astype(np.float32)
    return [
        const("grid_x", centres.reshape(1, 1, 1, 64)),
        const("grid_y", centres.reshape(1, 1, 64, 1)),
        const("x_start", np.array([0], np.int64)), const("x_end", np.array([1], np.int64)),
        const("y_start", np.array([1], np.int64)), const("y_end", np.array([2], np.int64)),
        const("last_axis", np.array([2], np.int64)),
        const("axis1", np.array([1], np.int64)), const("axis3", np.array([3], np.int64)),
        const("neg_inv_two_sigma2", np.array([-1.0 / (2.0 * SIGMA * SIGMA)], np.float32)),
        const("heat_gain", np.array([HEAT_GAIN], np.float32)),
    ]


def warping(out_dir, nan_warped=False, nan_visibility=False):
    rng = np.random.RandomState(13)
    channel_scale = (0.5 + rng.uniform(0.0, 1.0, (1, 256, 1, 1))).astype(np.float32)
    initializers = _heat_initializers() + [
        const("channel_scale", channel_scale),
        const("source_weight", np.array([0.25], np.float32)),
        const("two", np.array([2.0], np.float32)), const("one", np.array([1.0], np.float32)),
        const("deformation_ones", np.ones((1, 16, 1, 1, 3), np.float32)),
        const("axis4", np.array([4], np.int64)),
    ]
    nodes = [
        _node("ReduceMean", ["feature_3d"], ["base"], axes=[1, 2], keepdims=0),  # [N, 64, 64]
        _node("Unsqueeze", ["base", "axis1"], ["base4"]),  # [N, 1, 64, 64]
    ]
    driving_heat = _heat_nodes("driving_keypoints", "driving", nodes)
    source_heat = _heat_nodes("source_keypoints", "source", nodes)
    nodes += [
        _node("Mul", [driving_heat, "heat_gain"], ["driving_term"]),
        _node("Mul", [source_heat, "source_weight"], ["source_term"]),
        _node("Add", ["base4", "driving_term"], ["signal_a"]),
        _node("Add", ["signal_a", "source_term"], ["signal"]),
        _node("Mul", ["signal", "channel_scale"], ["warped_clean"]),  # [N, 256, 64, 64]
        _node("Mul", [driving_heat, "two"], ["visibility_a"]),
        _node("Sub", ["visibility_a", "one"], ["visibility_b"]),
        _node("Add", ["visibility_b", "base4"], ["visibility_c"]),
        _node("Sigmoid", ["visibility_c"], ["visibility_clean"]),
        _node("Unsqueeze", [driving_heat, "axis4"], ["heat5"]),
        _node("Mul", ["heat5", "deformation_ones"], ["deformation"]),  # [N, 16, 64, 64, 3]
    ]
    for output, poisoned in (("warped_feature", nan_warped), ("occlusion_map", nan_visibility)):
        clean = "warped_clean" if output == "warped_feature" else "visibility_clean"
        if poisoned:
            poison = np.zeros((1, 1, 64, 64), np.float32)
            poison[0, 0, 10, 20] = np.nan
            initializers.append(const(output + "_poison", poison))
            nodes.append(_node("Add", [clean, output + "_poison"], [output]))
        else:
            nodes.append(_node("Identity", [clean], [output]))
    save(out_dir, "warping_module.onnx", nodes,
         [tensor("feature_3d", ["batch", 32, 16, 64, 64]), tensor("driving_keypoints", ["batch", 21, 3]),
          tensor("source_keypoints", ["batch", 21, 3])],
         [tensor("warped_feature", ["batch", 256, 64, 64]), tensor("occlusion_map", ["batch", 1, 64, 64]),
          tensor("deformation", ["batch", 16, 64, 64, 3])],
         initializers)


def generator(out_dir, rgb_side=512, nan_rgb=False, doubled_batch=False):
    rng = np.random.RandomState(17)
    weights = (rng.uniform(0.5, 1.5, (3, 256, 1, 1)) / 256.0).astype(np.float32)
    bias = np.array([-0.6, -0.2, 0.2], np.float32)
    factor = float(rgb_side) / 64.0
    initializers = [
        const("weights", weights), const("bias", bias),
        const("scales", np.array([1.0, 1.0, factor, factor], np.float32)),
    ]
    nodes = [
        _node("Conv", ["warped_feature", "weights", "bias"], ["mixed"]),
        _node("Sigmoid", ["mixed"], ["small"]),
        _node("Resize", ["small", "", "scales"], ["rgb_clean"], mode="nearest"),
    ]
    output_batch = "batch"
    if nan_rgb:
        poison = np.zeros((1, 3, 1, 1), np.float32)
        poison[0, 1, 0, 0] = np.nan
        initializers.append(const("poison", poison))
        nodes.append(_node("Add", ["rgb_clean", "poison"], ["rgb"]))
    elif doubled_batch:
        nodes.append(_node("Concat", ["rgb_clean", "rgb_clean"], ["rgb"], axis=0))
        output_batch = "doubled_batch"
    else:
        nodes.append(_node("Identity", ["rgb_clean"], ["rgb"]))
    save(out_dir, "spade_generator.onnx", nodes, [tensor("warped_feature", ["batch", 256, 64, 64])],
         [tensor("rgb", [output_batch, 3, rgb_side, rgb_side])], initializers)


# --- Fused moving decoders ------------------------------------------------------------------------

def fused(out_dir, file_name, side, feature_batch=1, rgb_declared=None, drop_source_input=False, nan_rgb=False):
    factor = float(side) / 64.0
    initializers = _heat_initializers() + [
        const("scales", np.array([1.0, 1.0, factor, factor], np.float32)),
        const("signal_gain", np.array([0.1], np.float32)),
        const("channel_offset", np.array([-0.5, 0.25, 1.5], np.float32).reshape(1, 3, 1, 1)),
        const("ramp_x", (0.001 * np.arange(side)).astype(np.float32).reshape(1, 1, 1, side)),
        const("ramp_y", (0.0001 * np.arange(side)).astype(np.float32).reshape(1, 1, side, 1)),
    ]
    nodes = [
        _node("ReduceMean", ["feature_3d"], ["base"], axes=[1, 2], keepdims=0),
        _node("Unsqueeze", ["base", "axis1"], ["base4"]),
    ]
    heat = _heat_nodes("driving_keypoints", "driving", nodes)
    nodes += [
        _node("Mul", [heat, "heat_gain"], ["driving_term"]),
        _node("Add", ["base4", "driving_term"], ["signal64"]),
        _node("Resize", ["signal64", "", "scales"], ["signal"], mode="nearest"),
        _node("Mul", ["signal", "signal_gain"], ["signal_scaled"]),
        _node("Add", ["signal_scaled", "channel_offset"], ["rgb_a"]),
        _node("Add", ["rgb_a", "ramp_x"], ["rgb_b"]),
        _node("Add", ["rgb_b", "ramp_y"], ["rgb_clean"]),
        _node("Sigmoid", [heat], ["occlusion_map"]),
    ]
    if not drop_source_input:
        # The source keypoints take part (scaled by zero) so the graph keeps all three inputs.
        initializers.append(const("source_zero", np.array([0.0], np.float32)))
        nodes += [
            _node("ReduceSum", ["source_keypoints"], ["source_sum"], keepdims=0),
            _node("Mul", ["source_sum", "source_zero"], ["source_nil"]),
            _node("Add", ["rgb_clean", "source_nil"], ["rgb_clean_s"]),
        ]
        rgb_source = "rgb_clean_s"
    else:
        rgb_source = "rgb_clean"
    if nan_rgb:
        poison = np.zeros((1, 3, 1, 1), np.float32)
        poison[0, 2, 0, 0] = np.nan
        initializers.append(const("poison", poison))
        nodes.append(_node("Add", [rgb_source, "poison"], ["rgb"]))
    else:
        nodes.append(_node("Identity", [rgb_source], ["rgb"]))
    inputs = [tensor("feature_3d", [feature_batch, 32, 16, 64, 64]), tensor("driving_keypoints", [1, 21, 3])]
    if not drop_source_input:
        inputs.append(tensor("source_keypoints", [1, 21, 3]))
    save(out_dir, file_name, nodes, inputs,
         [tensor("rgb", rgb_declared or [1, 3, side, side]), tensor("occlusion_map", [1, 1, 64, 64])],
         initializers)


PREVIEW = "velmora_decode_preview256_fp32.onnx"
ECONOMY = "velmora_decode_economy128_fp32.onnx"


def _variant(out_dir, name):
    path = os.path.join(out_dir, VARIANTS, name)
    os.makedirs(path, exist_ok=True)
    return path


def generate(out_dir):
    appearance(out_dir)
    motion(out_dir)
    _linear(out_dir, "stitching.onnx", 126, 65, stitching_weights())
    _linear(out_dir, "retarget_eye.onnx", 66, 63, eye_weights())
    _linear(out_dir, "retarget_lip.onnx", 65, 63, lip_weights())
    warping(out_dir)
    generator(out_dir)
    fused(out_dir, PREVIEW, 256)
    fused(out_dir, ECONOMY, 256)

    motion(_variant(out_dir, "batch-fixed"), batch=1)
    motion(_variant(out_dir, "scale-wide"), scale_shape=[1, 2])
    motion(_variant(out_dir, "outputs-reordered"),
           order=("yaw", "pitch", "roll", "translation", "expression", "scale", "canonical_keypoints"))
    motion(_variant(out_dir, "nan-expression"), nan_expression=True)
    appearance(_variant(out_dir, "input-renamed"), input_name="image")
    _linear(_variant(out_dir, "extra-output"), "stitching.onnx", 126, 65, stitching_weights(), extra_output=True)
    _linear(_variant(out_dir, "nan-stitching"), "stitching.onnx", 126, 65, stitching_weights(), nan_output=True)
    _linear(_variant(out_dir, "nan-retargeting"), "retarget_lip.onnx", 65, 63, lip_weights(), nan_output=True)
    _linear(_variant(out_dir, "nan-retargeting"), "retarget_eye.onnx", 66, 63, eye_weights(), nan_output=True)
    _linear(_variant(out_dir, "input-double"), "retarget_eye.onnx", 66, 63, eye_weights(),
            input_type=TensorProto.DOUBLE)
    _linear(_variant(out_dir, "input-width"), "retarget_lip.onnx", 64, 63, lip_weights()[:64])
    warping(_variant(out_dir, "nan-warped"), nan_warped=True)
    warping(_variant(out_dir, "nan-visibility"), nan_visibility=True)
    generator(_variant(out_dir, "nan-rgb"), nan_rgb=True)
    generator(_variant(out_dir, "rgb-256"), rgb_side=256)
    generator(_variant(out_dir, "doubled-batch"), doubled_batch=True)

    fused(_variant(out_dir, "fused-symbolic-batch"), PREVIEW, 256, feature_batch="batch")
    fused(_variant(out_dir, "fused-rgb-128"), ECONOMY, 128)
    fused(_variant(out_dir, "fused-two-inputs"), PREVIEW, 256, drop_source_input=True)
    fused(_variant(out_dir, "fused-nan"), PREVIEW, 256, nan_rgb=True)
    with open(os.path.join(_variant(out_dir, "fused-not-onnx"), PREVIEW), "wb") as f:
        f.write(b"this file is not an ONNX graph\n")
