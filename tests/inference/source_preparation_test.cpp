/*
 * Tests the path from a face crop to a decoded image: PrepareSource turns the crop into features,
 * pose, keypoints and a fingerprint, and the decode calls apply controls to that source and run
 * the stitching and decoder graphs. The fingerprint is checked against a byte stream assembled
 * here by hand. Tests on the fixture start from a loaded runtime and a prepared source, while
 * those that need altered graphs or several threads build their own. Since the Full decoder loads
 * at the first decode that reaches it, some checks depend on no earlier decode having succeeded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <xxhash.h>

#include "LivePortraitTestSupport.h"
#include "inference/PreparedSourceFingerprintInternal.h"

namespace velmora::inference {
namespace {

using namespace testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The framed field stream written out byte by byte: "vlfield1", id, length, bytes (little-endian).
void AppendField(std::string& stream, uint64_t id, const void* bytes, uint64_t length) {
    stream += "vlfield1";
    for (uint64_t value : {id, length}) {
        // Shifting by 8 * i puts the low byte first on hosts of either byte order. The 34-byte
        // label, for example, has its length written as 0x22 followed by seven zero bytes.
        for (int i = 0; i < 8; ++i) stream.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    stream.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
}

void AppendU64Field(std::string& stream, uint64_t id, uint64_t value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    AppendField(stream, id, bytes, 8);
}

TEST(PreparedSourceFingerprint, HashesTheFramedFieldsOfTheFormat) {
    // Sixteen floats are far fewer than the 1 x 32 x 16 x 64 x 64 = 2097152 values the dimension
    // fields announce. The short span shows that the hash takes its data length from the span and
    // its dimensions from the format.
    std::vector<float> feature(16);
    for (size_t i = 0; i < feature.size(); ++i) feature[i] = 0.5f * static_cast<float>(i) - 3.0f;
    std::vector<float> keypoints(63, 0.125f);
    std::string stream;
    const std::string label = "velmora-prepared-decoder-source-v2";
    AppendField(stream, 1, label.data(), label.size());
    AppendU64Field(stream, 2, 5);
    const uint64_t featureDims[] = {1, 32, 16, 64, 64};
    for (uint64_t i = 0; i < 5; ++i) AppendU64Field(stream, 10 + i, featureDims[i]);
    AppendField(stream, 20, feature.data(), feature.size() * sizeof(float));
    AppendU64Field(stream, 30, 3);
    const uint64_t keypointDims[] = {1, 21, 3};
    for (uint64_t i = 0; i < 3; ++i) AppendU64Field(stream, 40 + i, keypointDims[i]);
    AppendField(stream, 50, keypoints.data(), keypoints.size() * sizeof(float));
    // The dimensions are constants of the format, whatever the spans hold.
    EXPECT_EQ(PreparedDecoderSourceFingerprint(feature, keypoints), XXH64(stream.data(), stream.size(), 0));

    // The stream still holds the old bytes, so changing only the last of the 63 keypoint floats
    // must already give another hash.
    keypoints[62] = 0.25f;
    EXPECT_NE(PreparedDecoderSourceFingerprint(feature, keypoints), XXH64(stream.data(), stream.size(), 0));
    // Zero is the fingerprint of a reset source, so even empty spans must not hash to it.
    EXPECT_NE(PreparedDecoderSourceFingerprint({}, {}), 0u);
}

// Loads the model folder and prepares one source for each test. A failed ASSERT in SetUp keeps the
// test body from running. The folder is declared before the runtime, so the runtime is destroyed
// first and its files outlive it.
class SourcePreparation : public ::testing::Test {
protected:
    void SetUp() override {
        const Status loaded = runtime_.Load(folder_.path());
        ASSERT_TRUE(loaded.ok()) << loaded.message;
        crop_ = FaceCrop();
        ASSERT_TRUE(runtime_.PrepareSource(crop_.data(), source_, {}).ok());
    }

    // Shortens the detailed decode of source_ by moving the arguments most tests leave alone to
    // the end, with defaults. Any status is returned unchecked, so the caller must assert on it.
    Status Decode(const VelmoraParameters& controls, LivePortraitDecodeResult& result,
                  LivePortraitDecodeInputs* inputs = nullptr,
                  LivePortraitDecodeTier tier = LivePortraitDecodeTier::Full, const CancelCallback& cancel = {}) {
        return runtime_.ApplyControlsAndDecodeDetailed(source_, controls, result, cancel, nullptr, inputs, tier);
    }

    ModelFolder folder_;
    LivePortraitRuntime runtime_;
    std::vector<float> crop_;
    PreparedSource source_;
};

TEST_F(SourcePreparation, PreparesPoseKeypointsAndFingerprintFromTheGraphs) {
    LivePortraitPrepareTimings timings;
    PreparedSource source;
    ASSERT_TRUE(runtime_.PrepareSource(crop_.data(), source, {}, &timings).ok());
    EXPECT_TRUE(source.valid);
    EXPECT_EQ(source.feature.size(), kPreparedFeatureValueCount);
    // The synthetic motion graph puts all weight on bins 35, 30 and 33.
    EXPECT_NEAR(source.pitch, 7.5f, 1e-4f);
    // The expected angles fit three degrees per bin less 97.5: bin 35 gives 105 - 97.5 = 7.5, bin
    // 30 gives 90 - 97.5 = -7.5 and bin 33 gives 99 - 97.5 = 1.5.
    EXPECT_NEAR(source.yaw, -7.5f, 1e-4f);
    EXPECT_NEAR(source.roll, 1.5f, 1e-4f);
    // A reset source has scale 1, so another value shows that the scale was really written.
    EXPECT_NE(source.scale, 1.0f);
    // Transforming the stored canonical points again with the stored pose must give exactly the
    // stored keypoints. The fingerprint is then recomputed from those same keypoints, so the
    // fields of a prepared source have to agree with each other.
    KeypointArray expected;
    TransformLivePortraitKeypoints(source.canonicalKeypoints, source.expression, source.scale, source.translation,
                                   source.pitch, source.yaw, source.roll, expected);
    EXPECT_EQ(source.sourceKeypoints, expected);
    EXPECT_EQ(source.fingerprint, PreparedDecoderSourceFingerprint(source.feature, source.sourceKeypoints));
    EXPECT_NE(source.fingerprint, 0u);
    EXPECT_EQ(source.lipRetargetingRatio, 0.0f);
    // One conversion for each channel value of the crop: 256 x 256 x 3 = 196608.
    EXPECT_EQ(timings.convertedValues, 196608u);
    EXPECT_GE(timings.totalMs, timings.appearanceMs + timings.motionMs);

    // A different crop is a different source.
    const std::vector<float> darker = FaceCrop(0.3f);
    PreparedSource other;
    ASSERT_TRUE(runtime_.PrepareSource(darker.data(), other, {}).ok());
    EXPECT_NE(other.fingerprint, source.fingerprint);
}

TEST_F(SourcePreparation, ValuesOutsideTheUnitRangeAreClampedBeforeTheGraphs) {
    std::vector<float> wild = crop_;
    std::vector<float> clamped = crop_;
    // The odd stride makes the index alternate between even and odd, so both limits are tested:
    // index 0 gets -3 against 0, and index 97 gets 7 against 1. As 97 is not a multiple of 3, the
    // three colour channels are reached in turn.
    for (size_t i = 0; i < wild.size(); i += 97) {
        wild[i] = (i % 2 == 0) ? -3.0f : 7.0f;
        clamped[i] = (i % 2 == 0) ? 0.0f : 1.0f;
    }
    PreparedSource a;
    PreparedSource b;
    ASSERT_TRUE(runtime_.PrepareSource(wild.data(), a, {}).ok());
    ASSERT_TRUE(runtime_.PrepareSource(clamped.data(), b, {}).ok());
    EXPECT_EQ(a.fingerprint, b.fingerprint);
    EXPECT_EQ(a.feature, b.feature);

    // A uniform crop at the lower limit is valid input and must not be refused.
    const std::vector<float> black(196608, 0.0f);
    EXPECT_TRUE(runtime_.PrepareSource(black.data(), a, {}).ok());
}

TEST_F(SourcePreparation, RefusalsLeaveAResetSource) {
    struct Case {
        const char* name;
        size_t nanAt;  // npos for none
        bool nullCrop;
        bool cancelled;
        StatusCode code;
        const char* message;
        // Counts the values read up to and including the offending one: NaN at index 0 gives 1,
        // and infinity at index 5, which is 1 * 3 + 2, gives 6. A null crop or an early
        // cancellation stops before the first value.
        uint64_t converted;
    };
    constexpr size_t none = static_cast<size_t>(-1);
    const Case cases[] = {
        {"first value NaN", 0, false, false, StatusCode::InvalidArgument, "Source crop contains non-finite RGB values",
         1},
        {"blue of pixel 1 infinite", 5, false, false, StatusCode::InvalidArgument,
         "Source crop contains non-finite RGB values", 6},
        {"null crop", none, true, false, StatusCode::InvalidArgument, "Null source crop", 0},
        {"cancelled", none, false, true, StatusCode::Cancelled, "Source preparation cancelled", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> crop = crop_;
        if (c.nanAt != none) {
            crop[c.nanAt] =
                c.nanAt == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
        }
        // Starting from a copy of a prepared source shows that a refusal clears the old content;
        // with an empty source the checks below would pass even if nothing were reset.
        PreparedSource source = source_;
        LivePortraitPrepareTimings timings;
        const Status prepared =
            runtime_.PrepareSource(c.nullCrop ? nullptr : crop.data(), source,
                                   c.cancelled ? CancelCallback([] { return true; }) : CancelCallback(), &timings);
        EXPECT_EQ(prepared.code, c.code);
        EXPECT_EQ(prepared.message, c.message);
        EXPECT_EQ(timings.convertedValues, c.converted);
        EXPECT_FALSE(source.valid);
        EXPECT_TRUE(source.feature.empty());
        EXPECT_EQ(source.fingerprint, 0u);
        EXPECT_EQ(source.scale, 1.0f);
    }
    // A cancellation after the appearance graph and after the motion graph.
    PreparedSource source;
    EXPECT_EQ(runtime_.PrepareSource(crop_.data(), source, CancelFromCall(2)).message, "Source preparation cancelled");
    EXPECT_EQ(runtime_.PrepareSource(crop_.data(), source, CancelFromCall(3)).message, "Source preparation cancelled");
    // Cancelling from the fourth call comes too late, since preparation succeeds without asking
    // that often. Adding a cancellation check to PrepareSource would shift these numbers.
    EXPECT_TRUE(runtime_.PrepareSource(crop_.data(), source, CancelFromCall(4)).ok());
}

TEST_F(SourcePreparation, AnEditChangesTheDecodedFaceOnlyWhereTheControlActs) {
    LivePortraitDecodeResult neutral;
    LivePortraitDecodeInputs neutralInputs;
    ASSERT_TRUE(Decode(VelmoraParameters{}, neutral, &neutralInputs).ok());
    // Only the smile differs between the two decodes, so any change in keypoints or pixels comes
    // from that control.
    VelmoraParameters smile;
    smile.smile = 4.0;
    LivePortraitDecodeResult edited;
    LivePortraitDecodeInputs editedInputs;
    const Status decoded = Decode(smile, edited, &editedInputs);
    ASSERT_TRUE(decoded.ok()) << decoded.message;

    ASSERT_EQ(edited.rgb.size(), 512u * 512u * 3u);
    EXPECT_EQ(edited.rgbDimension, 512u);
    EXPECT_EQ(edited.nativeDimension, 512u);
    EXPECT_EQ(edited.kind, 0u);
    EXPECT_EQ(edited.tier, 0u);
    EXPECT_EQ(edited.graphIdentity, kLivePortraitFullGraphIdentity);
    EXPECT_EQ(edited.runtimeSetIdentity, LivePortraitOnnxRuntimeSetIdentity());
    EXPECT_EQ(edited.occlusion.size(), 4096u);
    // The captured inputs must carry the source unchanged: an edit may act on the driving
    // keypoints but not on the feature or the source keypoints.
    EXPECT_EQ(editedInputs.feature, source_.feature);
    EXPECT_EQ(editedInputs.sourceKeypoints, source_.sourceKeypoints);

    // The keypoints the smile moved, before and after the edit.
    std::vector<std::pair<float, float>> moved;
    for (size_t p = 0; p < 21; ++p) {
        const float* a = &neutralInputs.drivingKeypoints[3 * p];
        const float* b = &editedInputs.drivingKeypoints[3 * p];
        if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) {
            // Both positions are kept because the picture can change where a point was and where
            // it now is. Each moved point adds two entries, so a size below 42 means that at least
            // one of the 21 points stayed in place.
            moved.emplace_back(a[0], a[1]);
            moved.emplace_back(b[0], b[1]);
        }
    }
    ASSERT_FALSE(moved.empty());
    ASSERT_LT(moved.size(), 42u);

    // The synthetic decoder draws keypoints at x, y in [-1, 1] across the 512 square.
    float largestNear = 0.0f;
    float largestFar = 0.0f;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            // Pixels are grouped into 64 cells of 8, and the cell centre is mapped to [-1, 1].
            // Pixels 0 to 7 give 1 / 64 - 1 = -0.984375, and pixels 504 to 511 give 127 / 64 - 1 =
            // 0.984375.
            const float cx = (2.0f * static_cast<float>(x / 8) + 1.0f) / 64.0f - 1.0f;
            const float cy = (2.0f * static_cast<float>(y / 8) + 1.0f) / 64.0f - 1.0f;
            float nearest = 1e9f;
            for (const auto& [kx, ky] : moved) nearest = std::min(nearest, std::hypot(cx - kx, cy - ky));
            for (int c = 0; c < 3; ++c) {
                const size_t i = (static_cast<size_t>(y) * 512 + x) * 3 + c;
                const float difference = std::fabs(edited.rgb[i] - neutral.rgb[i]);
                // Distances between 0.15 and 0.6 count for neither side, which leaves room for the
                // influence of a point to fade out.
                if (nearest < 0.15f) largestNear = std::max(largestNear, difference);
                if (nearest > 0.6f) largestFar = std::max(largestFar, difference);
            }
        }
    }
    EXPECT_GT(largestNear, 1e-3f);
    EXPECT_LT(largestFar, 1e-5f);
}

TEST_F(SourcePreparation, DecodeRefusesInvalidSourcesAndControls) {
    LivePortraitDecodeResult result;
    VelmoraParameters poisoned;
    poisoned.blink = kNaN;
    const PreparedSource reset;
    // Source and controls are both bad here, and the message shows that the source is checked
    // first.
    const Status uncertified = runtime_.ApplyControlsAndDecodeDetailed(reset, poisoned, result, {});
    EXPECT_EQ(uncertified.code, StatusCode::InvalidArgument);
    EXPECT_EQ(uncertified.message, "Prepared source feature identity or finite certificate is invalid");

    const Status canonical = Decode(poisoned, result);
    EXPECT_EQ(canonical.code, StatusCode::InvalidArgument);
    EXPECT_EQ(canonical.message, "A control contains NaN or infinity");
    // Neither refusal may have started the costly lazy load of the Full decoder. This has to be
    // checked before the successful decodes below, which make it resident.
    EXPECT_FALSE(LivePortraitRuntimeTestAccess::State(runtime_).fullDecoderResident.load());

    // Outside its hard range a control is clamped and decodes like its limit.
    VelmoraParameters beyond;
    beyond.smile = 500.0;
    VelmoraParameters limit;
    limit.smile = 13.0;
    LivePortraitDecodeResult a;
    LivePortraitDecodeResult b;
    ASSERT_TRUE(Decode(beyond, a).ok());
    ASSERT_TRUE(Decode(limit, b).ok());
    EXPECT_EQ(a.rgb, b.rgb);

    // Non-finite source keypoints are caught by the stitching graph's input check.
    PreparedSource broken = source_;
    // Index 4 is the y value of point 1. The feature, fingerprint and valid flag stay as prepared,
    // so the source passes the first check and the bad value is found only when the stitching
    // input is examined.
    broken.sourceKeypoints[4] = std::numeric_limits<float>::infinity();
    const Status stitching = runtime_.ApplyControlsAndDecodeDetailed(broken, VelmoraParameters{}, result, {});
    EXPECT_EQ(stitching.code, StatusCode::InvalidArgument);
    EXPECT_EQ(stitching.message, "Non-finite or invalid input tensor");
    // After this failure rgbDimension still reads 512 while rgb is empty, so a caller must go by
    // the status or the buffer and not by the dimension.
    EXPECT_EQ(result.rgbDimension, 512u);
    EXPECT_TRUE(result.rgb.empty());
}

TEST_F(SourcePreparation, CancellationAtEachDecodeStep) {
    // Entry n - 1 belongs to a cancellation from call n, so the table fixes the order of the
    // checks: on entry, before stitching, before the decoder is dispatched.
    const char* const expected[] = {"Decode cancelled", "Decode cancelled before stitching",
                                    "Decode cancelled before decoder dispatch"};
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        LivePortraitDecodeResult result;
        const Status decoded =
            Decode(VelmoraParameters{}, result, nullptr, LivePortraitDecodeTier::Full, CancelFromCall(n));
        EXPECT_EQ(decoded.code, StatusCode::Cancelled);
        EXPECT_EQ(decoded.message, expected[n - 1]);
    }
    LivePortraitDecodeResult result;
    // The fourth call falls inside the load of the Full decoder. That holds only because the three
    // decodes above were cancelled before dispatch, so the load is still to be done; afterwards
    // the decoder must not count as resident.
    const Status loadCancelled =
        Decode(VelmoraParameters{}, result, nullptr, LivePortraitDecodeTier::Full, CancelFromCall(4));
    EXPECT_EQ(loadCancelled.code, StatusCode::Cancelled);
    EXPECT_EQ(loadCancelled.message, "Full decoder load was cancelled");
    EXPECT_FALSE(LivePortraitRuntimeTestAccess::State(runtime_).fullDecoderResident.load());
}

TEST(SourcePreparationGraphs, RetargetingGraphsRunOnlyForControlsAboveTheThreshold) {
    // Both retargeting graphs of this folder return NaN, so running one fails the decode.
    ModelFolder folder;
    folder.UseVariant("nan-retargeting", "retarget_lip.onnx");
    folder.UseVariant("nan-retargeting", "retarget_eye.onnx");
    LivePortraitRuntime runtime;
    ASSERT_TRUE(runtime.Load(folder.path()).ok());
    const std::vector<float> crop = FaceCrop();
    PreparedSource source;
    ASSERT_TRUE(runtime.PrepareSource(crop.data(), source, {}).ok());
    struct Case {
        double mouth;
        double eyes;
        bool runs;
    };
    // The limit is 1e-12 on the absolute value, and the limit itself does not count: 1e-12 and
    // -1e-12 run no graph, while 2e-12 and -2e-12 do. The rows take mouth and eyes separately, so
    // each graph is shown to run by its own control.
    const Case cases[] = {{1e-12, 0.0, false}, {-1e-12, 1e-12, false}, {2e-12, 0.0, true}, {0.0, -2e-12, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mouth);
        SCOPED_TRACE(c.eyes);
        VelmoraParameters controls;
        controls.retargetingMouth = c.mouth;
        controls.retargetingEyes = c.eyes;
        LivePortraitDecodeResult result;
        const Status decoded = runtime.ApplyControlsAndDecodeDetailed(source, controls, result, {});
        if (c.runs) {
            EXPECT_EQ(decoded.code, StatusCode::InferenceFailed);
            EXPECT_EQ(decoded.message, "Model returned non-finite values");
        } else {
            EXPECT_TRUE(decoded.ok()) << decoded.message;
        }
    }
}

TEST(SourcePreparationGraphs, RetargetingMovesTheDrivingKeypoints) {
    ModelFolder folder;
    LivePortraitRuntime runtime;
    ASSERT_TRUE(runtime.Load(folder.path()).ok());
    const std::vector<float> crop = FaceCrop();
    PreparedSource source;
    ASSERT_TRUE(runtime.PrepareSource(crop.data(), source, {}).ok());
    LivePortraitDecodeInputs neutral;
    LivePortraitDecodeInputs lips;
    LivePortraitDecodeResult result;
    // The baseline passes through stitching too, so subtracting it leaves only what the mouth
    // control adds.
    ASSERT_TRUE(
        runtime.ApplyControlsAndDecodeDetailed(source, VelmoraParameters{}, result, {}, nullptr, &neutral).ok());
    VelmoraParameters controls;
    controls.retargetingMouth = 1.0;
    ASSERT_TRUE(runtime.ApplyControlsAndDecodeDetailed(source, controls, result, {}, nullptr, &lips).ok());
    // The synthetic lip graph lifts points 14 and 20 by 0.02; stitching then adds 5% of the change.
    EXPECT_NEAR(lips.drivingKeypoints[3 * 14 + 1] - neutral.drivingKeypoints[3 * 14 + 1], 0.021f, 1e-5f);
    EXPECT_NEAR(lips.drivingKeypoints[3 * 20 + 1] - neutral.drivingKeypoints[3 * 20 + 1], 0.021f, 1e-5f);
    // Point 11 is not lifted by the lip graph, so it must match the baseline exactly; stitching
    // adds a share of a point's own change, and here that is zero.
    EXPECT_EQ(lips.drivingKeypoints[3 * 11 + 1], neutral.drivingKeypoints[3 * 11 + 1]);
}

TEST(SourcePreparationGraphs, NonFiniteGraphOutputsAreRefused) {
    {
        ModelFolder folder;
        folder.UseVariant("nan-expression", "motion_extractor.onnx");
        LivePortraitRuntime runtime;
        ASSERT_TRUE(runtime.Load(folder.path()).ok());
        const std::vector<float> crop = FaceCrop();
        PreparedSource source;
        // A NaN from the motion graph already stops preparation, so no valid source comes out of
        // it.
        const Status prepared = runtime.PrepareSource(crop.data(), source, {});
        EXPECT_EQ(prepared.code, StatusCode::InferenceFailed);
        EXPECT_EQ(prepared.message, "Model returned non-finite values");
        EXPECT_FALSE(source.valid);
    }
    {
        ModelFolder folder;
        folder.UseVariant("nan-stitching", "stitching.onnx");
        LivePortraitRuntime runtime;
        ASSERT_TRUE(runtime.Load(folder.path()).ok());
        const std::vector<float> crop = FaceCrop();
        PreparedSource source;
        // Preparation does not run the stitching graph, so it succeeds with this folder and the
        // NaN shows up only in the decode.
        ASSERT_TRUE(runtime.PrepareSource(crop.data(), source, {}).ok());
        LivePortraitDecodeResult result;
        const Status decoded = runtime.ApplyControlsAndDecodeDetailed(source, VelmoraParameters{}, result, {});
        EXPECT_EQ(decoded.code, StatusCode::InferenceFailed);
        EXPECT_EQ(decoded.message, "Model returned non-finite values");
    }
}

TEST_F(SourcePreparation, TheConvenienceFormReturnsTheFullTierRgb) {
    VelmoraParameters controls;
    controls.rotateYaw = 10.0;
    // The buffer starts with a stale value, so the comparison below also shows that the result
    // replaces old content instead of being appended to it.
    std::vector<float> rgb{1.0f};
    ASSERT_TRUE(runtime_.ApplyControlsAndDecode(source_, controls, rgb, {}).ok());
    LivePortraitDecodeResult detailed;
    ASSERT_TRUE(Decode(controls, detailed).ok());
    EXPECT_EQ(rgb, detailed.rgb);

    const PreparedSource reset;
    EXPECT_EQ(runtime_.ApplyControlsAndDecode(reset, controls, rgb, {}).code, StatusCode::InvalidArgument);
    // The buffer held a full image from the successful call, so a refusal must clear it rather
    // than leave the earlier face behind.
    EXPECT_TRUE(rgb.empty());
}

TEST_F(SourcePreparation, WarmUpDecodesTheFullTierOnce) {
    // The counter is static and shared by the runtimes of the whole process, so only the
    // difference across this one warm-up means anything.
    const uint64_t before = LivePortraitRuntime::FullDecoderLoadRequestsForTesting();
    LivePortraitWarmUpTimings timings;
    ASSERT_TRUE(runtime_.WarmUp(&timings, {}).ok());
    EXPECT_EQ(LivePortraitRuntime::FullDecoderLoadRequestsForTesting(), before + 1);
    EXPECT_TRUE(LivePortraitRuntimeTestAccess::State(runtime_).fullDecoderResident.load());
    EXPECT_EQ(timings.prepare.convertedValues, 196608u);
    EXPECT_GT(timings.decode.decoderRunMs, 0.0);
    EXPECT_GE(timings.totalMs, timings.prepare.totalMs);

    // Cancelling reports the warm-up's own message instead of that of the step that was
    // interrupted.
    EXPECT_EQ(runtime_.WarmUp(nullptr, CancelFromCall(4)).message, "Runtime warm-up cancelled");
    const Status unloaded = LivePortraitRuntime().WarmUp(nullptr, {});
    EXPECT_EQ(unloaded.code, StatusCode::ModelUnavailable);
    EXPECT_EQ(unloaded.message, "Runtime is not loaded");
}

TEST(SourcePreparationThreads, ConcurrentDecodesShareOneRuntime) {
    ModelFolder folder;
    LivePortraitRuntime runtime;
    ASSERT_TRUE(runtime.Load(folder.path()).ok());
    constexpr int kThreads = 4;
    // Both vectors get their full size before the threads start and are not resized afterwards.
    // Each thread writes only the elements at its own index, so no lock is needed.
    std::vector<std::vector<float>> rgb(kThreads);
    std::vector<Status> statuses(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Even threads use 0.4 and odd ones 0.5, while the smile runs from 0 to 3, so the four
            // threads ask for different faces and a result mixed up between them would show.
            const std::vector<float> crop = FaceCrop(0.4f + 0.1f * static_cast<float>(i % 2));
            PreparedSource source;
            // The threads only record their status; the main thread asserts on it later, where a
            // failure can end the test.
            statuses[i] = runtime.PrepareSource(crop.data(), source, {});
            if (!statuses[i].ok()) return;
            VelmoraParameters controls;
            controls.smile = static_cast<double>(i);
            LivePortraitDecodeResult result;
            statuses[i] = runtime.ApplyControlsAndDecodeDetailed(source, controls, result, {});
            rgb[i] = std::move(result.rgb);
        });
    }
    // Joining comes first because it makes the threads' writes visible here; reading rgb or
    // statuses earlier would be a data race.
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(statuses[i].ok()) << statuses[i].message;
        // The same decode on one thread gives the same face.
        const std::vector<float> crop = FaceCrop(0.4f + 0.1f * static_cast<float>(i % 2));
        PreparedSource source;
        ASSERT_TRUE(runtime.PrepareSource(crop.data(), source, {}).ok());
        VelmoraParameters controls;
        controls.smile = static_cast<double>(i);
        LivePortraitDecodeResult result;
        ASSERT_TRUE(runtime.ApplyControlsAndDecodeDetailed(source, controls, result, {}).ok());
        // The comparison is exact, so state shared between concurrent decodes must not change even
        // the last bit of a value.
        EXPECT_EQ(rgb[i], result.rgb);
    }
}

}  // namespace
}  // namespace velmora::inference
