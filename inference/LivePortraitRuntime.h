#pragma once

// The LivePortrait-family face generation runtime for one resolved execution-provider selection:
// it verifies and opens the five preparation graphs, prepares a source crop once (appearance
// feature volume, head pose, keypoints), turns the 25 face controls into driving keypoints, and
// decodes the edited face at a decode tier through the decoder that currently serves it: an MLX
// decoder (Apple silicon only), a fused moving ONNX decoder, or the two-graph ONNX Full decoder,
// which always exists and is loaded on first use.
//
// Preparation and decode are const and may run concurrently on one runtime; loading runs on a
// runtime no other thread uses yet.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "inference/FaceControls.h"
#include "inference/LivePortraitRecords.h"
#include "inference/MlxOperatingContext.h"
#include "runtime/ProviderConfiguration.h"
#include "runtime/ValidationModelOverride.h"

namespace velmora::inference {

enum class LivePortraitDecodeTier : uint32_t {
    Full = 0,     // decoder output 512 x 512
    Preview = 1,  // 256 x 256 inside and out
    Economy = 2,  // 128 x 128 inside the decoder, 256 x 256 out
};

inline constexpr uint64_t kLivePortraitFullGraphIdentity = 0x37F255E1C98C1A1DULL;
inline constexpr uint64_t kLivePortraitFusedPreviewGraphIdentity = 0x1A84C0B0B7399D7CULL;
inline constexpr uint64_t kLivePortraitFusedEconomyGraphIdentity = 0xBA302B9F5BBBB42DULL;
inline constexpr uint64_t kLivePortraitFusedRuntimeSetIdentity = 0x6A2C7FC3110A04FFULL;

// The decoder that serves a tier, as the renderer and the decoded-result cache compare it.
struct LivePortraitDecoderDescriptor {
    uint32_t tier = 0;  // the tier it serves
    uint32_t kind = 0;  // 0 ONNX Runtime, 1 MLX
    uint32_t nativeDimension = 512;
    uint32_t outputDimension = 512;
    uint64_t graphIdentity = kLivePortraitFullGraphIdentity;
    uint64_t runtimeSetIdentity = 1;
    uint32_t precision = 0;  // 0 fp32, 1 fp16, 2 fp16 weights with a bfloat16 generator
    uint32_t preprocessingAbi = 1;
};

struct LivePortraitNativeDiagnostics {
    LivePortraitDecoderDescriptor descriptor;
    bool resident = false;
    uint64_t activeMemoryBytes = 0;
    uint64_t peakMemoryBytes = 0;
    uint64_t cacheMemoryBytes = 0;
    uint64_t memoryLimitBytes = 0;
    uint64_t cacheLimitBytes = 0;
    std::string message;
};

// FNV-1a 64 of the ONNX Runtime version identity followed by "-liveportrait-v1"; never 0.
uint64_t LivePortraitOnnxRuntimeSetIdentity();
// FNV-1a 64 of the decimal identity followed by "|decoder-provider=cpu"; never 0.
uint64_t LivePortraitCpuDecoderRuntimeSetIdentity(uint64_t identity);

// Code 6 "Unexpected F/M output shape" unless the feature holds 2,097,152 values and the motion
// outputs are exactly 66, 66, 66, 3, 63, 1 and 63 values.
Status ValidateLivePortraitPreparationOutputShapes(std::span<const float> feature,
                                                   std::span<const std::vector<float>> motionOutputs);

// The generator's planar 3 x 512 x 512 output and the 64 x 64 visibility map into interleaved RGB
// and the occlusion map, both clamped to [0, 1]. After a failure both outputs are empty.
Status ConvertLivePortraitOnnxDecoderOutputs(std::span<const float> planarRgb, std::span<const float> visibility,
                                             std::vector<float>& rgb, std::vector<float>& occlusion);

class LivePortraitRuntime {
public:
    LivePortraitRuntime();
    ~LivePortraitRuntime();
    LivePortraitRuntime(LivePortraitRuntime&& other) noexcept;
    // Takes the other runtime's state (the other is left not loaded), then destroys the old one.
    LivePortraitRuntime& operator=(LivePortraitRuntime&& other) noexcept;
    LivePortraitRuntime(const LivePortraitRuntime&) = delete;
    LivePortraitRuntime& operator=(const LivePortraitRuntime&) = delete;

    // On the CPU, without overrides or cancellation.
    Status Load(const std::filesystem::path& modelDirectory);
    Status Load(const std::filesystem::path& modelDirectory, const ProviderSelection& selection);

    // Verifies and opens the five preparation graphs on the selection, and admits the optional MLX
    // decoders. The load works on fresh state: only a complete success replaces what the runtime
    // held; after a failure or cancellation the runtime is as it was (a working runtime stays
    // working). The callback is asked before the work and between graphs.
    Status LoadForValidation(const std::filesystem::path& modelDirectory, const ProviderSelection& selection,
                             const std::vector<ValidationModelOverride>& overrides, const CancelCallback& cancel);

    bool IsLoaded() const;

    // crop: 256 x 256 interleaved RGB (196,608 floats), rows top to bottom, nominally 0..1.
    Status PrepareSource(const float* crop, PreparedSource& source, const CancelCallback& cancel,
                         LivePortraitPrepareTimings* timings = nullptr) const;

    Status ApplyControlsAndDecodeDetailed(const PreparedSource& source, const VelmoraParameters& controls,
                                          LivePortraitDecodeResult& result, const CancelCallback& cancel,
                                          LivePortraitDecodeTimings* timings = nullptr,
                                          LivePortraitDecodeInputs* inputs = nullptr,
                                          LivePortraitDecodeTier tier = LivePortraitDecodeTier::Full,
                                          const MlxOperatingContextSnapshot* operatingContext = nullptr) const;

    // The Full tier into a 512 x 512 RGB vector. Code 6 "Final decoder did not return RGB 512" when
    // the serving decoder returned another edge length.
    Status ApplyControlsAndDecode(const PreparedSource& source, const VelmoraParameters& controls,
                                  std::vector<float>& rgb, const CancelCallback& cancel) const;

    // Prepares a black source and decodes it once on each decoder that will serve.
    Status WarmUp(LivePortraitWarmUpTimings* timings, const CancelCallback& cancel) const;

    LivePortraitDecoderDescriptor PreferredDecoder(LivePortraitDecodeTier tier) const;
    LivePortraitNativeDiagnostics NativeDiagnostics(LivePortraitDecodeTier tier) const;
    ProviderSelection FullDecoderProvider() const;
    bool DecodersPartlyOnCpu() const;
    void TrimDeviceArenas() const;
    // Memory pressure: releases the MLX and fused moving decoders and closes their routes.
    void ReleaseNativeAcceleration();

    // Test seams; nothing in the product calls them. The injector (empty removes it) is asked for
    // a status before a fused moving decode of a tier runs.
    static void SetDecoderFaultInjectorForTesting(std::function<Status(LivePortraitDecodeTier)> injector);
    static uint64_t FullDecoderLoadRequestsForTesting();
    static uint64_t MovingDecoderBuildsForTesting();

    struct Impl;

private:
    friend struct LivePortraitRuntimeTestAccess;  // defined by the tests only
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::inference
