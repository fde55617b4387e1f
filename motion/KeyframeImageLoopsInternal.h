#pragma once

// The row loop shared by the keyframe image functions: the whole row range as one range of OpenCV's
// parallel loop (no cancellation check inside), or on the calling thread when the options ask for
// serial work. Bodies must not throw.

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

}  // namespace velmora
