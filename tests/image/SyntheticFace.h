/*
 * Builds the landmarks by formula, part after part, into fixed index ranges that together fill all
 * 203 entries. Tests vary the eyes and the vertical position through FaceLayout, while the other
 * parts keep their shape.
 */
#pragma once

// A synthetic 203-point face for mask and compositing tests.

#include <cmath>
#include <numbers>
#include <vector>

#include "core/Types.h"

namespace velmora::test_faces {

// The eye radius changes the width only; the eye's half height stays 12. The shift moves every
// part of the face, not just the eyes.
struct FaceLayout {
    Point2d leftEye{196, 220};   // points 0-23
    Point2d rightEye{316, 220};  // points 24-47
    double eyeRadius = 28;
    double shiftY = 0;
};

// A synthetic 203-point face in working-crop pixels, about 200 pixels wide.
inline std::vector<Point2d> CropFace(const FaceLayout& layout = {}) {
    std::vector<Point2d> p(203);
    auto ellipse = [&](int first, int count, Point2d centre, double rx, double ry) {
        for (int i = 0; i < count; ++i) {
            const double a = 2 * std::numbers::pi * i / count;
            p[static_cast<size_t>(first + i)] = {centre.x + rx * std::cos(a),
                                                 centre.y + layout.shiftY + ry * std::sin(a)};
        }
    };
    ellipse(0, 24, layout.leftEye, layout.eyeRadius, 12);
    ellipse(24, 24, layout.rightEye, layout.eyeRadius, 12);
    ellipse(48, 36, {256, 350}, 50, 20);
    ellipse(84, 24, {256, 350}, 35, 8);
    // Both ends are included, giving 37 points: from (156, 200) down through (256, 440) to (356,
    // 200) when nothing is shifted.
    for (int i = 0; i <= 36; ++i) {
        const double a = std::numbers::pi * i / 36;
        p[static_cast<size_t>(108 + i)] = {256 - 100 * std::cos(a), 200 + layout.shiftY + 240 * std::sin(a)};
    }
    for (int i = 0; i < 20; ++i) {
        const double t = i / 19.0;
        p[static_cast<size_t>(145 + i)] = {161 + 70 * t, 185 + layout.shiftY - 8 * std::sin(std::numbers::pi * t)};
        p[static_cast<size_t>(165 + i)] = {281 + 70 * t, 185 + layout.shiftY - 8 * std::sin(std::numbers::pi * t)};
    }
    for (int i = 0; i < 12; ++i)
        p[static_cast<size_t>(185 + i)] = {256 + ((i % 2) ? 6.0 : -6.0), 230 + layout.shiftY + 6.0 * i};
    p[197] = p[198] = {256, 300 + layout.shiftY};
    ellipse(199, 4, {256, 305}, 18, 6);
    return p;
}

}  // namespace velmora::test_faces
