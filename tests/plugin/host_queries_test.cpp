/*
 * Checks the answers the plugin gives when a host asks whether a frame is unchanged, which frames
 * it needs and which clip formats it wants, and what it does on a purge or an edit. The first
 * tests call the decision functions directly, and the next one purges a renderer whose caches were
 * filled by hand. The rest go through a headless host, first with an uncertified instance and then
 * with one whose project carries rights parameters. Certification comes before the other rules:
 * without it the host gets default answers and a window of one frame. Settings stay on an
 * instance, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "motion/FlowPairCache.h"
#include "plugin/HostQueryDecisionsInternal.h"
#include "rights/RightsCertification.h"
#include "runtime/RuntimeAdmission.h"
#include "tests/plugin/PluginTestSupport.h"

namespace velmora::plugintest {
namespace {

using inference::VelmoraParameters;

// ---- Decision rules ------------------------------------------------------------------------

VelmoraParameters Smiling() {
    // One control away from its default is enough to count as an edit. Tests pass {} where they
    // want no edit.
    VelmoraParameters controls;
    controls.smile = 0.5;
    return controls;
}

// The first rule that applies decides. A mask is requested when its mode is not 0 and either the
// overlay is on or the output is not 0; it gives None even with the guide on, as in "mask into
// alpha". Next the guide rejects identity, even at zero mix. After that a frame is unchanged if
// the mix is zero or the controls are untouched.
TEST(RenderIdentityDecision, FollowsTheMaskThenTheGuideThenTheEdit) {
    struct Case {
        const char* name;
        RenderIdentityInputs inputs;
        bool identity;
        RenderIdentityDecision decision;
        // Expected where the frame is unchanged because nothing was edited. An edit hidden by a
        // zero mix is also identity but must leave the last visible result alone.
        bool clearLastVisible;
    };
    // Arguments go by position: mix, guide, controls, overlay, mask mode, mask output. The last
    // two are both int, so swapping them compiles without complaint.
    const auto inputs = [](double mix, bool guide, VelmoraParameters controls, bool overlay, int mode, int output) {
        RenderIdentityInputs in;
        in.mix = mix;
        in.showFaceDetectableRegion = guide;
        in.controls = controls;
        in.maskOverlay = overlay;
        in.maskMode = mode;
        in.maskOutput = output;
        return in;
    };
    // NaN is unequal to every number, the default included, so this control must count as an edit
    // and not slip through as identity.
    VelmoraParameters notFinite;
    notFinite.blink = std::numeric_limits<double>::quiet_NaN();
    // The last case is the counterpart: with untouched controls the frame is unchanged whatever
    // the mix, so a mix of NaN does no harm.
    const std::vector<Case> cases = {
        {"defaults", inputs(1.0, false, {}, false, 0, 0), true, RenderIdentityDecision::Identity, true},
        {"edit at zero mix", inputs(0.0, false, Smiling(), false, 0, 0), true, RenderIdentityDecision::Identity, false},
        {"edit at half mix", inputs(0.5, false, Smiling(), false, 0, 0), false,
         RenderIdentityDecision::NonDefaultControl, false},
        {"guide with defaults", inputs(1.0, true, {}, false, 0, 0), false,
         RenderIdentityDecision::RejectedForFaceDetectableRegion, false},
        {"guide at zero mix", inputs(0.0, true, Smiling(), false, 0, 0), false,
         RenderIdentityDecision::RejectedForFaceDetectableRegion, false},
        {"mask into alpha", inputs(1.0, true, {}, false, 2, 1), false, RenderIdentityDecision::None, false},
        {"mask overlay", inputs(0.0, false, {}, true, 1, 0), false, RenderIdentityDecision::None, false},
        {"overlay without a mask", inputs(1.0, false, {}, true, 0, 1), true, RenderIdentityDecision::Identity, true},
        {"mask without output", inputs(1.0, false, {}, false, 1, 0), true, RenderIdentityDecision::Identity, true},
        {"a control that is not finite", inputs(1.0, false, notFinite, false, 0, 0), false,
         RenderIdentityDecision::NonDefaultControl, false},
        {"an untouched edit at a mix that is not finite",
         inputs(std::numeric_limits<double>::quiet_NaN(), false, {}, false, 0, 0), true,
         RenderIdentityDecision::Identity, true},
    };
    for (const Case& c : cases) {
        const RenderIdentityAnswer answer = DecideRenderIdentity(c.inputs);
        EXPECT_EQ(answer.identity, c.identity) << c.name;
        EXPECT_EQ(answer.decision, c.decision) << c.name;
        EXPECT_EQ(answer.clearLastVisibleAtTime, c.clearLastVisible) << c.name;
    }
}

// The function returns whether the decision is news compared with the one held in the atomic,
// which it updates itself.
TEST(RenderIdentityDecision, IsReportedOnlyWhenItChanges) {
    // A starting value that matches no earlier decision, so that the first Identity counts as a
    // change.
    std::atomic<int32_t> last{-1};
    using D = RenderIdentityDecision;
    // None is neither reported nor remembered. After NonDefaultControl and None, a second
    // NonDefaultControl is still no change; had None been stored, that step would return true. The
    // steps share one atomic and so depend on their order.
    const std::vector<std::pair<D, bool>> steps = {
        {D::Identity, true},
        {D::Identity, false},
        {D::NonDefaultControl, true},
        {D::None, false},
        {D::NonDefaultControl, false},
        {D::Identity, true},
        {D::RejectedForFaceDetectableRegion, true},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(RecordRenderIdentityDecision(last, steps[i].first), steps[i].second) << "step " << i;
    }
    // The host tests further down expect these same texts in the log, so a new wording has to be
    // made in both places.
    EXPECT_STREQ(RenderIdentityDecisionText(D::Identity), "identity true");
    EXPECT_STREQ(RenderIdentityDecisionText(D::NonDefaultControl), "identity false: non-default control");
    EXPECT_STREQ(RenderIdentityDecisionText(D::RejectedForFaceDetectableRegion),
                 "render identity rejected for face detectable region guide");
}

// The arguments are whether a mask is requested, the mix and the controls. True means that the
// source passes through and the requested frame is all that is needed. A mask forces false even at
// zero mix with no edit.
TEST(DeclaredFramesPassThrough, TheMaskKeepsTheWindowOtherwiseAZeroMixOrNoEditShrinksIt) {
    EXPECT_FALSE(DeclaredFramesPassThrough(true, 0.0, {}));
    EXPECT_TRUE(DeclaredFramesPassThrough(false, -0.25, Smiling()));  // at or below zero, unlike identity
    EXPECT_TRUE(DeclaredFramesPassThrough(false, 0.0, Smiling()));
    EXPECT_TRUE(DeclaredFramesPassThrough(false, 0.5, {}));
    EXPECT_FALSE(DeclaredFramesPassThrough(false, 0.5, Smiling()));
    // Here the order is overlay, mode, output. Mode 0 means no mask, whatever the other two say,
    // and a mask with neither overlay nor output is not requested either.
    EXPECT_TRUE(MaskOutputRequested(true, 1, 0));
    EXPECT_TRUE(MaskOutputRequested(false, 2, 1));
    EXPECT_FALSE(MaskOutputRequested(true, 0, 1));
    EXPECT_FALSE(MaskOutputRequested(false, 2, 0));
}

// ---- The renderer's purge ------------------------------------------------------------------

// A renderer with something in every cache the purge empties.
class FilledRenderer : public native::ProductionRenderer {
public:
    // Derives from the renderer to reach its cache members. GoogleTest's fatal ASSERT macros
    // cannot be used in a constructor, so the checks here are EXPECT and filling goes on after a
    // failure.
    FilledRenderer() {
        // Has to come first, because the lines below go straight through the cache pointers.
        InitializeProcessingCaches(8u << 20);
        Cache::Key key;
        // Uses the epoch the cache has now, which the purge is expected to raise by one.
        key.epoch = analysisCache->Epoch();
        key.sourceContentIdentity = "frame-3";
        key.time = 3.0;
        analysisCache->Insert(key, std::make_shared<const Cache::Value>());
        inference::DecodedResultCacheKey faceKey;
        faceKey.source.contentIdentity = "face-3";
        inference::LivePortraitDecodeResult decodedFace;
        // 512 * 512 * 3 is 786,432 floats: three channels for each pixel of a 512-pixel square.
        decodedFace.rgb.assign(512 * 512 * 3, 0.5f);
        decodedFace.occlusion.assign(inference::kOcclusionValueCount, 1.0f);
        // The face is moved into the cache and must not be used afterwards, which is why the
        // frame-local entry below builds its own.
        decodedResults->Publish(faceKey, std::move(decodedFace), {0, false, true, true});
        MaskPreviewKey previewKey;
        previewKey.cacheEpoch = maskPreviews->Epoch();
        previewKey.components = 4;
        // 64 floats, that is 4 by 4 pixels with 4 components. The size, the rectangle and the
        // component count passed below have to agree with this.
        std::vector<float> previewPixels(4 * 4 * 4, 0.5f);
        MaskPreviewCache::Settled settled;
        settled.decodedSize = 4;
        // Checked because a refused store would leave this cache empty and make the purge look
        // successful.
        EXPECT_TRUE(maskPreviews->StoreSettled(previewKey, 1, settled,
                                               {previewPixels.data(), 4 * 4 * 4, {0, 0, 4, 4}, 4}, {0, 0, 4, 4}, true));
        lastVisible->StoreSettled(0, "frame-3", 3.0, {}, CropTransform{}, 1,
                                  std::make_shared<const inference::LivePortraitDecodeResult>(), {}, 0.0, 0.0, true);
        TemporalCache::ValuePointer reserved;
        // Takes a reservation under the current generation and publishes no value for it, so this
        // cache holds no finished result when the purge comes.
        temporalCache->TryLookupOrReserve(temporalCache->CurrentGeneration(), TemporalKey{}, reserved);
        WarpedMaskCacheKey maskKey;
        EXPECT_TRUE(MakeWarpedMaskCacheKey({1, 0, 0, 0, 1, 0, 0, 0, 1}, 4, 0, 0, 4, 4, maskKey).ok());
        std::shared_ptr<const WarpedMaskSnapshot> mask;
        // The callback fills the snapshot when the key is not cached yet, and the finished mask
        // comes back through the last argument.
        const Status made = warpedMasks->LookupOrCreate(
            maskKey,
            [](WarpedMaskSnapshot& snapshot) {
                snapshot.width = 4;
                snapshot.height = 4;
                // One value per pixel, 4 * 4 = 16, to match the width and height set above.
                snapshot.values.assign(16, 1.0f);
                return Status::Success();
            },
            mask);
        EXPECT_TRUE(made.ok()) << made.message;

        ShotSignatures::Key signatureKey;
        // The generation appears in the key and again as an argument to Publish, and both must
        // come from the same reading.
        signatureKey.generation = shotSignatures->CurrentGeneration();
        shotSignatures->Publish(signatureKey.generation, signatureKey, std::make_shared<ShotSignatures::Value>());
        inference::DecodedResultCacheKey referenceKey;
        referenceKey.source.contentIdentity = "reference-3";
        referenceSources->Insert(referenceKey, std::make_shared<const inference::PreparedSource>());
        inference::LivePortraitDecodeResult localFace;
        localFace.rgb.assign(512 * 512 * 3, 0.25f);
        localFace.occlusion.assign(inference::kOcclusionValueCount, 1.0f);
        // The same kind of cache as decodedResults but a separate object, so the purge has to
        // empty both. The key is shared with referenceSources without conflict, since that is yet
        // another cache.
        frameLocalReferences->Publish(referenceKey, std::move(localFace), {0, false, true, true});
        // Keeps a reference to the support beyond the purge. The purge test needs it to tell a
        // rebuilt support from the cached one.
        support = Support();
        EXPECT_NE(support, nullptr);
        DenseFlowPairKey flowKey;
        flowKey.firstIdentity = "frame-2";
        flowKey.secondIdentity = "frame-3";
        flowKey.cropSize = 8;
        // Two float channels per pixel, 8 by 8 to match cropSize. The same field serves for both
        // flow arguments.
        const cv::Mat flow(8, 8, CV_32FC2, cv::Scalar(0.5f, 0.5f));
        // This cache is reached through a function and not through the renderer, so it may hold
        // pairs from elsewhere. That is why the purge test asks for more than zero entries instead
        // of exactly one.
        EXPECT_TRUE(ProcessDenseFlowPairCache().Publish(flowKey, flow, flow));
    }

    // The anatomical support of a square face on the identity crop, through the renderer's cache.
    std::shared_ptr<const cv::Mat> Support() {
        // The input is the same on every call, so a second call must return the cached object
        // until a purge drops it. The square runs from 200 to 312, which centres it at 256, the
        // middle of the 512 crop.
        CropTransform crop;
        crop.imageToCrop = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        // The two matrices have to be inverses of each other, and the identity is its own inverse.
        crop.cropToImage = crop.imageToCrop;
        crop.extent = 512.0;
        const std::vector<Point2d> square = {{200, 200}, {312, 200}, {312, 312}, {200, 312}};
        std::shared_ptr<const cv::Mat> built;
        const Status status = uhdAnatomicalSupport->Lookup(crop, square, built);
        EXPECT_TRUE(status.ok()) << status.message;
        return built;
    }
    size_t ReferenceSourceCount() {
        // Reads the container directly and therefore takes the cache's own mutex. The size is
        // copied out before the lock is released.
        std::lock_guard<std::mutex> lock(referenceSources->mutex);
        return referenceSources->entries.size();
    }

    // Shared ownership keeps the matrix alive after the cache has let go of it.
    std::shared_ptr<const cv::Mat> support;

    // These accessors follow the cache pointer at each call, so a test sees the current object and
    // not one remembered from before the purge.
    Cache& Analysis() { return *analysisCache; }
    inference::DecodedResultCache& Decoded() { return *decodedResults; }
    MaskPreviewCache& MaskPreview() { return *maskPreviews; }
    LastVisible& Visible() { return *lastVisible; }
    TemporalCache& Temporal() { return *temporalCache; }
    WarpedMaskCache& WarpedMasks() { return *warpedMasks; }
    ShotSignatures& Signatures() { return *shotSignatures; }
    inference::DecodedResultCache& FrameLocal() { return *frameLocalReferences; }
};

// Fills, purges and then checks each cache. The assertions before the purge are preconditions: a
// count of zero afterwards proves nothing unless it was above zero before.
TEST(RendererPurge, EmptiesEveryCacheAndAdvancesItsGenerations) {
    FilledRenderer renderer;
    ASSERT_EQ(renderer.Analysis().EntryCount(), 1u);
    ASSERT_GT(renderer.Analysis().HighWaterBytes(), 0u);
    ASSERT_EQ(renderer.Decoded().GetStats().entries, 1u);
    ASSERT_GT(renderer.MaskPreview().Bytes(), 0u);
    ASSERT_EQ(renderer.WarpedMasks().Statistics().entries, 1u);
    // The counters are read before the purge, so that the checks can demand a rise of exactly one
    // without assuming where they start.
    const uint64_t analysisEpoch = renderer.Analysis().Epoch();
    const uint64_t maskEpoch = renderer.MaskPreview().Epoch();
    const uint64_t temporalGeneration = renderer.Temporal().CurrentGeneration();
    const uint64_t signatureGeneration = renderer.Signatures().CurrentGeneration();
    ASSERT_EQ(renderer.Signatures().EntryCount(), 1u);
    ASSERT_EQ(renderer.ReferenceSourceCount(), 1u);
    ASSERT_EQ(renderer.FrameLocal().GetStats().entries, 1u);
    // Pointer equality, not equal contents: the second lookup must return the very object that the
    // constructor stored.
    ASSERT_EQ(renderer.Support(), renderer.support) << "the support is cached";
    ASSERT_GT(ProcessDenseFlowPairCache().Count(), 0u);

    renderer.Purge();

    EXPECT_EQ(renderer.Analysis().Epoch(), analysisEpoch + 1);
    EXPECT_EQ(renderer.Analysis().EntryCount(), 0u);
    EXPECT_EQ(renderer.Analysis().Bytes(), 0u);
    // The recorded peaks go back to zero along with the current counts.
    EXPECT_EQ(renderer.Analysis().HighWaterEntries(), 0u);
    EXPECT_EQ(renderer.Analysis().HighWaterBytes(), 0u);
    EXPECT_EQ(renderer.Decoded().GetStats().entries, 0u);
    EXPECT_EQ(renderer.MaskPreview().Epoch(), maskEpoch + 1);
    EXPECT_EQ(renderer.MaskPreview().Bytes(), 0u);
    EXPECT_EQ(renderer.MaskPreview().StoredFace(), nullptr);
    EXPECT_FALSE(renderer.Visible().Lookup(analysisEpoch, "frame-3", 3.0, {}).has_value());
    EXPECT_EQ(renderer.Temporal().CurrentGeneration(), temporalGeneration + 1);
    native::ProductionRenderer::TemporalCache::ValuePointer stale;
    // A caller still holding the generation from before the purge is turned away as Stale and gets
    // no reservation, so it cannot bring an old result into the new generation.
    EXPECT_EQ(
        renderer.Temporal().TryLookupOrReserve(temporalGeneration, native::ProductionRenderer::TemporalKey{}, stale),
        ReservationOutcome::Stale);
    EXPECT_EQ(renderer.WarpedMasks().Statistics().entries, 0u);
    EXPECT_EQ(renderer.WarpedMasks().Statistics().bytes, 0u);
    EXPECT_EQ(renderer.Signatures().CurrentGeneration(), signatureGeneration + 1);
    EXPECT_EQ(renderer.Signatures().EntryCount(), 0u);
    EXPECT_EQ(renderer.ReferenceSourceCount(), 0u);
    EXPECT_EQ(renderer.FrameLocal().GetStats().entries, 0u);
    EXPECT_EQ(ProcessDenseFlowPairCache().Count(), 0u);
    const std::shared_ptr<const cv::Mat> rebuilt = renderer.Support();
    // Comparing addresses works because renderer.support still owns the old matrix, so a new one
    // cannot be allocated in its place.
    EXPECT_NE(rebuilt, renderer.support) << "the anatomical supports were dropped";
    ASSERT_NE(rebuilt, nullptr);
    // NORM_INF is the largest absolute difference, so zero means that old and new agree in every
    // element.
    EXPECT_EQ(cv::norm(*rebuilt, *renderer.support, cv::NORM_INF), 0.0) << "a handed-out support stays readable";
}

// ---- Through the headless host -------------------------------------------------------------

class HostQueriesTest : public VelmoraHostTest {
protected:
    // The base class comes first, then the plugin is loaded, and only then can an instance be
    // created. A fatal failure here makes GoogleTest skip the test body, so tests may use both
    // pointers without checking them.
    void SetUp() override {
        VelmoraHostTest::SetUp();
        ASSERT_TRUE(Load());
        instance_ = Create(OddSource(5));
        ASSERT_NE(instance_, nullptr);
        plugin_ = PluginOf(instance_);
        ASSERT_NE(plugin_, nullptr);
    }

    // A plain pointer that nothing here deletes; it must not outlive the host.
    host::Instance* instance_ = nullptr;
    VelmoraPlugin* plugin_ = nullptr;
};

TEST_F(HostQueriesTest, WithoutCertificationNothingIsIdentityAndOnlyTheFrameIsNeeded) {
    // The premise of the test. With certification, an edit at zero mix would be reported as
    // identity.
    ASSERT_FALSE(plugin_->rightsCertificationApproved());
    LogReader log;
    struct Setup {
        const char* name;
        std::vector<std::pair<std::string, double>> doubles;
    };
    const std::vector<Setup> setups = {
        {"defaults", {}},
        {"zero mix with an edit", {{"mix", 0.0}, {"smile", 0.6}}},
        {"temporal smoothing", {{"mouth_motion_smoothing", 80.0}, {"eye_motion_smoothing", 60.0}}},
    };
    // Nothing is reset between rounds, so the third setup still has the zero mix and the smile of
    // the second.
    for (const Setup& setup : setups) {
        for (const auto& [name, value] : setup.doubles) ASSERT_TRUE(instance_->SetDouble(name, value).ok()) << name;
        ASSERT_TRUE(instance_->SetBool("temporal_stabilize", true).ok());
        const host::IdentityAnswer identity = instance_->IsIdentity(2.0);
        // In OFX this status means that the plugin takes no position, so the host treats the
        // effect as one that has to be rendered.
        EXPECT_EQ(identity.status, kOfxStatReplyDefault) << setup.name;
        std::vector<OfxRangeD> ranges;
        EXPECT_EQ(instance_->FramesNeeded(2.0, ranges), kOfxStatOK) << setup.name;
        // The smoothing and the stabilizer are set, yet the window stays at the single frame 2,
        // since neither counts without certification.
        ASSERT_EQ(ranges.size(), 1u) << setup.name;
        EXPECT_EQ(ranges[0].min, 2.0) << setup.name;
        EXPECT_EQ(ranges[0].max, 2.0) << setup.name;
    }
    // The decision must not reach the log either, as it does for certified instances.
    for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find("identity"), std::string::npos) << line;
    }
}

// The request depends on mode and output both being non-zero. An overlay plays no part, unlike in
// the rule for identity.
TEST_F(HostQueriesTest, ClipPreferencesAskForPremultipliedRgbaOnlyWhenTheMaskIsTheAlpha) {
    struct Case {
        int mode;
        int output;
        bool asks;
    };
    // The host's own value must differ from the one the plugin asks for, or the asking cases would
    // pass without the plugin doing anything.
    ASSERT_NE(instance_->ClipProperties("Output")->GetString(kOfxImageEffectPropPreMultiplication),
              kOfxImagePreMultiplied);
    // The cases that ask come last because their answer is written to the Output clip and stays
    // there.
    for (const Case& c :
         std::vector<Case>{{0, 0, false}, {0, 1, false}, {1, 0, false}, {2, 0, false}, {1, 1, true}, {2, 1, true}}) {
        ASSERT_TRUE(instance_->SetChoice("mask_mode", c.mode).ok());
        ASSERT_TRUE(instance_->SetChoice("mask_output", c.output).ok());
        // Read anew in each round, so that a default reply is compared with the value in force
        // just before it.
        const std::string before = instance_->ClipProperties("Output")->GetString(kOfxImageEffectPropPreMultiplication);
        host::ClipPreferencesAnswer answer;
        const OfxStatus status = instance_->ClipPreferences(&answer);
        const std::string what = "mode " + std::to_string(c.mode) + " output " + std::to_string(c.output);
        if (!c.asks) {
            EXPECT_EQ(status, kOfxStatReplyDefault) << what;
            EXPECT_EQ(answer.premultiplication, before) << what << ": the host's own value stays";
            continue;
        }
        EXPECT_EQ(status, kOfxStatOK) << what;
        EXPECT_EQ(answer.components["Source"], kOfxImageComponentRGBA) << what;
        EXPECT_EQ(answer.components["Output"], kOfxImageComponentRGBA) << what;
        EXPECT_EQ(answer.premultiplication, kOfxImagePreMultiplied) << what;
        // The answer must also have been applied to the clip, not merely returned.
        EXPECT_EQ(instance_->ClipProperties("Output")->GetString(kOfxImageEffectPropPreMultiplication),
                  kOfxImagePreMultiplied)
            << what;
    }
}

TEST_F(HostQueriesTest, PurgeAdvancesEveryCacheGenerationReopensAdmissionAndSaysSo) {
    const native::ProductionRenderer::CacheGenerations before = plugin_->Renderer().ReadCacheGenerations();
    // The counters are compared by difference below, which has meaning only if the caches existed
    // at this point.
    ASSERT_TRUE(before.initialized);
    LogReader log;
    EXPECT_EQ(instance_->PurgeCaches(), kOfxStatOK);
    const native::ProductionRenderer::CacheGenerations after = plugin_->Renderer().ReadCacheGenerations();
    EXPECT_EQ(after.analysisEpoch, before.analysisEpoch + 1);
    EXPECT_EQ(after.temporalGeneration, before.temporalGeneration + 1);
    EXPECT_EQ(after.maskPreviewEpoch, before.maskPreviewEpoch + 1);
    // The purge releases native resources with admission closed. If it stayed closed, later
    // renders could not get in.
    EXPECT_TRUE(native::runtime::RuntimeNativeAdmissionOpen().load()) << "admission opens again after the release";
    // Matches the beginning of the line and must be found exactly once, so a purge that logs twice
    // fails as well.
    EXPECT_EQ(log.CountStartingWith("memory pressure purge completed prepared=true decoded=true temporal=true "
                                    "warped_mask=true native=true"),
              1u);

    // A render after the purge still runs.
    host::MemoryFrameSink sink;
    // Leaves the emptied caches to be filled again under the new generations.
    EXPECT_TRUE(instance_->Render(0, 0, sink).ok());
}

TEST_F(HostQueriesTest, OnlyUserEditsOpenAndCloseEditBlocks) {
    LogReader log;
    ASSERT_TRUE(instance_->SetDouble("smile", 0.25).ok());  // bracketed as a user edit by the host
    std::vector<std::string> lines = log.Lines();
    // Refers to lines instead of copying it, so it counts in whatever the vector holds at the time
    // of the call.
    const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(count("user edit begin depth=1"), 1);
    EXPECT_EQ(count("user edit end depth=0"), 1);

    // A second reader, which does not see the lines logged before it was made.
    LogReader quiet;
    // Changes made by the plugin or by moving in time are not user edits. Starting them twice must
    // neither log nor raise the depth.
    for (OFX::InstanceChangeReason reason : {OFX::eChangePluginEdit, OFX::eChangeTime}) {
        plugin_->beginChanged(reason);
        plugin_->beginChanged(reason);
    }
    EXPECT_TRUE(quiet.Lines().empty());
    plugin_->beginChanged(OFX::eChangeUserEdit);
    // Ends with these two reasons are ignored even while a user edit is open. If they counted, the
    // block would close here and the lines below would differ.
    plugin_->endChanged(OFX::eChangePluginEdit);
    plugin_->endChanged(OFX::eChangeTime);
    plugin_->endChanged(OFX::eChangeUserEdit);
    plugin_->endChanged(OFX::eChangeUserEdit);  // a surplus end stays at zero
    lines = quiet.Lines();
    // The depth goes from 1 to 0, and the surplus end is still logged but reports 0 again instead
    // of -1.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"user edit begin depth=1", "user edit end depth=0", "user edit end depth=0"}));
}

// ---- Certified instances -------------------------------------------------------------------

// The hidden rights parameters of a project whose instance was certified: its instance identity,
// a receipt the rights library made for it and the recorded decision.
host::ProjectState CertifiedProject(std::vector<host::ProjectParam> params = {}) {
    // One generated identity goes into both the receipt and the identity parameter, so the two
    // belong together. A fresh one is made on each call.
    std::string identity;
    EXPECT_EQ(rights::GenerateInstanceFallbackIdentity(identity), rights::ReceiptStatus::Ok);
    std::string receipt;
    EXPECT_EQ(rights::BuildCertificationReceipt({true, 1700000000, {{}, identity}}, receipt),
              rights::ReceiptStatus::Ok);
    // Added after the caller's own parameters, which is why the list is taken by value and can be
    // moved into the project.
    params.push_back({"rights_instance_identity", kOfxParamTypeString, identity, {}});
    params.push_back({"rights_receipt", kOfxParamTypeString, receipt, {}});
    params.push_back({"rights_decision", kOfxParamTypeInteger, "1", {}});
    return Project(std::move(params));
}

// Like the fixture above, but the instance is created from a project that holds a certification.
// Opening is a step of its own so that a test can start again with other stored values.
class CertifiedQueriesTest : public VelmoraHostTest {
protected:
    void SetUp() override {
        VelmoraHostTest::SetUp();
        ASSERT_TRUE(Load());
        Open();
    }

    // Replaces both pointers, so earlier copies of them are out of date afterwards. A fatal
    // failure here leaves this function but does not by itself stop a test that calls it directly.
    void Open(std::vector<host::ProjectParam> params = {}) {
        const host::ProjectState project = CertifiedProject(std::move(params));
        // The argument 40 goes with the frame window test, which expects the last frame to be 39.
        instance_ = Create(OddSource(40), &project);
        ASSERT_NE(instance_, nullptr);
        plugin_ = PluginOf(instance_);
        ASSERT_NE(plugin_, nullptr);
        // Without this check the tests could be looking at the default answers of an uncertified
        // instance.
        ASSERT_TRUE(plugin_->rightsCertificationApproved());
    }

    std::vector<std::string> IdentityLines(LogReader& log) {
        std::vector<std::string> lines;
        for (const std::string& line : log.Lines()) {
            // Lines that begin with "rights" can contain the word identity for other reasons, such
            // as identity_available, and are left out.
            if (line.find("identity") != std::string::npos && line.rfind("rights", 0) != 0) lines.push_back(line);
        }
        return lines;
    }

    host::Instance* instance_ = nullptr;
    VelmoraPlugin* plugin_ = nullptr;
};

// Eight queries produce four log lines. The first three are all identity and log once, the half
// mix logs the edit, the two guide steps log once together, the mask step logs nothing, and the
// return to the defaults logs identity again.
TEST_F(CertifiedQueriesTest, IdentityFollowsTheDecisionOrderAndLogsOnlyChanges) {
    struct Step {
        const char* name;
        // Takes the instance as an argument and returns void, which the ASSERT macros inside need.
        // Changes add up from step to step.
        std::function<void(host::Instance&)> change;
        bool identity;
    };
    const std::vector<Step> steps = {
        {"defaults", [](host::Instance&) {}, true},
        {"defaults again", [](host::Instance&) {}, true},
        {"an edit at zero mix",
         [](host::Instance& i) {
             ASSERT_TRUE(i.SetDouble("smile", 0.6).ok());
             ASSERT_TRUE(i.SetDouble("mix", 0.0).ok());
         },
         true},
        {"an edit at half mix", [](host::Instance& i) { ASSERT_TRUE(i.SetDouble("mix", 0.5).ok()); }, false},
        {"the guide", [](host::Instance& i) { ASSERT_TRUE(i.SetBool("show_face_detectable_region", true).ok()); },
         false},
        {"the guide with the defaults",
         [](host::Instance& i) {
             ASSERT_TRUE(i.SetDouble("smile", 0.0).ok());
             ASSERT_TRUE(i.SetDouble("mix", 1.0).ok());
         },
         false},
        {"the mask as alpha",
         [](host::Instance& i) {
             ASSERT_TRUE(i.SetChoice("mask_mode", 2).ok());
             ASSERT_TRUE(i.SetChoice("mask_output", 1).ok());
         },
         false},
        {"back to the defaults",
         [](host::Instance& i) {
             // Setting the mode to 0 is enough to end the mask request; mask_output stays at 1
             // without effect.
             ASSERT_TRUE(i.SetChoice("mask_mode", 0).ok());
             ASSERT_TRUE(i.SetBool("show_face_detectable_region", false).ok());
         },
         true},
    };
    LogReader log;
    for (const Step& step : steps) {
        step.change(*instance_);
        const host::IdentityAnswer answer = instance_->IsIdentity(7.0);
        EXPECT_EQ(answer.status, step.identity ? kOfxStatOK : kOfxStatReplyDefault) << step.name;
        // Identity names the clip and time to use in place of a render, here the source at the
        // very time asked for. For the default reply neither is checked.
        if (step.identity) {
            EXPECT_EQ(answer.clip, "Source") << step.name;
            EXPECT_EQ(answer.time, 7.0) << step.name;
        }
    }
    EXPECT_EQ(IdentityLines(log),
              (std::vector<std::string>{"identity true", "identity false: non-default control",
                                        "render identity rejected for face detectable region guide", "identity true"}));
}

// Goes through the pass-through rules on one instance: no edit, an edit, the edit at zero mix, and
// a mask at zero mix.
TEST_F(CertifiedQueriesTest, FramesNeededWidenOnlyForATemporalEdit) {
    // Returns a vector, and ASSERT works only in functions returning void, so the status is
    // checked with EXPECT and each caller asserts the number of ranges before reading one.
    const auto needed = [&](double time, OfxStatus expected = kOfxStatOK) {
        std::vector<OfxRangeD> ranges;
        EXPECT_EQ(instance_->FramesNeeded(time, ranges), expected);
        return ranges;
    };
    // Both temporal settings stay on for the whole test, so what changes the window is the edit,
    // the mix and the mask.
    ASSERT_TRUE(instance_->SetBool("temporal_stabilize", true).ok());
    ASSERT_TRUE(instance_->SetChoice("temporal_consistency", 1).ok());
    std::vector<OfxRangeD> ranges = needed(20.0);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].min, 20.0) << "no edit: the source passes through";
    EXPECT_EQ(ranges[0].max, 20.0);

    ASSERT_TRUE(instance_->SetDouble("smile", 0.6).ok());
    ranges = needed(20.0);
    ASSERT_EQ(ranges.size(), 1u);
    // The window must open on both sides of frame 20 and still end within frames 0 to 39.
    EXPECT_LT(ranges[0].min, 20.0);
    EXPECT_GT(ranges[0].max, 20.0);
    EXPECT_GE(ranges[0].min, 0.0) << "inside the clip";
    EXPECT_LE(ranges[0].max, 39.0);

    ASSERT_TRUE(instance_->SetDouble("mix", 0.0).ok());
    ranges = needed(20.0);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].min, 20.0) << "a zero mix passes the source through";

    // The mix is still 0, which had shrunk the window a moment ago. The mask request takes
    // precedence and widens it again.
    ASSERT_TRUE(instance_->SetChoice("mask_mode", 1).ok());
    ASSERT_TRUE(instance_->SetChoice("mask_output", 1).ok());
    ranges = needed(20.0);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_LT(ranges[0].min, 20.0) << "the mask is made even at a zero mix";
}

TEST_F(CertifiedQueriesTest, ManualKeyframesAreReadOnlyForManualPlacementWithTheStabilizerOn) {
    // Used as a probe: counting the keys of keyframe_manual now throws, so a failed query shows
    // that the plugin read them and a successful one that it did not.
    host_->Faults().Inject("paramGetNumKeys", host::SuiteFault::Throw("keyframe_manual"));
    struct Case {
        int placement;
        double stabilizer;
        bool reads;
    };
    // The first case has the stabilizer on but another placement, the second has manual placement
    // with the stabilizer at 0. The keys may be read only when both conditions hold, as in the
    // third.
    for (const Case& c : std::vector<Case>{{0, 100.0, false}, {1, 0.0, false}, {1, 50.0, true}}) {
        ASSERT_TRUE(instance_->SetChoice("keyframe_placement", c.placement).ok());
        ASSERT_TRUE(instance_->SetDouble("keyframe_stabilizer", c.stabilizer).ok());
        std::vector<OfxRangeD> ranges;
        const OfxStatus status = instance_->FramesNeeded(4.0, ranges);
        EXPECT_EQ(status, c.reads ? kOfxStatFailed : kOfxStatOK)
            << "placement " << c.placement << " stabilizer " << c.stabilizer;
    }
    host_->Faults().Clear();
}

TEST_F(CertifiedQueriesTest, AnInvalidFrameWindowSettingFailsWithBadValue) {
    // Drops the host from SetUp, so instance_ and plugin_ must not be used until Open has set them
    // again.
    host_.reset();
    ASSERT_TRUE(Load());
    Open({{"mouth_motion_smoothing", kOfxParamTypeDouble, "150", {}}});
    // Confirms that the stored 150 arrived unchanged. Had it been clamped on loading, the query
    // below would see a valid setting.
    ASSERT_EQ(instance_->Double("mouth_motion_smoothing"), 150.0);
    std::vector<OfxRangeD> ranges;
    // A setting that is out of range has its own status, distinct from the kOfxStatFailed that the
    // throwing read gives in the test above.
    EXPECT_EQ(instance_->FramesNeeded(4.0, ranges), kOfxStatErrValue);
}

}  // namespace
}  // namespace velmora::plugintest
