#pragma once

#include <cstdint>
#include <span>

namespace velmora::inference {

// The identity of a prepared decoder source: XXH64 (seed 0) over framed fields that describe the
// feature volume (1 x 32 x 16 x 64 x 64) and the source keypoints (1 x 21 x 3). The dimensions are
// constants of the format, not read from the spans. Never 0.
uint64_t PreparedDecoderSourceFingerprint(std::span<const float> feature, std::span<const float> sourceKeypoints);

}  // namespace velmora::inference
