#pragma once

// Small translations between two crops of the same face: measurement (phase correlation of
// gradient images, ECC registration inside the face hull), trust weighting, temporal smoothing over
// neighbouring frames, and the soft support mask of the registration.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

struct NeutralAlignmentResult {
    double dx = 0.0;
    double dy = 0.0;
    double response = 0.0;
    bool accepted = false;
};

struct FaceAlignmentSample {
    int32_t offset = 0;
    NeutralAlignmentResult alignment;
};

struct FaceAlignmentSmoothing {
    int32_t firstOffset = 0;
    int32_t lastOffset = 0;
    double measurementVariance = 4.0;
    double processVariance = 0.0625;
};

struct FaceAlignmentSmoothingDiagnostics {
    int32_t usableSamples = 0;
    double centreWeight = 0.0;
    bool hasNeighbours = false;
    bool centreMissing = false;
};

namespace internal {

// Hanning windows by size and element type, shared read-only; least recently used first out.
class HanningWindowCache {
public:
    struct Stats {
        uint64_t entries = 0;
        uint64_t bytes = 0;
        uint64_t maxEntries = 0;
        uint64_t maxBytes = 0;
        uint64_t hits = 0;
        uint64_t misses = 0;
        uint64_t creations = 0;
        uint64_t evictions = 0;
        uint64_t uncached = 0;
    };

    HanningWindowCache(uint64_t maxEntries, uint64_t maxBytes);
    ~HanningWindowCache();
    HanningWindowCache(const HanningWindowCache&) = delete;
    HanningWindowCache& operator=(const HanningWindowCache&) = delete;

    std::shared_ptr<const cv::Mat> Get(int width, int height, int type);
    Stats GetStats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide cache of the neutral alignment: 8 windows within 64 MiB.
HanningWindowCache& NeutralAlignmentHanningWindowCache();

}  // namespace internal

double FaceAlignmentWeight(double response);

Status EstimateNeutralAlignment(const FloatImageView& first, const FloatImageView& second,
                                NeutralAlignmentResult& result);

Status EstimateGeneratedFaceAlignment(const FloatImageView& source, const FloatImageView& generated,
                                      std::span<const Point2d> sourceLandmarks, NeutralAlignmentResult& result);

Status SmoothFaceAlignment(std::span<const FaceAlignmentSample> samples, const FaceAlignmentSmoothing& settings,
                           NeutralAlignmentResult& result, FaceAlignmentSmoothingDiagnostics* diagnostics = nullptr);

CropTransform ApplyCropSpaceOutputTranslation(const CropTransform& transform, const Point2d& translation);

Status GeneratedFaceRegistrationSupport(std::span<const Point2d> sourceLandmarks, std::vector<float>& support);

}  // namespace velmora
