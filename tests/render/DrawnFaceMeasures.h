#pragma once

// Finds the features of the drawn test face (host/TestClipFaceInternal.h) in a picture by their
// colours, inside windows placed from the template's geometry, so that a test can tell which way an
// edit moved them. Pictures are interleaved RGBA floats with row 0 at the bottom.

#include <cmath>
#include <cstddef>

#include "host/TestClipFaceInternal.h"

namespace velmora::test_support {

struct FacePicture {
    const float* rgba = nullptr;
    int width = 0;
    int height = 0;
    host::TestFacePlacement placement;

    const float* At(int x, int yTopDown) const {
        return rgba + (static_cast<size_t>(height - 1 - yTopDown) * width + x) * 4;
    }
};

// The pixels of a window in face units that pass `keep`: their count (in square face units) and
// their centroid in face units.
struct Blob {
    double area = 0.0;
    double u = 0.0;
    double v = 0.0;
};

template <class Keep>
Blob FindBlob(const FacePicture& picture, double u0, double u1, double v0, double v1, Keep keep) {
    const host::TestFacePlacement& p = picture.placement;
    const int x0 = std::max(0, static_cast<int>(std::floor(p.centreX + u0 * p.unit)));
    const int x1 = std::min(picture.width - 1, static_cast<int>(std::ceil(p.centreX + u1 * p.unit)));
    const int y0 = std::max(0, static_cast<int>(std::floor(p.centreY + v0 * p.unit)));
    const int y1 = std::min(picture.height - 1, static_cast<int>(std::ceil(p.centreY + v1 * p.unit)));
    double count = 0.0, su = 0.0, sv = 0.0;
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const float* c = picture.At(x, y);
            if (!keep(c[0], c[1], c[2])) continue;
            count += 1.0;
            su += (x + 0.5 - p.centreX) / p.unit;
            sv += (y + 0.5 - p.centreY) / p.unit;
        }
    }
    Blob blob;
    if (count > 0.0) {
        blob.area = count / (p.unit * p.unit);
        blob.u = su / count;
        blob.v = sv / count;
    }
    return blob;
}

// The feature colours of the drawing, with room for the blending at their edges.
inline bool IsMouth(float r, float g, float b) { return r - g > 0.2f && r - b > 0.15f && r < 0.85f; }
inline bool IsWhite(float r, float g, float b) { return r > 0.9f && g > 0.9f && b > 0.9f; }
inline bool IsPupil(float r, float, float b) { return b - r > 0.15f && b < 0.75f; }
inline bool IsBrow(float r, float g, float b) { return r < 0.5f && r > b + 0.08f && g > b; }
inline bool IsLight(float r, float g, float b) { return (r + g + b) / 3.0f > 0.75f; }
// Anything of an eye (white, outline or pupil, however blurred) rather than the skin around it.
inline bool IsEyePart(float r, float g, float b) {
    const bool skin = r > 0.85f && g > 0.74f && g < 0.92f && b > 0.62f && b < 0.82f;
    return !skin;
}

namespace face = host::test_face;

// side -1 is the screen-left feature, +1 the screen-right one.
inline Blob MouthCorner(const FacePicture& p, double side) {
    const double inner = 0.12, outer = face::kMouthHalfLength + 0.08;
    return side < 0 ? FindBlob(p, -outer, -inner, 0.2, 0.7, IsMouth) : FindBlob(p, inner, outer, 0.2, 0.7, IsMouth);
}
inline Blob MouthMiddle(const FacePicture& p) { return FindBlob(p, -0.08, 0.08, 0.25, 0.8, IsMouth); }
inline Blob EyeWhite(const FacePicture& p, double side) {
    const double x = side * face::kEyeX;
    return FindBlob(p, x - 0.25, x + 0.25, face::kEyeY - 0.25, face::kEyeY + 0.25, IsWhite);
}
inline Blob Pupil(const FacePicture& p, double side) {
    const double x = side * face::kEyeX;
    return FindBlob(p, x - 0.2, x + 0.2, face::kEyeY - 0.2, face::kEyeY + 0.2, IsPupil);
}
inline Blob Brow(const FacePicture& p, double side) {
    const double x = side * face::kBrowX;
    return FindBlob(p, x - 0.22, x + 0.22, face::kBrowY - 0.25, face::kBrowY + 0.2, IsBrow);
}
inline Blob WholeFace(const FacePicture& p) { return FindBlob(p, -1.2, 1.2, -1.2, 1.2, IsLight); }
// How open an eye is: the area of its visible parts, the skin of a closed lid not counted.
inline double EyeOpenness(const FacePicture& p, double side) {
    const double x = side * face::kEyeX;
    return FindBlob(p, x - 0.25, x + 0.25, face::kEyeY - 0.2, face::kEyeY + 0.2, IsEyePart).area;
}
// The slope of the line from the screen-left eye to the screen-right one, in radians, positive
// when the right eye lies lower in the picture (a clockwise turn on screen).
inline double EyeLineAngle(const FacePicture& p) {
    const Blob left = EyeWhite(p, -1.0), right = EyeWhite(p, 1.0);
    return std::atan2(right.v - left.v, right.u - left.u);
}

}  // namespace velmora::test_support
