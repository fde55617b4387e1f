#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "LivePortraitTestSupport.h"
#include "tests/common/VerifiedTestModel.h"
#include "runtime/ProviderResolution.h"

namespace velmora::inference {
namespace {

using namespace testing;
using liveportrait::OpenSession;
using liveportrait::RunOnnxDecoder;
using liveportrait::Session;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ConvertOnnxDecoderOutputs, InterleavesAndClampsEveryValue) {
    std::vector<float> planar(786432, 0.5f);
    planar[0] = 1.5f;                  // red of pixel 0
    planar[262144 + 1] = -0.25f;       // green of pixel 1
    planar[2 * 262144 + 512] = 0.75f;  // blue of pixel (row 1, column 0)
    std::vector<float> visibility(4096, 0.25f);
    visibility[7] = 2.0f;
    visibility[8] = -1.0f;
    std::vector<float> rgb{1.0f};
    std::vector<float> occlusion{1.0f};
    ASSERT_TRUE(ConvertLivePortraitOnnxDecoderOutputs(planar, visibility, rgb, occlusion).ok());
    ASSERT_EQ(rgb.size(), 786432u);
    ASSERT_EQ(occlusion.size(), 4096u);
    EXPECT_EQ(rgb[0], 1.0f);
    EXPECT_EQ(rgb[1], 0.5f);
    EXPECT_EQ(rgb[3 + 1], 0.0f);
    EXPECT_EQ(rgb[3 * 512 + 2], 0.75f);
    EXPECT_EQ(occlusion[7], 1.0f);
    EXPECT_EQ(occlusion[8], 0.0f);
    EXPECT_EQ(occlusion[9], 0.25f);
}

TEST(ConvertOnnxDecoderOutputs, FailuresLeaveBothOutputsEmpty) {
    struct Case {
        const char* name;
        size_t rgbCount;
        size_t visibilityCount;
        size_t rgbNaN;         // index or npos
        size_t visibilityNaN;  // index or npos
        StatusCode code;
        const char* message;
    };
    constexpr size_t none = static_cast<size_t>(-1);
    const Case cases[] = {
        {"short RGB", 786431, 4096, none, none, StatusCode::ModelUnavailable, "ONNX decoder output shape mismatch"},
        {"long visibility", 786432, 4097, none, none, StatusCode::ModelUnavailable,
         "ONNX decoder output shape mismatch"},
        {"NaN in blue", 786432, 4096, 2 * 262144 + 9, none, StatusCode::InferenceFailed,
         "Generator returned non-finite values"},
        {"NaN visibility after finite RGB", 786432, 4096, none, 4095, StatusCode::InferenceFailed,
         "Warping returned non-finite visibility values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> planar(c.rgbCount, 0.5f);
        std::vector<float> visibility(c.visibilityCount, 0.5f);
        if (c.rgbNaN != none) planar[c.rgbNaN] = kNaN;
        if (c.visibilityNaN != none) visibility[c.visibilityNaN] = std::numeric_limits<float>::infinity();
        std::vector<float> rgb(3, 1.0f);
        std::vector<float> occlusion(3, 1.0f);
        const Status converted = ConvertLivePortraitOnnxDecoderOutputs(planar, visibility, rgb, occlusion);
        EXPECT_EQ(converted.code, c.code);
        EXPECT_EQ(converted.message, c.message);
        EXPECT_TRUE(rgb.empty());
        EXPECT_TRUE(occlusion.empty());
    }
}

class FullDecoder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Open(ModelDirectory() / "warping_module.onnx", ModelDirectory() / "spade_generator.onnx").ok());
        source_.feature.assign(kPreparedFeatureValueCount, 0.1f);
        for (size_t i = 0; i < 63; ++i) {
            source_.sourceKeypoints[i] = 0.01f * static_cast<float>(i % 21) - 0.1f;
            driving_[i] = source_.sourceKeypoints[i] + 0.02f;
        }
        source_.fingerprint = 7;
        source_.valid = true;
    }

    Status Open(const fs::path& warping, const fs::path& generator) {
        const ProviderSelection cpu = CpuProviderSelection(InferenceBackendRequest::Cpu, "");
        warping_ = Session{};
        generator_ = Session{};
        Status opened = OpenSession(VerifiedTestModel(warping), liveportrait::WarpingGraph(), cpu, warping_);
        if (!opened.ok()) return opened;
        return OpenSession(VerifiedTestModel(generator), liveportrait::GeneratorGraph(), cpu, generator_);
    }

    Status Decode(const CancelCallback& cancel = {}, liveportrait::OnnxDecoderRunTimings* timings = nullptr) {
        return RunOnnxDecoder(warping_, generator_, source_, driving_, result_, cancel, timings);
    }

    Session warping_;
    Session generator_;
    PreparedSource source_;
    KeypointArray driving_{};
    LivePortraitDecodeResult result_;
};

TEST_F(FullDecoder, DecodesA512FaceAndItsOcclusionMap) {
    liveportrait::OnnxDecoderRunTimings timings;
    const Status decoded = Decode({}, &timings);
    ASSERT_TRUE(decoded.ok()) << decoded.message;
    ASSERT_EQ(result_.rgb.size(), 786432u);
    ASSERT_EQ(result_.occlusion.size(), 4096u);
    const auto [low, high] = std::minmax_element(result_.rgb.begin(), result_.rgb.end());
    EXPECT_GE(*low, 0.0f);
    EXPECT_LE(*high, 1.0f);
    EXPECT_LT(*low, *high);
    EXPECT_GE(timings.warpingStageMs, timings.warpingRunMs);
    EXPECT_GE(timings.generatorStageMs, timings.generatorRunMs);
}

TEST_F(FullDecoder, RefusesUncertifiedSourcesAndNonFiniteKeypointsBeforeAnyGraphRuns) {
    PreparedSource reset;
    const Status uncertified = RunOnnxDecoder(warping_, generator_, reset, driving_, result_, {}, nullptr);
    EXPECT_EQ(uncertified.code, StatusCode::InvalidArgument);
    EXPECT_EQ(uncertified.message, "Prepared source feature certification is invalid");

    source_.feature.pop_back();
    EXPECT_EQ(Decode().message, "Prepared source feature certification is invalid");
    source_.feature.push_back(0.1f);

    driving_[30] = kNaN;
    const Status keypoints = Decode();
    EXPECT_EQ(keypoints.code, StatusCode::InvalidArgument);
    EXPECT_EQ(keypoints.message, "Non-finite or invalid decoder keypoints");
    EXPECT_TRUE(result_.rgb.empty());
}

TEST_F(FullDecoder, CancellationBetweenTheGraphsAndBeforeConversion) {
    const Status beforeGeneration = Decode(CancelFromCall(1));
    EXPECT_EQ(beforeGeneration.code, StatusCode::Cancelled);
    EXPECT_EQ(beforeGeneration.message, "Decode cancelled before generation");
    const Status beforeConversion = Decode(CancelFromCall(2));
    EXPECT_EQ(beforeConversion.code, StatusCode::Cancelled);
    EXPECT_EQ(beforeConversion.message, "Decode cancelled before output conversion");
    EXPECT_TRUE(result_.rgb.empty());
}

TEST_F(FullDecoder, GraphVariantsGiveTheirExactStatus) {
    struct Case {
        const char* variant;
        const char* file;
        StatusCode code;
        const char* message;
    };
    const Case cases[] = {
        {"nan-warped", "warping_module.onnx", StatusCode::InferenceFailed, "Warping returned non-finite values"},
        {"nan-visibility", "warping_module.onnx", StatusCode::InferenceFailed,
         "Warping returned non-finite visibility values"},
        {"nan-rgb", "spade_generator.onnx", StatusCode::InferenceFailed, "Generator returned non-finite values"},
        {"doubled-batch", "spade_generator.onnx", StatusCode::ModelUnavailable, "Generator RGB shape or type mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        const bool warping = std::string_view(c.file) == "warping_module.onnx";
        ASSERT_TRUE(Open(warping ? VariantFile(c.variant, c.file) : ModelDirectory() / "warping_module.onnx",
                         warping ? ModelDirectory() / "spade_generator.onnx" : VariantFile(c.variant, c.file))
                        .ok());
        const Status decoded = Decode();
        EXPECT_EQ(decoded.code, c.code);
        EXPECT_EQ(decoded.message, c.message);
        EXPECT_TRUE(result_.rgb.empty());
        EXPECT_TRUE(result_.occlusion.empty());
    }
}

TEST(FullDecoderSchema, AGeneratorOfAnotherSizeIsRefusedWhenOpened) {
    Session generator;
    const Status opened =
        OpenSession(VerifiedTestModel(VariantFile("rgb-256", "spade_generator.onnx")), liveportrait::GeneratorGraph(),
                    CpuProviderSelection(InferenceBackendRequest::Cpu, ""), generator);
    EXPECT_EQ(opened.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(opened.message, "Graph output schema mismatch: spade_generator.onnx");
}

}  // namespace
}  // namespace velmora::inference
