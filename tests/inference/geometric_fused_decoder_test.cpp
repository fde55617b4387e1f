// The geometric set's fused decoders carry the packed picture through: with the driving keypoints
// on the source keypoints they return the picture itself, and a moved expression keypoint moves the
// picture near it only.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "LivePortraitTestSupport.h"
#include "inference/FusedDecoderRuntimeInternal.h"
#include "runtime/ProviderResolution.h"

namespace velmora::inference {
namespace {

using namespace testing;

constexpr int kSide = 256;

FusedDecoderArtifact GeometricArtifact(const std::string& file, int32_t nativeDimension) {
    FusedDecoderArtifact artifact;
    artifact.path = fs::path(VELMORA_TEST_MODEL_DIR) / "geometric" / file;
    artifact.byteSize = fs::file_size(artifact.path);
    artifact.sha256 = FileSha256(artifact.path);
    artifact.publicDimension = 256;
    artifact.nativeDimension = nativeDimension;
    artifact.movingTier = true;
    return artifact;
}

// A smooth picture: red across, green down, blue a slow wave.
float Picture(int c, int x, int y) {
    if (c == 0) return (x + 0.5f) / kSide;
    if (c == 1) return (y + 0.5f) / kSide;
    return 0.5f + 0.3f * std::sin(x * 0.05f) * std::cos(y * 0.04f);
}

// The feature volume the appearance graph makes of the picture: 4 x 4 blocks of each plane moved
// into the channels, block offset (by, bx) and colour c into channel (by * 4 + bx) * 3 + c, then the
// 48 channels followed by zero planes.
std::vector<float> Packed() {
    std::vector<float> feature(kPreparedFeatureValueCount, 0.0f);
    for (int by = 0; by < 4; ++by) {
        for (int bx = 0; bx < 4; ++bx) {
            for (int c = 0; c < 3; ++c) {
                const int channel = (by * 4 + bx) * 3 + c;
                for (int y = 0; y < 64; ++y) {
                    for (int x = 0; x < 64; ++x) {
                        feature[(static_cast<size_t>(channel) * 64 + y) * 64 + x] = Picture(c, x * 4 + bx, y * 4 + by);
                    }
                }
            }
        }
    }
    return feature;
}

// 21 keypoints spread over the crop, as a face's would be.
std::array<float, 63> SpreadKeypoints() {
    std::array<float, 63> points{};
    for (int p = 0; p < 21; ++p) {
        points[3 * p] = -0.3f + 0.1f * static_cast<float>(p % 7);
        points[3 * p + 1] = -0.3f + 0.3f * static_cast<float>(p / 7);
    }
    return points;
}

TEST(GeometricFusedDecoder, ReturnsThePictureAndMovesItOnlyNearAMovedKeypoint) {
    const std::vector<float> feature = Packed();
    const std::array<float, 63> source = SpreadKeypoints();
    struct Tier {
        const char* file;
        int32_t native;
        float tolerance;  // the economy tier passes the picture through 128 pixels
    };
    for (const Tier tier : {Tier{"velmora_decode_preview256_fp32.onnx", 256, 1e-5f},
                            Tier{"velmora_decode_economy128_fp32.onnx", 128, 0.02f}}) {
        SCOPED_TRACE(tier.file);
        FusedDecoderRuntime runtime;
        const Status loaded = runtime.Load(GeometricArtifact(tier.file, tier.native),
                                           CpuProviderSelection(InferenceBackendRequest::Cpu, ""));
        ASSERT_TRUE(loaded.ok()) << loaded.message;
        FusedDecoderResult still;
        ASSERT_TRUE(runtime.Decode(feature, source, source, still, {}).ok());
        ASSERT_EQ(still.rgb.size(), static_cast<size_t>(kSide) * kSide * 3);
        float largest = 0.0f;
        for (int y = 2; y < kSide - 2; ++y) {
            for (int x = 2; x < kSide - 2; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const float got = still.rgb[(static_cast<size_t>(y) * kSide + x) * 3 + c];
                    largest = std::max(largest, std::fabs(got - Picture(c, x, y)));
                }
            }
        }
        EXPECT_LT(largest, tier.tolerance) << "driving on the source returns the picture";

        // Keypoint 14 (a mouth corner) moved down: the green ramp (rows) near it now shows rows from
        // above it, so it reads smaller there; far from it nothing moves.
        std::array<float, 63> driving = source;
        driving[3 * 14 + 1] += 0.02f;
        FusedDecoderResult moved;
        ASSERT_TRUE(runtime.Decode(feature, driving, source, moved, {}).ok());
        const auto green = [](const FusedDecoderResult& r, float kx, float ky) {
            const int x = static_cast<int>((kx + 1.0f) * kSide / 2.0f);
            const int y = static_cast<int>((ky + 1.0f) * kSide / 2.0f);
            return r.rgb[(static_cast<size_t>(y) * kSide + x) * 3 + 1];
        };
        const float kx = source[3 * 14], ky = source[3 * 14 + 1];
        EXPECT_LT(green(moved, kx, ky), green(still, kx, ky) - 0.01f);
        EXPECT_NEAR(green(moved, -0.9f, -0.9f), green(still, -0.9f, -0.9f), 1e-4f);
    }
}

}  // namespace
}  // namespace velmora::inference
