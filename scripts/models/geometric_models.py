"""The geometric model set: synthetic graphs whose arithmetic is the keypoint-driven deformation
itself, written to geometric/ under the model folder with the file names, tensor names, shapes and
output order of the plain set. It edits the drawn test face of face_template.py (the clip that
`velmora-host --generate-test-clip --face` writes) the way the face controls ask.

- face_detection_yunet_2026may.onnx: the light pixels (channel mean above LIGHT_THRESHOLD) pooled to
  8-pixel cells, then the fill of a window the size of the box inscribed in the face's ellipse around
  every stride-8 anchor; the score is that fill to the fourth power, the box and the five keypoints
  are the template's, in cells. The coarser strides score nothing.
- landmark.onnx: the light pixels give the face's place and size in the crop (their centroid and
  horizontal spread against the template's, and for the outline's heights and place their vertical
  moments with the features' windows counted light, so that what an eye or the mouth shows does
  not move the jaw), and the 203 template landmarks are placed by them: eye and lip contours on the
  drawn features, the outline on the face's edge. Each eye's contour takes the ends and centre of the
  drawn eye as the picture shows it (closed or opened lids, turned with the head), each of its points
  the eye's upper or lower edge at its own column (a lid lifted at the eye's middle bends the contour
  there), and its pupil point the centroid of the blue pupil. The eyes' and the mouth's ends and the
  lids are read between pixels, so that they move with the picture by fractions of a pixel.
  The lip points follow the lips the picture shows, as a trained refiner's do on a generated face:
  the red of the lips, in a window around the template's mouth, gives the mouth's two ends and,
  near each lip point's column, the lips' centre line and thickness; the outer contour lies the
  template's margin outside the lips' edges, the inner contour about the centre line by a share of
  the lips' thickness there (the drawn mouth stays closed), so that both close in on lips a pose
  or an edit draws thinner. On the drawn template this is the template layout. Where it finds no feature the
  template's layout stands, so every point is finite for any picture: without light pixels the
  template sits in the crop's middle at a nominal size, without red lips the lips keep the
  template's places, and an eye window filled with eye colours (a grey or a flat picture) keeps the
  template's eye.
- appearance_feature_extractor.onnx: the source picture packed by space-to-depth into the first 48
  of the 512 feature planes.
- motion_extractor.onnx: neutral pose (equal logits: 0 degrees), zero expression, the template's
  keypoints as canonical keypoints (centred, KEYPOINT_UNIT per face unit), and a translation and
  scale that put them on the face its light pixels locate.
- warping_module.onnx: unpacks the picture and samples it backwards. The head's motion is fitted
  (least squares) to the rigid keypoints' displacement as a linear function of their template
  positions and depths, so a 3-D turn's parallax stays out of the expression; at each pixel p it is
  undone first, on the template's bulge, fading to no motion beyond the face's outline, which gives
  the source head's point q. That is sampled at q - sum_k w_k(q) g_k r_k, plus a vertical squash of
  each eye, every column about its own point of the lower lid (the upper edge of the drawn lower
  outline), which at a full blink shuts the eye onto its lower outline: r_k is the rest of an
  expression keypoint's displacement, taken back to the source head's frame, g_k its per-axis
  response and w_k a Gaussian around its source position. Each iris moves as one disc by where that
  field carries its centre, where the field shows the eye's opening. A pixel over which the warp
  compresses the picture past what one sample sees (the lids of a shutting eye) averages the warp
  over its height. Repacks the result into the first 48 channels.
- spade_generator.onnx: unpacks and resizes to 512 (bilinear).
- stitching.onnx, retarget_eye.onnx, retarget_lip.onnx: the small linear deltas of the plain set.
- the fused preview and economy decoders: the warp at 256 (the economy one through 128 inside).
"""
import math
import os

import numpy as np
from onnx import TensorProto, helper

import face_template as face
import liveportrait_models as plain
from onnx_helpers import const, save, tensor

FLOAT = TensorProto.FLOAT
FOLDER = "geometric"
KEYPOINT_UNIT = 0.5  # keypoint units (the crop's -1 to 1) per face unit at scale 1
SIDE = 256
PACKED = 48  # 3 channels x 4 x 4
EPSILON = 1e-6

# Expression keypoints and how the picture answers their displacement: (keypoint, x gain, y gain,
# lid squash gain, Gaussian radius in face units). The gains turn each control's delta into a visible
# motion of the feature in the direction the control names; a negative gain answers a point whose
# delta runs the other way (point 1 rises when its y grows). An eye point's y closes (growing) or
# opens (shrinking) its eye about the lower lid; its x moves the pupil. A lower-lid point (13, 16)
# carries the lid and the skin just under it with its y, in a neighbourhood small enough to leave
# the upper lid and the pupil alone: the lid rises as a smile, a blink or a wink pushes it up.
LOCAL_RESPONSES = (
    (1, 2.0, -3.0, 0.0, 0.12),
    (2, 2.0, 3.0, 0.0, 0.12),
    (3, 1.0, 1.0, 0.0, 0.15),
    (7, 1.0, 1.0, 0.0, 0.15),
    (11, 2.0, 0.0, 0.0, 0.07),
    (11, 0.0, 0.0, 70.0, 0.14),
    (15, 2.0, 0.0, 0.0, 0.07),
    (15, 0.0, 0.0, 70.0, 0.14),
    (13, 0.0, 4.0, 0.0, 0.06),
    (16, 0.0, 4.0, 0.0, 0.06),
    (14, 1.0, 3.0, 0.0, 0.1),
    (20, 1.0, 6.0, 0.0, 0.1),
    (17, 1.0, 1.0, 0.0, 0.15),
    (19, 1.0, 3.0, 0.0, 0.08),
)


class Graph:
    """Nodes and initializers under generated names, so the graph code reads as arithmetic."""

    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, array, hint="c"):
        name = self.name(hint)
        self.initializers.append(const(name, array))
        return name

    def f(self, values):
        return self.const(np.asarray(values, np.float32), "f")

    def i(self, values):
        return self.const(np.asarray(values, np.int64), "i")

    def op(self, op_type, inputs, output=None, **attrs):
        output = output or self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [output], **attrs))
        return output

    def slice(self, x, start, end, axis):
        return self.op("Slice", [x, self.i([start]), self.i([end]), self.i([axis])])


def _pixel_centres(count, low=-1.0, high=1.0):
    return (low + (np.arange(count) + 0.5) / count * (high - low)).astype(np.float32)


def _light_mask(g, image):
    """The light pixels of a planar RGB image [b, 3, side, side] (0 to 1): 1 where the channels'
    mean exceeds LIGHT_THRESHOLD, [b, 1, side, side]."""
    bright = g.op("ReduceMean", [image], axes=[1], keepdims=1)
    return g.op("Cast", [g.op("Greater", [bright, g.f(face.LIGHT_THRESHOLD)])], to=FLOAT)


def _light_moments(g, mask, side, low, high, vertical=False):
    """Centroid x, y and horizontal spread of the light pixels `mask` ([b, 1, side, side],
    `_light_mask`) in coordinates running from `low` to `high` across it, and their count: four
    [b, 1] tensors (and, with `vertical`, their vertical spread as a fifth)."""
    axes = g.i([2, 3])
    mass = g.op("Add", [g.op("ReduceSum", [mask, axes], keepdims=0), g.f([EPSILON])])
    centres = _pixel_centres(side, low, high)
    gx = g.f(centres.reshape(1, 1, 1, side))
    gy = g.f(centres.reshape(1, 1, side, 1))
    mx = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [mask, gx]), axes], keepdims=0), mass])
    my = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [mask, gy]), axes], keepdims=0), mass])
    gx2 = g.f((centres * centres).reshape(1, 1, 1, side))
    mxx = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [mask, gx2]), axes], keepdims=0), mass])
    var = g.op("Sub", [mxx, g.op("Mul", [mx, mx])])
    spread = g.op("Sqrt", [g.op("Max", [var, g.f([EPSILON])])])
    if not vertical:
        return mx, my, spread, mass
    gy2 = g.f((centres * centres).reshape(1, 1, side, 1))
    myy = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [mask, gy2]), axes], keepdims=0), mass])
    vertical_spread = g.op("Sqrt", [g.op("Max", [g.op("Sub", [myy, g.op("Mul", [my, my])]), g.f([EPSILON])])])
    return mx, my, spread, mass, vertical_spread


# --- Tracking -------------------------------------------------------------------------------------

def detector(out_dir):
    g = Graph()
    cell = 8
    bright = g.op("ReduceMean", ["input"], axes=[1], keepdims=1)
    light = g.op("Cast", [g.op("Greater", [bright, g.f(255.0 * face.LIGHT_THRESHOLD)])], to=FLOAT)
    cells = g.op("AveragePool", [light], kernel_shape=[cell, cell], strides=[cell, cell])  # [1, 1, 80, 80]
    unit = face.NETWORK_PIXELS_PER_UNIT / cell
    window_x = 2 * int(round(face.FACE_HALF_WIDTH / math.sqrt(2.0) * unit)) + 1
    window_y = 2 * int(round(face.FACE_HALF_HEIGHT / math.sqrt(2.0) * unit)) + 1
    fill = g.op("AveragePool", [cells], kernel_shape=[window_y, window_x], strides=[1, 1],
                pads=[window_y // 2, window_x // 2, window_y // 2, window_x // 2], count_include_pad=1)
    keypoints = [face.EYE_CENTRES[0], face.EYE_CENTRES[1], (0.0, 0.1),
                 (-face.MOUTH_HALF_LENGTH, face.MOUTH_CENTRE[1]), (face.MOUTH_HALF_LENGTH, face.MOUTH_CENTRE[1])]
    outputs = {}
    for s in plain_strides():
        n = 640 // s
        if s == cell:
            flat = g.op("Reshape", [fill, g.i([1, n * n, 1])])
            cls = g.op("Mul", [flat, flat], f"cls_{s}")
            fourth = g.op("Mul", [cls, cls])
            g.op("Mul", [fourth, cls], f"obj_{s}")
        else:
            coarse = g.op("AveragePool", [cells], kernel_shape=[s // cell] * 2, strides=[s // cell] * 2)
            flat = g.op("Mul", [g.op("Reshape", [coarse, g.i([1, n * n, 1])]), g.f(0.0)])
            g.op("Identity", [flat], f"cls_{s}")
            g.op("Identity", [flat], f"obj_{s}")
        tie = g.op("Mul", [flat, g.f(0.0)])
        unit_s = face.NETWORK_PIXELS_PER_UNIT / s
        box = [0.5, 0.5, math.log(2 * face.FACE_HALF_WIDTH * unit_s), math.log(2 * face.FACE_HALF_HEIGHT * unit_s)]
        points = [0.5 + v * unit_s for point in keypoints for v in point]
        g.op("Add", [tie, g.f(np.array(box, np.float32).reshape(1, 1, 4))], f"bbox_{s}")
        g.op("Add", [tie, g.f(np.array(points, np.float32).reshape(1, 1, 10))], f"kps_{s}")
        outputs[s] = n * n
    order = [(kind, s) for kind in ("cls", "obj", "bbox", "kps") for s in plain_strides()]
    widths = {"cls": 1, "obj": 1, "bbox": 4, "kps": 10}
    save(out_dir, "face_detection_yunet_2026may.onnx", g.nodes, [tensor("input", [1, 3, 640, 640])],
         [tensor(f"{kind}_{s}", [1, outputs[s], widths[kind]]) for kind, s in order], g.initializers)


def plain_strides():
    return (8, 16, 32)


# The lip points of the refiner: outer contour 48 to 83, inner contour 84 to 107.
LIP_FIRST = 48
OUTLINE_FIRST = 108  # the face's outline, 108 to 202
LIP_COUNT = 60
OUTER_LIP_COUNT = 36
# How a pixel's lip share is read from its colour: (red - green - LIP_RED_FLOOR) / LIP_RED_SPAN,
# clamped to [0, 1]; skin and the background inside the window stay at 0, the drawn lips reach 1, and
# an edge pixel mixed of the two counts by its mix.
LIP_RED_FLOOR = 0.13
LIP_RED_SPAN = 0.32
# The window searched for the lips around the template's mouth centre, in face units.
LIP_WINDOW_HALF_WIDTH = 0.42
LIP_WINDOW_HALF_HEIGHT = 0.17
# How many times the window centres itself on the lips it holds.
LIP_WINDOW_STEPS = 3
# The share of the template's lip thickness a column must hold to be part of the mouth. The tip of
# a smile's rotated, tapering end holds less than half, and a mouth found only where it holds half
# ends short of the tip the picture shows: under Smile 1 each corner fell 1.5 working-grid pixels
# inside the neutral one while the decoded tips stayed put, and a source-only mouth came out 3 grid
# pixels (17 frame pixels at 3840 x 2160) narrower than the generated one. Below 0.3 the ends found
# on the small drawn faces (640 x 360) move too, and with them every landmark crop a little.
LIP_END_SHARE = 0.3
# The least share of its height the outer lip contour keeps beside the mouth's corners. The drawn
# lips end square, their half thickness 0.42 of the contour's half height; on the template's ellipse
# the points beside a corner lie at 0.17 of it, so the lips' last columns lay outside the contour
# and a source-only mouth carried them as the skin around it (each end of a smile bent down).
LIP_END_RISE = 0.5
# The inner contour's offset about the centre line, as a share of the lips' thickness there (0.02
# face units on the template's lips, 0.05 thick).
INNER_LIP_SHARE = 0.4
# Gaussian width, in crop pixels, of the columns read for one lip point.
LIP_COLUMN_SIGMA = 1.5


def _near_columns(g, weights, column_mass, column_moment, fallback):
    """For each row of `weights` ([n, side], over the crop's columns): the weighted mass of the
    columns ([1, side]), the weights' sum and the weighted centroid of the columns' moments (their
    mass's mean y), or `fallback` ([1, 1]) where no mass lies near; [n] each."""
    near_mass = g.op("ReduceSum", [g.op("Mul", [weights, column_mass]), g.i([1])], keepdims=0)
    near_moment = g.op("ReduceSum", [g.op("Mul", [weights, column_moment]), g.i([1])], keepdims=0)
    near_weight = g.op("ReduceSum", [weights, g.i([1])], keepdims=0)
    has_mass = g.op("Greater", [near_mass, g.f([1e-3])])
    line = g.op("Where", [has_mass, g.op("Div", [near_moment, g.op("Max", [near_mass, g.f([1e-3])])]),
                          g.op("Reshape", [fallback, g.i([1])])])
    return near_mass, near_weight, line


def _lip_points(g, side, mx, my, ratio, wx, wy):
    """The 60 lip points measured on the picture, [1, 120] in crop units (x, y interleaved), and a
    [1, 1] flag that is 1 when lips were found (otherwise the caller keeps the template's points)."""
    template = face.landmarks()
    mouth_x, mouth_y = face.MOUTH_CENTRE
    flat = lambda t: g.op("Reshape", [t, g.i([1, 1, 1, 1])])
    # The template's mouth centre in the crop.
    cx = g.op("Add", [mx, g.op("Mul", [ratio, g.f([mouth_x - wx])])])
    cy = g.op("Add", [my, g.op("Mul", [ratio, g.f([mouth_y - wy])])])
    red = g.slice("input", 0, 1, 1)
    green = g.slice("input", 1, 2, 1)
    share = g.op("Div", [g.op("Sub", [g.op("Sub", [red, green]), g.f([LIP_RED_FLOOR])]), g.f([LIP_RED_SPAN])])
    share = g.op("Min", [g.op("Max", [share, g.f([0.0])]), g.f([1.0])])  # [1, 1, side, side]
    centres = _pixel_centres(side, 0.0, 1.0)
    gx = g.f(centres.reshape(1, 1, 1, side))
    gy = g.f(centres.reshape(1, 1, side, 1))

    def within(coordinate, middle, half):
        distance = g.op("Abs", [g.op("Sub", [coordinate, flat(middle)])])
        limit = flat(g.op("Mul", [ratio, g.f([half])]))
        return g.op("Cast", [g.op("Less", [distance, limit])], to=FLOAT)

    def window(x, y):
        return g.op("Mul", [share, g.op("Mul", [within(gx, x, LIP_WINDOW_HALF_WIDTH),
                                                within(gy, y, LIP_WINDOW_HALF_HEIGHT)])])

    # The window follows the lips it finds: a pose or a bent mouth carries them away from the
    # template's place, and a window left there cut off their far side (under Rotate Pitch 15 their
    # upper edge, and the centre line came out 4 working-grid pixels low; under the combined 15
    # turn their screen-left end, and the mouth a third short). Each step centres it on the lip
    # pixels it holds, which the next takes in whole.
    lips = window(cx, cy)
    for _ in range(LIP_WINDOW_STEPS):
        mass = g.op("ReduceSum", [lips, g.i([2, 3])], keepdims=1)
        held = g.op("Greater", [mass, g.f([1e-3])])
        denominator = g.op("Max", [mass, g.f([1e-3])])
        mean_x = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [lips, gx]), g.i([2, 3])], keepdims=1), denominator])
        mean_y = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [lips, gy]), g.i([2, 3])], keepdims=1), denominator])
        cx = g.op("Where", [g.op("Reshape", [held, g.i([1, 1])]), g.op("Reshape", [mean_x, g.i([1, 1])]), cx])
        cy = g.op("Where", [g.op("Reshape", [held, g.i([1, 1])]), g.op("Reshape", [mean_y, g.i([1, 1])]), cy])
        lips = window(cx, cy)
    # Per column: the lip pixels (their count) and their y moment; [1, side] each.
    column_mass = g.op("Reshape", [g.op("ReduceSum", [lips, g.i([2])], keepdims=1), g.i([1, side])])
    column_moment = g.op("Reshape", [g.op("ReduceSum", [g.op("Mul", [lips, gy]), g.i([2])], keepdims=1),
                                     g.i([1, side])])
    # The mouth's ends: where the lips' column mass crosses LIP_END_SHARE of the template's lip
    # thickness on its way out of the mouth, between the outermost column holding more and its
    # outside neighbour, interpolated by their masses, and moved in by the half pixel less that share
    # at which a square end's column holds that share. The ends move with the lips by fractions of a
    # pixel as the picture slides, as a trained refiner's do, where the outer edges of the outermost
    # columns holding more stepped by whole pixels; on a picture without mixed pixels they are those
    # edges.
    threshold = g.op("Mul", [ratio, g.f([2.0 * face.MOUTH_HALF_THICKNESS * LIP_END_SHARE * side])])
    present = g.op("Cast", [g.op("Greater", [column_mass, threshold])], to=FLOAT)
    row_x = g.f(centres.reshape(1, side))

    def end(reduce, sign):
        """The end towards lower (sign 1) or higher (sign -1) x."""
        padded = g.op("Pad", [column_mass, g.i([0, 1, 0, 0] if sign > 0 else [0, 0, 0, 1])])
        start = 0 if sign > 0 else 1
        outside = g.slice(padded, start, start + side, 1)
        rim = g.op("And", [g.op("Greater", [column_mass, threshold]), g.op("LessOrEqual", [outside, threshold])])
        fraction = g.op("Div", [g.op("Sub", [column_mass, threshold]),
                                g.op("Max", [g.op("Sub", [column_mass, outside]), g.f([EPSILON])])])
        inward = g.op("Sub", [fraction, g.f([0.5 - LIP_END_SHARE])])
        edge = g.op("Sub", [row_x, g.op("Mul", [inward, g.f([sign / side])])])
        away = g.f(np.full((1, 1), 4.0 * sign, np.float32))
        return g.op(reduce, [g.op("Where", [rim, edge, away])], axes=[1], keepdims=1)

    left = end("ReduceMin", 1.0)
    right = end("ReduceMax", -1.0)
    found = g.op("Cast", [g.op("Greater", [g.op("ReduceSum", [present, g.i([1])], keepdims=1), g.f([0.5])])],
                 to=FLOAT)
    middle = g.op("Mul", [g.op("Add", [left, right]), g.f([0.5])])
    half_length = g.op("Mul", [g.op("Sub", [right, left]), g.f([0.5])])
    # Each lip point's x: its template place along the mouth, stretched to the measured ends.
    lip = template[LIP_FIRST:LIP_FIRST + LIP_COUNT]
    along = ((lip[:, 0] - mouth_x) / face.MOUTH_HALF_LENGTH).astype(np.float32).reshape(1, LIP_COUNT)
    xs = g.op("Add", [middle, g.op("Mul", [half_length, g.f(along)])])  # [1, 60]
    # The columns near each point, Gaussian weighted: [60, side].
    offsets = g.op("Sub", [g.op("Reshape", [xs, g.i([LIP_COUNT, 1])]), row_x])
    sigma = LIP_COLUMN_SIGMA / side
    weights = g.op("Exp", [g.op("Mul", [g.op("Mul", [offsets, offsets]), g.f([-0.5 / (sigma * sigma)])])])
    near_mass, near_weight, line = _near_columns(g, weights, column_mass, column_moment, cy)  # [60] each
    # Lip thickness near each point, in crop units. Without lips the points lie far outside the
    # columns, where every weight is 0: the floor keeps 0 / 0 out of it.
    thickness = g.op("Div", [near_mass, g.op("Max", [g.op("Mul", [near_weight, g.f([float(side)])]), g.f([1e-6])])])
    # The outer contour keeps the template's margin outside the lips' edges; the inner one the
    # template's offset about the centre line.
    outer_margin = 0.06 - face.MOUTH_HALF_THICKNESS
    rise = np.sin(math.pi + 2.0 * math.pi * np.arange(OUTER_LIP_COUNT) / OUTER_LIP_COUNT)
    # Beside the corners the outer contour keeps LIP_END_RISE of its height, so that it encloses the
    # drawn mouth's square ends as a trained refiner's contour encloses a mouth's lips.
    rise = np.where(np.abs(rise) > 1e-9, np.sign(rise) * np.maximum(np.abs(rise), LIP_END_RISE), 0.0)
    inner_rise = np.sin(math.pi + 2.0 * math.pi * np.arange(LIP_COUNT - OUTER_LIP_COUNT) /
                        (LIP_COUNT - OUTER_LIP_COUNT))
    outer = np.concatenate([np.ones(OUTER_LIP_COUNT), np.zeros(LIP_COUNT - OUTER_LIP_COUNT)])
    rise_all = np.concatenate([rise, inner_rise]).astype(np.float32)
    ratio_flat = g.op("Reshape", [ratio, g.i([1])])
    reach = g.op("Add", [g.op("Mul", [ratio_flat, g.f((outer * outer_margin).astype(np.float32))]),
                         g.op("Mul", [thickness, g.f((0.5 * outer + INNER_LIP_SHARE * (1 - outer)).astype(np.float32))])])
    ys = g.op("Add", [line, g.op("Mul", [reach, g.f(rise_all)])])  # [60]
    pairs = g.op("Concat", [g.op("Reshape", [xs, g.i([LIP_COUNT, 1])]), g.op("Reshape", [ys, g.i([LIP_COUNT, 1])])],
                 axis=1)
    return g.op("Reshape", [pairs, g.i([1, 2 * LIP_COUNT])]), found


# Where the refiner looks for an eye: a window around the eye, in face units; it holds the drawn eye
# however far the lids close or open, and not the other eye. It starts on the template's eye and
# follows the eye's own pixels for EYE_WINDOW_STEPS steps, so that it holds an eye a turn of the
# head carries across the face (0.2 face units at 20 degrees) whole.
EYE_WINDOW_HALF_WIDTH = 0.27
EYE_WINDOW_HALF_HEIGHT = 0.22
EYE_WINDOW_STEPS = 3
# The share of the window above which its eye-coloured pixels are no drawn eye.
EYE_WINDOW_FILL_LIMIT = 0.7
# Eye pixels count only inside the face's outline (this share of its radius): beside the face the
# background may have an eye's colours.
EYE_FACE_SHARE = 0.97
# Crop pixels the face's light pixels are closed by (an eye's, a brow's and the lips' holes in them
# close) and the margin kept inside their edge.
EYE_FACE_CLOSING = 10
EYE_FACE_MARGIN = 2
# How much of a pixel the eye holds, read from its colour: its blue less its red ramps from
# EYE_BLUE_LESS_RED - EYE_RAMP / 2 (skin's, -0.24: none) to EYE_BLUE_LESS_RED + EYE_RAMP / 2 (the
# outline's ink, -0.02: all eye; the white and the pupil are above it), so that a pixel the eye's edge
# crosses holds the share of it the eye covers, and a brow (-0.18) under a third. A pixel holding more
# than half is the eye's; the eye's ends lie where that share crosses a half, so that they move with
# the eye by fractions of a pixel as a trained refiner's points do, and not by whole pixels as the
# picture slides, and sit on the drawn edge and not inside it.
EYE_BLUE_LESS_RED = -0.13
EYE_RAMP = 0.22


# Width, in crop pixels, of the tent that reads the columns on either side of a contour point.
EYE_COLUMN_REACH = 1.5


def _eye_lids(g, k, side, u, v_full, eye_share, top, bottom, middle, across, width, pixel):
    """The y offsets ([1, 406], face units) that put eye k's 24 contour points on the lids the
    picture shows: each point keeps its place along the eye (the template's, stretched to the eye's
    ends) and takes its y from the columns beside it, the upper points on the eye's upper edge and
    the lower ones on its lower edge. A column's eye shares add up to the eye's height there and their
    centroid is its middle, so that a lid that rises at the middle of the eye and not at its ends (as
    a smile lifts the lower lid) is followed point by point, and each point moves with the picture by
    fractions of a pixel. Only the rows from a pixel above the eye's top to a pixel below its bottom
    are read, which keeps the brow out. Where no eye pixel lies beside a point it sits on the eye's
    middle."""
    flat = lambda t: g.op("Reshape", [t, g.i([1, 1, 1, 1])])
    reach = flat(pixel)
    above = g.op("Cast", [g.op("Greater", [v_full, g.op("Sub", [flat(top), reach])])], to=FLOAT)
    below = g.op("Cast", [g.op("Less", [v_full, g.op("Add", [flat(bottom), reach])])], to=FLOAT)
    share = g.op("Mul", [eye_share, g.op("Mul", [above, below])])
    column_mass = g.op("Reshape", [g.op("ReduceSum", [share, g.i([2])], keepdims=1), g.i([1, side])])  # pixels
    column_moment = g.op("Reshape", [g.op("ReduceSum", [g.op("Mul", [share, v_full]), g.i([2])], keepdims=1),
                                     g.i([1, side])])
    angles = math.pi + 2.0 * math.pi * np.arange(24) / 24
    cosines = np.cos(angles).astype(np.float32).reshape(1, 24)
    sines = np.sin(angles)
    sides = np.where(np.abs(sines) > 1e-9, np.sign(sines), 0.0).astype(np.float32)
    xs = g.op("Add", [across, g.op("Mul", [width, g.f(face.EYE_HALF_WIDTH * cosines)])])  # [1, 24]
    columns = g.op("Reshape", [u, g.i([1, side])])
    pixel_flat = g.op("Reshape", [pixel, g.i([1])])
    distance = g.op("Abs", [g.op("Sub", [g.op("Reshape", [xs, g.i([24, 1])]), columns])])  # [24, side]
    tent = g.op("Max", [g.op("Sub", [g.f([1.0]), g.op("Div", [distance, g.op("Mul", [pixel_flat, g.f([EYE_COLUMN_REACH])])])]),
                        g.f([0.0])])
    near_mass, near_weight, line = _near_columns(g, tent, column_mass, column_moment, middle)  # [24] each
    half = g.op("Mul", [g.op("Div", [near_mass, g.op("Max", [near_weight, g.f([1e-6])])]),
                        g.op("Mul", [pixel_flat, g.f([0.5])])])
    lid = g.op("Add", [line, g.op("Mul", [half, g.f(sides.reshape(24))])])
    # The contour keeps the template's shape, tilted as the eye is: each point and its mirror image
    # about the eye's middle column take the mean of their two readings, and the contour as a whole
    # the slope of the readings across the eye (their least-squares line), so that a rolled or turned
    # eye's points tilt with it as a trained refiner's do, while a lid's uneven reading does not
    # bend one side of the contour.
    mirror = np.zeros((24, 24), np.float32)
    slope = cosines.reshape(24).astype(np.float64)
    slope_share = np.outer(slope, slope) / np.dot(slope, slope)
    for i in range(24):
        mirror[i, i] += 0.5
        mirror[(12 - i) % 24, i] += 0.5
    mirror += slope_share.astype(np.float32)
    lid = g.op("Reshape", [g.op("MatMul", [g.op("Reshape", [lid, g.i([1, 24])]), g.f(mirror)]), g.i([24])])
    offset = g.op("Sub", [lid, g.f((face.EYE_HALF_HEIGHT * sines).astype(np.float32))])  # [24]
    scatter = np.zeros((24, 406), np.float32)
    for i in range(24):
        scatter[i, 2 * (24 * k + i) + 1] = 1.0
    return g.op("MatMul", [g.op("Reshape", [offset, g.i([1, 24])]), g.f(scatter)])


def _eye_offsets(g, image, light_pixels, side, mx, my, ratio, light):
    """The eyes as the picture shows them, as a [1, 406] offset (face units) of the template's points,
    `light_pixels` the crop's light pixels (`_light_mask`).
    Each eye's contour is stretched about its centre to the width of the drawn eye, outline included
    (the narrowing of an eye a turn carries towards the face's side), its centre moved to the drawn
    eye's, and its points put on the drawn eye's lids (_eye_lids: the squash of a closing eye, the
    stretch of an opening one, a lid a smile lifts); the pupil point goes to the centroid of the blue
    pupil pixels. The eye's pixels are those whose blue is not well
    below their red: the white, the pupil and the outline, not the skin or the brows. An eye without
    such pixels is shut (its contour flat on the lower lid, its corners the template's); one without
    pupil pixels keeps its pupil at the contour's centre. A window that such pixels fill (a grey or a
    flat picture) shows no drawn eye: the template's eye stands."""
    wx, wy = light
    r = g.slice(image, 0, 1, 1)
    gch = g.slice(image, 1, 2, 1)
    b = g.slice(image, 2, 3, 1)

    def ramp(difference, middle, width):
        share = g.op("Add", [g.op("Div", [g.op("Sub", [difference, g.f([middle])]), g.f([width])]), g.f([0.5])])
        return g.op("Min", [g.op("Max", [share, g.f([0.0])]), g.f([1.0])])

    drawn = ramp(g.op("Sub", [b, r]), EYE_BLUE_LESS_RED, EYE_RAMP)
    blue = g.op("Mul", [g.op("Cast", [g.op("Greater", [g.op("Sub", [b, r]), g.f([0.2])])], to=FLOAT),
                        g.op("Cast", [g.op("Greater", [g.op("Sub", [b, gch]), g.f([0.15])])], to=FLOAT)])
    centres = _pixel_centres(side, 0.0, 1.0)
    gx = g.f(centres.reshape(1, 1, 1, side))
    gy = g.f(centres.reshape(1, 1, side, 1))
    ratio4 = g.op("Reshape", [ratio, g.i([1, 1, 1, 1])])
    pixel = g.op("Div", [g.f([1.0 / side]), ratio4])  # one crop pixel in face units
    axes = g.i([2, 3])
    # The face's outline, placed by its light pixels.
    fu = g.op("Div", [g.op("Sub", [gx, g.op("Reshape", [g.op("Sub", [mx, g.op("Mul", [ratio, g.f([wx])])]),
                                                         g.i([1, 1, 1, 1])])]), ratio4])
    fv = g.op("Div", [g.op("Sub", [gy, g.op("Reshape", [g.op("Sub", [my, g.op("Mul", [ratio, g.f([wy])])]),
                                                         g.i([1, 1, 1, 1])])]), ratio4])
    fu = g.op("Div", [fu, g.f([face.FACE_HALF_WIDTH])])
    fv = g.op("Div", [fv, g.f([face.FACE_HALF_HEIGHT])])
    in_face = g.op("Cast", [g.op("Less", [g.op("Add", [g.op("Mul", [fu, fu]), g.op("Mul", [fv, fv])]),
                                          g.f([EYE_FACE_SHARE * EYE_FACE_SHARE])])], to=FLOAT)
    # And inside the face the picture shows: its light pixels closed over the features (an eye, a
    # brow or the lips are holes in them) and kept EYE_FACE_MARGIN pixels inside their edge. The
    # outline's ellipse alone stands upright, and a head rolled or turned in the crop lays the
    # plate's blue inside it beside an eye.
    def dilate(mask, reach):
        """The largest value within `reach` pixels along each axis: a square's, one axis at a time."""
        across = g.op("MaxPool", [mask], kernel_shape=[1, 2 * reach + 1], pads=[0, reach, 0, reach], strides=[1, 1])
        return g.op("MaxPool", [across], kernel_shape=[2 * reach + 1, 1], pads=[reach, 0, reach, 0], strides=[1, 1])

    def erode(mask, reach):
        return g.op("Neg", [dilate(g.op("Neg", [mask]), reach)])

    shown = erode(erode(dilate(light_pixels, EYE_FACE_CLOSING), EYE_FACE_CLOSING), EYE_FACE_MARGIN)
    in_face = g.op("Mul", [in_face, shown])
    drawn = g.op("Mul", [drawn, in_face])
    offsets = None
    for k, (ex, ey) in enumerate(face.EYE_CENTRES):
        ecx = g.op("Add", [mx, g.op("Mul", [ratio, g.f([ex - wx])])])
        ecy = g.op("Add", [my, g.op("Mul", [ratio, g.f([ey - wy])])])
        u = g.op("Div", [g.op("Sub", [gx, g.op("Reshape", [ecx, g.i([1, 1, 1, 1])])]), ratio4])  # [1, 1, 1, side]
        v = g.op("Div", [g.op("Sub", [gy, g.op("Reshape", [ecy, g.i([1, 1, 1, 1])])]), ratio4])  # [1, 1, side, 1]
        u_full = g.op("Add", [u, g.op("Mul", [v, g.f([0.0])])])  # [1, 1, side, side]
        v_full = g.op("Add", [v, g.op("Mul", [u, g.f([0.0])])])

        def window_at(cu, cv):
            inside_x = g.op("Cast", [g.op("Less", [g.op("Abs", [g.op("Sub", [u, cu])]), g.f([EYE_WINDOW_HALF_WIDTH])])],
                            to=FLOAT)
            inside_y = g.op("Cast", [g.op("Less", [g.op("Abs", [g.op("Sub", [v, cv])]), g.f([EYE_WINDOW_HALF_HEIGHT])])],
                            to=FLOAT)
            return g.op("Mul", [inside_x, inside_y])  # [1, 1, side, side]

        # The window follows the eye: each step centres it on the share of eye it holds, pixels
        # the eye's edge crosses by the part they hold. A shut lid under a turn is a line the
        # decode draws dark at its two ends and faint between them (under half eye along its
        # middle): centred on the dark pixels alone the window slid onto the line's outer end
        # and left the inner one out, and the contour spanned a fifth of the line.
        cu = g.f(np.zeros((1, 1, 1, 1), np.float32))
        cv = g.f(np.zeros((1, 1, 1, 1), np.float32))
        for _ in range(EYE_WINDOW_STEPS):
            held = g.op("Mul", [drawn, window_at(cu, cv)])
            mass = g.op("ReduceSum", [held, axes], keepdims=1)
            some = g.op("Greater", [mass, g.f([0.5])])
            safe = g.op("Max", [mass, g.f([0.5])])
            cu = g.op("Where", [some, g.op("Div", [g.op("ReduceSum", [g.op("Mul", [held, u_full]), axes], keepdims=1), safe]), cu])
            cv = g.op("Where", [some, g.op("Div", [g.op("ReduceSum", [g.op("Mul", [held, v_full]), axes], keepdims=1), safe]), cv])
        window = g.op("Mul", [window_at(cu, cv), in_face])
        eye_share = g.op("Mul", [drawn, window])
        eye_pixels = g.op("Cast", [g.op("Greater", [eye_share, g.f([0.5])])], to=FLOAT)

        def extreme(coordinate, reduce, axis, sign):
            """Where the eye's share crosses a half on its way out of the eye, towards lower
            (sign 1) or higher (sign -1) coordinates along `axis`: between a pixel holding more than
            half and its neighbour holding no more, interpolated by their shares. Between a pixel of the
            eye and one of skin that is the edge between them; where the eye's edge crosses a pixel,
            it moves with the edge by fractions of a pixel."""
            pads = [0, 0, 0, 0, 0, 0, 0, 0]
            pads[axis + (0 if sign > 0 else 4)] = 1
            padded = g.op("Pad", [eye_share, g.i(pads)])
            start = 0 if sign > 0 else 1
            neighbour = g.slice(padded, start, start + side, axis)
            inside = g.op("Greater", [eye_share, g.f([0.5])])
            outside = g.op("LessOrEqual", [neighbour, g.f([0.5])])
            rim = g.op("And", [inside, outside])
            fraction = g.op("Div", [g.op("Sub", [eye_share, g.f([0.5])]),
                                    g.op("Max", [g.op("Sub", [eye_share, neighbour]), g.f([EPSILON])])])
            edge = g.op("Sub", [coordinate, g.op("Mul", [g.op("Mul", [pixel, fraction]), g.f([sign])])])
            away = g.f(np.full((1, 1, 1, 1), 10.0 * sign, np.float32))
            return g.op(reduce, [g.op("Where", [rim, edge, away])], axes=[2, 3], keepdims=0)

        top = extreme(v_full, "ReduceMin", 2, 1.0)
        bottom = extreme(v_full, "ReduceMax", 2, -1.0)
        left = extreme(u_full, "ReduceMin", 3, 1.0)
        right = extreme(u_full, "ReduceMax", 3, -1.0)
        eye_count = g.op("ReduceSum", [eye_pixels, axes], keepdims=0)
        seen = g.op("Min", [eye_count, g.f([1.0])])  # 1 with any eye pixel
        # A window filled with eye colours holds no drawn eye (a grey or flat picture): the
        # template's eye stands. A drawn eye, opened to twice its height, fills under half of it.
        window_count = g.op("Max", [g.op("ReduceSum", [window, axes], keepdims=0), g.f([1.0])])
        drawn_eye = g.op("Cast", [g.op("Less", [g.op("Div", [eye_count, window_count]), g.f([EYE_WINDOW_FILL_LIMIT])])],
                         to=FLOAT)
        template_eye = g.op("Sub", [g.f([1.0]), drawn_eye])
        # The eye spans from its top edge to its bottom edge.
        extent = g.op("Sub", [bottom, top])
        height = g.op("Mul", [g.op("Clip", [g.op("Div", [extent, g.f([2.0 * face.EYE_HALF_HEIGHT])]), g.f(0.0), g.f(2.0)]), seen])
        middle = g.op("Mul", [g.op("Mul", [g.op("Add", [top, bottom]), g.f([0.5])]), seen])
        shift = g.op("Add", [middle, g.op("Mul", [g.op("Sub", [g.f([1.0]), seen]), g.f([face.EYE_HALF_HEIGHT])])])
        span = g.op("Sub", [right, left])
        width = g.op("Clip", [g.op("Div", [span, g.f([2.0 * face.EYE_HALF_WIDTH])]), g.f(0.2), g.f(2.0)])
        # A shut eye keeps the template's corners.
        width = g.op("Add", [g.op("Mul", [width, seen]), g.op("Sub", [g.f([1.0]), seen])])
        across = g.op("Mul", [g.op("Mul", [g.op("Add", [left, right]), g.f([0.5])]), seen])
        lids = _eye_lids(g, k, side, u, v_full, eye_share, top, bottom, middle, across, width, pixel)
        eye_x = np.zeros((1, 406), np.float32)
        eye_y = np.zeros((1, 406), np.float32)
        eye_shape_x = np.zeros((1, 406), np.float32)
        eye_shape = np.zeros((1, 406), np.float32)
        for i in range(24):
            angle = math.pi + 2.0 * math.pi * i / 24
            eye_x[0, 2 * (24 * k + i)] = 1.0
            eye_y[0, 2 * (24 * k + i) + 1] = 1.0
            eye_shape_x[0, 2 * (24 * k + i)] = face.EYE_HALF_WIDTH * math.cos(angle)
            eye_shape[0, 2 * (24 * k + i) + 1] = face.EYE_HALF_HEIGHT * math.sin(angle)
        pupil_mask = g.op("Mul", [blue, window])
        pupil_mass = g.op("Add", [g.op("ReduceSum", [pupil_mask, axes], keepdims=0), g.f([EPSILON])])
        # Without pupil pixels the pupil point stays at the centre of the drawn eye.
        pu = g.op("Div", [g.op("Add", [g.op("ReduceSum", [g.op("Mul", [pupil_mask, u]), axes], keepdims=0),
                                       g.op("Mul", [across, g.f([EPSILON])])]), pupil_mass])
        pv = g.op("Div", [g.op("Add", [g.op("ReduceSum", [g.op("Mul", [pupil_mask, v]), axes], keepdims=0),
                                       g.op("Mul", [shift, g.f([EPSILON])])]), pupil_mass])
        pupil_x = np.zeros((1, 406), np.float32)
        pupil_y = np.zeros((1, 406), np.float32)
        pupil_x[0, 2 * (197 + k)] = 1.0
        pupil_y[0, 2 * (197 + k) + 1] = 1.0
        shift = g.op("Mul", [shift, drawn_eye])
        across = g.op("Mul", [across, drawn_eye])
        height = g.op("Add", [g.op("Mul", [height, drawn_eye]), template_eye])
        width = g.op("Add", [g.op("Mul", [width, drawn_eye]), template_eye])
        pu = g.op("Mul", [pu, drawn_eye])
        pv = g.op("Mul", [pv, drawn_eye])
        # A drawn eye's contour lies on its lids; a shut eye's lies flat on its lower lid and the
        # template's eye keeps its own shape.
        on_lids = g.op("Mul", [seen, drawn_eye])
        ring = g.op("Add", [g.op("Mul", [shift, g.f(eye_y)]),
                            g.op("Mul", [g.op("Sub", [height, g.f([1.0])]), g.f(eye_shape)])])
        terms = [g.op("Mul", [on_lids, lids]),
                 g.op("Mul", [g.op("Sub", [g.f([1.0]), on_lids]), ring]),
                 g.op("Mul", [across, g.f(eye_x)]),
                 g.op("Mul", [g.op("Sub", [width, g.f([1.0])]), g.f(eye_shape_x)]),
                 g.op("Mul", [pu, g.f(pupil_x)]),
                 g.op("Mul", [pv, g.f(pupil_y)])]
        for term in terms:
            offsets = term if offsets is None else g.op("Add", [offsets, term])
    return offsets


def _outline_moments(g, light_pixels, side, mx, my, ratio, light):
    """Centroid y, vertical spread, horizontal spread and the x-y covariance (crop units, [1, 1]
    each) of the light pixels `light_pixels` of the crop with the features' fill windows (placed by
    the first moments, as the eye windows are) counted light."""
    wx, wy = light
    mask = light_pixels
    centres = _pixel_centres(side, 0.0, 1.0)
    gx = g.f(centres.reshape(1, 1, 1, side))
    gy = g.f(centres.reshape(1, 1, side, 1))
    ratio4 = g.op("Reshape", [ratio, g.i([1, 1, 1, 1])])

    def offsets(fx, fy, half_width, half_height):
        """The crop's coordinates about the feature's centre, in half axes of its window."""
        ccx = g.op("Reshape", [g.op("Add", [mx, g.op("Mul", [ratio, g.f([fx - wx])])]), g.i([1, 1, 1, 1])])
        ccy = g.op("Reshape", [g.op("Add", [my, g.op("Mul", [ratio, g.f([fy - wy])])]), g.i([1, 1, 1, 1])])
        u = g.op("Div", [g.op("Sub", [gx, ccx]), g.op("Mul", [ratio4, g.f([half_width])])])
        v = g.op("Div", [g.op("Sub", [gy, ccy]), g.op("Mul", [ratio4, g.f([half_height])])])
        return u, v

    def box(u, v):
        return g.op("Mul", [g.op("Cast", [g.op("LessOrEqual", [g.op("Abs", [u]), g.f([1.0])])], to=FLOAT),
                            g.op("Cast", [g.op("LessOrEqual", [g.op("Abs", [v]), g.f([1.0])])], to=FLOAT)])

    for ex, ey in face.EYE_CENTRES:
        u, v = offsets(ex, ey, face.EYE_FILL_HALF_WIDTH, face.EYE_FILL_HALF_HEIGHT)
        inside = g.op("Cast", [g.op("LessOrEqual", [g.op("Add", [g.op("Mul", [u, u]), g.op("Mul", [v, v])]),
                                                    g.f([1.0])])], to=FLOAT)
        mask = g.op("Max", [mask, inside])
    for bx, by in face.BROW_CENTRES:
        mask = g.op("Max", [mask, box(*offsets(bx, by, face.BROW_FILL_HALF_LENGTH, face.BROW_FILL_HALF_HEIGHT))])
    mask = g.op("Max", [mask, box(*offsets(face.MOUTH_CENTRE[0], face.MOUTH_CENTRE[1], face.MOUTH_FILL_HALF_LENGTH,
                                           face.MOUTH_FILL_HALF_HEIGHT))])
    axes = g.i([2, 3])
    mass = g.op("Add", [g.op("ReduceSum", [mask, axes], keepdims=0), g.f([EPSILON])])
    cy = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [mask, gy]), axes], keepdims=0), mass])
    gy2 = g.f((centres * centres).reshape(1, 1, side, 1))
    cyy = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [mask, gy2]), axes], keepdims=0), mass])
    spread = g.op("Sqrt", [g.op("Max", [g.op("Sub", [cyy, g.op("Mul", [cy, cy])]), g.f([EPSILON])])])
    cx = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [mask, gx]), axes], keepdims=0), mass])
    gx2 = g.f((centres * centres).reshape(1, 1, 1, side))
    cxx = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [mask, gx2]), axes], keepdims=0), mass])
    across = g.op("Sqrt", [g.op("Max", [g.op("Sub", [cxx, g.op("Mul", [cx, cx])]), g.f([EPSILON])])])
    gxy = g.op("Mul", [gx, gy])  # [1, 1, side, side]
    cxy = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [mask, gxy]), axes], keepdims=0), mass])
    covariance = g.op("Sub", [cxy, g.op("Mul", [cx, cy])])
    return cy, spread, across, covariance


# A small tallness (crop units squared) that keeps a face as wide as it is tall, or a crop without
# one, upright: a face's own is a hundred times more.
OUTLINE_UPRIGHT_BIAS = 1e-4
# The covariance (crop units squared) below which the face counts as upright, smoothly: c becomes
# c^3 / (c^2 + OUTLINE_LEAN_FLOOR^2). It is the lean of about half a degree, which the plate's grain
# and the picture's pixels give a still face from frame to frame; a 15 degree roll keeps 99.8 % of
# its lean.
OUTLINE_LEAN_FLOOR = 1e-4


def _outline_roll(g, spread, across, covariance):
    """The cosine and sine ([1, 1] each) of the angle the filled face's long axis leans from the
    vertical, from its second moments: a rolled head's outline turns with it, as a trained refiner's
    follows the jaw. Then the face's spreads along its turned axes, long and across: the spreads
    along the crop's own axes mix the two, so that a rolled face scaled by them came out wider and
    shorter than it is (its chin 1.4 crop pixels high at 15 degrees)."""
    vertical = g.op("Mul", [spread, spread])
    horizontal = g.op("Mul", [across, across])
    tallness = g.op("Max", [g.op("Sub", [vertical, horizontal]), g.f([0.0])])
    vx = g.op("Add", [tallness, g.f([OUTLINE_UPRIGHT_BIAS])])
    square = g.op("Mul", [covariance, covariance])
    lean = g.op("Div", [g.op("Mul", [covariance, square]), g.op("Add", [square, g.f([OUTLINE_LEAN_FLOOR ** 2])])])
    vy = g.op("Mul", [lean, g.f([-2.0])])
    length = g.op("Sqrt", [g.op("Add", [g.op("Mul", [vx, vx]), g.op("Mul", [vy, vy])])])
    cos2 = g.op("Div", [vx, length])
    sin2 = g.op("Div", [vy, length])
    cosine = g.op("Sqrt", [g.op("Mul", [g.op("Add", [cos2, g.f([1.0])]), g.f([0.5])])])
    sine = g.op("Div", [sin2, g.op("Mul", [cosine, g.f([2.0])])])
    # The variance along the turned vertical (-sine, cosine) and across it (cosine, sine).
    cc = g.op("Mul", [cosine, cosine])
    ss = g.op("Mul", [sine, sine])
    mixed = g.op("Mul", [g.op("Mul", [sine, cosine]), g.op("Mul", [lean, g.f([2.0])])])
    along = g.op("Sub", [g.op("Add", [g.op("Mul", [cc, vertical]), g.op("Mul", [ss, horizontal])]), mixed])
    beside = g.op("Add", [g.op("Add", [g.op("Mul", [ss, vertical]), g.op("Mul", [cc, horizontal])]), mixed])
    long_spread = g.op("Sqrt", [g.op("Max", [along, g.f([EPSILON])])])
    wide_spread = g.op("Sqrt", [g.op("Max", [beside, g.f([EPSILON])])])
    return cosine, sine, long_spread, wide_spread


# Crop units per face unit of the template placed in a crop without a face: a nominal size, the
# face's width a little under half the crop's.
NOMINAL_CROP_RATIO = 0.32


def refiner(out_dir):
    g = Graph()
    side = 224
    light_pixels = _light_mask(g, "input")
    mx, my, spread, mass, vertical_spread = _light_moments(g, light_pixels, side, 0.0, 1.0, vertical=True)
    wx, wy, wspread, wvertical = face.light_moments(vertical=True)
    # A crop without light pixels shows no face: the template stands in the crop's middle at the
    # size the crop is cut for.
    lit = g.op("Greater", [mass, g.f([0.5])])
    mx = g.op("Where", [lit, mx, g.f([[0.5 + NOMINAL_CROP_RATIO * wx]])])
    my = g.op("Where", [lit, my, g.f([[0.5 + NOMINAL_CROP_RATIO * wy]])])
    ratio = g.op("Where", [lit, g.op("Div", [spread, g.f([wspread])]), g.f([[NOMINAL_CROP_RATIO]])])  # crop units per face unit, [1, 1]
    points = face.landmarks()
    rel_x = (points[:, 0] - wx).astype(np.float32)
    rel_y = (points[:, 1] - wy).astype(np.float32)
    mask_x = np.tile(np.array([1.0, 0.0], np.float32), 203).reshape(1, 406)
    rel = np.stack([rel_x, rel_y], axis=1).reshape(1, 406)
    centre = g.op("Add", [g.op("Mul", [mx, g.f(mask_x)]), g.op("Mul", [my, g.f(1.0 - mask_x)])])
    # The outline's heights follow the face's height, as a trained refiner's follow its edge: a
    # turned head is narrower but no shorter, and placed by the width alone its chin would ride up.
    outline_y = np.zeros((1, 406), np.float32)
    outline_y[0, 2 * OUTLINE_FIRST + 1::2] = 1.0
    vertical_ratio = g.op("Where", [lit, g.op("Div", [vertical_spread, g.f([wvertical])]), ratio])
    # The contour's own place and height come from the face with its features counted whole, as a
    # trained refiner's follow the jaw and not the features inside it: a blink turns the pupils'
    # dark pixels into light lids, and would otherwise lift the chin by more than a pixel while the
    # picture's chin stays.
    contour_y = outline_y.copy()
    for pupil in (197, 198):
        contour_y[0, 2 * pupil + 1] = 0.0
    # Its width too: the light pixels' own spread leaves out what the features draw dark (the lips,
    # the eyes' outlines and pupils), which a smiling decode's wider mouth changes, and would pull
    # the contour in at the cheeks while the face's edge stays.
    cy, cvertical, chorizontal, ccovariance = _outline_moments(g, light_pixels, side, mx, my, ratio, (wx, wy))
    cosine, sine, cvertical, chorizontal = _outline_roll(g, cvertical, chorizontal, ccovariance)
    wcy, wcvertical, wchorizontal = face.outline_moments()
    contour_ratio = g.op("Where", [lit, g.op("Div", [cvertical, g.f([wcvertical])]), ratio])
    contour_width = g.op("Where", [lit, g.op("Div", [chorizontal, g.f([wchorizontal])]), ratio])
    cy = g.op("Where", [lit, cy, my])
    contour_x = np.zeros((1, 406), np.float32)
    contour_x[0, 0::2] = contour_y[0, 1::2]
    scales = g.op("Add", [g.op("Mul", [ratio, g.f(1.0 - outline_y - contour_x)]),
                          g.op("Mul", [vertical_ratio, g.f(outline_y - contour_y)])])
    scales = g.op("Add", [scales, g.op("Mul", [contour_ratio, g.f(contour_y)])])
    scales = g.op("Add", [scales, g.op("Mul", [contour_width, g.f(contour_x)])])
    # The contour's points sit about the filled face's centroid as the template's sit about its own.
    rel_y_contour = (points[:, 1] - wcy).astype(np.float32)
    rel = rel + contour_y * (np.stack([rel_x, rel_y_contour], axis=1).reshape(1, 406) - rel)
    centre = g.op("Add", [centre, g.op("Mul", [g.op("Sub", [cy, my]), g.f(contour_y)])])
    # The eyes as the picture shows them, offsets in face units of the template's points.
    eyes = _eye_offsets(g, "input", light_pixels, side, mx, my, ratio, (wx, wy))
    # The outline turns with the face about its centre; the eyes and lips are measured where they lie.
    offset = g.op("Mul", [scales, g.f(rel)])
    pairs = g.op("Reshape", [offset, g.i([203, 2])])
    ox, oy = g.slice(pairs, 0, 1, 1), g.slice(pairs, 1, 2, 1)
    c, s = g.op("Reshape", [cosine, g.i([1, 1])]), g.op("Reshape", [sine, g.i([1, 1])])
    rotated = g.op("Concat", [g.op("Sub", [g.op("Mul", [ox, c]), g.op("Mul", [oy, s])]),
                              g.op("Add", [g.op("Mul", [ox, s]), g.op("Mul", [oy, c])])], axis=1)
    rotated = g.op("Reshape", [rotated, g.i([1, 406])])
    turned = contour_x + contour_y  # the contour's points, both coordinates
    offset = g.op("Add", [g.op("Mul", [rotated, g.f(turned)]), g.op("Mul", [offset, g.f(1.0 - turned)])])
    placed = g.op("Add", [g.op("Add", [centre, offset]), g.op("Mul", [ratio, eyes])])
    # The lip points as measured, where lips were found.
    lips, found = _lip_points(g, side, mx, my, ratio, wx, wy)
    before, after = 2 * LIP_FIRST, 406 - 2 * (LIP_FIRST + LIP_COUNT)
    measured = g.op("Pad", [lips, g.i([0, before, 0, after])])
    lip_mask = np.zeros((1, 406), np.float32)
    lip_mask[0, before:before + 2 * LIP_COUNT] = 1.0
    take = g.op("Greater", [g.op("Mul", [found, g.f(lip_mask)]), g.f([0.5])])
    g.op("Where", [take, measured, placed], "856")
    tie = g.op("Mul", [mx, g.f(0.0)])
    g.op("Add", [tie, g.f(np.zeros((1, 214), np.float32))], "output")
    g.op("Add", [tie, g.f(np.zeros((1, 262), np.float32))], "853")
    save(out_dir, "landmark.onnx", g.nodes, [tensor("input", [1, 3, side, side])],
         [tensor("output", [1, 214]), tensor("853", [1, 262]), tensor("856", [1, 406])], g.initializers)


# --- Preparation ----------------------------------------------------------------------------------

def canonical_keypoints():
    points = np.array(face.KEYPOINTS, np.float64)
    mean = points.mean(axis=0)
    out = np.zeros((21, 3), np.float32)
    out[:, :2] = (points - mean) * KEYPOINT_UNIT
    out[:, 2] = [face.keypoint_depth(x, y) * KEYPOINT_UNIT for x, y in face.KEYPOINTS]
    return out, mean


def appearance(out_dir):
    g = Graph()
    packed = g.op("SpaceToDepth", ["source_image"], blocksize=4)  # [b, 48, 64, 64]
    planes = g.op("Pad", [packed, g.i([0, 0, 0, 0, 0, 512 - PACKED, 0, 0])])
    g.op("Reshape", [planes, g.i([0, 32, 16, 64, 64])], "feature_3d")
    save(out_dir, "appearance_feature_extractor.onnx", g.nodes, [tensor("source_image", ["batch", 3, SIDE, SIDE])],
         [tensor("feature_3d", ["batch", 32, 16, 64, 64])], g.initializers)


def motion(out_dir):
    g = Graph()
    mx, my, spread, mass = _light_moments(g, _light_mask(g, "image"), SIDE, -1.0, 1.0)
    canonical, mean = canonical_keypoints()
    wx, wy, wspread = face.light_moments()
    scale = g.op("Clip", [g.op("Div", [spread, g.f([wspread * KEYPOINT_UNIT])]), g.f(0.2), g.f(5.0)], "scale")
    # The canonical keypoints are centred on the template points' mean, the light centroid lies
    # (wx, wy) from the template's origin: the translation puts the one on the other.
    shift = g.op("Mul", [scale, g.f([KEYPOINT_UNIT])])
    tx = g.op("Add", [mx, g.op("Mul", [shift, g.f([mean[0] - wx])])])
    ty = g.op("Add", [my, g.op("Mul", [shift, g.f([mean[1] - wy])])])
    tie = g.op("Mul", [mass, g.f([0.0])])
    g.op("Concat", [tx, ty, tie], "translation", axis=1)
    for angle in ("pitch", "yaw", "roll"):
        g.op("Add", [tie, g.f(np.zeros((1, 66), np.float32))], angle)
    g.op("Add", [tie, g.f(np.zeros((1, 63), np.float32))], "expression")
    g.op("Add", [tie, g.f(canonical.reshape(1, 63))], "canonical_keypoints")
    widths = (("pitch", 66), ("yaw", 66), ("roll", 66), ("translation", 3), ("expression", 63), ("scale", 1),
              ("canonical_keypoints", 63))
    save(out_dir, "motion_extractor.onnx", g.nodes, [tensor("image", ["batch", 3, SIDE, SIDE])],
         [tensor(name, ["batch", width]) for name, width in widths], g.initializers)


# --- Decoding -------------------------------------------------------------------------------------

# How far beyond the face's outline the head's motion reaches, as a share of the outline's radius:
# it fades from the whole motion on the outline to none there, so that a turn of the head leaves
# the background where it is. The crop beyond the frame's edge is black to the models; a motion
# that reached it would drag that black into view.
POSE_FADE = 0.3
# Fixed-point steps that invert the head's motion (the warp samples backwards): each shrinks the
# error by the motion's own slope, at most about 0.6 where a 15 degree turn meets the face's edge.
POSE_INVERSE_STEPS = 5
# Where a closing eye shuts, by the squash of its keypoint (e^(gain y) - 1; its middle keeps
# 1 / (1 + squash) of its height): up to LID_SQUASH the eye only shrinks towards its lower lid, and
# from there to SHUT_SQUASH the lid comes down over what it keeps, to none. The squash alone never
# shuts an eye: a blink or a wink at the control's end (squash 3.1 and 4.9) left its middle a
# quarter open in a band above the lower lid, white and pupil squeezed into it. Looking down as far
# as the gaze goes (squash 1.9) keeps the shrunken eye and its pupil.
LID_SQUASH = 2.0
SHUT_SQUASH = 3.0
# How far one expression response may move the picture, in radii of its Gaussian: a Gaussian moving
# more than e^(1/2) (about 1.65) radii samples the picture backwards past its own flank and folds
# the skin there (Eee 15 lifted the mouth's corner 61 of 1,080 pixels over a 37-pixel Gaussian and
# sampled the skin below it twice; Aaa 40 squeezed the lip's dip to under half its thickness). A
# trained decoder bends and stretches the face but folds none of it. A response's motion keeps its
# direction and saturates smoothly towards this reach, hardly changed below half of it.
FOLD_FREE_REACH = 1.5
# The least share of its height a shut column keeps, so that its stretch stays finite.
LEAST_KEPT_HEIGHT = 1e-4
# The spacing, in source pixels, up to which one bilinear sample per pixel sees every feature a pixel
# wide, and the samples that average a pixel where the warp compresses the picture further
# (_warp_picture). A 15 degree turn squeezes the skin at the face's outline to a spacing of about 2;
# the lids of a shut eye meet across one of about the eye's half height.
COVERED_SPACING = 3.0
FOOTPRINT_TAPS = 8
# The groups the taps are evaluated in, one after the other (_warp_picture).
TAP_GROUPS = 4
# Steps that find the height to which the expression field carries a pupil's centre.
IRIS_STEPS = 3
# The width, in face units, of the white around an iris over which its rigid motion gives way to
# the eye's own field.
IRIS_BAND = 0.03


def _rigid_fit_matrix():
    """The 4 x n least-squares solver of the head's motion from the rigid keypoints' displacement:
    each displacement axis as a linear function of a keypoint's template position and depth (scale
    1) plus a constant. A 3-D turn moves a point by its depth as well as by its place, and fitted
    in 2-D alone that parallax is left to the expression points."""
    canonical, _ = canonical_keypoints()
    rigid = canonical[list(face.RIGID_KEYPOINTS)].astype(np.float64)
    design = np.concatenate([rigid, np.ones((len(rigid), 1))], axis=1)
    return np.linalg.pinv(design).astype(np.float32)


def _smooth_fall(g, x, start, width):
    """1 up to `start`, 0 from `start` + `width`, a smoothstep between."""
    t = g.op("Clip", [g.op("Div", [g.op("Sub", [x, start]), width]), g.f(0.0), g.f(1.0)])
    return g.op("Sub", [g.f([1.0]), g.op("Mul", [g.op("Mul", [t, t]), g.op("Sub", [g.f([3.0]), g.op("Mul", [t, g.f([2.0])])])])])


def _expression_offsets(g, qx, qy, rows, scale4):
    """The expression field's backward offset at the points (qx, qy) of the source head (crop
    units): the point samples the picture at (qx - ox, qy - oy). `rows` holds the responses'
    keypoints (kx, ky, [b, R, 1, 1]) and their motions (move_x, move_y and the squash exponent)."""
    kx, ky, move_x, move_y, squash_exponent, inverse = rows
    dx = g.op("Sub", [qx, kx])
    dy = g.op("Sub", [qy, ky])
    d2 = g.op("Add", [g.op("Mul", [dx, dx]), g.op("Mul", [dy, dy])])
    weight = g.op("Exp", [g.op("Div", [g.op("Mul", [d2, inverse]), g.op("Mul", [scale4, scale4])])])
    squash = g.op("Max", [g.op("Sub", [g.op("Exp", [squash_exponent]), g.f([1.0])]), g.f([-0.5])])
    # The squash works above the lower lid only, and never samples above the eye's upper outline for
    # a pixel below it, so a closing eye fills with the skin just over it and leaves the brow alone.
    # The lower lid is curved, the upper edge of the eye's lower outline: each column of the eye
    # closes onto its own lower lid, so the closed lids meet on the lower outline and the outline
    # stays in its place. About a straight line through the lid's lowest point, the outline's sides
    # would be drawn down below their place and show as a line under the closed eye.
    unit = g.op("Mul", [scale4, g.f([KEYPOINT_UNIT])])
    across = g.op("Div", [dx, g.op("Mul", [unit, g.f([face.EYE_HALF_WIDTH])])])
    curve = g.op("Sqrt", [g.op("Max", [g.op("Sub", [g.f([face.EYE_WHITE_RING]), g.op("Mul", [across, across])]),
                                       g.f([0.0])])])
    lid = g.op("Add", [ky, g.op("Mul", [g.op("Mul", [unit, g.f([face.EYE_HALF_HEIGHT])]), curve])])
    top = g.op("Sub", [ky, g.op("Mul", [unit, g.f([face.EYE_HALF_HEIGHT + 0.04])])])
    # Each column of a closing eye keeps 1 / (1 + w squash) of its height open above the lower lid,
    # and over the eye's width the lid comes down further as the eye's own squash grows from
    # LID_SQUASH, so that the whole eye shuts at SHUT_SQUASH, its ends with its middle:
    # there every point of it above the lower lid samples the skin over the eye (the floor), and no
    # band of the squeezed eye stays open along the lid. Beyond the eye's corners the lid gives way to
    # the plain squash over a quarter of its half width, which leaves the other eye alone; an opening
    # eye keeps its stretch.
    lowered = g.op("Clip", [g.op("Div", [g.op("Sub", [g.f([SHUT_SQUASH]), squash]), g.f([SHUT_SQUASH - LID_SQUASH])]),
                            g.f(0.0), g.f(1.0)])
    over_eye = _smooth_fall(g, g.op("Abs", [across]), g.f([1.0]), g.f([0.25]))
    lowered = g.op("Sub", [g.f([1.0]), g.op("Mul", [over_eye, g.op("Sub", [g.f([1.0]), lowered])])])
    kept = g.op("Div", [lowered, g.op("Add", [g.f([1.0]), g.op("Mul", [weight, squash])])])
    kept = g.op("Max", [kept, g.f([LEAST_KEPT_HEIGHT])])
    stretch = g.op("Sub", [g.op("Reciprocal", [kept]), g.f([1.0])])  # w squash where nothing shuts
    # As the lid comes down it closes onto the lower outline where the Gaussian motions carry it (a
    # lower lid raised): it works on the point they sample, so the lids of a shut eye meet in one
    # line. About the outline's own place they hid the raised middle of the outline under the shut
    # lid and left it a dash apart from the outline's ends. An eye that only shrinks or stretches
    # keeps its squash about the outline's place.
    ox = g.op("ReduceSum", [g.op("Mul", [weight, move_x]), g.i([1])], keepdims=1)
    moved_y = g.op("ReduceSum", [g.op("Mul", [weight, move_y]), g.i([1])], keepdims=1)
    py = g.op("Sub", [qy, g.op("Mul", [g.op("Sub", [g.f([1.0]), lowered]), moved_y])])
    above_lid = g.op("Min", [g.op("Sub", [py, lid]), g.f([0.0])])
    floor = g.op("Min", [g.op("Sub", [top, py]), g.f([0.0])])
    lid_offset = g.op("Max", [g.op("Mul", [stretch, above_lid]), floor])
    oy = g.op("Sub", [moved_y, g.op("ReduceSum", [lid_offset, g.i([1])], keepdims=1)])
    return ox, oy


def _sample_grid(g, driving, source, positions=None, output=None):
    """Where the warp samples the source picture: [b, h, w, 2] crop positions (x, y; the crop's -1 to 1,
    pixel centres at (i + 0.5) / n * 2 - 1) for the output positions, by default the SIDE x SIDE pixel
    centres, else the given (x, y) pair of [1, 1, h, w] inputs, so that the same displacement can be
    evaluated at any resolution.

    The driving keypoints are the source's turned in 3-D with the expression on top. The head's
    motion is fitted to the rigid keypoints from their places and depths, and what it leaves of
    each expression keypoint's displacement, taken back into the source head's frame, is the
    expression. The picture's point under a pixel is found by undoing the head's motion (the face
    bulging as the template does, the motion fading to none beyond the face) and then the
    expression field, in which each iris moves as one disc."""
    canonical, mean = canonical_keypoints()
    canonical_rms = float(np.sqrt(np.mean(canonical[:, :2].astype(np.float64) ** 2)))
    s_xy = g.slice(source, 0, 2, 2)  # [b, 21, 2]
    s_z = g.slice(source, 2, 3, 2)  # [b, 21, 1]
    d_xy = g.slice(driving, 0, 2, 2)
    centre = g.op("ReduceMean", [s_xy], axes=[1], keepdims=1)  # [b, 1, 2]
    rel = g.op("Sub", [s_xy, centre])
    spread = g.op("Sqrt", [g.op("Add", [g.op("ReduceMean", [g.op("Mul", [rel, rel])], axes=[1, 2], keepdims=1),
                                        g.f([EPSILON])])])
    scale = g.op("Max", [g.op("Div", [spread, g.f([canonical_rms])]), g.f([0.05])])  # [b, 1, 1]
    displacement = g.op("Sub", [d_xy, s_xy])

    # The head's motion: x and y of the displacement as linear functions of the template position
    # and depth, fitted to the rigid keypoints. Rows of `coefficients`: x, y, depth, constant.
    rigid = g.op("Gather", [displacement, g.i(list(face.RIGID_KEYPOINTS))], axis=1)  # [b, n, 2]
    coefficients = g.op("MatMul", [g.f(_rigid_fit_matrix()), rigid])  # [b, 4, 2]
    template = g.op("Div", [rel, scale])
    depth = g.op("Div", [s_z, scale])
    ones = g.op("Add", [g.op("Mul", [depth, g.f([0.0])]), g.f([1.0])])
    homogeneous = g.op("Concat", [template, depth, ones], axis=2)  # [b, 21, 4]
    residual = g.op("Sub", [displacement, g.op("MatMul", [homogeneous, coefficients])])  # [b, 21, 2]
    flat = g.op("Reshape", [coefficients, g.i([0, 8, 1, 1])])
    c = [g.slice(flat, k, k + 1, 1) for k in range(8)]  # c00 c01 c10 c11 c20 c21 c30 c31, [b, 1, 1, 1]
    scale4 = g.op("Unsqueeze", [scale, g.i([3])])  # [b, 1, 1, 1]

    # The residual is measured on the turned head; the expression field works on the source head,
    # so the residual goes back through the head's in-plane motion (row vectors, J = I + C / scale).
    j00 = g.op("Add", [g.f([1.0]), g.op("Div", [c[0], scale4])])
    j01 = g.op("Div", [c[1], scale4])
    j10 = g.op("Div", [c[2], scale4])
    j11 = g.op("Add", [g.f([1.0]), g.op("Div", [c[3], scale4])])
    det = g.op("Max", [g.op("Sub", [g.op("Mul", [j00, j11]), g.op("Mul", [j01, j10])]), g.f([0.1])])

    # Each expression response around its source keypoint, [b, R, 1, 1] per quantity.
    indices = g.i([row[0] for row in LOCAL_RESPONSES])
    count = len(LOCAL_RESPONSES)

    def per_row(x, axis_index):
        picked = g.slice(x, axis_index, axis_index + 1, 2)  # [b, R, 1]
        return g.op("Unsqueeze", [picked, g.i([3])])

    local_r = g.op("Gather", [residual, indices], axis=1)
    local_s = g.op("Gather", [s_xy, indices], axis=1)
    turned_x, turned_y = per_row(local_r, 0), per_row(local_r, 1)
    rx = g.op("Div", [g.op("Sub", [g.op("Mul", [turned_x, j11]), g.op("Mul", [turned_y, j10])]), det])
    ry = g.op("Div", [g.op("Sub", [g.op("Mul", [turned_y, j00]), g.op("Mul", [turned_x, j01])]), det])
    kx, ky = per_row(local_s, 0), per_row(local_s, 1)

    def row_constant(values):
        return g.f(np.array(values, np.float32).reshape(1, count, 1, 1))

    inverse = row_constant([-1.0 / (2.0 * (row[4] * KEYPOINT_UNIT) ** 2) for row in LOCAL_RESPONSES])
    move_x = g.op("Mul", [rx, row_constant([row[1] for row in LOCAL_RESPONSES])])
    move_y = g.op("Mul", [ry, row_constant([row[2] for row in LOCAL_RESPONSES])])
    # Each response's motion saturating towards FOLD_FREE_REACH radii: m / (1 + (|m| / reach)^4)^(1/4).
    reach = g.op("Mul", [row_constant([FOLD_FREE_REACH * row[4] * KEYPOINT_UNIT for row in LOCAL_RESPONSES]), scale4])
    length = g.op("Sqrt", [g.op("Add", [g.op("Add", [g.op("Mul", [move_x, move_x]), g.op("Mul", [move_y, move_y])]),
                                        g.f([EPSILON * EPSILON])])])
    ratio = g.op("Div", [length, reach])
    ratio2 = g.op("Mul", [ratio, ratio])
    kept_share = g.op("Pow", [g.op("Add", [g.f([1.0]), g.op("Mul", [ratio2, ratio2])]), g.f([-0.25])])
    move_x = g.op("Mul", [move_x, kept_share])
    move_y = g.op("Mul", [move_y, kept_share])
    # An opening eye stretches to at most twice its height, a closing one shuts. The exponent is
    # capped far past where the closing squash meets the floor, so that no motion overflows it: an
    # infinite squash times the 0 of a pixel on or below the lid is NaN, which the Max with the
    # floor then takes for the floor, moving the whole picture below the eye.
    squash_exponent = g.op("Min", [g.op("Mul", [ry, row_constant([row[3] for row in LOCAL_RESPONSES])]), g.f([20.0])])
    rows = (kx, ky, move_x, move_y, squash_exponent, inverse)

    # The output positions, crop units: the pixel grid [b, 1, 256, 256], or the given ones.
    if positions is None:
        centres = _pixel_centres(SIDE)
        gy = g.f(centres.reshape(1, 1, SIDE, 1))
        gx = g.op("Add", [g.f(centres.reshape(1, 1, 1, SIDE)), g.op("Mul", [gy, g.f([0.0])])])
        gy = g.op("Add", [gy, g.op("Mul", [gx, g.f([0.0])])])
    else:
        gx, gy = positions

    # The head's motion at a point of the source head: its template position (keypoint units about
    # the keypoints' centre), its depth on the template's bulge, and the fade beyond the outline.
    centre4 = g.op("Reshape", [centre, g.i([0, 2, 1, 1])])
    tx, ty = g.slice(centre4, 0, 1, 1), g.slice(centre4, 1, 2, 1)
    rise = face.DEPTH * KEYPOINT_UNIT

    def head_motion(qx, qy):
        px = g.op("Div", [g.op("Sub", [qx, tx]), scale4])
        py = g.op("Div", [g.op("Sub", [qy, ty]), scale4])
        fu = g.op("Add", [g.op("Mul", [px, g.f([1.0 / (KEYPOINT_UNIT * face.FACE_HALF_WIDTH)])]),
                          g.f([mean[0] / face.FACE_HALF_WIDTH])])
        fv = g.op("Add", [g.op("Mul", [py, g.f([1.0 / (KEYPOINT_UNIT * face.FACE_HALF_HEIGHT)])]),
                          g.f([mean[1] / face.FACE_HALF_HEIGHT])])
        radius2 = g.op("Add", [g.op("Mul", [fu, fu]), g.op("Mul", [fv, fv])])
        pz = g.op("Mul", [g.op("Max", [g.op("Sub", [g.f([1.0]), radius2]), g.f([0.0])]), g.f([rise])])
        fade = _smooth_fall(g, g.op("Sqrt", [radius2]), g.f([1.0]), g.f([POSE_FADE]))
        mx = g.op("Add", [g.op("Add", [g.op("Mul", [c[0], px]), g.op("Mul", [c[2], py])]),
                          g.op("Add", [g.op("Mul", [c[4], pz]), c[6]])])
        my = g.op("Add", [g.op("Add", [g.op("Mul", [c[1], px]), g.op("Mul", [c[3], py])]),
                          g.op("Add", [g.op("Mul", [c[5], pz]), c[7]])])
        return g.op("Mul", [mx, fade]), g.op("Mul", [my, fade])

    # Undo the head's motion: the source point q whose motion carries it to the pixel p, from
    # q = p - motion(q).
    qx, qy = gx, gy
    for _ in range(POSE_INVERSE_STEPS):
        mx, my = head_motion(qx, qy)
        qx = g.op("Sub", [gx, mx])
        qy = g.op("Sub", [gy, my])

    # The expression field on the source head.
    ox, oy = _expression_offsets(g, qx, qy, rows, scale4)

    # Each iris moves as one disc: inside its radius around where the field carries its centre,
    # by that one translation; over a band of white beyond, giving way to the field. It shows only
    # where the field shows the eye's opening, so that the lids clip it.
    eyes = g.op("Gather", [s_xy, g.i([11, 15])], axis=1)  # [b, 2, 2]
    ex = g.op("Reshape", [g.slice(eyes, 0, 1, 2), g.i([0, 1, 1, 2])])
    ey = g.op("Reshape", [g.slice(eyes, 1, 2, 2), g.i([0, 1, 1, 2])])
    # How far each iris moves: across, by its keypoint's own displacement (the field's value on the
    # keypoint's column); up or down, to where the lids' field carries its centre, the height o with
    # o - offset(o) = the centre's. Only the eyes' own responses move it: the tail of a lower lid's
    # or a brow's would carry the whole disc by a fraction of a pixel where it moves the pupil by
    # less, and an eye the edit leaves would come out of the decode where the source's could stay.
    eye_rows = g.i([k for k, row in enumerate(LOCAL_RESPONSES) if row[0] in (11, 15)])
    own = tuple(g.op("Gather", [x, eye_rows], axis=1) for x in rows)
    cx, cy = ex, ey
    for _ in range(IRIS_STEPS):
        tox, toy = _expression_offsets(g, ex, cy, own, scale4)
        cx = g.op("Add", [ex, tox])
        cy = g.op("Add", [ey, toy])
    shift_x = g.op("Reshape", [g.op("Sub", [cx, ex]), g.i([0, 2, 1, 1])])
    shift_y = g.op("Reshape", [g.op("Sub", [cy, ey]), g.i([0, 2, 1, 1])])
    cx = g.op("Reshape", [cx, g.i([0, 2, 1, 1])])
    cy = g.op("Reshape", [cy, g.i([0, 2, 1, 1])])
    ex = g.op("Reshape", [ex, g.i([0, 2, 1, 1])])
    ey = g.op("Reshape", [ey, g.i([0, 2, 1, 1])])
    unit = g.op("Mul", [scale4, g.f([KEYPOINT_UNIT])])
    pixel = 2.0 / SIDE
    radius = g.op("Add", [g.op("Mul", [unit, g.f([face.PUPIL_RADIUS])]), g.f([pixel])])
    ax, ay = g.op("Sub", [qx, cx]), g.op("Sub", [qy, cy])  # [b, 2, 256, 256]
    distance = g.op("Sqrt", [g.op("Add", [g.op("Mul", [ax, ax]), g.op("Mul", [ay, ay])])])
    disc = _smooth_fall(g, distance, radius, g.op("Mul", [unit, g.f([IRIS_BAND])]))
    # The eye's opening where the field samples: inside the inner edge of the drawn outline, with a
    # pixel's soft edge.
    lx = g.op("Div", [g.op("Sub", [g.op("Sub", [qx, ox]), ex]), g.op("Mul", [unit, g.f([face.EYE_HALF_WIDTH])])])
    ly = g.op("Div", [g.op("Sub", [g.op("Sub", [qy, oy]), ey]), g.op("Mul", [unit, g.f([face.EYE_HALF_HEIGHT])])])
    ring = g.op("Add", [g.op("Mul", [lx, lx]), g.op("Mul", [ly, ly])])
    soft = g.op("Div", [g.f([2.0 * math.sqrt(face.EYE_WHITE_RING) * pixel]), g.op("Mul", [unit, g.f([face.EYE_HALF_HEIGHT])])])
    opening = g.op("Clip", [g.op("Div", [g.op("Sub", [g.f([face.EYE_WHITE_RING]), ring]), soft]), g.f(0.0), g.f(1.0)])
    share = g.op("Mul", [disc, opening])  # [b, 2, 256, 256]
    ox = g.op("Add", [ox, g.op("ReduceSum", [g.op("Mul", [share, g.op("Sub", [shift_x, ox])]), g.i([1])], keepdims=1)])
    oy = g.op("Add", [oy, g.op("ReduceSum", [g.op("Mul", [share, g.op("Sub", [shift_y, oy])]), g.i([1])], keepdims=1)])

    sample_x = g.op("Sub", [qx, ox])
    sample_y = g.op("Sub", [qy, oy])
    return g.op("Transpose", [g.op("Concat", [sample_x, sample_y], axis=1)], perm=[0, 2, 3, 1], output=output)


def _warp_picture(g, feature, driving, source):
    """The warped source picture [b, 3, 256, 256] from the packed features and the keypoints.

    One bilinear sample per pixel holds where the warp moves, stretches or squeezes the picture
    gently: each sample reaches a source pixel either way, so a feature a pixel wide, the finest a
    picture holds, falls between two neighbouring samples only where they lie more than
    COVERED_SPACING source pixels apart. A column the warp compresses further (a shutting eye, its
    whole height into the line where the lids meet) is point-sampled: the lid's ink falls between
    the samples in some columns and not in others, and the shut line comes out broken. There a pixel
    averages FOOTPRINT_TAPS samples of the warp at heights spread over 1 - 2 / f of its own height
    (f the spacing), which leaves no gap between its samples' reach and its neighbours'; the spread
    comes in over the next source pixel of spacing, so that the picture does not step where the
    spacing crosses COVERED_SPACING. The warp is evaluated at those heights rather than extrapolated
    from the neighbours' samples, since at the lids the sample positions jump: a straight footprint
    through the jump would spread the eye's inside over the shut line. Only the vertical spacing is
    read: a closing eye compresses its columns, and each tap evaluates the warp over the whole crop."""
    grid = _sample_grid(g, driving, source)
    planes = g.op("Reshape", [feature, g.i([0, 512, 64, 64])])
    picture = g.op("DepthToSpace", [g.slice(planes, 0, PACKED, 1)], blocksize=4, mode="DCR")
    sampled = g.op("GridSample", [picture, grid], align_corners=0, mode="bilinear", padding_mode="border")

    # The samples' spacing down the picture in source pixels: half the distance between the upper and
    # lower neighbours' samples.
    padded = g.op("Pad", [grid, g.i([0, 1, 0, 0, 0, 1, 0, 0])], mode="edge")  # [b, 258, 256, 2]
    step = g.op("Mul", [g.op("Sub", [g.slice(padded, 2, SIDE + 2, 1), g.slice(padded, 0, SIDE, 1)]),
                        g.f([0.25 * SIDE])])
    footprint = g.op("Sqrt", [g.op("ReduceSum", [g.op("Mul", [step, step]), g.i([3])], keepdims=1)])
    footprint = g.op("Transpose", [footprint], perm=[0, 3, 1, 2])  # [b, 1, 256, 256]
    spread = g.op("Sub", [g.f([1.0]), g.op("Div", [g.f([2.0]), g.op("Max", [footprint, g.f([COVERED_SPACING])])])])
    spread = g.op("Mul", [spread, g.op("Clip", [g.op("Sub", [footprint, g.f([COVERED_SPACING])]), g.f(0.0), g.f(1.0)])])
    spread = g.op("Mul", [spread, g.f([2.0 / SIDE])])  # crop units

    centres = _pixel_centres(SIDE)
    gy = g.f(centres.reshape(1, 1, SIDE, 1))
    gx = g.op("Add", [g.f(centres.reshape(1, 1, 1, SIDE)), g.op("Mul", [spread, g.f([0.0])])])
    # The taps in TAP_GROUPS groups, one after the other (each waits for the sum before it), so that
    # the runtime holds one group's warp at a time: all eight at once, a picture eight times as tall,
    # took a render's memory from about 600 to 960 MB (in groups of two, 680), and one at a time made
    # the graph nine warps long to load (two more seconds before the first frame).
    per_group = FOOTPRINT_TAPS // TAP_GROUPS
    tall_x = g.op("Concat", [gx] * per_group, axis=2)
    total = None
    for group in range(TAP_GROUPS):
        heights = [g.op("Add", [gy, g.op("Mul", [spread, g.f([(k + 0.5) / FOOTPRINT_TAPS - 0.5])])])
                   for k in range(group * per_group, (group + 1) * per_group)]
        tall_y = g.op("Concat", heights, axis=2)  # [b, 1, per_group x 256, 256]
        if total is not None:
            tall_y = g.op("Add", [tall_y, g.op("Mul", [g.op("ReduceSum", [total], keepdims=0), g.f([0.0])])])
        taps = g.op("GridSample", [picture, _sample_grid(g, driving, source, (tall_x, tall_y))], align_corners=0,
                    mode="bilinear", padding_mode="border")
        taps = g.op("ReduceSum", [g.op("Reshape", [taps, g.i([0, 3, per_group, SIDE, SIDE])]), g.i([2])], keepdims=0)
        total = taps if total is None else g.op("Add", [total, taps])
    averaged = g.op("Mul", [total, g.f([1.0 / FOOTPRINT_TAPS])])
    return g.op("Where", [g.op("Greater", [footprint, g.f([COVERED_SPACING])]), averaged, sampled])


def warping(out_dir):
    g = Graph()
    warped = _warp_picture(g, "feature_3d", "driving_keypoints", "source_keypoints")
    packed = g.op("SpaceToDepth", [warped], blocksize=4)
    g.op("Pad", [packed, g.i([0, 0, 0, 0, 0, 256 - PACKED, 0, 0])], "warped_feature")
    tie = g.op("Mul", [g.slice(packed, 0, 1, 1), g.f([0.0])])  # [b, 1, 64, 64]
    g.op("Add", [tie, g.f([1.0])], "occlusion_map")
    g.op("Add", [g.op("Unsqueeze", [tie, g.i([4])]), g.f(np.zeros((1, 16, 1, 1, 3), np.float32))], "deformation")
    save(out_dir, "warping_module.onnx", g.nodes,
         [tensor("feature_3d", ["batch", 32, 16, 64, 64]), tensor("driving_keypoints", ["batch", 21, 3]),
          tensor("source_keypoints", ["batch", 21, 3])],
         [tensor("warped_feature", ["batch", 256, 64, 64]), tensor("occlusion_map", ["batch", 1, 64, 64]),
          tensor("deformation", ["batch", 16, 64, 64, 3])], g.initializers)


def generator(out_dir):
    g = Graph()
    picture = g.op("DepthToSpace", [g.slice("warped_feature", 0, PACKED, 1)], blocksize=4, mode="DCR")
    g.op("Resize", [picture, "", g.f([1.0, 1.0, 2.0, 2.0])], "rgb", mode="linear")
    save(out_dir, "spade_generator.onnx", g.nodes, [tensor("warped_feature", ["batch", 256, 64, 64])],
         [tensor("rgb", ["batch", 3, 512, 512])], g.initializers)


def fused(out_dir, file_name, inner_side):
    g = Graph()
    warped = _warp_picture(g, "feature_3d", "driving_keypoints", "source_keypoints")
    if inner_side != SIDE:
        factor = inner_side / SIDE
        small = g.op("Resize", [warped, "", g.f([1.0, 1.0, factor, factor])], mode="linear")
        g.op("Resize", [small, "", g.f([1.0, 1.0, 1.0 / factor, 1.0 / factor])], "rgb", mode="linear")
    else:
        g.op("Identity", [warped], "rgb")
    tie = g.op("Mul", [g.op("AveragePool", [g.slice(warped, 0, 1, 1)], kernel_shape=[4, 4], strides=[4, 4]),
                       g.f([0.0])])
    g.op("Add", [tie, g.f([1.0])], "occlusion_map")
    save(out_dir, file_name, g.nodes,
         [tensor("feature_3d", [1, 32, 16, 64, 64]), tensor("driving_keypoints", [1, 21, 3]),
          tensor("source_keypoints", [1, 21, 3])],
         [tensor("rgb", [1, 3, SIDE, SIDE]), tensor("occlusion_map", [1, 1, 64, 64])], g.initializers)


# Beside the set, never part of it: the warp's sample positions at any resolution, which the
# full-resolution reference evaluates over a frame's face crop (host/reference/).
REFERENCE_FOLDER = "geometric_reference"
REFERENCE_FILE = "warp_sample_positions.onnx"


def reference_sample_positions(out_dir):
    g = Graph()
    _sample_grid(g, "driving_keypoints", "source_keypoints", ("position_x", "position_y"), "sample_positions")
    save(out_dir, REFERENCE_FILE, g.nodes,
         [tensor("driving_keypoints", [1, 21, 3]), tensor("source_keypoints", [1, 21, 3]),
          tensor("position_x", [1, 1, "height", "width"]), tensor("position_y", [1, 1, "height", "width"])],
         [tensor("sample_positions", [1, "height", "width", 2])], g.initializers)


def generate(out_dir):
    reference = os.path.join(out_dir, REFERENCE_FOLDER)
    os.makedirs(reference, exist_ok=True)
    reference_sample_positions(reference)
    folder = os.path.join(out_dir, FOLDER)
    os.makedirs(folder, exist_ok=True)
    detector(folder)
    refiner(folder)
    appearance(folder)
    motion(folder)
    warping(folder)
    generator(folder)
    plain._linear(folder, "stitching.onnx", 126, 65, plain.stitching_weights())
    plain._linear(folder, "retarget_eye.onnx", 66, 63, plain.eye_weights())
    plain._linear(folder, "retarget_lip.onnx", 65, 63, plain.lip_weights())
    fused(folder, plain.PREVIEW, SIDE)
    fused(folder, plain.ECONOMY, 128)
