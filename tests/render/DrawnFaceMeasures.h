#pragma once

// Finds the features of the drawn test face (host/TestClipFaceInternal.h) in a picture by their
// colours, inside windows placed from the template's geometry, so that a test can tell which way an
// edit moved them. Pictures are interleaved RGBA floats with row 0 at the bottom.

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <vector>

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
// Both pupils: where a turn of the head carries the face's front, which bulges towards the viewer
// (the outline, at the bulge's foot, stays). The window keeps inside the face's outline, where the
// background is too red to pass for a pupil.
inline Blob Pupils(const FacePicture& p) { return FindBlob(p, -0.62, 0.62, -0.5, 0.1, IsPupil); }
// How open an eye is: the area of its visible parts, the skin of a closed lid not counted.
inline double EyeOpenness(const FacePicture& p, double side) {
    const double x = side * face::kEyeX;
    return FindBlob(p, x - 0.25, x + 0.25, face::kEyeY - 0.2, face::kEyeY + 0.2, IsEyePart).area;
}
// Where the lower lid of an eye sits: the face-unit v of the centroid of the dark outline below the
// pupil, over the eye's middle columns (the weight of a pixel is how far its channel mean falls below the light
// threshold, so skin and eye white weigh nothing and a blurred outline keeps its centre), and how
// much outline there is (0: no lid found).
struct LidOutline {
    double mass = 0.0;
    double v = 0.0;
};
inline LidOutline LowerLidOutline(const FacePicture& p, double side) {
    const host::TestFacePlacement& f = p.placement;
    const double x = side * face::kEyeX;
    const int x0 = std::max(0, static_cast<int>(std::ceil(f.centreX + (x - 0.06) * f.unit)));
    const int x1 = std::min(p.width - 1, static_cast<int>(std::floor(f.centreX + (x + 0.06) * f.unit)));
    const int y0 = std::max(0, static_cast<int>(std::ceil(f.centreY + (face::kEyeY + 0.065) * f.unit)));
    const int y1 = std::min(p.height - 1, static_cast<int>(std::floor(f.centreY + (face::kEyeY + 0.15) * f.unit)));
    double mass = 0.0, sum = 0.0;
    for (int y = y0; y <= y1; ++y) {
        for (int column = x0; column <= x1; ++column) {
            const float* c = p.At(column, y);
            const double weight = std::max(0.0, 0.75 - (c[0] + c[1] + c[2]) / 3.0);
            mass += weight;
            sum += weight * (y + 0.5 - f.centreY) / f.unit;
        }
    }
    return {mass, mass > 0.0 ? sum / mass : 0.0};
}
inline double LowerLid(const FacePicture& p, double side) { return LowerLidOutline(p, side).v; }

// How far the chin's lower edge moved from one picture to another, in pixels (positive: down): the
// mean over the columns of the chin's middle third of the rows, top down, at which the red channel
// first falls below halfway between the skin's red and the plate's, interpolated between the two
// rows on either side of it. The plate's red is read below the chin of `before`, the skin's above.
inline double ChinShift(const FacePicture& before, const FacePicture& after) {
    const host::TestFacePlacement& f = before.placement;
    const float skin = before.At(static_cast<int>(f.centreX), static_cast<int>(f.centreY + 0.75 * f.unit))[0];
    const float plate = before.At(static_cast<int>(f.centreX), static_cast<int>(f.centreY + 1.05 * f.unit))[0];
    const float half = 0.5f * (skin + plate);
    const auto edge = [&](const FacePicture& p, int x) {
        const int y0 = static_cast<int>(f.centreY + 0.8 * f.unit), y1 = static_cast<int>(f.centreY + 1.0 * f.unit);
        for (int y = y0 + 1; y <= y1 && y < p.height; ++y) {
            const float above = p.At(x, y - 1)[0], here = p.At(x, y)[0];
            if (here < half) return (y - 1) + static_cast<double>((above - half) / std::max(above - here, 1e-6f));
        }
        return static_cast<double>(y1);
    };
    double sum = 0.0;
    int columns = 0;
    for (int x = static_cast<int>(f.centreX - 0.15 * f.unit); x <= static_cast<int>(f.centreX + 0.15 * f.unit); ++x) {
        sum += edge(after, x) - edge(before, x);
        ++columns;
    }
    return sum / std::max(columns, 1);
}

// A rectangle of face units, u from u0 to u1 and v from v0 to v1.
struct FaceBox {
    double u0, u1, v0, v1;
};
// The box of the other side of the face.
inline FaceBox Mirrored(const FaceBox& b) { return {-b.u1, -b.u0, b.v0, b.v1}; }

struct Rgb {
    double r, g, b;
};
inline Rgb ColourAt(const FacePicture& p, double u, double v) {
    const host::TestFacePlacement& f = p.placement;
    const float* c = p.At(static_cast<int>(std::floor(f.centreX + u * f.unit)),
                          static_cast<int>(std::floor(f.centreY + v * f.unit)));
    return {c[0], c[1], c[2]};
}
// The largest channel difference of a pixel from a colour.
inline double ChannelDistance(const float* c, const Rgb& to) {
    return std::max({std::fabs(c[0] - to.r), std::fabs(c[1] - to.g), std::fabs(c[2] - to.b)});
}
// The largest channel difference of a pixel from the nearest mix of two colours.
inline double MixDistance(const float* c, const Rgb& a, const Rgb& b) {
    const double d[3] = {b.r - a.r, b.g - a.g, b.b - a.b};
    const double e[3] = {c[0] - a.r, c[1] - a.g, c[2] - a.b};
    const double t =
        std::clamp((d[0] * e[0] + d[1] * e[1] + d[2] * e[2]) / (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 0.0, 1.0);
    return ChannelDistance(c, {a.r + t * d[0], a.g + t * d[1], a.b + t * d[2]});
}

// The pixel of a box farthest from what it should be: among the pixels whose face-unit centre
// `counted(u, v)` takes, the largest `distance(pixel)`, where it lies, and how many were counted.
struct Departure {
    double largest = 0.0;
    double u = 0.0;
    double v = 0.0;
    size_t pixels = 0;
};
template <class Counted, class Distance>
Departure WorstPixel(const FacePicture& p, const FaceBox& box, Counted counted, Distance distance) {
    const host::TestFacePlacement& f = p.placement;
    const int x0 = std::max(0, static_cast<int>(std::floor(f.centreX + box.u0 * f.unit)));
    const int x1 = std::min(p.width - 1, static_cast<int>(std::ceil(f.centreX + box.u1 * f.unit)));
    const int y0 = std::max(0, static_cast<int>(std::floor(f.centreY + box.v0 * f.unit)));
    const int y1 = std::min(p.height - 1, static_cast<int>(std::ceil(f.centreY + box.v1 * f.unit)));
    Departure worst;
    for (int y = y0; y <= y1; ++y) {
        const double v = (y + 0.5 - f.centreY) / f.unit;
        if (v < box.v0 || v > box.v1) continue;
        for (int x = x0; x <= x1; ++x) {
            const double u = (x + 0.5 - f.centreX) / f.unit;
            if (u < box.u0 || u > box.u1 || !counted(u, v)) continue;
            ++worst.pixels;
            const double d = distance(p.At(x, y));
            if (d > worst.largest) worst = {d, u, v, worst.pixels};
        }
    }
    return worst;
}

// ---- Detail ------------------------------------------------------------------------------------

// Grey of a pixel in 8-bit levels (the usual luma weights).
inline double GreyLevel(const float* c) { return 255.0 * (0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]); }

// The gradient magnitude of grey at a pixel: the 3 x 3 Sobel pair over 8, in levels, so that a sharp
// step between two flat sides scores half the step (an eye white against its dark outline 116).
inline double SobelMagnitude(const FacePicture& p, int x, int yTopDown) {
    if (x < 1 || yTopDown < 1 || x > p.width - 2 || yTopDown > p.height - 2) return 0.0;
    const auto g = [&](int dx, int dy) { return GreyLevel(p.At(x + dx, yTopDown + dy)); };
    const double gx = (g(1, -1) + 2.0 * g(1, 0) + g(1, 1)) - (g(-1, -1) + 2.0 * g(-1, 0) + g(-1, 1));
    const double gy = (g(-1, 1) + 2.0 * g(0, 1) + g(1, 1)) - (g(-1, -1) + 2.0 * g(0, -1) + g(1, -1));
    return std::hypot(gx, gy) / 8.0;
}

// How sharply an eye is drawn: along 72 rays from the template's eye centre out to 1.35 times its
// outline, the largest gradient magnitude on each ray; the median over the rays. A blurred outline,
// a soft pupil or a doubled lid all lower it. The source's drawn eyes score 120 to 127 with the
// sub-pixel phase of their edges (121 and 127 on the first frame at 1080p). Each ray's largest value
// is the outline's inner edge, white against ink (116 across a straight edge, up to about 124 across
// a slanting one); the pupil's edge against white (106) caps how far a blurred outline alone can
// bring a ray down.
inline double EyeSharpness(const FacePicture& p, double side) {
    const host::TestFacePlacement& f = p.placement;
    const double cx = f.centreX + side * face::kEyeX * f.unit;
    const double cy = f.centreY + face::kEyeY * f.unit;
    const double a = face::kEyeHalfWidth * f.unit, b = face::kEyeHalfHeight * f.unit;
    constexpr int kRays = 72;
    constexpr double kReach = 1.35;
    const int steps = static_cast<int>(std::ceil(2.0 * kReach * a)) + 1;  // half-pixel steps or finer
    double largest[kRays];
    for (int ray = 0; ray < kRays; ++ray) {
        const double angle = 2.0 * 3.14159265358979323846 * ray / kRays;
        largest[ray] = 0.0;
        for (int s = 0; s <= steps; ++s) {
            const double t = kReach * s / steps;
            const int x = static_cast<int>(std::floor(cx + t * a * std::cos(angle)));
            const int y = static_cast<int>(std::floor(cy + t * b * std::sin(angle)));
            largest[ray] = std::max(largest[ray], SobelMagnitude(p, x, y));
        }
    }
    std::nth_element(largest, largest + kRays / 2, largest + kRays);
    const double upper = largest[kRays / 2];
    const double lower = *std::max_element(largest, largest + kRays / 2);
    return 0.5 * (lower + upper);
}

// How sharply a brow is drawn: over the columns of its middle 80 %, the largest gradient magnitude
// above its centre line and the largest below it (its top and bottom edges, each a step from brow
// to skin); the median of those. A softened or smeared brow lowers it, as EyeSharpness for an eye.
inline double BrowSharpness(const FacePicture& p, double side) {
    const host::TestFacePlacement& f = p.placement;
    const double cx = f.centreX + side * face::kBrowX * f.unit;
    const double cy = f.centreY + face::kBrowY * f.unit;
    const int halfLength = static_cast<int>(std::floor(0.8 * face::kBrowHalfLength * f.unit));
    const int reach = static_cast<int>(std::ceil(4.0 * face::kBrowHalfThickness * f.unit));
    std::vector<double> edges;
    for (int dx = -halfLength; dx <= halfLength; ++dx) {
        const int x = static_cast<int>(std::floor(cx)) + dx;
        double above = 0.0, below = 0.0;
        for (int dy = -reach; dy <= reach; ++dy) {
            const int y = static_cast<int>(std::floor(cy)) + dy;
            double& edge = dy < 0 ? above : below;
            edge = std::max(edge, SobelMagnitude(p, x, y));
        }
        edges.push_back(above);
        edges.push_back(below);
    }
    if (edges.empty()) return 0.0;
    std::nth_element(edges.begin(), edges.begin() + edges.size() / 2, edges.end());
    return edges[edges.size() / 2];
}

// Among the pixels `counted(x, y)` takes (frame pixels, top-down), how many differ between two
// pictures of one placement by more than `levels` 8-bit levels in any channel, and how many were
// counted.
struct Changed {
    size_t pixels = 0;
    size_t counted = 0;
};
template <class Counted>
Changed ChangedPixels(const FacePicture& before, const FacePicture& after, double levels, Counted counted) {
    Changed changed;
    for (int y = 0; y < before.height; ++y) {
        for (int x = 0; x < before.width; ++x) {
            if (!counted(x, y)) continue;
            ++changed.counted;
            const float* s = before.At(x, y);
            const float* o = after.At(x, y);
            const double d = 255.0 * std::max({std::fabs(s[0] - o[0]), std::fabs(s[1] - o[1]), std::fabs(s[2] - o[2])});
            changed.pixels += d > levels ? 1 : 0;
        }
    }
    return changed;
}

// How many pixels beyond the face's ellipse, grown by `marginPixels` frame pixels, differ between two
// pictures of one placement by more than `levels` 8-bit levels in any channel.
inline size_t ChangedOutsideFace(const FacePicture& before, const FacePicture& after, double marginPixels,
                                 double levels) {
    const host::TestFacePlacement& f = before.placement;
    const double a = face::kFaceHalfWidth * f.unit + marginPixels, b = face::kFaceHalfHeight * f.unit + marginPixels;
    return ChangedPixels(before, after, levels,
                         [&](int x, int y) {
                             const double dx = (x + 0.5 - f.centreX) / a, dy = (y + 0.5 - f.centreY) / b;
                             return dx * dx + dy * dy > 1.0;
                         })
        .pixels;
}

// The slope of the line from the screen-left eye to the screen-right one, in radians, positive
// when the right eye lies lower in the picture (a clockwise turn on screen).
inline double EyeLineAngle(const FacePicture& p) {
    const Blob left = EyeWhite(p, -1.0), right = EyeWhite(p, 1.0);
    return std::atan2(right.v - left.v, right.u - left.u);
}

}  // namespace velmora::test_support
