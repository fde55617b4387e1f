#pragma once

// The model run behind the generated-detail cache.

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "inference/GeneratedFeatureModelResultInternal.h"
#include "inference/GeneratedFeaturePack.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora::inference {

// Builds the model result of the face and coverage (see GenerateFeatureModelResult) with the pack's
// model on the selection, under the process-wide generated-detail lock. Mode 0 gives the empty
// result at once. `result` is written only on success.
Status RunGeneratedFeatureModels(const GeneratedFeaturePack& pack, int mode, const ProviderSelection& selection,
                                 const cv::Mat& decodedFace, const cv::Mat& coverage,
                                 GeneratedFeatureModelResult& result, const CancelCallback& cancel);

}  // namespace velmora::inference
