#pragma once

// Records that cross the boundary of the face generation runtime: the prepared source that every
// decode of one source reuses, the decoded face, the exact decoder inputs, and the timings the
// renderer writes into its diagnostics. Default-constructed records are in their reset state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::inference {

// Appearance feature volume 1 x 32 x 16 x 64 x 64, row-major.
inline constexpr std::size_t kPreparedFeatureValueCount = 2097152;
inline constexpr std::size_t kOcclusionValueCount = 4096;  // 64 x 64

struct PreparedSource {
    std::vector<float> feature;  // empty when reset
    std::array<float, 63> canonicalKeypoints{};
    std::array<float, 63> expression{};
    std::array<float, 63> sourceKeypoints{};
    std::array<float, 3> translation{};
    float scale = 1.0f;
    float pitch = 0.0f;
    float yaw = 0.0f;
    float roll = 0.0f;
    std::array<float, 2> eyeRetargetingRatios{};
    float lipRetargetingRatio = 0.0f;
    uint64_t fingerprint = 0;  // never 0 once prepared
    bool valid = false;        // set only by a complete, successful preparation
};

struct LivePortraitDecodeResult {
    std::vector<float> rgb;        // rgbDimension rows of interleaved RGB, 0..1
    std::vector<float> occlusion;  // 64 x 64, 0..1
    uint32_t rgbDimension = 512;
    uint32_t nativeDimension = 512;
    uint32_t kind = 0;  // 0 ONNX Runtime, 1 MLX
    uint32_t tier = 0;  // the tier that produced the result, not necessarily the requested one
    uint64_t graphIdentity = 1;
    uint64_t runtimeSetIdentity = 1;
    uint32_t precision = 0;
    uint32_t preprocessingAbi = 1;
    bool fullLoadBackoff = false;
    bool movingDecoderOutOfMemory = false;
};

// The exact decoder inputs after stitching.
struct LivePortraitDecodeInputs {
    std::vector<float> feature;
    std::array<float, 63> sourceKeypoints{};
    std::array<float, 63> drivingKeypoints{};
};

// One graph run, in milliseconds: the model run, and validating and copying its outputs.
struct RunTimings {
    double runMs = 0.0;
    double conversionMs = 0.0;
};

struct LivePortraitPrepareTimings {
    double conversionMs = 0.0;
    uint64_t convertedValues = 0;  // 196,608 after a full conversion, else the 1-based first bad value
    double appearanceMs = 0.0;
    RunTimings appearanceRun;
    double motionMs = 0.0;
    RunTimings motionRun;
    double finalizeMs = 0.0;
    double totalMs = 0.0;
};

struct LivePortraitDecodeTimings {
    double stitchingMs = 0.0;
    double decoderStageMs = 0.0;
    double decoderRunMs = 0.0;
    double decoderOutputCopyMs = 0.0;  // outputs are read in place; always 0
    double outputCheckMs = 0.0;
    double generatorStageMs = 0.0;
    double generatorRunMs = 0.0;
    double generatorOutputCopyMs = 0.0;  // always 0
    double nativeDecodeMs = 0.0;
    double conversionMs = 0.0;
    double totalMs = 0.0;  // written on success only
};

struct LivePortraitWarmUpTimings {
    LivePortraitPrepareTimings prepare;
    LivePortraitDecodeTimings decode;
    double totalMs = 0.0;
};

// Puts a record back into its reset state (the feature storage is released).
inline void ResetPreparedSource(PreparedSource& source) { source = PreparedSource{}; }

// The reset state of a decode result; the two back-off flags are reset too.
inline void ResetLivePortraitDecodeResult(LivePortraitDecodeResult& result) { result = LivePortraitDecodeResult{}; }

}  // namespace velmora::inference
