#pragma once

// The identity of the neighbour frames a temporal denoise of the source detail averages over.

#include <cstdint>
#include <span>

namespace velmora::inference {

struct DenoiseWindowFrame {
    int32_t offset = 0;
    uint64_t fingerprint = 0;
};

// FNV-1a 64 of the source fingerprint, then, for every offset from -radius to radius except 0, the
// offset and the fingerprint of the first frame of that offset (a fixed "missing" tag when none).
uint64_t SourceDenoiseWindowFingerprint(uint64_t sourceFingerprint, int32_t radius,
                                        std::span<const DenoiseWindowFrame> frames);

}  // namespace velmora::inference
