// Replays of a settled frame: the mask preview and the completed result each show the pixels of
// the render they stand for, bit for bit, whatever that render pasted (the 512 face, a face blurred
// along its motion, the UHD face pulled from the photograph); the last visible result shows the
// frame's decode again under the drag preview's support.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MovingClipTestSupport.h"
#include "RenderAttemptTestSupport.h"
#include "detail/CompositeRefinements.h"
#include "detail/UhdFaceSupport.h"
#include "detail/UhdModes.h"
#include "image/FaceCompositor.h"
#include "image/WarpedMaskCache.h"

namespace velmora::native {
namespace {

using testing::Clip;
using testing::Contains;
using testing::Find;
using testing::HostFrame;
using testing::LinesWith;
using testing::LogLines;
using testing::RenderAttemptTest;
using testing::RenderOf;
using testing::RequestHook;
using testing::Serve;
using testing::ServedRender;
using testing::TestRenderer;

constexpr uint64_t kMiB = 1048576ull;
using Controls = std::map<std::string, double>;

ProductionRenderArguments InteractiveOf(const Clip& clip, double time) {
    ProductionRenderArguments arguments = RenderOf(clip, time);
    arguments.sequential = false;
    arguments.interactive = true;
    return arguments;
}

Controls With(Controls controls, const Controls& more) {
    for (const auto& [name, value] : more) controls[name] = value;
    return controls;
}

class SettledReplayTest : public RenderAttemptTest {
protected:
    static void Start(TestRenderer& renderer) {
        renderer.InitializeProcessingCaches(64 * kMiB);
        renderer.Certify();
        renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true);
    }

    // Renders the clip's frame at `time` into `output` and returns the lines the render logged.
    static std::vector<std::string> Render(TestRenderer& renderer, Clip& clip, double time,
                                           const ProductionRenderArguments& arguments, const Controls& controls,
                                           HostFrame& output, const RequestHook& before = {}) {
        LogLines log;
        const ServedRender served =
            Serve(renderer, arguments, clip.At(time), output, controls, before, {}, clip.Answer(controls));
        EXPECT_TRUE(served.status.ok()) << served.status.message;
        return log.Lines();
    }
};

// The kinds of frame a settled paste can make; each case says how to tell that its render made it.
struct FrameKind {
    const char* name;
    int step;  // pixels the face moves per frame
    Controls controls;
    const char* made;  // a line of the first render that shows the kind was pasted
    const char* part;
};

const Controls kOverlay{{"mask_mode", 1.0}, {"mask_overlay", 1.0}};

std::vector<FrameKind> FrameKinds() {
    return {
        {"512 face", 0, {{"smile", 1.0}}, "render complete ", " uhd_detail=base512 "},
        {"motion blur",
         4,
         {{"smile", 0.8}, {"motion_blur", 2.0}, {"motion_blur_shutter_angle", 360.0}, {"temporal_stabilize", 1.0}},
         "render motion_blur ",
         " status=ok"},
        {"UHD face",
         0,
         {{"smile", 1.0}, {"uhd_detail_reprojection", 2.0}},
         "render complete ",
         " uhd_detail=enhanced "},
    };
}

// The same frame rendered again with the overlay on replays the settled mask preview, and the
// replay composites every input of the paste it remembers: its support, its planes, its blur. It
// does so whether the frame's composite was published (the face then refers to it) or not (a
// decoded-result budget of 0: no composite is built, nothing is published or skipped, and the face
// keeps its own copy of the paste's inputs).
TEST_F(SettledReplayTest, AMaskPreviewReplayIsTheRenderItReplays) {
    float grey = 0.27f;
    for (const double decodedMegabytes : {64.0, 0.0}) {
        for (const FrameKind& kind : FrameKinds()) {
            SCOPED_TRACE(std::string(kind.name) + " decoded pixel cache " + std::to_string(decodedMegabytes) + " MB");
            Clip clip(5, grey, kind.step);
            grey += 0.006f;
            clip.Textured(0.8f, 6);
            TestRenderer renderer;
            Start(renderer);
            const Controls controls =
                With(With(kind.controls, kOverlay), {{"decoded_pixel_cache_mb", decodedMegabytes}});
            const ProductionRenderArguments arguments = InteractiveOf(clip, 2.0);

            HostFrame first(clip.Size(), clip.Size(), 4, 9.0f);
            const std::vector<std::string> firstLines = Render(renderer, clip, 2.0, arguments, controls, first);
            ASSERT_GE(Find(firstLines, 0, kind.made, {kind.part}), 0) << "the first render made this kind of frame";
            ASSERT_NE(first.pixels, clip.At(2.0).pixels);
            const std::shared_ptr<const MaskPreviewFace> stored = renderer.maskPreviews->StoredFace();
            ASSERT_NE(stored, nullptr);
            const bool published = Find(firstLines, 0, "render stage=completed-result-cache event=publication ") >= 0;
            EXPECT_EQ(published, decodedMegabytes != 0.0);
            EXPECT_EQ(stored->completed != nullptr, published) << "the face refers to a published composite only";
            EXPECT_LT(Find(firstLines, 0, "render stage=completed-result-cache event=skip"), 0);

            HostFrame second(clip.Size(), clip.Size(), 4, 9.0f);
            const std::vector<std::string> lines = Render(renderer, clip, 2.0, arguments, controls, second);
            EXPECT_GE(Find(lines, 0, "render mask_preview lookup=hit"), 0);
            EXPECT_LT(Find(lines, 0, "render stage=decode "), 0) << "the replay decodes nothing";
            EXPECT_TRUE(second.pixels == first.pixels) << "the replay shows the pixels of the render it replays";
        }
    }
}

// A frame rendered again with the same settings is replayed from the completed-result cache, UHD
// frames too (their planes are published), and the replay is the render bit for bit.
TEST_F(SettledReplayTest, ACompletedReplayIsTheRenderItReplays) {
    const struct {
        const char* name;
        Controls controls;
    } cases[] = {
        {"512 face", {{"smile", 1.0}}},
        {"UHD face", {{"smile", 1.0}, {"uhd_detail_reprojection", 2.0}}},
        // The reliability hold gives the matte its temporal validity, which the replay reuses.
        {"UHD face in a held matte",
         {{"smile", 1.0}, {"uhd_detail_reprojection", 2.0}, {"temporal_stabilize", 1.0}, {"mask_mode", 1.0}}},
    };
    float grey = 0.33f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clip clip(5, grey, 0);
        grey += 0.006f;
        clip.Textured(0.8f, 6);
        TestRenderer renderer;
        Start(renderer);
        HostFrame first(clip.Size(), clip.Size(), 4, 9.0f);
        const std::vector<std::string> firstLines = Render(renderer, clip, 2.0, RenderOf(clip, 2.0), c.controls, first);
        EXPECT_GE(Find(firstLines, 0, "render stage=completed-result-cache event=publication "), 0);
        ASSERT_NE(first.pixels, clip.At(2.0).pixels);

        HostFrame second(clip.Size(), clip.Size(), 4, 9.0f);
        const std::vector<std::string> lines = Render(renderer, clip, 2.0, RenderOf(clip, 2.0), c.controls, second);
        EXPECT_GE(Find(lines, 0, "render stage=completed-result-cache event=hit "), 0);
        EXPECT_LT(Find(lines, 0, "render stage=uhd-application "), 0) << "the replay reprojects nothing";
        EXPECT_TRUE(second.pixels == first.pixels) << "the replay shows the pixels of the render it replays";
    }
}

// A completed replay leaves the frame's last visible face as the render it replays left it: its 512
// decode and registration, for a UHD frame as for a 512 one.
TEST_F(SettledReplayTest, ACompletedReplayLeavesTheLastVisibleFaceOfTheRenderItReplays) {
    const struct {
        const char* name;
        Controls controls;
    } cases[] = {
        {"512 face", {{"smile", 1.0}}},
        {"UHD face", {{"smile", 1.0}, {"uhd_detail_reprojection", 2.0}}},
    };
    float grey = 0.39f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clip clip(5, grey, 0);
        grey += 0.006f;
        clip.Textured(0.8f, 6);
        TestRenderer renderer;
        Start(renderer);
        HostFrame source = clip.At(2.0);
        const std::unique_ptr<RenderImage> image = testing::LendHostFrame(source, 0, false);
        std::string identity;
        ASSERT_TRUE(ImageContentIdentity(*image, 4, {}, identity).ok());
        const auto lastVisible = [&] {
            return renderer.lastVisible->Lookup(renderer.analysisCache->Epoch(), identity, 2.0,
                                                RenderRect{0, 0, source.width, source.height});
        };
        HostFrame first(clip.Size(), clip.Size(), 4, 9.0f);
        static_cast<void>(Render(renderer, clip, 2.0, RenderOf(clip, 2.0), c.controls, first));
        const auto rendered = lastVisible();
        ASSERT_TRUE(rendered.has_value() && rendered->decoded);

        renderer.lastVisible->Clear();
        HostFrame second(clip.Size(), clip.Size(), 4, 9.0f);
        const std::vector<std::string> lines = Render(renderer, clip, 2.0, RenderOf(clip, 2.0), c.controls, second);
        ASSERT_GE(Find(lines, 0, "render stage=completed-result-cache event=hit "), 0);
        const auto replayed = lastVisible();
        ASSERT_TRUE(replayed.has_value() && replayed->decoded);
        EXPECT_EQ(replayed->decoded->rgbDimension, rendered->decoded->rgbDimension);
        EXPECT_TRUE(replayed->decoded->rgb == rendered->decoded->rgb);
        EXPECT_EQ(replayed->registrationX, rendered->registrationX);
        EXPECT_EQ(replayed->registrationY, rendered->registrationY);
    }
}

// The identity a render keys its results with is the row fingerprint of the frame, the one every
// cache and stored file is keyed with: the last visible result is found again under it, on frames
// of a few sizes.
TEST_F(SettledReplayTest, TheRenderFrameKeepsItsRowFingerprintIdentity) {
    for (const int size : {640, 600, 517}) {
        SCOPED_TRACE(size);
        Clip clip(3, 0.31f, 0, 96, size);
        clip.Textured(0.8f, 6);
        TestRenderer renderer;
        Start(renderer);
        HostFrame output(clip.Size(), clip.Size(), 4, 9.0f);
        const Controls smile{{"smile", 1.0}};
        static_cast<void>(Render(renderer, clip, 1.0, RenderOf(clip, 1.0), smile, output));
        ASSERT_NE(output.pixels, clip.At(1.0).pixels) << "the face was pasted";
        HostFrame source = clip.At(1.0);
        EXPECT_TRUE(testing::LastVisibleGeneration(renderer, source, 1.0).has_value());
    }
}

// A render frame is converted into the memory of the frame rendered before it when that is free:
// nothing of the earlier frame may show through. The same frame rendered after a brighter frame of
// its size and after a frame of another size (memory of its own) gives the same pixels.
TEST_F(SettledReplayTest, AFrameConvertedIntoTheMemoryOfTheLastGivesTheSamePixels) {
    const Controls smile{{"smile", 1.0}};
    const auto renderAfter = [&](int beforeSize, float beforeGrey) {
        Clip before(2, beforeGrey, 0, 96, beforeSize);
        Clip clip(2, 0.31f, 0);
        clip.Textured(0.8f, 6);
        TestRenderer renderer;
        Start(renderer);
        HostFrame first(before.Size(), before.Size(), 4, 9.0f);
        static_cast<void>(Render(renderer, before, 0.0, RenderOf(before, 0.0), smile, first));
        HostFrame output(clip.Size(), clip.Size(), 4, 9.0f);
        static_cast<void>(Render(renderer, clip, 1.0, RenderOf(clip, 1.0), smile, output));
        EXPECT_NE(output.pixels, clip.At(1.0).pixels) << "the face was pasted";
        return output.pixels;
    };
    const std::vector<float> afterOwnSize = renderAfter(640, 0.7f);
    const std::vector<float> afterOtherSize = renderAfter(600, 0.31f);
    EXPECT_TRUE(afterOwnSize == afterOtherSize);
}

// The memory a render frame was converted into stays with the renderer for the next frame (a
// frame's worth: about 100 MB at 2160p) until the renderer is purged or shut down.
TEST_F(SettledReplayTest, APurgeLetsTheRenderFramesConversionMemoryGo) {
    const struct {
        const char* name;
        void (*release)(TestRenderer&);
    } cases[] = {
        {"purge", [](TestRenderer& r) { r.Purge(); }},
        {"shutdown", [](TestRenderer& r) { r.Shutdown(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clip clip(2, 0.31f, 0);
        TestRenderer renderer;
        Start(renderer);
        ASSERT_EQ(renderer.primaryFrames.KeptBytes(), 0u);
        HostFrame output(clip.Size(), clip.Size(), 4, 9.0f);
        static_cast<void>(Render(renderer, clip, 1.0, RenderOf(clip, 1.0), {{"smile", 1.0}}, output));
        const uint64_t frameBytes = static_cast<uint64_t>(clip.Size()) * clip.Size() * 3 * sizeof(float);
        ASSERT_EQ(renderer.primaryFrames.KeptBytes(), frameBytes) << "the converted frame is kept for the next one";
        c.release(renderer);
        EXPECT_EQ(renderer.primaryFrames.KeptBytes(), 0u);
    }
}

// A render superseded before its paste shows the frame's last visible result again: the decode the
// frame left behind, pasted under the drag preview's support alone. For a frame pasted with UHD
// detail none of that paste's planes, grain or region landmarks come back, so the frame shown again
// is the decode's own composite, made here with the compositor directly.
TEST_F(SettledReplayTest, TheLastVisibleResultOfAUhdFrameIsItsDecodeUnderThePreviewSupport) {
    Clip clip(5, 0.45f, 0);
    clip.Textured(0.8f, 6);
    TestRenderer renderer;
    Start(renderer);
    // The reprojection itself, after which a newer edit arrives once it is asked to.
    bool supersede = false;
    renderer.uhdDetailReprojection =
        [&renderer, &supersede](const UhdDetailReprojectionInput& input, std::vector<float>& out,
                                UhdDetailReprojectionDiagnostics* diagnostics, const UhdDetailExecutionOptions& options,
                                std::vector<float>* weight, std::vector<float>* field, std::vector<float>* temporal,
                                std::vector<float>* limit, std::vector<float>* editOnly) {
            const Status status =
                ReprojectUhdDetail(input, out, diagnostics, options, weight, field, temporal, limit, editOnly);
            if (supersede) static_cast<void>(renderer.editTracker.NotifyUserParameterChange(false, false, 2.0, true));
            supersede = false;
            return status;
        };
    const Controls controls{{"smile", 1.0}, {"uhd_detail_reprojection", 2.0}};
    const ProductionRenderArguments arguments = InteractiveOf(clip, 2.0);
    HostFrame shown(clip.Size(), clip.Size(), 4, 9.0f);
    ASSERT_GE(
        Find(Render(renderer, clip, 2.0, arguments, controls, shown), 0, "render complete ", {" uhd_detail=enhanced "}),
        0);

    // What the frame left behind: a 512 face, its crop, landmarks and registration.
    HostFrame source = clip.At(2.0);
    const std::unique_ptr<RenderImage> image = testing::LendHostFrame(source, 0, false);
    std::string identity;
    ASSERT_TRUE(ImageContentIdentity(*image, 4, {}, identity).ok());
    const std::optional<ProductionRenderer::LastVisible::Slot> slot = renderer.lastVisible->Lookup(
        renderer.analysisCache->Epoch(), identity, 2.0, RenderRect{0, 0, source.width, source.height});
    ASSERT_TRUE(slot.has_value() && slot->decoded);
    ASSERT_EQ(slot->decoded->rgbDimension, 512u);
    ASSERT_EQ(slot->decoded->rgb.size(), size_t{512} * 512 * 3);

    // Its paste as the drag preview makes it: the anatomical support eased by the UHD source
    // preservation (a smile turns no head, so the head-pose coverage is 0), sRGB, mix 1, the
    // registration the frame left, nothing else.
    UhdAnatomicalSupportCache anatomical;
    std::shared_ptr<const cv::Mat> support;
    ASSERT_TRUE(anatomical.Lookup(slot->crop, slot->landmarks, support).ok());
    const double strength = UhdSourcePreservationStrength(UhdDetailReprojectionMode::Always, slot->crop.extent, false);
    ASSERT_GT(strength, 0.0) << "the preview support applies";
    cv::Mat preview;
    ASSERT_TRUE(UhdPreviewPasteSupport(*support, 0.0, strength, preview).ok());
    const auto pasted = [&](double registrationX, double registrationY) {
        HostFrame expected = source;
        const int side = source.width;
        FaceCompositeRequest request;
        request.decoded = slot->decoded->rgb;
        request.decodedSize = 512;
        request.crop = slot->crop;
        request.source = FloatImageView{source.At(0, 0), side, side, 4, -int64_t{side} * 4, false};
        request.output = MutableFloatImageView{expected.At(0, 0), side, side, 4, -int64_t{side} * 4};
        request.outputWindow = CompositeWindow{0, 0, side, side};
        request.encoding = HostEncoding::Srgb;
        request.interactivePreview = true;
        request.detailEditSupport = preview.empty() ? nullptr : &preview;
        request.detailSupportIdentity = UhdPreviewPasteSupportIdentity(slot->crop, slot->landmarks, 0.0, strength);
        request.landmarks = slot->landmarks;
        request.registration = {registrationX, registrationY};
        request.refinements = &DetailCompositeRefinements();
        WarpedMaskCache masks(64 * kMiB);
        EXPECT_TRUE(CompositeDecodedFace(request, masks).ok());
        return expected;
    };

    // The render's own registration (0 on this clip, whose decode the registration cannot place) and
    // an offset one, as a decode that sits beside the photograph leaves it: the frame's last visible
    // face is shown again where its registration puts it.
    const struct {
        const char* name;
        bool offset;
        double x, y;
    } cases[] = {
        {"the render's registration", false, slot->registrationX, slot->registrationY},
        {"an offset registration", true, 2.5, -1.75},
    };
    const HostFrame unregistered = pasted(0.0, 0.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.offset) {
            ASSERT_TRUE(renderer.lastVisible->StoreSettled(
                renderer.analysisCache->Epoch(), identity, 2.0, RenderRect{0, 0, source.width, source.height},
                slot->crop, slot->settingsGeneration, slot->decoded, slot->landmarks, c.x, c.y, true));
        }
        const HostFrame expected = pasted(c.x, c.y);
        ASSERT_NE(expected.pixels, source.pixels) << "the decode changes the face";
        ASSERT_NE(expected.pixels, shown.pixels) << "the UHD paste and the decode's paste differ";
        if (c.offset) {
            ASSERT_NE(expected.pixels, unregistered.pixels) << "the registration moves the paste";
        }

        // Nothing to replay from, so the frame is reprojected again, and then the edit moves on.
        renderer.decodedResults->Clear();
        supersede = true;
        HostFrame again(clip.Size(), clip.Size(), 4, 9.0f);
        const std::vector<std::string> lines = Render(renderer, clip, 2.0, arguments, controls, again);
        EXPECT_FALSE(supersede) << "the frame was reprojected again";
        EXPECT_GE(Find(lines, 0, "render stage=paste-back event=drop reason=obsolete-request-or-tier"), 0);
        ASSERT_GE(Find(lines, 0, "render preserved last-visible decoded pixels while newer generation completes"), 0);
        EXPECT_TRUE(again.pixels == expected.pixels)
            << "the decode is shown under the preview support alone, at its registration";
    }
}

// A change of a setting that only reshapes the matte keeps the settled face through the renderer's
// own parameter-change path, so that the next render replays it; the replay equals a render made
// from scratch with the new settings. A change of anything else forgets the face, even when the
// next render asks for the very same settings again.
TEST_F(SettledReplayTest, OnlyMatteShapeChangesReplayThroughTheParameterChange) {
    const struct {
        const char* name;
        Controls changed;  // the settings of the next render beyond the first one's
        bool replayed;
    } cases[] = {
        {"mask_feather", {{"mask_feather", 12.0}}, true},
        {"mask_expand", {{"mask_expand", 10.0}}, true},
        {"mask_jaw", {{"mask_jaw", 2.0}}, true},
        {"mask_mode", {{"mask_mode", 2.0}}, false},
        {"smile", {}, false},
        {"mix", {}, false},
        {"motion_blur", {}, false},
    };
    const Controls base = With({{"smile", 1.0}}, kOverlay);
    float grey = 0.51f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clip clip(5, grey, 0);
        grey += 0.006f;
        const ProductionRenderArguments arguments = InteractiveOf(clip, 2.0);
        const Controls next = With(base, c.changed);
        TestRenderer renderer;
        Start(renderer);
        HostFrame first(clip.Size(), clip.Size(), 4, 9.0f);
        Render(renderer, clip, 2.0, arguments, base, first);
        ASSERT_NE(renderer.maskPreviews->StoredFace(), nullptr);

        renderer.NotifyParameterChange(c.name, 2.0);
        HostFrame second(clip.Size(), clip.Size(), 4, 9.0f);
        const std::vector<std::string> lines = Render(renderer, clip, 2.0, arguments, next, second);
        EXPECT_GE(Find(lines, 0, c.replayed ? "render mask_preview lookup=hit" : "render mask_preview lookup=miss"), 0);
        if (!c.replayed) continue;
        EXPECT_LT(Find(lines, 0, "render stage=decode "), 0) << "the replay decodes nothing";

        TestRenderer fresh;
        Start(fresh);
        HostFrame scratch(clip.Size(), clip.Size(), 4, 9.0f);
        Render(fresh, clip, 2.0, arguments, next, scratch);
        EXPECT_TRUE(second.pixels == scratch.pixels) << "the replay composites what a new render does";
    }
}

}  // namespace
}  // namespace velmora::native
