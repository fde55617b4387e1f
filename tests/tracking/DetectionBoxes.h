#pragma once

// Face detections for tracker and association tests that need boxes, not pictures.

#include "core/Types.h"

namespace velmora::testing {

// A detection box at (x, y) of w x h whose five keypoints (eyes, nose, mouth corners) sit at fixed
// fractions of the box.
inline FaceDetection DetectionBox(double x, double y, double w, double h, double score = 0.9) {
    FaceDetection d;
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.score = score;
    const Point2d pts[5] = {{0.3, 0.35}, {0.7, 0.35}, {0.5, 0.55}, {0.35, 0.75}, {0.65, 0.75}};
    for (int i = 0; i < 5; ++i) d.keypoints[i] = {x + pts[i].x * w, y + pts[i].y * h};
    return d;
}

}  // namespace velmora::testing
