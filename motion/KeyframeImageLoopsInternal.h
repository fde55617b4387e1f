#pragma once

// Row loops and the striped blur shared by the keyframe image functions. The row loop runs the whole
// row range as one range of OpenCV's parallel loop (no cancellation check inside), or on the calling
// thread when the options ask for serial work. Bodies must not throw.

#include <opencv2/core.hpp>

#include "motion/KeyframeGenerationMaps.h"

namespace velmora {

template <typename Body>
void RunKeyframeRows(int rows, const KeyframeExecutionOptions& options, const Body& body) {
    if (options.serial) {
        body(0, rows);
        return;
    }
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) { body(range.start, range.end); });
}

// Gaussian blur of sigma in both directions (kernel size derived from sigma). Serially, or for images
// of 63 rows or fewer, one blur call; otherwise 32-row stripes of the destination are blurred in the
// parallel loop, each from its rows of the source seen inside the whole source, so the border rule
// applies only at the image's edges and the result equals the one-call blur. `destination` may be
// `source`. Throws what the image library throws.
void StripeGaussianBlur(const cv::Mat& source, cv::Mat& destination, double sigma, int borderType,
                        const KeyframeExecutionOptions& options);

}  // namespace velmora
