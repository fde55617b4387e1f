#pragma once

// Replaces a noisy dense flow from the current frame's crop to a keyframe's footage by a well-behaved
// motion: a global affine model of the face's motion in normalised crop coordinates (optionally with
// a depth-parallax term) fitted by iteratively reweighted least squares, plus a smooth local
// correction of at most 4 pixels. With it comes a per-pixel reuse weight that is high only where the
// flow was confident and the fit well supported.

#include <cstdint>
#include <functional>

#include <opencv2/core.hpp>

#include "core/Status.h"
#include "motion/FaceDepth.h"
#include "motion/KeyframeGenerationMaps.h"

namespace velmora {

struct KeyframeMotionDiagnostics {
    double slopeXX = 0.0;  // change of flow_x per pixel of x
    double slopeXY = 0.0;  // change of flow_x per pixel of y
    double slopeYX = 0.0;
    double slopeYY = 0.0;
    double translationX = 0.0;  // flow at the crop centre
    double translationY = 0.0;
    double fitWeight = 0.0;  // total sample weight of the last fit
    double fitAmount = 0.0;  // smoothstep((fitWeight - 2000) / 4000)
    double modelResidualRms = 0.0;
    double localResidualRms = 0.0;
    double regionSupport = 0.0;
    double depthSlopeX = 0.0;
    double depthSlopeY = 0.0;
    double depthConfidence = 0.0;
    double depthPenalty = 0.0;
};

// Receives the bytes of working images one successful regularisation held; the render's memory
// accounting raises the calling thread's keyframe-stabilizer scratch peak to it when it is larger.
// Without a report the regularisation raises that peak (slot 2 of RenderScratchThreadPeaks) itself.
using KeyframeScratchPeakReport = std::function<void(uint64_t bytes)>;

// flow: CV_32FC2 512 x 512 in pixels, finite. confidence: CV_32FC1 512 x 512 within [0, 1] (a
// tolerance of 0.0001 either way). region: empty or like confidence. faceDepth may be null; it is
// used when its confidence is above 0 and its map is not empty. Outputs: the regularised flow
// (CV_32FC2) and the reuse weight (CV_32FC1), both 512 x 512. Fails with code 8 when the trusted
// motion is too little or the fit is degenerate; the caller then leaves the keyframe out.
Status RegularizeKeyframeFlow(const cv::Mat& flow, const cv::Mat& confidence, const cv::Mat& region,
                              cv::Mat& regularizedFlow, cv::Mat& reuseWeight, KeyframeMotionDiagnostics* diagnostics,
                              const KeyframeExecutionOptions& options, const FaceDepth* faceDepth,
                              const KeyframeScratchPeakReport& reportScratchPeak = {});

}  // namespace velmora
