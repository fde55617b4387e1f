#pragma once

// A neighbour frame's face as the detail stages compare it with the render frame: its own 512 crop,
// the photograph's detail crop and the neutral ("raw") and edited ("live") reference decodes made on
// that crop, with their landmarks and the neutral decode's registration.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Types.h"
#include "inference/DecodedResultCache.h"
#include "inference/DecodedResultCacheKey.h"
#include "inference/LivePortraitRuntime.h"
#include "tracking/FaceAlignment.h"

namespace velmora::native {

// What a canonical input is made for; the detail consistency inputs skip nothing the own-crop remap
// needs.
enum class CanonicalFeatureUse : int32_t { FeatureDetail = 0, DetailConsistency = 1 };

struct CanonicalFeatureInput {
    int32_t offset = 0;
    CanonicalFeatureUse use = CanonicalFeatureUse::DetailConsistency;
    CropTransform crop;                  // the neighbour's own crop from its landmarks
    std::vector<Point2d> landmarks;      // the neighbour's landmarks in its own crop
    cv::Mat sourceCrop;                  // CV_32FC3 512 x 512: the photograph in the own crop
    cv::Mat detailCrop;                  // CV_32FC3 512 x 512: its antialiased detail crop, or empty
    std::shared_ptr<const inference::ReferenceDecodeResult> raw;   // neutral decode, its landmarks
    std::shared_ptr<const inference::ReferenceDecodeResult> live;  // edited decode, its landmarks
    NeutralAlignmentResult rawRegistration;  // of the raw decode against the photograph
    inference::DecodedResultCacheKey liveKey;  // the live reference's key (reference kind 0)
};

// Whether a reference decode came from the decoder the attempt decodes with: same runtime family,
// graph, runtime set, precision and preprocessing.
bool ReferenceDecodeMatchesDecoder(const inference::ReferenceDecodeResult& reference,
                                   const inference::LivePortraitDecoderDescriptor& descriptor) noexcept;

}  // namespace velmora::native
