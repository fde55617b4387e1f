/*
 * Folds the source fingerprint and those of its neighbours into one 64-bit value, walking the
 * offsets in ascending order, so the order of the given frames matters only among duplicates.
 */
#include "inference/SourceDenoiseWindow.h"

namespace velmora::inference {

uint64_t SourceDenoiseWindowFingerprint(uint64_t sourceFingerprint, int32_t radius,
                                        std::span<const DenoiseWindowFrame> frames) {
    constexpr uint64_t kPrime = 0x100000001b3ull;
    constexpr uint64_t kMissingFrame = 0xd37a11f000000003ull;
    uint64_t h = (sourceFingerprint ^ 0xcbf29ce484222325ull) * kPrime;
    // A negative radius gives the same value as radius 0, the source step alone.
    if (radius < 0) return h;
    for (int32_t offset = -radius; offset <= radius; ++offset) {
        if (offset == 0) continue;
        uint64_t fingerprint = kMissingFrame;
        for (const DenoiseWindowFrame& frame : frames) {
            if (frame.offset == offset) {
                fingerprint = frame.fingerprint;
                break;
            }
        }
        h = ((h ^ static_cast<uint64_t>(static_cast<int64_t>(offset))) * kPrime ^ fingerprint) * kPrime;
    }
    return h;
}

}  // namespace velmora::inference
