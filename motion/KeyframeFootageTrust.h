#pragma once

// How far a keyframe's footage, carried along the regularised motion, predicts the current frame's
// footage: a per-pixel trust from the local disagreement of their gradients, near 1 where the
// gradients agree and falling towards 0 where the footage changed between the two frames.

#include <opencv2/core.hpp>

#include "core/Status.h"
#include "motion/KeyframeGenerationMaps.h"

namespace velmora {

struct KeyframeFootageTrustParameters {
    double gradientSigma = 1.5;  // pre-blur of each grey image before its gradients; 0 skips it
    double energySigma = 8.0;    // local averaging of the gradient energies; > 0
    double epsilon = 0.0001;     // added to the gradient energy before dividing; > 0
    double falloff = 10.0;       // steepness of the trust; >= 0
};

// current and keyframe: 512 x 512 float images of 1 or 3 channels, the same type, finite. flow: empty
// or CV_32FC2 512 x 512 (the keyframe is sampled at (x, y) + flow). Output: CV_32FC1 512 x 512 trust;
// `meanTrust` (may be null) receives its mean over the crop and is 0 on failure.
Status KeyframeFootageTrust(const cv::Mat& current, const cv::Mat& keyframe, const cv::Mat& flow, cv::Mat& trust,
                            double* meanTrust, const KeyframeFootageTrustParameters& parameters,
                            const KeyframeExecutionOptions& options);

}  // namespace velmora
