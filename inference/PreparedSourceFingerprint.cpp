#include "inference/PreparedSourceFingerprint.h"

#include <array>
#include <cstring>
#include <string_view>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace velmora::inference {
namespace {

class FieldStream {
public:
    FieldStream() { XXH64_reset(&state_, 0); }

    // "vlfield1", the id, the byte length and the bytes; integers little-endian.
    void Field(uint64_t id, const void* bytes, uint64_t length) {
        static constexpr char kTag[8] = {'v', 'l', 'f', 'i', 'e', 'l', 'd', '1'};
        XXH64_update(&state_, kTag, sizeof kTag);
        AppendU64(id);
        AppendU64(length);
        if (length != 0) XXH64_update(&state_, bytes, static_cast<size_t>(length));
    }
    void U64Field(uint64_t id, uint64_t value) {
        std::array<unsigned char, 8> bytes = LittleEndian(value);
        Field(id, bytes.data(), bytes.size());
    }
    uint64_t Digest() const { return XXH64_digest(&state_); }

private:
    static std::array<unsigned char, 8> LittleEndian(uint64_t value) {
        std::array<unsigned char, 8> bytes{};
        for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
        return bytes;
    }
    void AppendU64(uint64_t value) {
        std::array<unsigned char, 8> bytes = LittleEndian(value);
        XXH64_update(&state_, bytes.data(), bytes.size());
    }

    XXH64_state_t state_;
};

// The float bytes as stored; the format is defined on little-endian machines.
void FloatField(FieldStream& stream, uint64_t id, std::span<const float> values) {
    stream.Field(id, values.data(), static_cast<uint64_t>(values.size_bytes()));
}

}  // namespace

uint64_t PreparedDecoderSourceFingerprint(std::span<const float> feature, std::span<const float> sourceKeypoints) {
    static_assert(sizeof(float) == 4);
    FieldStream stream;
    constexpr std::string_view kLabel = "velmora-prepared-decoder-source-v2";
    stream.Field(1, kLabel.data(), kLabel.size());
    stream.U64Field(2, 5);
    const uint64_t featureDims[5] = {1, 32, 16, 64, 64};
    for (uint64_t i = 0; i < 5; ++i) stream.U64Field(10 + i, featureDims[i]);
    FloatField(stream, 20, feature);
    stream.U64Field(30, 3);
    const uint64_t keypointDims[3] = {1, 21, 3};
    for (uint64_t i = 0; i < 3; ++i) stream.U64Field(40 + i, keypointDims[i]);
    FloatField(stream, 50, sourceKeypoints);
    const uint64_t digest = stream.Digest();
    return digest == 0 ? 1 : digest;
}

}  // namespace velmora::inference
