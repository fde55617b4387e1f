#pragma once

// Sharpening of the generated eyes and mouth opening by a four-times super-resolution model, as
// image mathematics independent of how the model runs. Building a model result sends only the tiles
// of the 512 x 512 decoded face that touch the coverage to the model and keeps the high-frequency
// part of its change as a residual over a plain bicubic upscale, in the 2048 space. Composing turns
// that residual into an additive delta at the renderer's output size, weighted by the coverage and
// only where the enhancement is complete, so a new output size or offset needs no model run.
//
// Images: the decoded face is 512 x 512 CV_32FC3 (nominally 0..1, finite), the coverage 512 x 512
// CV_32FC1 within [0, 1]. Mode is the "generated_feature_detail" choice: 0 off, 1 Real-ESRGAN. Every
// failure leaves the caller's result or delta unchanged; a failing model status is passed on as the
// model produced it.

#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"
#include "inference/GeneratedFeatureModelResultInternal.h"

namespace velmora {

inline constexpr int kGeneratedFeatureModelInputSide = 192;
inline constexpr int kGeneratedFeatureModelOutputSide = 768;

// The model: fills `output` from one 192 x 192 CV_32FC3 tile. A conforming model gives 768 x 768
// CV_32FC3 with finite values. Called on the calling thread, one tile at a time.
using GeneratedFeatureModel = std::function<Status(const cv::Mat& tile, cv::Mat& output)>;

// Builds the residual of the tiles the (dilated) coverage touches. Mode 0 and an all-zero coverage
// give the empty result without calling the model. `result` is written only on success.
Status GenerateFeatureModelResult(int mode, const cv::Mat& decodedFace, const cv::Mat& coverage,
                                  const GeneratedFeatureModel& model, GeneratedFeatureModelResult& result,
                                  const CancelCallback& cancel = {});

// The delta to add to the native face of side `outputSize` (512 to 2048): outputSize x outputSize x 3
// floats, interleaved RGB, or empty when nothing is to be added. `offset` is in 512-space units,
// subtracted after an output pixel is mapped into the 512 space. `delta` is written only on success.
Status ComposeGeneratedFeatureDelta(const GeneratedFeatureModelResult& result, const cv::Mat& decodedFace,
                                    const cv::Mat& coverage, int outputSize, Point2d offset, std::vector<float>& delta,
                                    const CancelCallback& cancel = {});

// Both steps in one call, without caching. Mode 0 empties the delta and succeeds.
Status EnhanceGeneratedFeatures(int mode, const cv::Mat& decodedFace, const cv::Mat& coverage, int outputSize,
                                Point2d offset, const GeneratedFeatureModel& model, std::vector<float>& delta,
                                const CancelCallback& cancel = {});

}  // namespace velmora
