#pragma once

// When the generated-detail sessions may stay loaded between runs: only on a machine (or, for CUDA,
// a device) with the memory to spare for them.

#include <cstdint>

namespace velmora {

inline bool ResidentEnhancementSessionsAllowed(uint64_t physicalBytes, uint64_t availableBytes,
                                               bool cudaBackend) noexcept {
    constexpr uint64_t kGiB = 1024ull * 1024ull * 1024ull;
    if (cudaBackend) return physicalBytes >= 6 * kGiB && availableBytes >= 2 * kGiB;
    return physicalBytes >= 16 * kGiB && availableBytes >= 4 * kGiB;
}

}  // namespace velmora
