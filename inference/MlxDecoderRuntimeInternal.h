#pragma once

// The plug-in's side of one MLX decoder held by the MLX decoder bridge library: the loaded
// libraries, the bridge handle and its bound entry points for one decode tier. Decodes go through
// the bridge's flat interface one at a time; each decode that reached the bridge leaves its
// telemetry behind and writes one "mlx-decode-v2" line to the diagnostic log.
//
// This build runs on Intel processors, where MLX acceleration does not exist: Load always refuses,
// so no runtime is ever loaded outside the tests.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "inference/MlxOperatingContext.h"
#include "mlx_bridge/MlxDecoderBridge.h"

namespace velmora::inference {

// The files of one decoder, all inside the accelerator directory.
struct MlxDecoderPaths {
    std::string bridge_library;      // "libvelmora_mlx_bridge.dylib"
    std::string mlx_library;         // "libmlx.dylib"
    std::string metallib;            // "mlx.metallib"
    std::string function_file;       // the tier's exported MLX function (".mlxfn")
    std::string dependency_library;  // "libjaccl.dylib", empty when the artifact set has none
};

// Mirrors the bridge's create options, field for field.
struct MlxDecoderLimits {
    uint64_t memory_limit_bytes = 0;
    uint64_t cache_limit_bytes = 0;
    bool clear_cache_after_decode = false;
    bool compile = false;
    uint32_t rgb_dimension = 512;  // 512 for role 0, 256 for the others
    uint32_t role = 0;             // 0 full, 1 preview, 2 economy
};

struct MlxDecoderResult {
    uint32_t rgb_dimension = 0;
    std::vector<float> rgb;        // rgb_dimension rows of interleaved RGB pixels
    std::vector<float> occlusion;  // 64 x 64
};

enum class MlxGraphState : uint8_t { None = 0, NotRequested = 1, Pending = 2, Active = 3, Demoted = 4, Failed = 5 };
enum class MlxExecutionPath : uint8_t { None = 0, Compiled = 1, Uncompiled = 2, CompiledFallback = 3 };
enum class MlxDecodeOutcome : uint8_t {
    None = 0,
    Success = 1,
    BridgeError = 2,
    InvalidStatus = 3,
    DimensionMismatch = 4,
    CancelledAfterEvaluation = 5,
};

// The telemetry of one decode.
struct MlxDecoderDiagnostics {
    bool bridge_handle_present = false;
    uint32_t role = 0;
    uint32_t rgb_dimension = 0;
    uint64_t source_identity = 0;
    uint64_t sequence = 0;
    int32_t bridge_result = 0;
    MlxGraphState graph = MlxGraphState::None;
    MlxExecutionPath path = MlxExecutionPath::None;
    MlxDecodeOutcome outcome = MlxDecodeOutcome::None;
    uint64_t elapsed_us = 0;
    uint64_t active_memory_bytes = 0;
    uint64_t peak_memory_bytes = 0;
    uint64_t cache_memory_bytes = 0;
    uint64_t memory_limit_bytes = 0;
    uint64_t cache_limit_bytes = 0;
    uint64_t available_memory_bytes = 0;
    MlxPowerSource power_source = MlxPowerSource::Unknown;
    bool low_power_mode = false;
    MlxThermalState thermal_state = MlxThermalState::Unknown;
    uint64_t operating_context_identity = 0;
    uint64_t operating_context_capture = 0;
    uint64_t operating_context_pressure_epoch = 0;
    uint64_t operating_context_age_ms = 0;
    MlxOperatingContextFreshness operating_context_state = MlxOperatingContextFreshness::Unknown;
    bool operating_context_fresh = false;
    std::string detail;
};

// The bridge's five exports, bound.
struct MlxBridgeEntryPoints {
    int32_t (*abi_version)() = nullptr;
    int32_t (*create)(const char* function_path, const VelmoraMlxBridgeCreateOptionsV1* options,
                      VelmoraMlxBridgeHandle** out_handle, VelmoraMlxBridgeStatusV1* status) = nullptr;
    int32_t (*decode)(VelmoraMlxBridgeHandle* handle, uint64_t source_identity, const float* feature,
                      uint64_t feature_count, const float* source_keypoints, uint64_t source_keypoint_count,
                      const float* driving_keypoints, uint64_t driving_keypoint_count, float* rgb, uint64_t rgb_count,
                      float* occlusion, uint64_t occlusion_count, VelmoraMlxBridgeStatusV1* status) = nullptr;
    int32_t (*status)(VelmoraMlxBridgeHandle* handle, VelmoraMlxBridgeStatusV1* status) = nullptr;
    void (*destroy)(VelmoraMlxBridgeHandle* handle) = nullptr;
};

// False on this build; reason (when given) receives "MLX acceleration requires the arm64 plugin
// slice".
bool IsMlxDecoderPlatformSupported(std::string* reason = nullptr);

// "mlx-decode-v2" followed by the telemetry fields and the quoted, escaped detail. No line end.
std::string FormatMlxDecodeDiagnostic(const MlxDecoderDiagnostics& diagnostics);

class MlxDecoderRuntime {
public:
    MlxDecoderRuntime();
    ~MlxDecoderRuntime();
    MlxDecoderRuntime(MlxDecoderRuntime&& other) noexcept;
    MlxDecoderRuntime& operator=(MlxDecoderRuntime&& other) noexcept;
    MlxDecoderRuntime(const MlxDecoderRuntime&) = delete;
    MlxDecoderRuntime& operator=(const MlxDecoderRuntime&) = delete;

    // Unloads whatever was loaded, then loads the decoder. On this build: code 8 "MLX acceleration
    // requires the arm64 plugin slice" (unless the test entry points are installed).
    Status Load(const MlxDecoderPaths& paths, const MlxDecoderLimits& limits);
    void Unload();
    bool IsLoaded() const;

    // Decodes into result (emptied first; filled only on success). Feature: 2,097,152 floats.
    Status Decode(uint64_t sourceIdentity, const std::vector<float>& feature,
                  const std::array<float, 63>& sourceKeypoints, const std::array<float, 63>& drivingKeypoints,
                  MlxDecoderResult& result, const CancelCallback& cancel,
                  const MlxOperatingContextSnapshot* context = nullptr) const;

    // The stored telemetry refreshed from the bridge's status query.
    MlxDecoderDiagnostics Diagnostics() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Test seam: while a table is installed (non-null; the table must outlive its use), Load binds
// its entry points instead of refusing, and creates the decoder through them; null restores the
// platform behaviour. Nothing in the product calls it.
void SetMlxBridgeEntryPointsForTesting(const MlxBridgeEntryPoints* entryPoints);

}  // namespace velmora::inference
