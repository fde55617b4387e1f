#pragma once

// Generated detail through the decoded-result cache. The model result (the 2048-space residual) is
// cached under a key that ignores the output size and offset, so that a frame re-rendered at another
// native size or offset composes its delta again without running the model. A level for composed
// deltas is looked up first; only a producer other than this one fills it.
//
// Both keys derive from the frame's decode key, with a fingerprint of the decoded face and the
// coverage in place of the prepared-source fingerprint and the pack identity in the completed part,
// so editing the pack description or touching the model file changes them.

#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"
#include "inference/DecodedResultCache.h"
#include "inference/DecodedResultCacheKey.h"
#include "inference/GeneratedFeatureModelResultInternal.h"
#include "inference/GeneratedFeaturePack.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora::inference {

inline constexpr const char* kGeneratedEnhancementContentIdentity = "generated-enhancement-v2";
inline constexpr const char* kGeneratedModelContentIdentity = "generated-model-residual-v3";

// Fills a fresh, empty model result.
using GeneratedFeatureModelBuilder = std::function<Status(GeneratedFeatureModelResult& result)>;

// The generated-detail key of the face and coverage (512 x 512 CV_32FC3 and CV_32FC1, finite) at the
// output size (512 to 2048) and offset. Mode must be 1 and the pack identity non-empty. `key` is
// written only on success.
Status MakeGeneratedFeatureCacheKey(DecodedResultCacheKey decodeKey, const GeneratedFeaturePack& pack, int mode,
                                    const cv::Mat& decodedFace, const cv::Mat& coverage, int outputSize, Point2d offset,
                                    DecodedResultCacheKey& key, const CancelCallback& cancel = {});

// The generated-model key: the generated-detail key at size 512 and offset (0, 0), marked as a model
// result.
Status MakeGeneratedFeatureModelCacheKey(DecodedResultCacheKey decodeKey, const GeneratedFeaturePack& pack, int mode,
                                         const cv::Mat& decodedFace, const cv::Mat& coverage,
                                         DecodedResultCacheKey& key, const CancelCallback& cancel = {});

// The delta of the face at the output size and offset (see ComposeGeneratedFeatureDelta), from a
// cached delta, from a cached model result, or from a model result the builder makes, which is then
// published. Mode 0 gives an empty delta without touching the cache. `cacheHit` (optional) tells
// whether a cached delta or model result was used. The delta is meaningful only on success.
Status RunCachedGeneratedFeatureDetail(DecodedResultCache& cache, const DecodedResultCacheKey& decodeKey,
                                       const GeneratedFeaturePack& pack, int mode, const cv::Mat& decodedFace,
                                       const cv::Mat& coverage, int outputSize, Point2d offset,
                                       const GeneratedFeatureModelBuilder& builder, std::vector<float>& delta,
                                       const CancelCallback& cancel = {}, bool* cacheHit = nullptr);

// The renderer's entry: the cached detail with the pack's model run on the selection (whose backend
// and device replace those of the decode key) as the builder.
Status RunCachedGeneratedFeatureEnhancement(DecodedResultCache& cache, const DecodedResultCacheKey& decodeKey,
                                            const GeneratedFeaturePack& pack, int mode,
                                            const ProviderSelection& selection, const cv::Mat& decodedFace,
                                            const cv::Mat& coverage, int outputSize, Point2d offset,
                                            std::vector<float>& delta, const CancelCallback& cancel = {},
                                            bool* cacheHit = nullptr);

}  // namespace velmora::inference
