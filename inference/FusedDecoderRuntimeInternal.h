#pragma once

// One fused decoder graph: the work of the Full decoder's warping module and generator in a single
// ONNX graph, exported for one moving decode tier. It turns a prepared source's feature volume and
// the source and driving keypoints into the decoded RGB face and the 64 x 64 occlusion map.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "inference/LivePortraitRecords.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora::inference {

// The graph file of one tier. The file name (last component of path) must match the tier contract:
// 256/256 moving: "velmora_decode_preview256_fp32.onnx" or "velmora_decode_preview256_wfp32_gfp16.onnx";
// 256/128 moving: "velmora_decode_economy128_fp32.onnx" or "velmora_decode_economy128_wfp32_gfp16.onnx"
// (both verified by exact size and digest); 512/512 not moving: "velmora_decode_512_fp32.onnx"
// (verified against the approved-model allowlist).
struct FusedDecoderArtifact {
    std::filesystem::path path;
    uint64_t byteSize = 0;
    std::string sha256;  // 64 lower-case hexadecimal characters
    int32_t publicDimension = 512;
    int32_t nativeDimension = 512;
    bool movingTier = false;
};

struct FusedDecoderResult {
    int32_t dimension = 0;
    std::vector<float> rgb;        // dimension rows of interleaved RGB pixels, each in [0, 1]
    std::vector<float> occlusion;  // 64 x 64, each in [0, 1]
};

// Milliseconds.
struct FusedDecoderTimings {
    double runMs = 0.0;
    double validationMs = 0.0;
    double conversionMs = 0.0;
    double totalMs = 0.0;
    bool outputsValidated = false;
};

class FusedDecoderRuntime {
public:
    FusedDecoderRuntime();
    ~FusedDecoderRuntime();
    FusedDecoderRuntime(FusedDecoderRuntime&& other) noexcept;
    FusedDecoderRuntime& operator=(FusedDecoderRuntime&& other) noexcept;
    FusedDecoderRuntime(const FusedDecoderRuntime&) = delete;
    FusedDecoderRuntime& operator=(const FusedDecoderRuntime&) = delete;

    // Drops any loaded graph first, so a failed load always leaves the runtime not loaded.
    Status Load(const FusedDecoderArtifact& artifact, const ProviderSelection& selection);
    bool IsLoaded() const;

    // Uses the source's feature volume and keypoints; its finite certificate spares the scan of
    // the feature volume.
    Status Decode(const PreparedSource& source, const std::array<float, 63>& drivingKeypoints,
                  FusedDecoderResult& result, const CancelCallback& cancel,
                  FusedDecoderTimings* timings = nullptr) const;
    // Scans every input.
    Status Decode(const std::vector<float>& feature, const std::array<float, 63>& drivingKeypoints,
                  const std::array<float, 63>& sourceKeypoints, FusedDecoderResult& result,
                  const CancelCallback& cancel, FusedDecoderTimings* timings = nullptr) const;

    // Shrinks the device memory arena of a CUDA session by one run on zero inputs. Silent.
    void TrimDeviceArena() const;

    struct Impl;

private:
    Status DecodeChecked(const std::vector<float>& feature, bool featureFinite,
                         const std::array<float, 63>& drivingKeypoints, const std::array<float, 63>& sourceKeypoints,
                         FusedDecoderResult& result, const CancelCallback& cancel, FusedDecoderTimings* timings) const;

    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::inference
