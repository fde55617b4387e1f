#pragma once

// The one process-wide ONNX Runtime environment that every session is created on. It runs all
// sessions on shared (global) thread pools, so sessions must disable their own pools.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include <onnxruntime_cxx_api.h>

#include "core/Status.h"

namespace velmora::inference {

struct OrtThreadPoolPolicy {
    int32_t global_intra_op_threads;  // 0: ONNX Runtime chooses the size of the shared pool
    int32_t global_inter_op_threads;
    int32_t global_spin_control;  // 0: pool threads do not spin-wait for work
};

const OrtThreadPoolPolicy& GlobalOrtThreadPoolPolicy() noexcept;
// "ort-global-pool-v1:intra=default;inter=1;spin=0"
std::string_view GlobalOrtThreadPoolPolicyIdentity() noexcept;

// The environment, created on first use (and again after a shutdown). The reference stays valid
// until ShutdownOrtEnvironment. Throws the runtime's exception when it cannot be created.
Ort::Env& OrtEnvironment();

// Unregisters a registered CUDA provider library and releases the environment. The caller makes
// sure that no session is being created and none uses the environment any more. Never throws.
void ShutdownOrtEnvironment() noexcept;

// A CUDA execution-provider library that this build approves: its file name, size and SHA-256
// (64 lower-case hexadecimal digits).
struct ApprovedProviderArtifact {
    std::string_view file_name;
    uint64_t size;
    std::string_view sha256;
};

// The CUDA provider libraries compiled into this build's approval list. This platform ships none.
std::span<const ApprovedProviderArtifact> ApprovedCudaProviderArtifacts() noexcept;

// Registers a CUDA execution-provider library with the environment as "velmora.cuda". Loading a
// library runs its code inside the host process, so only a file inside DefaultProviderDirectory()
// whose name, size and SHA-256 match ApprovedCudaProviderArtifacts() is accepted.
Status EnsureCudaExecutionProviderRegistered(const std::filesystem::path& library);

// The same against an explicit provider folder and approval list (the product passes the two
// above; tests pass their own).
Status EnsureCudaExecutionProviderRegistered(const std::filesystem::path& library,
                                             const std::filesystem::path& providers_directory,
                                             std::span<const ApprovedProviderArtifact> approved);

}  // namespace velmora::inference
