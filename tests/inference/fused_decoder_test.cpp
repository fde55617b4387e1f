#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "LivePortraitTestSupport.h"
#include "inference/FusedDecoderRuntimeInternal.h"
#include "runtime/ProviderResolution.h"

namespace velmora::inference {
namespace {

using namespace testing;

constexpr const char* kPreviewFile = "velmora_decode_preview256_fp32.onnx";
constexpr const char* kEconomyFile = "velmora_decode_economy128_fp32.onnx";

ProviderSelection Cpu() { return CpuProviderSelection(InferenceBackendRequest::Cpu, ""); }

FusedDecoderArtifact Artifact(const fs::path& path, int32_t publicDimension, int32_t nativeDimension, bool moving) {
    FusedDecoderArtifact artifact;
    artifact.path = path;
    if (fs::exists(path)) {
        artifact.byteSize = fs::file_size(path);
        artifact.sha256 = FileSha256(path);
    }
    artifact.publicDimension = publicDimension;
    artifact.nativeDimension = nativeDimension;
    artifact.movingTier = moving;
    return artifact;
}

FusedDecoderArtifact Preview(const fs::path& path) { return Artifact(path, 256, 256, true); }

TEST(FusedDecoderLoad, TheArtifactMustMatchTheTierAndFileNameContract) {
    ScopedAllowlist noModels({});
    const fs::path nowhere = "/nonexistent/folder";
    struct Case {
        const char* name;
        FusedDecoderArtifact artifact;
        StatusCode code;
        const char* message;
    };
    const Case cases[] = {
        {"economy name on the preview row", Artifact(nowhere / kEconomyFile, 256, 256, true),
         StatusCode::InvalidArgument, "Fused decoder artifact tier/filename contract is invalid"},
        {"preview name on the economy row", Artifact(nowhere / kPreviewFile, 256, 128, true),
         StatusCode::InvalidArgument, "Fused decoder artifact tier/filename contract is invalid"},
        {"512 marked moving", Artifact(nowhere / "velmora_decode_512_fp32.onnx", 512, 512, true),
         StatusCode::InvalidArgument, "Fused decoder artifact tier/filename contract is invalid"},
        {"128 out", Artifact(nowhere / kEconomyFile, 128, 128, true), StatusCode::InvalidArgument,
         "Fused decoder artifact tier/filename contract is invalid"},
        {"full row reaches the allowlist", Artifact(nowhere / "velmora_decode_512_fp32.onnx", 512, 512, false),
         StatusCode::ModelUnavailable, "Model is not in the compiled allowlist: velmora_decode_512_fp32.onnx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FusedDecoderRuntime runtime;
        const Status loaded = runtime.Load(c.artifact, Cpu());
        EXPECT_EQ(loaded.code, c.code);
        EXPECT_EQ(loaded.message, c.message);
        EXPECT_FALSE(runtime.IsLoaded());
    }
}

TEST(FusedDecoderLoad, SchemaVariantsGiveTheirExactText) {
    struct Case {
        const char* variant;
        FusedDecoderArtifact artifact;
        const char* message;
    };
    const Case cases[] = {
        {"fused-symbolic-batch", Preview(VariantFile("fused-symbolic-batch", kPreviewFile)),
         "Fused decoder graph input schema mismatch at 0: name=feature_3d shape=[-1,32,16,64,64]"},
        {"fused-rgb-128", Artifact(VariantFile("fused-rgb-128", kEconomyFile), 256, 128, true),
         "Fused decoder graph output schema mismatch at 0: name=rgb shape=[1,3,128,128]"},
        {"fused-two-inputs", Preview(VariantFile("fused-two-inputs", kPreviewFile)),
         "Fused decoder graph I/O count mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        FusedDecoderRuntime runtime;
        const Status loaded = runtime.Load(c.artifact, Cpu());
        EXPECT_EQ(loaded.code, StatusCode::ModelUnavailable);
        EXPECT_EQ(loaded.message, c.message);
        EXPECT_FALSE(runtime.IsLoaded());
    }
}

TEST(FusedDecoderLoad, AFailedLoadUnloadsALoadedRuntime) {
    FusedDecoderRuntime runtime;
    ASSERT_TRUE(runtime.Load(Preview(ModelDirectory() / kPreviewFile), Cpu()).ok());
    EXPECT_TRUE(runtime.IsLoaded());

    FusedDecoderArtifact tampered = Preview(ModelDirectory() / kPreviewFile);
    tampered.sha256[0] = tampered.sha256[0] == '0' ? '1' : '0';
    const Status loaded = runtime.Load(tampered, Cpu());
    EXPECT_EQ(loaded.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(loaded.message.rfind("Validation model SHA-256 mismatch: ", 0), 0u) << loaded.message;
    EXPECT_FALSE(runtime.IsLoaded());

    const Status notOnnx = runtime.Load(Preview(VariantFile("fused-not-onnx", kPreviewFile)), Cpu());
    EXPECT_EQ(notOnnx.code, StatusCode::OptionalUnavailable);
    EXPECT_FALSE(runtime.IsLoaded());
}

class FusedDecode : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_.Load(Preview(ModelDirectory() / kPreviewFile), Cpu()).ok());
        source_.feature.assign(kPreparedFeatureValueCount, 0.0f);
        source_.fingerprint = 3;
        source_.valid = true;
    }

    FusedDecoderRuntime runtime_;
    PreparedSource source_;
    std::array<float, 63> driving_{};
    FusedDecoderResult result_;
};

TEST_F(FusedDecode, InterleavesAndClampsTheOutputs) {
    FusedDecoderTimings timings;
    const Status decoded = runtime_.Decode(source_, driving_, result_, {}, &timings);
    ASSERT_TRUE(decoded.ok()) << decoded.message;
    ASSERT_EQ(result_.dimension, 256);
    ASSERT_EQ(result_.rgb.size(), 256u * 256u * 3u);
    ASSERT_EQ(result_.occlusion.size(), 4096u);
    // Far from the keypoints (all at the centre) the synthetic decoder gives -0.5, 0.25 and 1.5
    // plus a ramp of 0.001 per column and 0.0001 per row.
    EXPECT_EQ(result_.rgb[0], 0.0f);
    EXPECT_FLOAT_EQ(result_.rgb[1], 0.25f);
    EXPECT_EQ(result_.rgb[2], 1.0f);
    EXPECT_FLOAT_EQ(result_.rgb[3 + 1], 0.251f);
    EXPECT_FLOAT_EQ(result_.rgb[3 * 256 + 1], 0.2501f);
    for (float v : result_.occlusion) {
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
    }
    EXPECT_TRUE(timings.outputsValidated);
    EXPECT_GE(timings.totalMs, timings.runMs);

    // The plain form gives the same face.
    FusedDecoderResult plain;
    ASSERT_TRUE(runtime_.Decode(source_.feature, driving_, source_.sourceKeypoints, plain, {}).ok());
    EXPECT_EQ(plain.rgb, result_.rgb);
}

TEST_F(FusedDecode, InvalidInputsAreRefusedBeforeTheRun) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> shortFeature(kPreparedFeatureValueCount - 1, 0.0f);
    const char* const invalid = "Fused decoder input shape or values are invalid";

    PreparedSource certifiedShort = source_;
    certifiedShort.feature = shortFeature;
    Status decoded = runtime_.Decode(certifiedShort, driving_, result_, {});
    EXPECT_EQ(decoded.code, StatusCode::InvalidArgument);
    EXPECT_EQ(decoded.message, invalid);

    std::vector<float> poisoned = source_.feature;
    poisoned[1000] = nan;
    EXPECT_EQ(runtime_.Decode(poisoned, driving_, source_.sourceKeypoints, result_, {}).message, invalid);
    std::array<float, 63> badKeypoints = driving_;
    badKeypoints[62] = nan;
    EXPECT_EQ(runtime_.Decode(source_, badKeypoints, result_, {}).message, invalid);

    // The finite certificate spares the scan: the NaN reaches the graph and its outputs.
    PreparedSource certifiedPoisoned = source_;
    certifiedPoisoned.feature = poisoned;
    decoded = runtime_.Decode(certifiedPoisoned, driving_, result_, {});
    EXPECT_EQ(decoded.code, StatusCode::InferenceFailed);
    EXPECT_EQ(decoded.message, "Fused decoder returned invalid tensor values");
    EXPECT_EQ(result_.dimension, 0);
    EXPECT_TRUE(result_.rgb.empty());
}

TEST_F(FusedDecode, CancellationBeforeAndAfterTheRun) {
    FusedDecoderTimings timings;
    Status decoded = runtime_.Decode(
        source_, driving_, result_, [] { return true; }, &timings);
    EXPECT_EQ(decoded.code, StatusCode::Cancelled);
    EXPECT_EQ(decoded.message, "Fused decode cancelled");
    EXPECT_FALSE(timings.outputsValidated);
    decoded = runtime_.Decode(source_, driving_, result_, CancelFromCall(2), &timings);
    EXPECT_EQ(decoded.code, StatusCode::Cancelled);
    EXPECT_EQ(decoded.message, "Fused decode cancelled after prediction");
    EXPECT_TRUE(timings.outputsValidated);
    EXPECT_TRUE(result_.rgb.empty());
}

TEST(FusedDecodeStates, NonFiniteOutputsAndUnloadedRuntimes) {
    FusedDecoderRuntime poisoned;
    ASSERT_TRUE(poisoned.Load(Preview(VariantFile("fused-nan", kPreviewFile)), Cpu()).ok());
    std::vector<float> feature(kPreparedFeatureValueCount, 0.0f);
    std::array<float, 63> keypoints{};
    FusedDecoderResult result;
    Status decoded = poisoned.Decode(feature, keypoints, keypoints, result, {});
    EXPECT_EQ(decoded.code, StatusCode::InferenceFailed);
    EXPECT_EQ(decoded.message, "Fused decoder returned invalid tensor values");

    FusedDecoderRuntime fresh;
    EXPECT_EQ(fresh.Decode(feature, keypoints, keypoints, result, {}).message, "Fused decoder is not loaded");
    FusedDecoderRuntime moved;
    moved = std::move(poisoned);
    EXPECT_TRUE(moved.IsLoaded());
    EXPECT_FALSE(poisoned.IsLoaded());
    decoded = poisoned.Decode(feature, keypoints, keypoints, result, {});
    EXPECT_EQ(decoded.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(decoded.message, "Fused decoder is not loaded");
    // Trimming needs a CUDA session with an arena label; none of these has one.
    poisoned.TrimDeviceArena();
    moved.TrimDeviceArena();
    fresh.TrimDeviceArena();
}

}  // namespace
}  // namespace velmora::inference
