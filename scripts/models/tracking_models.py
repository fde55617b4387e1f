"""Synthetic face detector and landmark refiner graphs for the tracking tests and the headless demo.

face_detection_yunet_2026may.onnx: input "input" [1, 3, 640, 640] (planar BGR, 0 to 255) and the
  twelve outputs cls_8, cls_16, cls_32, obj_8, obj_16, obj_32, bbox_8, bbox_16, bbox_32, kps_8,
  kps_16, kps_32 of shapes [1, N, 1], [1, N, 4] and [1, N, 10] (N = 6400, 1600, 400). The
  brightness (channel mean / 255) is averaged over a FACE_SIDE x FACE_SIDE window centred on every
  anchor cell; cls is that average squared and obj its sixth power, so the decoded score
  sqrt(cls x obj) is the fourth power of the window's fill. A bright FACE_SIDE square centred on an
  anchor's cell centre scores 1 there and clearly less at every other anchor, so it decodes as one
  face of side FACE_SIDE (network pixels) centred on the square, with the keypoints of KEYPOINTS.
  The boxes and keypoints are constants per stride (offsets in cells), tied to the input so that
  the runtime cannot fold them away.
landmark.onnx: input "input" [1, 3, 224, 224] (planar RGB, 0 to 1) and the outputs "output"
  [1, 214], "853" [1, 262] and "856" [1, 406]. "856" is the fixed LANDMARK_TEMPLATE (203 points,
  normalised to the crop) moved by the offset of the crop's brightness centroid from the crop's
  middle, so a centred face gives the template and a face moved by a tenth of the crop moves every
  point by a tenth of the crop.

Variants for the error paths live in tracking-variants/<variant>/<file name>, under the name the
loader insists on; so does landmark-anatomical, the refiner whose template has closed, open eye and
lip contours for the stages that read the shape of the features.
"""
import math
import os

import numpy as np
from onnx import TensorProto, helper

from onnx_helpers import const, save, tensor

FLOAT = TensorProto.FLOAT
VARIANTS = "tracking-variants"
DETECTOR = "face_detection_yunet_2026may.onnx"
REFINER = "landmark.onnx"
STRIDES = (8, 16, 32)
NETWORK_SIDE = 640
FACE_SIDE = 96
# Keypoint offsets from the face centre in network pixels: eyes, nose, mouth corners.
KEYPOINTS = ((-20.0, -12.0), (20.0, -12.0), (0.0, 6.0), (-16.0, 26.0), (16.0, 26.0))
REFINER_SIDE = 224


def landmark_template():
    """The 203 normalised (x, y) points of the synthetic refiner, eye and mouth points in place."""
    points = np.zeros((203, 2), np.float32)
    for i in range(203):
        angle = 2.0 * math.pi * i / 203.0
        points[i] = (0.5 + 0.16 * math.cos(angle), 0.52 + 0.2 * math.sin(angle))
    for k, index in enumerate(range(0, 43, 6)):  # the eight points the eye centre is taken from
        points[index] = (0.42 + 0.16 * k / 7.0, 0.45)
    points[48] = (0.46, 0.62)
    points[66] = (0.54, 0.62)
    return points


def anatomical_landmark_template():
    """The synthetic template with closed, open eye and lip contours in the refiner's layout: 24 points
    per eye (corners 0 and 12), 36 on the outer lip (corners 0 and 18) and 24 on the inner lip
    (corners 0 and 12), each traced once around, the eye centres where the plain template has them."""
    points = landmark_template()

    def ring(first, count, centre, half_width, half_height):
        for i in range(count):
            angle = math.pi + 2.0 * math.pi * i / count
            points[first + i] = (centre[0] + half_width * math.cos(angle), centre[1] + half_height * math.sin(angle))

    ring(0, 24, (0.455, 0.45), 0.035, 0.012)
    ring(24, 24, (0.545, 0.45), 0.035, 0.012)
    ring(48, 36, (0.5, 0.57), 0.09, 0.05)
    ring(84, 24, (0.5, 0.57), 0.07, 0.02)
    return points


def _detector(out_dir, input_name="input", drop_last_output=False, short_keypoints=False, nan_objectness=False):
    nodes = [
        helper.make_node("ReduceMean", ["image_in"], ["mean"], axes=[1], keepdims=1),
        helper.make_node("Mul", ["mean", "inv255"], ["brightness"]),
    ]
    if input_name != "image_in":
        nodes.insert(0, helper.make_node("Identity", [input_name], ["image_in"]))
    initializers = [const("inv255", np.array(1.0 / 255.0, np.float32)),
                    const("zero", np.array(0.0, np.float32))]
    if nan_objectness:
        initializers.append(const("nan", np.array(np.nan, np.float32)))
    outputs = {}
    for s in STRIDES:
        n = NETWORK_SIDE // s
        anchors = n * n
        pad = FACE_SIDE // 2 - s // 2
        nodes += [
            helper.make_node("AveragePool", ["brightness"], [f"fill_{s}"], kernel_shape=[FACE_SIDE, FACE_SIDE],
                             strides=[s, s], pads=[pad, pad, pad, pad], count_include_pad=1),
            helper.make_node("Reshape", [f"fill_{s}", f"flat_{s}"], [f"fill_flat_{s}"]),
            helper.make_node("Mul", [f"fill_flat_{s}", f"fill_flat_{s}"], [f"cls_{s}"]),
            helper.make_node("Mul", [f"cls_{s}", f"cls_{s}"], [f"fill4_{s}"]),
            helper.make_node("Mul", [f"fill4_{s}", f"cls_{s}"], [f"obj_raw_{s}"]),
            helper.make_node("Mul", [f"fill_flat_{s}", "zero"], [f"tie_{s}"]),
            helper.make_node("Add", [f"tie_{s}", f"box_{s}"], [f"bbox_{s}"]),
            helper.make_node("Add", [f"tie_{s}", f"points_{s}"], [f"kps_{s}"]),
        ]
        if nan_objectness and s == 32:
            nodes.append(helper.make_node("Mul", [f"obj_raw_{s}", "nan"], [f"obj_{s}"]))
        else:
            nodes.append(helper.make_node("Identity", [f"obj_raw_{s}"], [f"obj_{s}"]))
        log_side = math.log(FACE_SIDE / s)
        keypoints = [0.5 + offset / s for point in KEYPOINTS for offset in point]
        point_count = 10
        if short_keypoints and s == 32:
            keypoints = keypoints[:5]
            point_count = 5
        initializers += [
            const(f"flat_{s}", np.array([1, anchors, 1], np.int64)),
            const(f"box_{s}", np.array([[[0.5, 0.5, log_side, log_side]]], np.float32)),
            const(f"points_{s}", np.array([[keypoints]], np.float32)),
        ]
        outputs[f"cls_{s}"] = tensor(f"cls_{s}", [1, anchors, 1])
        outputs[f"obj_{s}"] = tensor(f"obj_{s}", [1, anchors, 1])
        outputs[f"bbox_{s}"] = tensor(f"bbox_{s}", [1, anchors, 4])
        outputs[f"kps_{s}"] = tensor(f"kps_{s}", [1, anchors, point_count])
    order = [f"{kind}_{s}" for kind in ("cls", "obj", "bbox", "kps") for s in STRIDES]
    if drop_last_output:
        order = order[:-1]
    save(out_dir, DETECTOR, nodes, [tensor(input_name, [1, 3, NETWORK_SIDE, NETWORK_SIDE])],
         [outputs[name] for name in order], initializers)


def _refiner(out_dir, input_name="input", batch=1, outputs=("output", "853", "856"), flat_points=False,
             nan_point=False, anatomical=False):
    side = REFINER_SIDE
    ramp = ((np.arange(side, dtype=np.float32) + 0.5) / side)
    template = anatomical_landmark_template() if anatomical else landmark_template()
    if nan_point:
        template[100, 0] = np.nan
    mask_x = np.tile(np.array([1.0, 0.0], np.float32), 203).reshape(1, 406)
    nodes = [
        helper.make_node("Identity", [input_name], ["crop"]),
        helper.make_node("ReduceMean", ["crop"], ["brightness"], axes=[1], keepdims=1),
        helper.make_node("ReduceSum", ["brightness", "plane_axes"], ["mass_raw"], keepdims=0),
        helper.make_node("Add", ["mass_raw", "epsilon"], ["mass"]),
        helper.make_node("Mul", ["brightness", "ramp_x"], ["moment_x_map"]),
        helper.make_node("Mul", ["brightness", "ramp_y"], ["moment_y_map"]),
        helper.make_node("ReduceSum", ["moment_x_map", "plane_axes"], ["moment_x"], keepdims=0),
        helper.make_node("ReduceSum", ["moment_y_map", "plane_axes"], ["moment_y"], keepdims=0),
        helper.make_node("Div", ["moment_x", "mass"], ["centroid_x"]),
        helper.make_node("Div", ["moment_y", "mass"], ["centroid_y"]),
        helper.make_node("Sub", ["centroid_x", "half"], ["shift_x"]),
        helper.make_node("Sub", ["centroid_y", "half"], ["shift_y"]),
        helper.make_node("Mul", ["shift_x", "mask_x"], ["offset_x"]),
        helper.make_node("Mul", ["shift_y", "mask_y"], ["offset_y"]),
        helper.make_node("Add", ["offset_x", "offset_y"], ["offset"]),
        helper.make_node("Add", ["offset", "template"], ["points"]),
        helper.make_node("Mul", ["mass_raw", "zero"], ["tie"]),
        helper.make_node("Add", ["tie", "pose_values"], ["output"]),
        helper.make_node("Add", ["tie", "aux_values"], ["853"]),
    ]
    if flat_points:
        nodes.append(helper.make_node("Reshape", ["points", "flat_shape"], ["856"]))
    else:
        nodes.append(helper.make_node("Identity", ["points"], ["856"]))
    initializers = [
        const("plane_axes", np.array([2, 3], np.int64)),
        const("epsilon", np.array(1e-6, np.float32)),
        const("half", np.array(0.5, np.float32)),
        const("zero", np.array(0.0, np.float32)),
        const("ramp_x", ramp.reshape(1, 1, 1, side)),
        const("ramp_y", ramp.reshape(1, 1, side, 1)),
        const("mask_x", mask_x),
        const("mask_y", 1.0 - mask_x),
        const("template", template.reshape(1, 406)),
        const("pose_values", np.linspace(-1.0, 1.0, 214, dtype=np.float32).reshape(1, 214)),
        const("aux_values", np.linspace(0.0, 1.0, 262, dtype=np.float32).reshape(1, 262)),
    ]
    if flat_points:
        initializers.append(const("flat_shape", np.array([406], np.int64)))
    shapes = {"output": [1, 214], "853": [1, 262], "856": [406] if flat_points else [1, 406]}
    save(out_dir, REFINER, nodes, [tensor(input_name, [batch, 3, side, side])],
         [tensor(name, shapes[name]) for name in outputs], initializers)


def _variant(out_dir, name):
    path = os.path.join(out_dir, VARIANTS, name)
    os.makedirs(path, exist_ok=True)
    return path


def generate(out_dir):
    _detector(out_dir)
    _refiner(out_dir)
    _detector(_variant(out_dir, "yunet-eleven-outputs"), drop_last_output=True)
    _detector(_variant(out_dir, "yunet-input-renamed"), input_name="image")
    _detector(_variant(out_dir, "yunet-short-keypoints"), short_keypoints=True)
    _detector(_variant(out_dir, "yunet-nan-objectness"), nan_objectness=True)
    _refiner(_variant(out_dir, "landmark-two-outputs"), outputs=("output", "856"))
    _refiner(_variant(out_dir, "landmark-input-renamed"), input_name="image")
    _refiner(_variant(out_dir, "landmark-symbolic-batch"), batch="batch")
    _refiner(_variant(out_dir, "landmark-outputs-reordered"), outputs=("output", "856", "853"))
    _refiner(_variant(out_dir, "landmark-flat-points"), flat_points=True)
    _refiner(_variant(out_dir, "landmark-nan-points"), nan_point=True)
    _refiner(_variant(out_dir, "landmark-anatomical"), anatomical=True)
