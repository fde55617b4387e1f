#pragma once

// Carrying keyframe generations into the current frame's 512 working crop. A sampling map takes each
// current-crop pixel to its position in a keyframe crop; up to four keyframes are resampled through
// their maps and blended with the current frame's own generation, weighted by their shares and a
// per-pixel trust. Displacement fields and edit-flow pairs are blended the same way after being
// carried into current-crop pixels through the inverse Jacobian of the map.
//
// All functions are stateless. Outputs are released on entry and assigned only on success.

#include <span>

#include <opencv2/core.hpp>

#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

struct KeyframeExecutionOptions {
    bool serial = false;                   // run row loops on the calling thread
    bool fullResolutionSmoothing = false;  // smooth at 512 instead of on a 128 x 128 copy
};

// One keyframe generation to blend. `map` holds, for each current-crop pixel, the position in the
// keyframe crop; `trust` (may be empty) is read clamped to [0, 1]; `weight` is the keyframe's share.
struct KeyframeSample {
    const cv::Mat* generation = nullptr;  // 512 x 512, the current image's type; not owned
    cv::Mat map;                          // CV_32FC2, 512 x 512
    cv::Mat trust;                        // CV_32FC1, 512 x 512, or empty
    double weight = 0.0;
};

struct KeyframeDisplacementSample {
    const cv::Mat* displacement = nullptr;  // CV_32FC2, 512 x 512, keyframe-crop pixels; not owned
    cv::Mat map;
    cv::Mat trust;
    double weight = 0.0;
};

struct KeyframeEditFlowSample {
    const cv::Mat* forwardFlow = nullptr;   // neutral to edited generation; not owned
    const cv::Mat* backwardFlow = nullptr;  // edited to neutral generation; not owned
    cv::Mat map;
    cv::Mat trust;
    double weight = 0.0;
};

// The keyframe-crop position of every current-crop pixel (x, y), displaced first by `flow` when it is
// given (CV_32FC2, 512 x 512).
Status KeyframeGenerationMap(const CropTransform& current, const CropTransform& keyframe, const cv::Mat& flow,
                             cv::Mat& map, const KeyframeExecutionOptions& options);

// Blends 1 to 4 resampled keyframe generations into the current image (512 x 512 float, 1 to 4
// channels) by up to `amount`.
Status InterpolateKeyframeGenerations(std::span<const KeyframeSample> samples, const cv::Mat& current, double amount,
                                      cv::Mat& output, const KeyframeExecutionOptions& options);

// The per-pixel blend amount of InterpolateKeyframeGenerations (CV_32FC1, 512 x 512), for callers that
// blend other data the same way.
Status KeyframeGenerationAmount(std::span<const KeyframeSample> samples, double amount, cv::Mat& amountMap,
                                const KeyframeExecutionOptions& options);

// Blends 1 to 4 keyframe displacement fields, carried into current-crop pixels, and returns the
// per-pixel amount with which the caller should apply the result.
Status InterpolateKeyframeDisplacement(std::span<const KeyframeDisplacementSample> samples, double amount,
                                       cv::Mat& displacement, cv::Mat& amountMap,
                                       const KeyframeExecutionOptions& options);

// Blends the forward and the backward edit flows of 1 to 4 keyframes; the amount map is the forward
// blend's.
Status InterpolateKeyframeEditFlow(std::span<const KeyframeEditFlowSample> samples, double amount, cv::Mat& forwardFlow,
                                   cv::Mat& backwardFlow, cv::Mat& amountMap);

// Restricts a keyframe-blended plane to the stabilizer region: own + region x (keyframed - own). The
// planes are square float images of side at most 512; the region is 512 x 512 and is area-averaged
// down to the planes' side.
Status ApplyKeyframeRegion(const cv::Mat& own, const cv::Mat& keyframed, const cv::Mat& region, cv::Mat& output);

}  // namespace velmora
