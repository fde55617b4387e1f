#pragma once

// Stabilises the edit of the two eyes and the mouth over time: each feature's edit offsets are
// compared with those of neighbouring frames whose feature looks alike, a smoothed offset is
// fitted, the edited landmarks are corrected by at most 1.5 px and the decoded face and its
// occlusion map are warped locally so that their pixels follow the corrected landmarks.

#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"
#include "detail/UhdFeatureRegions.h"

namespace velmora {

struct FeatureMotionSmoothing {
    double mouth = 0.0;
    double eyes = 0.0;
};

// One neighbouring frame. The spans of `geometry` are views: the caller keeps them alive for the
// duration of the call. Its `sourceReliability` is not read.
struct TemporalFeatureObservation {
    int32_t offset = 0;  // frame offset from the current frame; negative is earlier
    UhdFeatureGeometry geometry;
    bool usable = false;
    double weight = 0.0;  // reliability of the neighbour; non-finite or negative is 0, above 1 is 1
};

// Every matrix owns its pixels.
struct TemporalFeatureGeometryResult {
    cv::Mat image;                   // 512 x 512 CV_32FC3: the decoded face after the warp
    cv::Mat occlusion;               // 64 x 64 CV_32FC1: the occlusion map after the warp
    std::vector<Point2d> landmarks;  // the edited landmarks after stabilisation
    cv::Mat displacement;            // 512 x 512 CV_32FC2: the applied sampling offsets; empty without a warp
    int32_t acceptedRegions = 0;     // features that found at least one pair of matching neighbours
    int32_t rejectedRegions = 0;     // refusals of candidates, corrections or warps
    int32_t changedRegions = 0;      // features that received a region warp
    uint64_t changedPixels = 0;      // image pixels moved by the warp
    double maxGeneratorPx = 0.0;     // largest applied displacement, pixels of the 512 grid
    double appliedFraction = 0.0;    // fraction of the warp field applied; 0 when none
};

// Frames needed on each side of a frame by the temporal feature geometry.
int TemporalFeatureGeometryRadius(int mode, const FeatureMotionSmoothing& smoothing, bool suppressed);

// Stabilises the current frame's edited eyes and mouth (`geometry`) against the observations, with
// the Temporal Consistency `mode` (0 Off, 1 Standard, 2 Strong) and the motion-smoothing strengths
// (0..1). `image` is the edited decode (512 x 512 CV_32FC3), `occlusion` its 64 x 64 CV_32FC1 map;
// `suppressed` turns the call into a copy. `result` is reset first and filled only on success.
// `editMotion`, when given, is the edit as the decode's own pixels show it: 512 x 512 CV_32FC2, at
// each pixel of the neutral decode the offset to where the edited decode shows it. The landmarks
// are measured with an error of their own; the Temporal Consistency mode then moves the decode
// only as far as its pixels, too, stand out from the neighbours' landmarks, and a frame whose
// landmarks alone stand out keeps its decode.
Status StabilizeTemporalFeatureGeometry(const UhdFeatureGeometry& geometry, const cv::Mat& image,
                                        const cv::Mat& occlusion,
                                        std::span<const TemporalFeatureObservation> observations, int mode,
                                        bool suppressed, TemporalFeatureGeometryResult& result,
                                        const CancelCallback& cancel, const FeatureMotionSmoothing& smoothing,
                                        const cv::Mat& editMotion = cv::Mat());

}  // namespace velmora
