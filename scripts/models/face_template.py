"""The drawn test face that the geometric model set is built around.

Coordinates are face units: the face's centre at (0, 0), x to the right of the picture, y down, the
face's half-height 0.9. host/TestClipFace.cpp draws the same face from the same numbers (keep the
two in step); the geometric detector, refiner and motion extractor find it by its light pixels.
"""
import math

import numpy as np

FACE_HALF_WIDTH = 0.7
FACE_HALF_HEIGHT = 0.9
EYE_CENTRES = ((-0.33, -0.2), (0.33, -0.2))  # screen-left eye first
EYE_HALF_WIDTH = 0.17
EYE_HALF_HEIGHT = 0.1
PUPIL_RADIUS = 0.05
EYE_WHITE_RING = 0.78  # the eye's outline is drawn where (dx / half width)^2 + (dy / half height)^2 exceeds this
BROW_CENTRES = ((-0.33, -0.45), (0.33, -0.45))
BROW_HALF_LENGTH = 0.17
BROW_HALF_THICKNESS = 0.03
MOUTH_CENTRE = (0.0, 0.45)
MOUTH_HALF_LENGTH = 0.27
MOUTH_HALF_THICKNESS = 0.025
# A pixel is part of the face's light shape when the mean of its R, G and B exceeds this; the drawn
# background stays below it, the skin and the eye whites above it, the features below it.
LIGHT_THRESHOLD = 0.75

# The 21 model keypoints in face units (x, y) and their depth towards the viewer (z), placed where
# the expression deltas of each point act: 1 and 2 the brows, 3 and 7 the cheeks, 11 and 15 the
# eyes, 13 and 16 the lower lids, 14 and 20 the mouth corners, 17 the chin, 19 the lower lip. The
# others (0, 4, 5, 6, 8, 9, 10, 12, 18) take no expression delta and carry the head's rigid motion.
KEYPOINTS = (
    (0.0, -0.7), (-0.33, -0.45), (0.33, -0.45), (-0.45, 0.2), (-0.62, -0.3), (-0.55, 0.55), (0.0, 0.82),
    (0.45, 0.2), (0.62, -0.3), (0.55, 0.55), (0.0, 0.1), (-0.33, -0.2), (0.0, -0.2), (-0.33, -0.08),
    (-0.27, 0.45), (0.33, -0.2), (0.33, -0.08), (0.0, 0.7), (0.0, 0.3), (0.0, 0.5), (0.27, 0.45),
)
RIGID_KEYPOINTS = (0, 4, 5, 6, 8, 9, 10, 12, 18)
DEPTH = 0.8  # the face's bulge towards the viewer at its centre


def keypoint_depth(x, y):
    return DEPTH * max(0.0, 1.0 - (x / FACE_HALF_WIDTH) ** 2 - (y / FACE_HALF_HEIGHT) ** 2)


def landmarks():
    """The 203 refiner points in face units: 24 per eye (corners 0 and 12, the upper lid first),
    36 on the outer lip (corners 0 and 18), 24 on the inner lip (corners 0 and 12), the face's
    outline from 108 (its left end) through the chin to 144 (its right end) and over the forehead,
    except 197 and 198, the pupils (the eye centres) of the two eyes."""
    points = np.zeros((203, 2), np.float64)

    def ring(first, count, centre, half_width, half_height):
        for i in range(count):
            angle = math.pi + 2.0 * math.pi * i / count
            points[first + i] = (centre[0] + half_width * math.cos(angle), centre[1] + half_height * math.sin(angle))

    ring(0, 24, EYE_CENTRES[0], EYE_HALF_WIDTH, EYE_HALF_HEIGHT)
    ring(24, 24, EYE_CENTRES[1], EYE_HALF_WIDTH, EYE_HALF_HEIGHT)
    ring(48, 36, MOUTH_CENTRE, MOUTH_HALF_LENGTH, 0.06)
    ring(84, 24, MOUTH_CENTRE, MOUTH_HALF_LENGTH * 0.8, 0.02)
    for j in range(95):
        angle = math.pi - math.pi * j / 36.0 if j <= 36 else -math.pi * (j - 36) / 59.0
        points[108 + j] = (FACE_HALF_WIDTH * math.cos(angle), FACE_HALF_HEIGHT * math.sin(angle))
    points[197] = EYE_CENTRES[0]
    points[198] = EYE_CENTRES[1]
    return points


# The drawn face is this many detector-network pixels per face unit (the frame's long side maps to
# the network's 640 pixels), so the detector sees it at one size in every frame size.
NETWORK_PIXELS_PER_UNIT = 120.0


def _face_grid():
    """Pixel centres (x as a row, y as a column) of a fine grid over the template's square and the
    face's ellipse on it, for the template's own moments."""
    side = 1600
    centres = (np.arange(side) + 0.5) / side * 2.0 - 1.0
    x = centres.reshape(1, side)
    y = centres.reshape(side, 1)
    return x, y, (x / FACE_HALF_WIDTH) ** 2 + (y / FACE_HALF_HEIGHT) ** 2 <= 1.0


def light_moments(vertical=False):
    """Centroid (x, y) and horizontal spread of the face's light pixels (skin and eye whites, without
    the pupils, eye outlines, brows and mouth, as the drawing has them). The width of the face fixes
    its size even where a crop cuts off the chin, and closing an eye keeps its pixels light. With
    `vertical`, their vertical spread follows."""
    x, y, mask = _face_grid()
    for cx, cy in EYE_CENTRES:
        r = ((x - cx) / EYE_HALF_WIDTH) ** 2 + ((y - cy) / EYE_HALF_HEIGHT) ** 2
        mask &= ~((r > EYE_WHITE_RING) & (r <= 1.0))
        mask &= ~((x - cx) ** 2 + (y - cy) ** 2 <= PUPIL_RADIUS ** 2)
    for cx, cy in BROW_CENTRES:
        mask &= ~((np.abs(x - cx) <= BROW_HALF_LENGTH) & (np.abs(y - cy) <= BROW_HALF_THICKNESS))
    mask &= ~((np.abs(x - MOUTH_CENTRE[0]) <= MOUTH_HALF_LENGTH) & (np.abs(y - MOUTH_CENTRE[1]) <= MOUTH_HALF_THICKNESS))
    return _moments(mask, x, y, vertical)


# The windows around the features that the outline's vertical moments count as face whatever they
# show, in face units: an ellipse around each eye (wide and tall enough for an eye opened to twice
# its height), a box around each brow and one around the mouth (room for a raised brow and an open
# mouth), all inside the face's outline.
EYE_FILL_HALF_WIDTH = 0.27
EYE_FILL_HALF_HEIGHT = 0.21
BROW_FILL_HALF_LENGTH = 0.22
BROW_FILL_HALF_HEIGHT = 0.11
MOUTH_FILL_HALF_LENGTH = 0.32
MOUTH_FILL_HALF_HEIGHT = 0.15


def outline_moments():
    """Centroid y, vertical spread and horizontal spread of the face's light pixels with the
    features' fill windows counted whole: the face's outline alone, which what the features show
    (open or closed eyes, a moved pupil or brow, an open mouth) does not move."""
    x, y, mask = _face_grid()
    for cx, cy in EYE_CENTRES:
        mask |= ((x - cx) / EYE_FILL_HALF_WIDTH) ** 2 + ((y - cy) / EYE_FILL_HALF_HEIGHT) ** 2 <= 1.0
    for cx, cy in BROW_CENTRES:
        mask |= (np.abs(x - cx) <= BROW_FILL_HALF_LENGTH) & (np.abs(y - cy) <= BROW_FILL_HALF_HEIGHT)
    mask |= ((np.abs(x - MOUTH_CENTRE[0]) <= MOUTH_FILL_HALF_LENGTH)
             & (np.abs(y - MOUTH_CENTRE[1]) <= MOUTH_FILL_HALF_HEIGHT))
    _, my, sx, sy = _moments(mask, x, y, True)
    return my, sy, sx


def _moments(mask, x, y, vertical):
    m = mask.astype(np.float64)
    total = m.sum()
    mx = (m * x).sum() / total
    my = (m * y).sum() / total
    sx = math.sqrt((m * (x - mx) ** 2).sum() / total)
    if vertical:
        return mx, my, sx, math.sqrt((m * (y - my) ** 2).sum() / total)
    return mx, my, sx
