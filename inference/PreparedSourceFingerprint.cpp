/*
 * Reduces a prepared source's feature volume and keypoints to one non-zero 64-bit identity by
 * feeding numbered fields to a streaming hash in a fixed order.
 */
#include "inference/PreparedSourceFingerprintInternal.h"

#include <string_view>

#include "inference/ExactContentFingerprint.h"

namespace velmora::inference {

uint64_t PreparedDecoderSourceFingerprint(std::span<const float> feature, std::span<const float> sourceKeypoints) {
    // Float arrays are fingerprinted as stored; the format is defined on little-endian machines.
    static_assert(sizeof(float) == 4);
    ExactContentFingerprint64 stream(0);
    // The label, field numbers, order and dimensions all feed the digest, so changing one changes
    // the fingerprint of unchanged data. The dimensions stand for 2,097,152 feature floats and 63
    // keypoint floats.
    constexpr std::string_view kLabel = "velmora-prepared-decoder-source-v2";
    stream.AddField(1, kLabel);
    stream.AddUnsignedField(2, 5);
    const uint64_t featureDims[5] = {1, 32, 16, 64, 64};
    for (uint64_t i = 0; i < 5; ++i) stream.AddUnsignedField(10 + i, featureDims[i]);
    stream.AddField(20, std::as_bytes(feature));
    stream.AddUnsignedField(30, 3);
    const uint64_t keypointDims[3] = {1, 21, 3};
    for (uint64_t i = 0; i < 3; ++i) stream.AddUnsignedField(40 + i, keypointDims[i]);
    stream.AddField(50, std::as_bytes(sourceKeypoints));
    const uint64_t digest = stream.Finish();
    // 0 stays free for "no fingerprint".
    return digest == 0 ? 1 : digest;
}

}  // namespace velmora::inference
