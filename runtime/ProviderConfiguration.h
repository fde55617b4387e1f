#pragma once

// The execution-provider choice that every model runtime is loaded for: what the caller asked for
// (ProviderConfiguration), what provider resolution decided (ProviderSelection), their text names
// and the canonical identity texts that cache keys and preview profiles are built from.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/Status.h"

namespace velmora::inference {

// The user's "Inference Backend" choice.
enum class InferenceBackendRequest : int32_t {
    Auto = 0,  // Core ML, falling back to the CPU
    Cpu = 1,
    Cuda = 2,    // refused on this platform
    CoreMl = 3,  // Core ML without fallback
};

// The backend that actually runs the models. No selection carries 0.
enum class ResolvedInferenceBackend : int32_t {
    Cpu = 1,
    Cuda = 2,
    CoreMl = 3,
};

// How much of the generative model a CUDA device may hold.
enum class CudaPlacement : int32_t {
    All = 0,
    FullDecoder = 1,
    MovingDecoder = 2,
    Preparation = 3,
};

const char* ToString(InferenceBackendRequest value) noexcept;
const char* ToString(ResolvedInferenceBackend value) noexcept;
const char* ToString(CudaPlacement value) noexcept;

// What the caller asked for.
struct ProviderConfiguration {
    InferenceBackendRequest backend = InferenceBackendRequest::Auto;
    int32_t device = 0;
    // Bytes; 0 means no limit, any other value must be at least 256 MiB.
    uint64_t gpu_memory_limit = 0;
    // Folder of execution-provider libraries; empty means DefaultProviderDirectory().
    std::filesystem::path provider_directory;
    // A compute stream of a caller that runs its own GPU work; null means none. Never dereferenced.
    void* compute_stream = nullptr;
    bool allow_unmeasured_cuda_validation = false;
    // A CudaPlacement requested for validation runs; negative means none.
    int32_t validation_cuda_placement = -1;
    std::string coreml_compute_units = "ALL";
    std::string coreml_model_format = "NeuralNetwork";
    bool coreml_require_static_shapes = false;
};

// What provider resolution decided.
struct ProviderSelection {
    InferenceBackendRequest request = InferenceBackendRequest::Cpu;
    ResolvedInferenceBackend backend = ResolvedInferenceBackend::Cpu;
    int32_t device = 0;
    uint64_t gpu_memory_limit = 0;
    bool accelerated = false;
    std::string provider_name = "CPUExecutionProvider";
    std::string artifact_sha256;
    std::string hardware_identity;
    bool cuda_only_capacity = false;
    std::string capacity_source;
    uint64_t device_memory_bytes = 0;
    uint64_t device_free_bytes = 0;
    int32_t cuda_driver_version = 0;
    std::string artifact_memory_identity;
    uint64_t artifact_peak_bytes = 0;
    uint64_t safety_headroom_bytes = 0;
    std::string fallback_reason;
    FailureClass fallback_class = FailureClass::Unclassified;
    CudaPlacement cuda_placement = CudaPlacement::All;
    uint64_t admitted_budget_bytes = 0;
    // Execution-provider options, ordered by byte-wise key comparison.
    std::map<std::string, std::string> options;
};

// Stores a choice index of 0 to 3 as the request; anything else is code 7 and leaves it unchanged.
Status ValidateBackendChoiceIndex(int32_t index, InferenceBackendRequest& request);

// "auto", "cpu", "cuda", "coreml" or "core ml", ASCII case-insensitive.
Status ParseInferenceBackend(std::string_view text, InferenceBackendRequest& request);

// The "providers" folder beside the executable image that contains this code.
std::filesystem::path DefaultProviderDirectory();

// Canonical identity texts (not hashed). The route identity and the instance key differ only by
// the instance line of the caller's compute stream.
std::string ProviderConfigurationRouteIdentity(const ProviderConfiguration& configuration);
std::string ProviderConfigurationInstanceKey(const ProviderConfiguration& configuration);
std::string ProviderPerformanceConfigurationIdentity(const ProviderConfiguration& configuration,
                                                     const ProviderSelection& selection);

// "ort-" and the version text reduced to letters, digits, "-", "." and "_"; a text that had to be
// changed gets "-" and the FNV-1a 64 hash of the original bytes appended.
std::string OrtRuntimeVersionIdentityFromVersion(std::string_view version);
// The same for the version that the linked ONNX Runtime reports.
std::string OrtRuntimeVersionIdentity();

}  // namespace velmora::inference
