/*
 * Compares SourceDenoiseWindowFingerprint with values folded by hand through Step, which mixes an
 * offset and then the fingerprint found there into the running hash.
 */
#include <gtest/gtest.h>

#include <vector>

#include "inference/SourceDenoiseWindow.h"

namespace velmora::inference {
namespace {

constexpr uint64_t kBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kPrime = 0x100000001b3ull;
constexpr uint64_t kMissing = 0xd37a11f000000003ull;

uint64_t Step(uint64_t h, int64_t offset, uint64_t fingerprint) {
    return ((h ^ static_cast<uint64_t>(offset)) * kPrime ^ fingerprint) * kPrime;
}

TEST(SourceDenoiseWindow, FingerprintTable) {
    const uint64_t s = 0x1234;
    const uint64_t start = (s ^ kBasis) * kPrime;
    struct Case {
        const char* name;
        int32_t radius;
        std::vector<DenoiseWindowFrame> frames;
        uint64_t expected;
    };
    // Offsets run from -radius to radius without 0, and one that has no frame takes kMissing. In
    // the last row, with radius 1, offset -1 is missing, offset 1 takes 7 from the first of its
    // two entries, and the frames at 0 and 3 are ignored.
    const std::vector<Case> cases = {
        {"radius 0 hashes the source only", 0, {{1, 99}}, start},
        {"negative radius", -1, {}, start},
        {"radius 2 without frames",
         2,
         {},
         Step(Step(Step(Step(start, -2, kMissing), -1, kMissing), 1, kMissing), 2, kMissing)},
        {"the first frame of an offset counts",
         1,
         {{1, 7}, {1, 8}, {0, 5}, {3, 6}},
         Step(Step(start, -1, kMissing), 1, 7)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SourceDenoiseWindowFingerprint(s, c.radius, c.frames), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace velmora::inference
