/*
 * Turns landmarks and frame times into plain decisions without keeping any state between calls.
 * The edge test takes its margin from the face width, so both depend on the same landmark pair.
 * Candidate listing and strength share one reach of 48 frames, which means a listed frame still
 * has a strength above zero. The detection builder works from landmarks alone and fills the same
 * structure a detector result uses.
 */
#include "motion/FrameEdgeVisibility.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tracking/DeclaredFrameRange.h"

namespace velmora {
namespace {

// One more than the highest index read, 144, so a single size check covers both landmarks.
constexpr size_t kFaceWidthLandmarks = 145;  // landmarks 108 and 144 span the face width
constexpr double kEdgeMarginShare = 0.05;
constexpr int64_t kCandidateReach = 48;
constexpr int64_t kCandidateGrid = 4;
constexpr int64_t kFullStrengthDistance = 42;
constexpr double kFadeSpan = 7.0;
// Just below 2^53, so whole frame numbers under this limit convert between double and int64_t
// exactly.
constexpr double kLargestTime = 9e15;
constexpr size_t kKeypointLandmarks = 67;  // eye contours 0..47 and mouth corners 48 and 66

double Smoothstep(double u) { return u * u * (3.0 - 2.0 * u); }

// The points must not be empty, because the sum is divided by their count; the calls below pass
// runs of 24.
Point2d Mean(std::span<const Point2d> points) {
    Point2d sum;
    for (const Point2d& p : points) {
        sum.x += p.x;
        sum.y += p.y;
    }
    const double n = static_cast<double>(points.size());
    return {sum.x / n, sum.y / n};
}

}  // namespace

double EdgeFillFaceWidth(std::span<const Point2d> landmarks) {
    if (landmarks.size() < kFaceWidthLandmarks) return 0.0;
    return std::hypot(landmarks[144].x - landmarks[108].x, landmarks[144].y - landmarks[108].y);
}

bool LandmarksClearOfFrameEdge(std::span<const Point2d> landmarks, int width, int height) {
    if (landmarks.size() < kFaceWidthLandmarks) return true;
    const double faceWidth = EdgeFillFaceWidth(landmarks);
    if (!std::isfinite(faceWidth) || !(faceWidth > 0.0)) return true;
    // A face 200 pixels wide gives a margin of 10. In a frame 1920 wide the last pixel column is
    // 1919, so x must lie from 10 to 1909, both included; landmarks outside the frame fail the
    // same test.
    const double margin = kEdgeMarginShare * faceWidth;
    const double right = static_cast<double>(width) - 1.0;
    const double bottom = static_cast<double>(height) - 1.0;
    for (const Point2d& p : landmarks) {
        // A coordinate that is not a number is close to no edge.
        if (p.x < margin || right - p.x < margin || p.y < margin || bottom - p.y < margin) return false;
    }
    return true;
}

double FrameEdgeFillStrength(int32_t distance) {
    // Widening before taking the absolute value keeps the most negative int32_t from overflowing.
    const int64_t a = std::llabs(static_cast<int64_t>(distance));
    if (a <= kFullStrengthDistance) return 1.0;
    if (a > kCandidateReach) return 0.0;
    // The span is 7 although the fade covers frames 43 to 48, so the last reachable frame keeps a
    // little strength: 45 gives about 0.61, 48 about 0.06, and 49 is cut to 0 above.
    return 1.0 - Smoothstep(std::min(1.0, static_cast<double>(a - kFullStrengthDistance) / kFadeSpan));
}

std::vector<int64_t> EdgeFillCandidateFrames(double time, double firstFrame, double lastFrame) {
    std::vector<int64_t> frames;
    if (!std::isfinite(time) || !std::isfinite(firstFrame) || !std::isfinite(lastFrame)) return frames;
    // A time up to one frame outside the clip is still accepted; anything further away yields an
    // empty list.
    if (std::abs(time) >= kLargestTime || time > lastFrame + 1.0 || firstFrame - 1.0 > time || firstFrame > lastFrame) {
        return frames;
    }
    const double lo = std::ceil(firstFrame);
    const double hi = std::floor(lastFrame);
    // A clip such as 3.2 to 3.8 contains no whole frame.
    if (lo > hi) return frames;
    const int64_t c = static_cast<int64_t>(ClampedFrameCenter(time, firstFrame, lastFrame));
    const bool renderingCentre = time == static_cast<double>(c);
    // Clearing the two low bits rounds down to the grid for negative frames as well.
    const int64_t start = (c - kCandidateReach) & ~(kCandidateGrid - 1);
    // Rounding the start down can step below the reach: with c = 10 the start is -38 rounded to
    // -40, and this bound drops -40 again. The comparison stays in doubles, so the clip limits
    // need no integer cast here.
    const double lowest = std::max(static_cast<double>(c - kCandidateReach), lo);
    for (int64_t f = start; f <= c + kCandidateReach; f += kCandidateGrid) {
        const double frame = static_cast<double>(f);
        if (frame > hi || frame < lowest) continue;
        if (f == c && renderingCentre) continue;
        frames.push_back(f);
    }
    // The tie rule makes the order fully determined: around c = 10, frame 8 comes before frame 12.
    std::sort(frames.begin(), frames.end(), [c](int64_t a, int64_t b) {
        const int64_t da = a > c ? a - c : c - a;
        const int64_t db = b > c ? b - c : c - b;
        return da != db ? da < db : a < b;
    });
    return frames;
}

FaceDetection EdgeFillDetectionFromLandmarks(std::span<const Point2d> landmarks) {
    FaceDetection detection;
    // Scale 1 with no padding makes the letterbox mapping an identity, as the box is already in
    // frame pixels.
    detection.letterboxScale = 1.0;
    detection.padX = 0.0;
    detection.padY = 0.0;
    detection.inputWidth = kDetectorInputSize;
    detection.inputHeight = kDetectorInputSize;
    if (landmarks.empty()) return detection;

    constexpr double kInf = std::numeric_limits<double>::infinity();
    double minX = kInf, minY = kInf, maxX = -kInf, maxY = -kInf;
    for (const Point2d& p : landmarks) {
        if (!std::isnan(p.x)) {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
        }
        if (!std::isnan(p.y)) {
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
    }
    // An axis on which every coordinate is missing gives an empty extent at 0 rather than infinities.
    if (minX > maxX) minX = maxX = 0.0;
    if (minY > maxY) minY = maxY = 0.0;
    detection.x = minX;
    detection.y = minY;
    detection.width = maxX - minX;
    detection.height = maxY - minY;
    detection.score = 1.0;
    const Point2d centre{(minX + maxX) / 2.0, (minY + maxY) / 2.0};
    detection.keypoints.fill(centre);

    if (landmarks.size() >= kKeypointLandmarks) {
        const Point2d eyeA = Mean(landmarks.subspan(0, 24));
        const Point2d eyeB = Mean(landmarks.subspan(24, 24));
        const Point2d mouthA = landmarks[48];
        const Point2d mouthB = landmarks[66];
        // Eyes and mouth corners are ordered by x separately, so the smaller x comes first in each
        // pair whichever way the landmarks run.
        const bool eyesSwapped = eyeB.x < eyeA.x;
        const bool mouthSwapped = mouthB.x < mouthA.x;
        detection.keypoints[0] = eyesSwapped ? eyeB : eyeA;
        detection.keypoints[1] = eyesSwapped ? eyeA : eyeB;
        detection.keypoints[3] = mouthSwapped ? mouthB : mouthA;
        detection.keypoints[4] = mouthSwapped ? mouthA : mouthB;
        detection.keypoints[2] = {(eyeA.x + eyeB.x + mouthA.x + mouthB.x) / 4.0,
                                  (eyeA.y + eyeB.y + mouthA.y + mouthB.y) / 4.0};
    }
    return detection;
}

}  // namespace velmora
