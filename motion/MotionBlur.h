#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"

namespace velmora {

// Accumulated over successive blurs by a caller that reports them.
struct MotionBlurDiagnostics {
    int32_t gpuPasses = 0;
    int32_t cpuPasses = 0;
    int32_t fallbacks = 0;
    double maxStreakPx = 0.0;  // largest (velocity magnitude x shutter fraction) seen
    std::string reason;        // reason of the last GPU fallback
    int32_t waits = 0;
    int32_t transientFallbacks = 0;
};

// Averages a float image (1 to 4 channels) along a CV_32FC2 per-pixel velocity (pixels per frame)
// scaled by the shutter fraction (0..1). A blur shorter than 0.001 pixel copies the image. When the
// thread's dense-flow scope asks for a GPU backend the blur runs on a pooled GPU device first; a GPU
// failure is no error: it is counted as a fallback and the CPU blur does the pass. The output is
// released on entry and holds the result only on success (it may be the image itself).
Status MotionBlurAlongVelocity(const cv::Mat& image, const cv::Mat& velocity, double shutterFraction, cv::Mat& output,
                               const CancelCallback& cancel = {}, MotionBlurDiagnostics* diagnostics = nullptr);

// The CPU blur: 2 to 64 bilinear samples per pixel evenly from -0.5 to +0.5 of its scaled velocity.
Status MotionBlurAlongVelocityCpu(const cv::Mat& image, const cv::Mat& velocity, double shutterFraction,
                                  cv::Mat& output, const CancelCallback& cancel = {});

}  // namespace velmora
