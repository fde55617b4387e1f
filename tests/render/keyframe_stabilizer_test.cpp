/*
 * Tests the parts of the keyframe stabilizer one by one, then the whole of it through served
 * renders. The unit tests take the parts roughly in the order a keyframe needs them: whether a
 * stored decode fits the decoder, whether its planes have the right length, how a neighbour's crop
 * is sampled and how motion to it is measured. The planes they build share one layout, a 512 by
 * 512 picture of three channels and a 64 by 64 occlusion map. The render tests read most of their
 * evidence from the log lines a render writes, so the wording of those lines is part of what is
 * tested. No renderer is shared between tests, so what a second render finds in the caches was put
 * there by the first render of the same test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "RenderAttemptTestSupport.h"
#include "render/caches/ReferenceRejectionInternal.h"
#include "render/stages/14_KeyframeStabilizerStepsInternal.h"

namespace velmora::native {
namespace {

using testing::Contains;
using testing::FaceFrame;
using testing::FinalRender;
using testing::FrameAtTime;
using testing::HostFrame;
using testing::LogLines;
using testing::ReadyRenderer;
using testing::RenderAttemptTest;
using testing::Serve;

constexpr uint64_t kMiB = 1048576ull;

// ---- Decoder comparisons --------------------------------------------------------------------------

TEST(KeyframeDecoderMatch, EveryDescriptorFieldCounts) {
    using D = inference::LivePortraitDecoderDescriptor;
    // Each entry changes one field of a default descriptor, so a failure names the field the
    // comparison passes over. The value written has to differ from that field's default, or the
    // two descriptors stay equal and the entry fails for the wrong reason. A new descriptor field
    // needs an entry of its own here; nothing else in this test would notice it.
    const std::vector<std::pair<const char*, std::function<void(D&)>>> cases = {
        {"tier", [](D& d) { d.tier = 1; }},
        {"kind", [](D& d) { d.kind = 1; }},
        {"native dimension", [](D& d) { d.nativeDimension = 1024; }},
        {"output dimension", [](D& d) { d.outputDimension = 256; }},
        {"graph identity", [](D& d) { d.graphIdentity += 1; }},
        {"runtime-set identity", [](D& d) { d.runtimeSetIdentity = 7; }},
        {"precision", [](D& d) { d.precision = 1; }},
        {"preprocessing abi", [](D& d) { d.preprocessingAbi = 2; }},
    };
    const D base;
    EXPECT_TRUE(SameDecoderDescriptor(base, base));
    for (const auto& [name, change] : cases) {
        D other = base;
        change(other);
        // Asked both ways round, because a comparison that treats one side as a minimum or a
        // wildcard could refuse one order and accept the other.
        EXPECT_FALSE(SameDecoderDescriptor(base, other)) << name;
        EXPECT_FALSE(SameDecoderDescriptor(other, base)) << name;
    }
}

TEST(KeyframeDecoderMatch, ReferenceDecodeNeedsTheDecoderAndFullPlanes) {
    const inference::LivePortraitDecoderDescriptor descriptor;
    // Builds a result that fits the default descriptor: its graph identity is read from such a
    // descriptor instead of being written out, and the planes hold 786432 and 4096 floats. Fields
    // not set here keep their defaults, which the first case below needs to match as well.
    const auto good = [] {
        inference::LivePortraitDecodeResult r;
        r.graphIdentity = inference::LivePortraitDecoderDescriptor{}.graphIdentity;
        r.rgb.assign(512 * 512 * 3, 0.5f);
        r.occlusion.assign(64 * 64, 1.0f);
        return r;
    };
    struct Case {
        const char* name;
        std::function<void(inference::LivePortraitDecodeResult&)> change;
        bool matches;
    };
    // Every refused case spoils one thing in an otherwise good result. The smaller output changes
    // only the stated dimension and leaves the buffer full, so the dimension is checked in its own
    // right; the short planes do the reverse, one float missing from the rgb and 4032 instead of
    // 4096 in the occlusion.
    const std::vector<Case> cases = {
        {"as decoded", [](auto&) {}, true},
        {"smaller output", [](auto& r) { r.rgbDimension = 256; }, false},
        {"short rgb", [](auto& r) { r.rgb.pop_back(); }, false},
        {"short occlusion", [](auto& r) { r.occlusion.resize(63 * 64); }, false},
        {"other graph", [](auto& r) { r.graphIdentity += 5; }, false},
        {"other precision", [](auto& r) { r.precision = 2; }, false},
    };
    for (const Case& c : cases) {
        inference::LivePortraitDecodeResult r = good();
        c.change(r);
        EXPECT_EQ(ReferenceDecodeMatchesDecoder(r, descriptor), c.matches) << c.name;
    }
}

TEST(KeyframeDecoderMatch, KeysOfTwoDecodersNeverShareAReferenceEntry) {
    inference::DecodedResultCacheKey first;
    first.source.contentIdentity = "spatial-raw-v2";
    first.completed.isReference = true;
    // The second key is a copy that differs in graph identity alone. Source and reference flag are
    // the same, so only the graph identity can keep the two apart.
    inference::DecodedResultCacheKey second = first;
    second.graphIdentity = first.graphIdentity + 1;
    inference::DecodedResultCache cache(64 * kMiB);
    inference::ReferenceDecodeResult reference;
    reference.cropLandmarks.assign(203, Point2d{1.0, 2.0});
    ASSERT_TRUE(cache.PublishReference(first, reference, {0, false, true, true}));
    // The hit on the first key shows that the entry really is stored; without it the miss below
    // would also pass on an empty cache.
    EXPECT_TRUE(cache.LookupReference(first));
    EXPECT_FALSE(cache.LookupReference(second)) << "another decoder's key finds nothing";
}

// ---- Planes and crops -----------------------------------------------------------------------------

TEST(KeyframePlanes, WorkingSizeSharesFullPlanesAndResizesSmallOnes) {
    // A plane already at 512 is wrapped, not copied, so the vector must outlive the matrix and a
    // write through either is seen by both. Row 10, column 20, channel 1 is float (10 * 512 + 20)
    // * 3 + 1 = 15421 of the buffer.
    std::vector<float> rgb(512 * 512 * 3, 0.25f);
    cv::Mat shared = PlaneAtWorkingSize(512, CV_32FC3, rgb.data());
    ASSERT_EQ(shared.size(), cv::Size(512, 512));
    shared.at<cv::Vec3f>(10, 20)[1] = 0.75f;
    EXPECT_FLOAT_EQ(rgb[(10 * 512 + 20) * 3 + 1], 0.75f) << "a 512 plane is the caller's buffer";

    // A 64 plane grows eightfold into memory of its own. Since the input is 1 everywhere, the
    // result must be 1 everywhere too, whatever the interpolation; a lower minimum would mean that
    // the resize darkens the border.
    std::vector<float> occlusion(64 * 64, 1.0f);
    const cv::Mat grown = PlaneAtWorkingSize(64, CV_32FC1, occlusion.data());
    ASSERT_EQ(grown.size(), cv::Size(512, 512));
    double low = 0.0;
    double high = 0.0;
    cv::minMaxLoc(grown, &low, &high);
    EXPECT_FLOAT_EQ(static_cast<float>(low), 1.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(high), 1.0f);
    EXPECT_NE(grown.ptr<float>(), occlusion.data());
}

TEST(KeyframePlanes, PayloadLengthsAreCheckedBeforeUse) {
    const std::vector<float> rgb(512 * 512 * 3);
    const std::vector<float> occlusion(64 * 64);
    EXPECT_TRUE(PlaneHoldsSquare(rgb, 512, 3));
    EXPECT_TRUE(PlaneHoldsSquare(occlusion, 64, 1));
    EXPECT_FALSE(PlaneHoldsSquare(occlusion, 512, 3));
    EXPECT_FALSE(PlaneHoldsSquare(std::span<const float>(rgb).first(rgb.size() - 1), 512, 3));
    // An empty plane of side 0 has the length its dimensions ask for, 0 * 0 * 1 = 0, and is still
    // refused, so comparing lengths alone is not enough.
    EXPECT_FALSE(PlaneHoldsSquare({}, 0, 1));
}

TEST(KeyframePlanes, IdentityCropTakesTheTopLeftAndBlackBeyondTheFrame) {
    // The source is wider than the 512 crop but only 300 rows high, so the crop cuts it on the
    // right and runs past it at the bottom. Each pixel carries its own position, x / 600 and y /
    // 300, so a probe that reads a shifted or transposed pixel shows it. The third channel is 0.5
    // throughout the source, which tells its black-looking corner at (0, 0) from true black beyond
    // the frame.
    cv::Mat source(300, 600, CV_32FC3);
    for (int y = 0; y < source.rows; ++y) {
        for (int x = 0; x < source.cols; ++x) source.at<cv::Vec3f>(y, x) = cv::Vec3f(x / 600.0f, y / 300.0f, 0.5f);
    }
    CropTransform identity;
    identity.imageToCrop = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    identity.cropToImage = identity.imageToCrop;
    cv::Mat crop;
    ASSERT_TRUE(SampleNeighbourCrop(false, identity, source, crop).ok());
    ASSERT_EQ(crop.size(), cv::Size(512, 512));
    // The probes are given as x, y. Row 299 is the last row of the source and must come through
    // unblended with the black below it; row 400 lies beyond the source and must be 0 in all three
    // channels.
    const std::vector<std::pair<cv::Point, cv::Vec3f>> probes = {
        {{0, 0}, {0.0f, 0.0f, 0.5f}},
        {{511, 100}, {511 / 600.0f, 100 / 300.0f, 0.5f}},
        {{200, 299}, {200 / 600.0f, 299 / 300.0f, 0.5f}},
        {{200, 400}, {0.0f, 0.0f, 0.0f}},
    };
    for (const auto& [at, expected] : probes) {
        const cv::Vec3f got = crop.at<cv::Vec3f>(at);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], expected[c], 1e-5) << at << " channel " << c;
    }
}

TEST(KeyframePlanes, CropContentHashFoldsEveryLandmark) {
    const Point2d p{1.5, -2.25};
    constexpr uint64_t kPrime = 1099511628211ull;
    // The multiplication binds tighter than the exclusive or, so this reads: seed 7 xor the bits
    // of x, times the prime, xor the bits of y, times the prime, wrapping at 64 bits. The hash
    // takes the bit patterns of the doubles, so the smallest change of a landmark changes what is
    // folded in. With no landmarks the seed comes back as it was.
    const uint64_t expected = ((7ull ^ std::bit_cast<uint64_t>(p.x)) * kPrime ^ std::bit_cast<uint64_t>(p.y)) * kPrime;
    EXPECT_EQ(CanonicalCropContentHash(7, std::vector<Point2d>{p}), expected);
    EXPECT_EQ(CanonicalCropContentHash(7, {}), 7u);
    EXPECT_NE(CanonicalCropContentHash(7, std::vector<Point2d>{p, p}), expected);
}

// ---- Texts and rules ------------------------------------------------------------------------------

TEST(KeyframeTexts, GenerationSummaryPrintsFiveFixedNumbers) {
    KeyframeMotionDiagnostics zero;
    EXPECT_EQ(FormatKeyframeGenerationDiagnostics(0.0, 0.0, zero, 0.0), "0.000000:0.000000:0.000000:0.000000:0.000000");
    KeyframeMotionDiagnostics motion;
    motion.fitAmount = 0.125;
    motion.regionSupport = 2.5;
    motion.fitWeight = 99.0;  // not part of the summary
    // The printed order is not the argument order: the last argument, 0.75, comes fourth, ahead of
    // the region support of 2.5 taken from the diagnostics. Distinct values in all five places
    // make a swap visible.
    EXPECT_EQ(FormatKeyframeGenerationDiagnostics(1.0, 0.5, motion, 0.75),
              "1.000000:0.500000:0.125000:0.750000:2.500000");
}

TEST(KeyframeTexts, RetryableRejectionsAreJudgedBeforeTheParenthesis) {
    // The reasons marked false are final and are matched exactly, on the text before an opening
    // parenthesis: the motion-fit entry is recognized despite its detail. Anything else can be
    // retried, including the empty text, a capital letter or a trailing blank. A new final reason
    // must therefore be added to the rule, or it will be retried.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"appearance", false},
        {"motion-fit(\"too little trusted motion\")", false},
        {"source-cut", false},
        {"unavailable", false},
        {"face-bridged", false},
        {"face-unavailable", false},
        {"face-association", false},
        {"controls-or-detection-region", false},
        {"incompatible-without-consumer", false},
        {"Appearance", true},
        {"appearance ", true},
        {"", true},
        {"cancelled", true},
        {"flow", true},
        {"flow-confidence", true},
        {"footage-trust", true},
        {"edit-flow", true},
        {"detail-sampling", true},
        {"decode-or-provider", true},
        {"map", true},
    };
    for (const auto& [reason, retryable] : cases) {
        EXPECT_EQ(detail::IsRetryableReferenceRejection(reason), retryable) << '"' << reason << '"';
    }
}

TEST(KeyframeTexts, RegionSettingsChooseTheFeatures) {
    struct Case {
        int32_t region;
        int32_t mode;
        int32_t eyes;
        int32_t mouth;
    };
    // Region 0 selects mode 1 with no features. The others use mode 2, where 1 brings the eyes, 2
    // the mouth and 3 both, as if the region were a pair of bits. Expand and feather pass through
    // unchanged.
    for (const Case& c : std::vector<Case>{{0, 1, 0, 0}, {1, 2, 1, 0}, {2, 2, 0, 1}, {3, 2, 1, 1}}) {
        const FaceRegionMaskSettings s = KeyframeRegionMaskSettings(c.region, 12.0, 4.0);
        EXPECT_EQ(s.mode, c.mode) << c.region;
        EXPECT_EQ(s.eyeLeft, c.eyes) << c.region;
        EXPECT_EQ(s.eyeRight, c.eyes) << c.region;
        EXPECT_EQ(s.mouth, c.mouth) << c.region;
        EXPECT_EQ(s.brows + s.nose + s.cheeks + s.jaw + s.forehead + s.output, 0) << c.region;
        EXPECT_DOUBLE_EQ(s.expand, 12.0);
        EXPECT_DOUBLE_EQ(s.feather, 4.0);
    }
}

TEST(KeyframeTexts, AFarKeyframeFaceHasNoAssociation) {
    CropTransform render;
    render.centre = {300.0, 300.0};
    render.extent = 200.0;
    CropTransform far = render;
    // Five extents to the side: the centre moves from x = 300 to x = 1300 with the size unchanged,
    // so distance alone must bring the association down to zero or below.
    far.centre = {300.0 + 5.0 * 200.0, 300.0};
    EXPECT_LE(KeyframeCropAssociation(render, far), 0.0);
    EXPECT_GT(KeyframeCropAssociation(render, render), 0.0);
    CropTransform degenerate;
    EXPECT_EQ(KeyframeCropAssociation(degenerate, render), 0.0);
}

TEST(KeyframeMotion, CancelledAndFailedFlowsGiveTheirReasons) {
    cv::Mat a(512, 512, CV_32FC3);
    cv::randu(a, 0.0, 1.0);
    const cv::Mat b = a.clone();
    const cv::Mat region = cv::Mat::ones(512, 512, CV_32FC1);
    struct Case {
        const char* name;
        cv::Mat first;
        CancelCallback stop;
        std::string reason;
    };
    // In the first case the two crops are identical and textured, so nothing but the stop callback
    // can end the measurement. In the second the callback never stops it, and the 8 by 8 crop,
    // which does not match the 512 one beside it, makes the flow itself fail.
    const std::vector<Case> cases = {
        {"stop before the flow", a, [] { return true; }, "cancelled"},
        {"unusable crop", cv::Mat(8, 8, CV_32FC3, cv::Scalar::all(0.5)), [] { return false; }, "flow"},
    };
    for (const Case& c : cases) {
        cv::Mat flow;
        cv::Mat reuse;
        KeyframeMotionDiagnostics diagnostics;
        double trust = -1.0;
        const MeasureKeyframeMotion measure(c.stop, nullptr);
        EXPECT_EQ(measure(c.first, b, region, flow, reuse, diagnostics, trust), c.reason) << c.name;
    }
}

// A flat crop (plain skin) with one textured feature, and the same crop with the feature moved by a
// known shift: the flow finds the shift on the feature and nothing on the flat skin, where it carries
// no information. The carried motion is the feature's shift, at the feature and over the flat skin
// around it, though the flat skin fills nine tenths of the crop.
TEST(KeyframeMotion, FollowsTheTexturedFeatureNotTheFlatSkinAroundIt) {
    const cv::Vec2f shift(-4.5f, 1.5f);
    const cv::Rect feature(176, 176, 160, 160);
    cv::Mat texture(feature.size(), CV_32FC3);
    // The fixed seed gives the same texture on every run. The blur turns pixel noise into
    // structure that survives a shift by half a pixel, and the factor 3 below wins back part of
    // the contrast the blur takes away.
    cv::RNG random(7);
    random.fill(texture, cv::RNG::UNIFORM, cv::Scalar::all(-0.15), cv::Scalar::all(0.15));
    cv::GaussianBlur(texture, texture, cv::Size(), 2.0);
    cv::Mat current(512, 512, CV_32FC3, cv::Scalar(0.8, 0.65, 0.55));
    current(feature) += texture * 3.0;
    // warpAffine reads this matrix as the way from source to destination, so what is at (256, 256)
    // in the current crop lies at (251.5, 257.5) in the keyframe. The flow from the current crop
    // to the keyframe is thus the shift itself, with its sign. Replicating the border fills the
    // uncovered strip with skin colour, where black would add a false edge.
    const cv::Mat translation = (cv::Mat_<double>(2, 3) << 1.0, 0.0, shift[0], 0.0, 1.0, shift[1]);
    cv::Mat keyframe;
    cv::warpAffine(current, keyframe, translation, current.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    // The region takes in the whole crop, so the mask does not keep the flat skin out; the
    // measurement has to discount it by itself.
    const cv::Mat region = cv::Mat::ones(512, 512, CV_32FC1);

    cv::Mat flow;
    cv::Mat reuse;
    KeyframeMotionDiagnostics diagnostics;
    double trust = 0.0;
    const MeasureKeyframeMotion measure([] { return false; }, nullptr);
    // An empty reason means success. The test has to stop here on any other, as the flow matrix
    // read below may not have been filled.
    ASSERT_EQ(measure(current, keyframe, region, flow, reuse, diagnostics, trust), "");
    // The dense flow itself reads the feature's shift about a tenth short; flat skin trusted as
    // measured motion would pull the fit to about no motion at all.
    constexpr double kTolerance = 1.0;
    // Both parts of the shift, 4.5 and 1.5, are larger than the tolerance of 1, so a fit that
    // finds no motion fails on either axis.
    EXPECT_NEAR(diagnostics.translationX, shift[0], kTolerance);
    EXPECT_NEAR(diagnostics.translationY, shift[1], kTolerance);
    // the feature's centre, its corner and the flat skin between the feature and the crop's edge
    for (const cv::Point p : {cv::Point(256, 256), cv::Point(180, 180), cv::Point(420, 300), cv::Point(256, 80)}) {
        const cv::Vec2f carried = flow.at<cv::Vec2f>(p);
        EXPECT_NEAR(carried[0], shift[0], kTolerance) << p;
        EXPECT_NEAR(carried[1], shift[1], kTolerance) << p;
    }
}

// ---- Through the render exchange ----------------------------------------------------------------

ProductionRenderArguments SequentialFrame(double time) {
    ProductionRenderArguments arguments = FinalRender();
    arguments.time = time;
    // The clip has to reach past the rendered frame for keyframes to exist after it: a render of
    // frame 8 with interval 4 also uses frame 12.
    arguments.sourceLastFrame = 20.0;
    return arguments;
}

std::map<std::string, double> Stabilized(double strength) {
    // Interval 4 puts the keyframes on frames 0, 4, 8 and so on. Strength is the only thing
    // callers vary, so a render at strength 0 serves as the plain counterpart of one at 50.
    return {{"smile", 1.0},
            {"temporal_stabilize", 1.0},
            {"keyframe_stabilizer", strength},
            {"keyframe_interval", 4.0},
            {"keyframe_small_faces", 1.0}};
}

TEST_F(RenderAttemptTest, AKeyframeFrameIsStabilizedByItsOwnGenerationAndChangesOnlyTheFace) {
    ReadyRenderer renderer(256 * kMiB);
    HostFrame source = FaceFrame();
    HostFrame plain(640, 640, 4, 9.0f);
    ASSERT_TRUE(Serve(renderer, SequentialFrame(4.0), source, plain, Stabilized(0.0)).status.ok());

    // A second renderer with caches of its own, so the stabilized render cannot pick up anything
    // the plain one left behind.
    ReadyRenderer stabilizedRenderer(256 * kMiB);
    HostFrame stabilized(640, 640, 4, 9.0f);
    LogLines log;
    const auto served = Serve(stabilizedRenderer, SequentialFrame(4.0), source, stabilized, Stabilized(50.0));
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    const std::vector<std::string> lines = log.StartingWith("render keyframe_stabilizer ");
    // One render writes one stabilizer line. This must be an assertion that ends the test, because
    // lines[0] does not exist when the line is missing.
    ASSERT_EQ(lines.size(), 1u);
    for (const char* part : {"render keyframe_stabilizer strength=50.000000 size_share=", " placement=every_n",
                             " manual_keyframes=0 interval=4 offset=0 region=0",
                             // the keyframes at frames 0 and 8 are localized in their own frames and
                             // carried to frame 4 beside its own generation
                             " keyframes=3 applied=1",
                             // the uniform cubic B-spline at a knot weighs 1/6, 4/6, 1/6
                             " shares=-4:0.166667,0:0.666667,4:0.166667", " keyframe_frame_trust=1.000000 ",
                             " k-4=", " k0=", " k4=", " alignment_accepted=", " status=ok"}) {
        EXPECT_TRUE(Contains(lines[0], part)) << part << " in " << lines[0];
    }
    EXPECT_FALSE(Contains(lines[0], "unavailable")) << lines[0];
    EXPECT_FALSE(Contains(lines[0], ":flows_ms=")) << "no edit-flow worker without UHD detail: " << lines[0];

    // Outside the face crop the two renders are the same source pixels.
    size_t outsideDifferences = 0;
    for (int y = 0; y < 640; ++y) {
        for (int x = 0; x < 640; ++x) {
            // Leaves out the square from 125 to 523 on both axes. Everything else is compared for
            // exact equality in all four channels, and the differences are counted so that a
            // failure reports one number and not one message per component.
            const bool nearFace = std::abs(x - 324) < 200 && std::abs(y - 324) < 200;
            if (nearFace) continue;
            for (int c = 0; c < 4; ++c) {
                if (plain.At(x, y)[c] != stabilized.At(x, y)[c]) ++outsideDifferences;
            }
        }
    }
    EXPECT_EQ(outsideDifferences, 0u);
}

TEST_F(RenderAttemptTest, TheSecondRenderOfAKeyframeFindsBothReferencesInTheCaches) {
    ReadyRenderer renderer(256 * kMiB);
    HostFrame source = FaceFrame();
    HostFrame first(640, 640, 4, 9.0f);
    ASSERT_TRUE(Serve(renderer, SequentialFrame(8.0), source, first, Stabilized(50.0)).status.ok());
    HostFrame second(640, 640, 4, 9.0f);
    // Capturing starts after the first render, so the single line expected below belongs to the
    // second.
    LogLines log;
    // Another grain mix keeps the second render from replaying the first one's completed result,
    // while every reference it needs stays the same.
    std::map<std::string, double> again = Stabilized(50.0);
    again["plate_grain_mix"] = 0.5;
    ASSERT_TRUE(Serve(renderer, SequentialFrame(8.0), source, second, again).status.ok());
    const std::vector<std::string> lines = log.StartingWith("render feature_references ");
    ASSERT_EQ(lines.size(), 1u);
    // Three keyframes (frames 4, 8 and 12), each with its neutral and its edited reference.
    EXPECT_EQ(lines[0], "render feature_references raw_cache_hits=6 raw_decodes=0 live_reuses=0 source_prepares=0");
}

TEST_F(RenderAttemptTest, KeyframesWithoutNeighbourStorageAreRejectedAsUnavailable) {
    ReadyRenderer renderer(256 * kMiB);
    HostFrame source = FaceFrame();
    HostFrame output(640, 640, 4, 9.0f);
    LogLines log;
    // Every other frame the host lends has another size, so no keyframe neighbour is kept.
    HostFrame smaller(320, 320, 4, 0.25f);
    // The callback captures the small frame by reference, so that frame has to live until the
    // render returns. Frame 6 lies between the keyframes at 4 and 8, which are the offsets -2 and
    // 2 in the log; being no keyframe, it has no generation of its own and its trust reads none.
    const FrameAtTime otherSize = [&smaller](double time) { return time == 6.0 ? nullptr : &smaller; };
    ASSERT_TRUE(Serve(renderer, SequentialFrame(6.0), source, output, Stabilized(50.0), {}, otherSize).status.ok());
    const std::vector<std::string> lines = log.StartingWith("render keyframe_stabilizer ");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_TRUE(Contains(line, " keyframes=0 applied=0 ")) << line;
    EXPECT_TRUE(Contains(line, " rejected=offset")) << "no leading blank: " << line;
    EXPECT_TRUE(Contains(line, "offset-2=unavailable")) << line;
    EXPECT_TRUE(Contains(line, "offset2=unavailable")) << line;
    EXPECT_TRUE(Contains(line, " keyframe_frame_trust=none ")) << line;
    // Losing every keyframe is not an error: the render succeeds and the stabilizer still reports
    // ok, with nothing applied.
    EXPECT_TRUE(Contains(line, " status=ok")) << line;
    EXPECT_TRUE(log.StartingWith("render feature_references ").empty()) << "no reference was looked at";
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// With UHD detail always on the photographed detail is preserved, so every accepted keyframe gets
// an edit-flow worker, joined before the line is written.
TEST_F(RenderAttemptTest, PreservedDetailRunsTheEditFlowWorkerBeforeTheLineIsWritten) {
    ReadyRenderer renderer(256 * kMiB);
    HostFrame source = FaceFrame();
    std::map<std::string, double> settings = Stabilized(50.0);
    settings["uhd_detail_reprojection"] = 2.0;
    HostFrame first(640, 640, 4, 9.0f);
    LogLines log;
    ASSERT_TRUE(Serve(renderer, SequentialFrame(4.0), source, first, settings).status.ok());
    HostFrame second(640, 640, 4, 9.0f);
    // Another grain mix keeps the second render from replaying the first one's completed result,
    // so that its keyframes are built again from what the first one stored.
    std::map<std::string, double> again = settings;
    again["plate_grain_mix"] = 0.5;
    ASSERT_TRUE(Serve(renderer, SequentialFrame(4.0), source, second, again).status.ok());
    const std::vector<std::string> lines = log.StartingWith("render keyframe_stabilizer ");
    // The log spans both renders, so the first line is the first render's and the second the
    // repeat's. The first must show computed flows and no reuse, as its renderer had nothing
    // stored; the second must show the reuse.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(Contains(lines[0], ":flows_ms=")) << lines[0];
    EXPECT_FALSE(Contains(lines[0], ":edit_flow_reuse")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], " keyframes=3 applied=1 ")) << lines[0];
    EXPECT_FALSE(Contains(lines[0], " edit_flow_amount=0.000000 ")) << "the carried edit flow is blended: " << lines[0];
    EXPECT_TRUE(Contains(lines[1], ":edit_flow_reuse")) << "the second render reuses the stored flow: " << lines[1];
    EXPECT_TRUE(Contains(lines[1], ":registration_reuse")) << lines[1];
    EXPECT_TRUE(Contains(lines[0], " registration_carried=1 ")) << lines[0];
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

TEST(KeyframePlanes, AWrongSizedKeyframePayloadIsRefusedForItsPlane) {
    const auto reference = [](size_t rgb, size_t occlusion) {
        auto r = std::make_shared<inference::ReferenceDecodeResult>();
        r->rgb.assign(rgb, 0.5f);
        r->occlusion.assign(occlusion, 1.0f);
        return std::shared_ptr<const inference::ReferenceDecodeResult>(r);
    };
    // The raw reference supplies the neutral planes and the live one the edited planes. Writing
    // through input relies on a new generation already holding an input object. Either reference
    // may be null, which one case below uses.
    const auto generation = [](std::shared_ptr<const inference::ReferenceDecodeResult> raw,
                               std::shared_ptr<const inference::ReferenceDecodeResult> live) {
        KeyframeGeneration g;
        g.input->raw = std::move(raw);
        g.input->live = std::move(live);
        return g;
    };
    const auto full = reference(512 * 512 * 3, 64 * 64);
    const auto shortRgb = reference(512 * 512 * 3 - 3, 64 * 64);
    const auto shortOcclusion = reference(512 * 512 * 3, 64 * 63);
    const std::vector<float> rgb(512 * 512 * 3);
    const std::vector<float> occlusion(64 * 64);
    struct Case {
        const char* name;
        std::vector<KeyframeGeneration> accepted;
        KeyframePlane plane;
        std::span<const float> current;
        bool ok;
    };
    // Only the plane asked for is checked, but in every accepted keyframe and in the current frame
    // too. A raw picture one pixel short is thus accepted for the edited plane and refused for the
    // neutral one, and a short occlusion is found even in the second keyframe. The spans point
    // into the vectors above, which must stay alive and unresized while the cases run.
    const std::vector<Case> cases = {
        {"full planes", {generation(full, full)}, KeyframePlane::EditedRgb, rgb, true},
        {"short edited rgb", {generation(full, shortRgb)}, KeyframePlane::EditedRgb, rgb, false},
        {"short raw rgb only matters for the neutral plane",
         {generation(shortRgb, full)},
         KeyframePlane::EditedRgb,
         rgb,
         true},
        {"short raw rgb", {generation(shortRgb, full)}, KeyframePlane::NeutralRgb, rgb, false},
        {"short occlusion in the second keyframe",
         {generation(full, full), generation(full, shortOcclusion)},
         KeyframePlane::EditedOcclusion,
         occlusion,
         false},
        {"missing reference", {generation(nullptr, full)}, KeyframePlane::NeutralOcclusion, occlusion, false},
        {"short current plane",
         {generation(full, full)},
         KeyframePlane::EditedRgb,
         std::span<const float>(rgb).first(rgb.size() - 1),
         false},
    };
    for (const Case& c : cases) {
        const Status status = CheckKeyframePlanePayloads(c.accepted, c.plane, c.current);
        EXPECT_EQ(status.ok(), c.ok) << c.name;
        if (!c.ok) {
            // Whatever the cause, the answer is the same code and text, so callers learn that a
            // payload is unusable but not which one.
            EXPECT_EQ(status.code, StatusCode::InvalidArgument) << c.name;
            EXPECT_EQ(status.message, "keyframe payload") << c.name;
        }
    }
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// Points on a circle of radius 40 around (300, 200), as many as asked for.
std::vector<Point2d> Ring(size_t count) {
    std::vector<Point2d> points;
    for (size_t i = 0; i < count; ++i) {
        // The angle goes once round and stops one step short of the start, so no point occurs
        // twice: a count of 4 gives (340, 200), (300, 240), (260, 200) and (300, 160). A count of
        // 0 gives no points.
        const double a = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(count);
        points.push_back({300.0 + 40.0 * std::cos(a), 200.0 + 40.0 * std::sin(a)});
    }
    return points;
}

TEST(KeyframeNeighbours, LocalizationAnswersInTheirOrder) {
    const Status ok = Status::Success();
    const Status failed = Status::Error(StatusCode::InferenceFailed, "detector failed");
    const Status cancelled = Status::Error(StatusCode::Cancelled, "cancelled");
    const std::vector<Point2d> none;
    const std::vector<Point2d> collapsed(203, Point2d{10.0, 10.0});
    struct Case {
        const char* name;
        bool stop;
        Status localized;
        bool found;
        std::vector<Point2d> landmarks;
        std::string reason;
    };
    // Each case spoils one input and leaves the others good, so the reason can come from that
    // input alone. A cancelled localization reports cancelled and not localization, which keeps a
    // stopped render apart from a failed detector. The collapsed cloud has a valid count of 203
    // and passes that check, but all its points coincide, so no crop can be laid around it.
    const std::vector<Case> cases = {
        {"stop wins", true, ok, true, Ring(203), "cancelled"},
        {"cancelled localization", false, cancelled, true, Ring(203), "cancelled"},
        {"failed localization", false, failed, true, Ring(203), "localization"},
        {"no face", false, ok, false, Ring(203), "face-unavailable"},
        {"105 landmarks", false, ok, true, Ring(105), "landmarks"},
        {"no landmarks", false, ok, true, none, "landmarks"},
        {"a point cloud of no extent", false, ok, true, collapsed, "face-association"},
    };
    for (const Case& c : cases) {
        CropTransform crop;
        EXPECT_EQ(LocalizedNeighbourReason(c.stop, c.localized, c.found, c.landmarks, crop), c.reason) << c.name;
    }
    // Both landmark counts, 106 and 203, are accepted. An empty reason also promises that the crop
    // has been filled in, which the positive extent shows.
    for (size_t count : {size_t{106}, size_t{203}}) {
        CropTransform crop;
        EXPECT_EQ(LocalizedNeighbourReason(false, ok, true, Ring(count), crop), "") << count;
        EXPECT_GT(crop.extent, 0.0) << count;
    }
}

}  // namespace
}  // namespace velmora::native
