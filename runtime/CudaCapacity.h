#pragma once

// The CUDA side of provider selection: device memory from several sources, admission of a device
// for a measured model artifact with the placement it may hold, the decoder split between GPU and
// CPU, and CUDA error numbers read from error texts. This platform build has no CUDA: the device
// probes and the admission precheck refuse, while the pure maths work on any input.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Status.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora::inference {

// One memory reading of a device.
struct CudaCapacitySample {
    uint64_t usable_bytes = 0;  // device total or adapter budget; 0 when not read
    uint64_t free_bytes = 0;    // free now; 0 when not read
};

struct CombinedCudaCapacity {
    uint64_t usable_bytes = 0;
    uint64_t free_bytes = 0;      // never above usable_bytes
    std::string capacity_source;  // "nvml-only", "cuda+nvml", "dxgi-only", "cuda+dxgi" or "cuda-only"
};

struct CudaDeviceCapabilities {
    int32_t ordinal = -1;
    std::string name;
    uint64_t total_memory_bytes = 0;
    uint64_t free_memory_bytes = 0;
    int32_t major = 0;
    int32_t minor = 0;
    int32_t unit_count = 0;
};

struct CudaDeviceAdmissionPolicy {
    std::vector<int32_t> governed_architectures;  // major * 10 + minor, ascending
    std::string artifact_memory_identity;
    uint64_t artifact_peak_bytes = 0;
    uint64_t safety_headroom_bytes = 0;
    // A lower peak of 0 means that placement is not offered.
    uint64_t full_decoder_peak_bytes = 0;
    uint64_t moving_decoder_peak_bytes = 0;
    uint64_t preparation_peak_bytes = 0;
};

struct CudaDeviceAdmission {
    int32_t compute_architecture = 0;
    uint64_t admitted_budget_bytes = 0;
    CudaPlacement placement = CudaPlacement::All;
    uint64_t required_peak_bytes = 0;
};

struct CudaArtifactMemoryRequirement {
    std::string artifact_memory_identity;
    uint64_t artifact_peak_bytes = 0;
};

struct CudaPlacementPeaks {
    uint64_t full_decoder_peak_bytes = 0;
    uint64_t moving_decoder_peak_bytes = 0;
    uint64_t preparation_peak_bytes = 0;
};

struct DecoderPlacement {
    ProviderSelection moving_decoder;
    ProviderSelection full_decoder;
    bool full_decoder_placement = false;
    bool moving_decoder_placement = false;
};

// The architectures this build carries CUDA code for, ascending.
inline constexpr int32_t kBuiltInCudaArchitectures[] = {75, 80, 86, 89, 120};

// The measured artifact of the governed placement table (93 characters).
extern const std::string_view kGovernedCudaArtifactMemoryIdentity;

// Combines the readings of the CUDA driver, NVML and the adapter memory budget; fills out only on
// success.
Status CombineCudaCapacity(const std::optional<CudaCapacitySample>& cuda, const std::optional<CudaCapacitySample>& nvml,
                           const std::optional<CudaCapacitySample>& adapter, CombinedCudaCapacity& out);

// major * 10 + minor, or 0 when the capability is not valid.
int32_t CudaComputeArchitecture(const CudaDeviceCapabilities& capabilities);

// Refused on this platform (code 8); fills nothing.
Status DiscoverCudaDeviceCapabilities(int32_t device, CudaDeviceCapabilities& capabilities);

// Reads a device's memory figures. Refused on this platform (code 8); the outputs stay untouched.
class CudaDeviceMemoryMonitor {
public:
    CudaDeviceMemoryMonitor();
    ~CudaDeviceMemoryMonitor();
    CudaDeviceMemoryMonitor(const CudaDeviceMemoryMonitor&) = delete;
    CudaDeviceMemoryMonitor& operator=(const CudaDeviceMemoryMonitor&) = delete;

    Status Observe(int32_t device, uint64_t& usable_bytes, uint64_t& free_bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Admits a device for the policy's artifact and decides its placement; fills admission only on
// success.
Status EvaluateCudaDeviceAdmission(const CudaDeviceCapabilities& capabilities, const CudaDeviceAdmissionPolicy& policy,
                                   uint64_t gpu_memory_limit, CudaDeviceAdmission& admission);

// The lower placement peaks of a governed artifact; all zero for any other requirement.
CudaPlacementPeaks GovernedCudaPlacementPeaks(const CudaArtifactMemoryRequirement& requirement);

// Refused on this platform (code 8, incompatible); writes nothing through placement.
Status PrecheckCudaAdmission(const ProviderConfiguration& configuration, CudaPlacement* placement,
                             uint64_t previous_admitted_budget_bytes);

// Splits a selection into the moving-decoder and full-decoder selections of its placement.
DecoderPlacement DecoderPlacementFor(const ProviderSelection& selection);

// The user message for a partial CPU placement, or empty when none applies.
std::string CudaPlacementMessage(const ProviderSelection& selection);

bool HasGenerousCudaFullPreviewHeadroom(const ProviderSelection& selection);

// The CUDA error number that an error text names ("CUDA failure N:" or a named CUDA error).
std::optional<int32_t> CudaFailureCode(std::string_view text);

// N of the first "<library> failure N:" that is not preceded by a letter or digit. Case-sensitive:
// callers pass lower-cased texts.
std::optional<int32_t> LibraryFailureCode(std::string_view text, std::string_view library);

// The number of the first named CUDA error, in table order, that the lower-cased text contains.
std::optional<int32_t> NamedCudaErrorCode(std::string_view lowered);

}  // namespace velmora::inference
