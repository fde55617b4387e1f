/*
 * Looks for a frame of the same shot in which the followed face is clear of the frame edge, and
 * for the similarity that carries that frame onto the current one. The candidates are walked in
 * the order given, with the face followed separately before and after the centre frame, and the
 * first usable match becomes the reference. Its landmarks are then fitted to the current ones, and
 * the fit is averaged with those of neighbouring frames. Distance and fit residual together set
 * the strength. A search that ends without a reference returns an OK status and a reason; a
 * cancellation is passed on as a failure.
 */
#include "motion/FrameEdgeReference.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "motion/EdgeFillSimilarityInternal.h"
#include "motion/FrameEdgeVisibility.h"
#include "tracking/DeclaredFrameRange.h"
#include "tracking/FaceAssociation.h"

namespace velmora {
namespace {

// The fewest landmarks that include index 144.
constexpr size_t kFaceWidthLandmarks = 145;
// Residuals up to 0.02 keep the full strength and those from 0.03 on leave none, with a smooth
// fall between.
constexpr double kFitFullResidual = 0.02;
constexpr double kFitZeroResidual = 0.03;
constexpr int64_t kPoseNeighbourPairs = 2;
// Clip bounds are kept inside the signed 64-bit range; no real clip comes near these.
constexpr double kLargestBound = 4.0e18;

enum class Step { Matched = 0, NoFace = 1, Mismatch = 2 };

// The walk in one direction from the centre. `followed` is the latest matched detection, seen at
// `frame`; the previous fields hold the match before it, and the two together give the face's
// velocity. `misses` counts frames without a face since the last match, and an inactive side takes
// no more candidates.
struct Side {
    bool active = true;
    FaceDetection followed;
    int64_t frame = 0;
    bool hasPrevious = false;
    int64_t previousFrame = 0;
    Point2d previousCentre;
    int misses = 0;
};

double Smoothstep(double u) { return u * u * (3.0 - 2.0 * u); }

// Clamps before the cast, because converting a double outside the 64-bit range is undefined.
int64_t ClipBound(double bound) { return static_cast<int64_t>(std::clamp(bound, -kLargestBound, kLargestBound)); }

void Reset(EdgeFillReference& reference) { reference = EdgeFillReference{}; }

// One face object is reused for many frames, and its contents are also moved out once a reference
// is found; this brings it back to a known state.
void Clear(EdgeFillFace& face) {
    face.key.clear();
    face.detections.clear();
    face.selected = -1;
    face.landmarks.clear();
}

// Looks at one frame with the followed detection and its predicted centre. Returns a failing status
// only for a cancellation; every other failure of the analysis is a mismatch.
Status LookAt(EdgeFillFrames& frames, int64_t frame, const FaceDetection& followed, const Point2d& predicted,
              EdgeFillFace& face, Step& step) {
    Clear(face);
    step = Step::Mismatch;
    Status status = frames.Analysis(frame, face);
    if (status.code == StatusCode::Cancelled) return status;
    if (!status.ok()) return Status();
    if (face.selected < 0 || static_cast<size_t>(face.selected) >= face.detections.size()) {
        step = Step::NoFace;
        return Status();
    }
    const FaceAssociation association = AssociateFaceDetection(followed, predicted, face.detections);
    // An accepted association with a detection other than the selected one still counts as a
    // mismatch.
    if (association.accepted && association.index == face.selected) step = Step::Matched;
    return Status();
}

bool UsableAsReference(const EdgeFillFace& face, int width, int height) {
    if (face.landmarks.size() < kFaceWidthLandmarks) return false;
    const double faceWidth = EdgeFillFaceWidth(face.landmarks);
    // A width that is not a number cannot be fitted either, so the search goes on past it.
    if (!std::isfinite(faceWidth) || !(faceWidth > 0.0)) return false;
    return LandmarksClearOfFrameEdge(face.landmarks, width, height);
}

}  // namespace

Status ResolveFrameEdgeReference(const EdgeFillRequest& request, EdgeFillFrames& frames, EdgeFillReference& reference) {
    Reset(reference);
    if (LandmarksClearOfFrameEdge(request.landmarks, request.width, request.height)) {
        reference.reason = "clear";
        return Status();
    }
    const std::vector<int64_t> candidates =
        EdgeFillCandidateFrames(request.time, request.firstFrame, request.lastFrame);
    if (candidates.empty()) {
        reference.reason = "no-candidates";
        return Status();
    }
    // Candidates exist only for finite times and clip bounds, so the conversions below are defined.
    const int64_t centre =
        static_cast<int64_t>(ClampedFrameCenter(request.time, request.firstFrame, request.lastFrame));
    // Rounds inwards to whole frames of the clip: bounds 10.4 and 20.7 give 11 and 20.
    const int64_t lo = ClipBound(std::ceil(request.firstFrame));
    const int64_t hi = ClipBound(std::floor(request.lastFrame));
    const ShotSignatureLookup signature = [&frames](int64_t frame) { return frames.Signature(frame); };
    const ShotBoundaryThresholds thresholds;
    // Asks for the shot around the centre over the span from the centre to `frame`, on either
    // side, and tests whether `frame` falls inside the result.
    const auto sameShot = [&](int64_t frame) {
        int missing = 0;
        const auto shot = ShotAround(centre, std::min(frame, centre), std::max(frame, centre), lo, hi, signature,
                                     &missing, thresholds);
        return shot.first <= frame && frame <= shot.second;
    };

    // Both walks start from the current detection without a history, so the first prediction on
    // each side is simply its box centre.
    Side backward, forward;
    backward.followed = forward.followed = request.detection;
    backward.frame = forward.frame = centre;
    EdgeFillFace face;
    EdgeFillFace referenceFace;
    bool kept = false;
    int64_t referenceFrame = 0;
    for (const int64_t f : candidates) {
        Side& side = f > centre ? forward : backward;
        if (!side.active) continue;
        Point2d predicted = BoxCentre(side.followed);
        // Extrapolates at constant velocity. With x = 50 at frame 100 and 56 at frame 102, frame
        // 105 is expected at 56 + 3 x 6 / 2 = 65. Walking backwards, `span` and `ahead` are both
        // negative and the same formula holds. The frame test keeps `span` from being zero.
        if (side.hasPrevious && side.previousFrame != side.frame) {
            const double span = static_cast<double>(side.frame - side.previousFrame);
            const double ahead = static_cast<double>(f - side.frame);
            predicted.x += ahead * (predicted.x - side.previousCentre.x) / span;
            predicted.y += ahead * (predicted.y - side.previousCentre.y) / span;
        }
        Step step = Step::Mismatch;
        Status status = LookAt(frames, f, side.followed, predicted, face, step);
        if (!status.ok()) return status;
        if (step == Step::Matched) {
            side.misses = 0;
            // The old match has to be saved before `followed` and `frame` are overwritten below,
            // or the velocity would be lost.
            side.previousCentre = BoxCentre(side.followed);
            side.previousFrame = side.frame;
            side.hasPrevious = true;
            side.followed = face.detections[static_cast<size_t>(face.selected)];
            side.frame = f;
            // A face that still touches the edge cannot serve as the reference, but its match has
            // already moved the walk on, so later candidates are compared with it.
            if (!UsableAsReference(face, request.width, request.height)) continue;
            if (!sameShot(f)) {
                // A cut between the centre and this frame also separates everything farther out on
                // this side.
                side.active = false;
                continue;
            }
            // Leaves `face` moved from; LookAt clears it before its next use.
            referenceFace = std::move(face);
            referenceFrame = f;
            kept = true;
            break;
        }
        if (step == Step::NoFace) {
            // One frame without a face is tolerated, two in a row are not.
            if (side.misses >= 1) side.active = false;
            ++side.misses;
            continue;
        }
        // A mismatch ends this side at once, without the tolerance given to a missing face; the
        // other side goes on.
        side.active = false;
    }
    if (!kept) {
        reference.reason = "no-visible-frame";
        return Status();
    }

    const int64_t distance = referenceFrame > centre ? referenceFrame - centre : centre - referenceFrame;
    const double reach = FrameEdgeFillStrength(static_cast<int32_t>(distance));
    // Checked before the fit, so a reference too far away costs no further analysis.
    if (!(reach > 0.0)) {
        reference.reason = "reach";
        return Status();
    }

    std::array<double, 4> fitted{};
    double residual = 0.0;
    if (!FitEdgeFillSimilarity(referenceFace.landmarks, request.landmarks, request.width, request.height, fitted,
                               residual)) {
        Reset(reference);
        reference.reason = "poor-fit";
        return Status();
    }

    // Steady the similarity with the current frame's neighbours in the same shot.
    std::array<double, 4> sums = fitted;
    int32_t count = 1;
    const Point2d currentCentre = BoxCentre(request.detection);
    for (int64_t k = 1; k <= kPoseNeighbourPairs; ++k) {
        // Neighbours enter only as symmetric pairs, so steady motion cancels out: a tx of 7, 10
        // and 13 over three frames averages to 10, while one side alone would shift it. The first
        // incomplete pair ends the loop and nearer pairs stay in.
        if (centre - k < lo || centre + k > hi) break;
        if (!sameShot(centre - k) || !sameShot(centre + k)) break;
        std::array<std::array<double, 4>, 2> pair{};
        bool both = true;
        for (size_t s = 0; s < 2 && both; ++s) {
            const int64_t neighbour = s == 0 ? centre - k : centre + k;
            Step step = Step::Mismatch;
            // The neighbours are at most two frames away, so the current detection and its centre
            // serve as the prediction without extrapolation.
            Status status = LookAt(frames, neighbour, request.detection, currentCentre, face, step);
            if (!status.ok()) return status;
            double unused = 0.0;
            // The fit runs only for a matched face. The neighbour's residual is dropped; the
            // strength depends on the current frame's fit alone.
            both = step == Step::Matched && FitEdgeFillSimilarity(referenceFace.landmarks, face.landmarks,
                                                                  request.width, request.height, pair[s], unused);
        }
        if (!both) break;
        // Added only once both fits have succeeded, so a half-finished pair never reaches the
        // sums.
        for (size_t i = 0; i < 4; ++i) sums[i] += pair[0][i] + pair[1][i];
        count += 2;
    }

    const double a = sums[0] / count;
    const double b = sums[1] / count;
    const double tx = sums[2] / count;
    const double ty = sums[3] / count;
    reference.found = true;
    reference.reason = "";
    reference.frame = referenceFrame;
    reference.frameKey = std::move(referenceFace.key);
    reference.distance = static_cast<int32_t>(distance);
    // Row-major, mapping x to a·x − b·y + tx and y to b·x + a·y + ty. Averaging a and b directly
    // keeps this form, so the mean is again a similarity.
    reference.referenceToCurrent = {a, -b, tx, b, a, ty, 0.0, 0.0, 1.0};
    reference.residual = residual;
    reference.poseFrames = count;
    // A residual of 0.025 gives a grade of 0.5 and half the reach. From 0.03 on the strength is 0
    // although `found` is still true.
    const double grade = std::clamp((residual - kFitFullResidual) / (kFitZeroResidual - kFitFullResidual), 0.0, 1.0);
    reference.strength = reach * (1.0 - Smoothstep(grade));
    return Status();
}

}  // namespace velmora
