/*
 * Measures how much brighter or darker the current frame is than a warped reference near the frame
 * edges, and packs a resolved reference with such gains into an immutable plan. The measurement
 * builds the convex outline of the landmarks, picks strips along the edges the face comes close
 * to, warps the reference into each strip and compares channel sums over the pixels that both
 * images cover. Whatever prevents a measurement yields unit gains instead of an error. The plan
 * then gets a hash over its key, transform, gains and strength as its identity.
 */
#include "motion/EdgeFillPlan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "motion/FrameEdgeVisibility.h"

namespace velmora {
namespace {

constexpr size_t kFaceWidthLandmarks = 145;
constexpr double kEdgeProximityShare = 0.05;
constexpr double kStripShare = 0.1;
constexpr int kThinnestStrip = 2;
constexpr double kReferenceInset = 1.0;
constexpr int kFewestCountedPixels = 201;
constexpr double kDenominatorFloorLevel = 255.0;  // one 8-bit step of average reference level
constexpr double kLowestGain = 0.8;
constexpr double kHighestGain = 1.25;
// Outline vertices are limited to this magnitude before the integer rounding, so that a wild landmark
// far outside the frame cannot overflow the conversion.
constexpr double kLargestVertex = 1048576.0;

constexpr uint64_t kIdentitySeed = 0x8aa8a7e9515db822ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

const std::array<float, 3> kUnitGains{1.0f, 1.0f, 1.0f};

// FNV-1a style hash: each byte is xored in and then multiplied, so the result depends on the order
// in which values are fed. Reordering the calls changes every identity.
class IdentityHash {
public:
    void Byte(uint8_t byte) { hash_ = (hash_ ^ byte) * kFnvPrime; }
    void Word(uint64_t word) {
        // Bytes are taken from the lowest up by shifting, which gives the same hash whatever the
        // machine's byte order.
        for (int i = 0; i < 8; ++i) Byte(static_cast<uint8_t>(word >> (8 * i)));
    }
    void Double(double value) {
        uint64_t bits = 0;
        // The bit pattern is hashed, not the value, so 0.0 and -0.0 give different identities
        // although they compare equal.
        std::memcpy(&bits, &value, sizeof bits);
        Word(bits);
    }
    uint64_t Value() const { return hash_; }

private:
    uint64_t hash_ = kIdentitySeed;
};

// Maps a current-frame pixel through the homography, including the division by w, and requires it
// to land at least one pixel inside the reference. With a width of 100, rx may run from 1 to 98,
// which keeps all bilinear neighbours within the image.
bool InsideReference(const cv::Matx33d& currentToReference, double x, double y, int width, int height) {
    const double w = currentToReference(2, 0) * x + currentToReference(2, 1) * y + currentToReference(2, 2);
    const double rx = (currentToReference(0, 0) * x + currentToReference(0, 1) * y + currentToReference(0, 2)) / w;
    const double ry = (currentToReference(1, 0) * x + currentToReference(1, 1) * y + currentToReference(1, 2)) / w;
    // Written as four tests so that a position that is not a number is outside.
    return rx >= kReferenceInset && ry >= kReferenceInset && (width - 1) - rx >= kReferenceInset &&
           (height - 1) - ry >= kReferenceInset;
}

}  // namespace

std::array<float, 3> MeasureEdgeFillGain(const cv::Mat& current, const cv::Mat& reference,
                                         const std::array<double, 9>& referenceToCurrent,
                                         std::span<const Point2d> landmarks) {
    if (landmarks.size() < kFaceWidthLandmarks) return kUnitGains;
    const double faceWidth = EdgeFillFaceWidth(landmarks);
    // The negated comparison also refuses a face width that is NaN.
    if (!(faceWidth > 0.0)) return kUnitGains;
    if (current.empty() || reference.size() != current.size() || current.type() != CV_32FC3 ||
        reference.type() != CV_32FC3) {
        return kUnitGains;
    }

    std::vector<cv::Point2f> points;
    points.reserve(landmarks.size());
    float minX = std::numeric_limits<float>::infinity(), minY = minX;
    float maxX = -std::numeric_limits<float>::infinity(), maxY = maxX;
    for (const Point2d& p : landmarks) {
        // One non-finite landmark would spoil the extents and the hull, so it is left out and the
        // others still count.
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        const cv::Point2f q(static_cast<float>(p.x), static_cast<float>(p.y));
        points.push_back(q);
        minX = std::min(minX, q.x);
        maxX = std::max(maxX, q.x);
        minY = std::min(minY, q.y);
        maxY = std::max(maxY, q.y);
    }
    if (points.size() < 3) return kUnitGains;

    std::vector<cv::Point2f> hull;
    cv::convexHull(points, hull);
    std::vector<cv::Point> outline;
    outline.reserve(hull.size());
    for (const cv::Point2f& v : hull) {
        // rint rounds ties to even under the default rounding mode.
        const double x = std::rint(std::clamp(static_cast<double>(v.x), -kLargestVertex, kLargestVertex));
        const double y = std::rint(std::clamp(static_cast<double>(v.y), -kLargestVertex, kLargestVertex));
        outline.emplace_back(static_cast<int>(x), static_cast<int>(y));
    }

    const int W = current.cols;
    const int H = current.rows;
    // A tenth of the face width, truncated, but at least 2 pixels: a width of 300 gives 30, a
    // width of 15 gives 1 and is raised to 2. The next line limits it to the longer frame side
    // before the conversion to int, so a huge width cannot overflow.
    const double thickness = std::max(static_cast<double>(kThinnestStrip), std::trunc(kStripShare * faceWidth));
    const int t = static_cast<int>(std::min(thickness, static_cast<double>(std::max(W, H))));
    const double u = kEdgeProximityShare * faceWidth;
    std::vector<cv::Rect> strips;
    // An edge gets a strip when the face comes within a twentieth of its width, 15 pixels for a
    // width of 300. The four tests are independent, so a face near a corner gets two strips, and
    // pixels in their overlap enter the sums and the count twice.
    if (minX < u) strips.emplace_back(0, 0, std::min(W, t), H);
    if (maxX > (W - 1) - u) strips.emplace_back(W - t > 0 ? W - t : 0, 0, std::min(W, t), H);
    if (minY < u) strips.emplace_back(0, 0, W, std::min(H, t));
    if (maxY > (H - 1) - u) strips.emplace_back(0, H - t > 0 ? H - t : 0, W, std::min(H, t));
    if (strips.empty()) return kUnitGains;

    const cv::Matx33d toCurrent(referenceToCurrent.data());
    cv::Matx33d toReference;
    // cv::invert returns 0 for a singular matrix. The zero matrix then turns each position into
    // 0/0, InsideReference refuses it, no pixel is counted and the gains stay at one.
    if (cv::invert(toCurrent, toReference, cv::DECOMP_LU) == 0.0) toReference = cv::Matx33d::zeros();

    std::array<double, 3> currentSums{}, referenceSums{};
    int64_t count = 0;
    cv::Mat mask, warped;
    for (const cv::Rect& strip : strips) {
        mask = cv::Mat::zeros(strip.height, strip.width, CV_8U);
        std::vector<cv::Point> shifted(outline);
        for (cv::Point& p : shifted) p -= strip.tl();
        cv::fillConvexPoly(mask, shifted, cv::Scalar(1), cv::LINE_8, 0);
        // The translation is applied after the reference-to-current transform, so strip pixel (0,
        // 0) stands for the strip's corner in the frame. warpPerspective expects this forward
        // matrix and inverts it itself.
        const cv::Matx33d shift(1.0, 0.0, -strip.x, 0.0, 1.0, -strip.y, 0.0, 0.0, 1.0);
        cv::warpPerspective(reference, warped, cv::Mat(shift * toCurrent), strip.size(), cv::INTER_LINEAR,
                            cv::BORDER_CONSTANT, cv::Scalar::all(0));
        for (int row = 0; row < strip.height; ++row) {
            const uint8_t* m = mask.ptr<uint8_t>(row);
            const cv::Vec3f* r = warped.ptr<cv::Vec3f>(row);
            // The mask and the warped image are strip-relative, while the current frame is whole
            // and needs the strip offset.
            const cv::Vec3f* c = current.ptr<cv::Vec3f>(strip.y + row) + strip.x;
            for (int col = 0; col < strip.width; ++col) {
                if (m[col] == 0) continue;
                // Beyond the reference the warp yields the black border, which would lower the
                // reference sum and inflate the gain.
                if (!InsideReference(toReference, strip.x + col, strip.y + row, W, H)) continue;
                for (int k = 0; k < 3; ++k) {
                    currentSums[static_cast<size_t>(k)] += c[col][k];
                    referenceSums[static_cast<size_t>(k)] += r[col][k];
                }
                ++count;
            }
        }
    }
    if (count < kFewestCountedPixels) return kUnitGains;

    std::array<float, 3> gains{};
    // The floor equals an average reference level of 1/255: 510 counted pixels give 2.0. It keeps
    // a black reference from dividing by zero.
    const double floor = static_cast<double>(count) / kDenominatorFloorLevel;
    for (size_t k = 0; k < 3; ++k) {
        // Dividing sums rather than averaging per-pixel ratios keeps dark pixels from dominating.
        // std::max returns its first argument when that is NaN, so a bad sum reaches the finite
        // test below.
        const double gain = currentSums[k] / std::max(referenceSums[k], floor);
        // Pixels that are not numbers leave the colour alone rather than poisoning the fill.
        gains[k] = std::isfinite(gain) ? static_cast<float>(std::clamp(gain, kLowestGain, kHighestGain)) : 1.0f;
    }
    return gains;
}

std::shared_ptr<const FrameEdgeFillPlan> MakeFrameEdgeFillPlan(const EdgeFillReference& reference,
                                                               const std::array<float, 3>& gains) {
    if (!reference.found) return {};
    auto plan = std::make_shared<FrameEdgeFillPlan>();
    plan->frame = reference.frame;
    plan->frameKey = reference.frameKey;
    plan->referenceToCurrent = reference.referenceToCurrent;
    plan->gains = gains;
    plan->strength = reference.strength;
    plan->distance = reference.distance;
    plan->residual = reference.residual;

    IdentityHash hash;
    // Going through uint8_t first keeps a negative char from being sign-extended into the word.
    for (const char ch : plan->frameKey) hash.Word(static_cast<uint8_t>(ch));
    for (const double m : plan->referenceToCurrent) hash.Double(m);
    for (const float g : plan->gains) hash.Double(static_cast<double>(g));
    // Distance and residual stay out of the hash, so plans differing in those alone share an
    // identity. The image itself is represented by its frame key.
    hash.Double(plan->strength);
    plan->identity = hash.Value();
    return plan;
}

}  // namespace velmora
