/*
 * Warps the frame into the square crop and then repaints only the crop pixels that come from
 * outside the frame. Each of these is projected back into the frame and on into the reference
 * frame. Its distance beyond the frame edge mixes replicated edge colour with gain-scaled
 * reference colour, and its distance from the reference border decides how strongly that mix
 * covers the plain crop. The early returns hand back the plain crop when the fill is unusable or
 * not needed.
 */
#include "motion/FrameEdgeFilledCrop.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace velmora {
namespace {

constexpr double kEdgeBlendPixels = 24.0;     // frame pixels outside the frame over which the fill turns
constexpr double kReferenceFadePixels = 3.0;  // pixels inside the reference frame's border

// Rises from 0 to 1 with zero slope at both ends, for u from 0 to 1; callers cap u at 1. For
// example, 0.25 gives 0.0625 x 2.5 = 0.15625.
double Smoothstep(double u) { return u * u * (3.0 - 2.0 * u); }

struct Mapped {
    double x = 0.0;
    double y = 0.0;
};

// Applies a homography with its perspective divide. A zero w yields an infinity or a NaN rather
// than an error, which the pixel loop relies on for reference positions.
Mapped Project(const cv::Matx33d& m, double x, double y) {
    const double w = m(2, 0) * x + m(2, 1) * y + m(2, 2);
    return {(m(0, 0) * x + m(0, 1) * y + m(0, 2)) / w, (m(1, 0) * x + m(1, 1) * y + m(1, 2)) / w};
}

// Analytic inverse through the cofactors; false for a determinant that is zero or not finite.
bool InvertByCofactors(const cv::Matx33d& m, cv::Matx33d& inverse) {
    // The first-row cofactors serve twice: they expand the determinant and, scaled by its
    // reciprocal, form the first column of the inverse.
    const double c00 = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
    const double c01 = m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2);
    const double c02 = m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0);
    const double det = m(0, 0) * c00 + m(0, 1) * c01 + m(0, 2) * c02;
    if (det == 0.0 || !std::isfinite(det)) return false;
    const double s = 1.0 / det;
    inverse =
        cv::Matx33d(c00 * s, (m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2)) * s, (m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1)) * s,
                    c01 * s, (m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0)) * s, (m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2)) * s,
                    c02 * s, (m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1)) * s, (m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)) * s);
    return true;
}

// The filled crop, made in its own image so that an output that shares a frame's header reads the
// frame unchanged to the end.
cv::Mat FilledCrop(const cv::Mat& current, const cv::Mat& reference, const FrameEdgeFillPlan& plan, const cv::Mat& crop,
                   int side) {
    cv::Mat output;
    if (current.empty() || side <= 0 || crop.rows != 3 || crop.cols != 3 || crop.channels() != 1 ||
        (crop.depth() != CV_32F && crop.depth() != CV_64F)) {
        return output;
    }
    cv::Matx33d frameToCrop;
    // The destination header wraps the matrix's own memory, and size and type already match, so
    // the conversion writes straight into frameToCrop for float and double input alike.
    crop.convertTo(cv::Mat(frameToCrop, false), CV_64F);
    const cv::Size size(side, side);
    cv::warpPerspective(current, output, cv::Mat(frameToCrop), size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));

    // Written as a negation so that a NaN strength also leaves the plain crop.
    if (!(plan.strength > 0.0) || reference.empty()) return output;
    if (reference.size() != current.size() || current.type() != CV_32FC3 || reference.type() != CV_32FC3) {
        return output;
    }
    // A crop matrix without an inverse maps no pixel anywhere; it is treated like a crop inside the frame.
    cv::Matx33d cropToFrame;
    if (!InvertByCofactors(frameToCrop, cropToFrame)) return output;

    const int W = current.cols;
    const int H = current.rows;
    const double right = W - 1.0;
    const double bottom = H - 1.0;
    const double last = side - 1.0;
    bool inside = true;
    // While w keeps its sign over the crop, the square maps to a convex quadrilateral, so four
    // corners within the frame put every pixel within it. The comparisons are phrased so that a
    // NaN corner counts as outside.
    for (const Mapped corner : {Project(cropToFrame, 0.0, 0.0), Project(cropToFrame, last, 0.0),
                                Project(cropToFrame, 0.0, last), Project(cropToFrame, last, last)}) {
        inside = inside && corner.x >= 0.0 && corner.y >= 0.0 && right - corner.x >= 0.0 && bottom - corner.y >= 0.0;
    }
    if (inside) return output;

    const cv::Matx33d referenceToCurrent(plan.referenceToCurrent.data());
    cv::Matx33d currentToReference;
    if (cv::invert(referenceToCurrent, currentToReference, cv::DECOMP_LU) == 0.0) {
        // With a zero matrix every projection is 0/0, so the finiteness test in the loop skips
        // each pixel and the plain crop remains.
        currentToReference = cv::Matx33d::zeros();
    }

    cv::Mat edge, referenceCrop;
    // Same mapping as the plain crop, but pixels beyond the frame repeat the nearest edge colour
    // instead of turning black.
    cv::warpPerspective(current, edge, cv::Mat(frameToCrop), size, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    // The right factor acts first: reference pixels go to the current frame and from there to the
    // crop, so both images line up with the output.
    cv::warpPerspective(reference, referenceCrop, cv::Mat(frameToCrop * referenceToCurrent), size, cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar::all(0));

    const double strength = plan.strength;
    const std::array<double, 3> gains{plan.gains[0], plan.gains[1], plan.gains[2]};
    // Each row is written by one stripe and the other images are only read, so no locking is
    // needed.
    cv::parallel_for_(cv::Range(0, side), [&](const cv::Range& rows) {
        for (int row = rows.start; row < rows.end; ++row) {
            cv::Vec3f* o = output.ptr<cv::Vec3f>(row);
            const cv::Vec3f* e = edge.ptr<cv::Vec3f>(row);
            const cv::Vec3f* f = referenceCrop.ptr<cv::Vec3f>(row);
            for (int col = 0; col < side; ++col) {
                const Mapped p = Project(cropToFrame, col, row);
                // Distance beyond the frame on each axis, 0 within it. In a frame 640 wide, right
                // is 639, so p.x = 645 gives dx = 6.
                const double dx = std::max({0.0, p.x - right, -p.x});
                const double dy = std::max({0.0, p.y - bottom, -p.y});
                if (dx == 0.0 && dy == 0.0) continue;
                const Mapped r = Project(currentToReference, p.x, p.y);
                if (!std::isfinite(r.x) || !std::isfinite(r.y)) continue;
                // Distance to the nearest border of the reference frame, positive only inside it.
                // At 1.5 pixels the fade below is Smoothstep(0.5) = 0.5; from 3 pixels on it is 1.
                const double m = std::min({r.x, r.y, right - r.x, bottom - r.y});
                if (!(m > 0.0)) continue;
                const double v = strength * Smoothstep(std::min(1.0, m / kReferenceFadePixels));
                // Six pixels outside give u = 0.25 and t = 0.15625, so the edge colour still holds
                // about 84 % of the fill; from 24 pixels on only the reference shows.
                const double t = Smoothstep(std::min(1.0, std::hypot(dx, dy) / kEdgeBlendPixels));
                for (int c = 0; c < 3; ++c) {
                    const double out = o[col][c];
                    const double fill = e[col][c] * (1.0 - t) + gains[static_cast<size_t>(c)] * t * f[col][c];
                    // Blends from the plain crop value, so the fill sinks back into the plain crop
                    // as v goes to 0.
                    o[col][c] = static_cast<float>(out + (fill - out) * v);
                }
            }
        }
    });
    return output;
}

}  // namespace

void SampleFrameEdgeFilledCrop(const cv::Mat& current, const cv::Mat& reference, const FrameEdgeFillPlan& plan,
                               const cv::Mat& crop, int side, cv::Mat& output) {
    output = FilledCrop(current, reference, plan, crop, side);
}

}  // namespace velmora
