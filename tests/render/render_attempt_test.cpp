/*
 * Drives whole render attempts against a scripted host and judges them by status, notices, output
 * pixels and the order of log lines. Serve answers the attempt's requests; a hook passed to it
 * runs on those requests, and there tests purge, cancel, replace the admission or advance the edit
 * generation. Outputs start filled with 9.0, so equality with the source shows that pixels were
 * really copied. Tables take a fresh renderer per case, while tests of remembered results keep one
 * renderer across renders. The shutdown flag and the directory source outlive a renderer and must
 * be restored before the next test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "RenderAttemptTestSupport.h"
#include "runtime/RuntimeAdmission.h"

namespace velmora::native {
namespace {

using testing::AnyLine;
using testing::Contains;
using testing::FaceFrame;
using testing::FaceRender;
using testing::FinalRender;
using testing::Find;
using testing::HostFrame;
using testing::LogLines;
using testing::ReadyRenderer;
using testing::RenderAttemptTest;
using testing::Serve;
using testing::ServedRender;
using testing::TestRenderer;

// The 64-bit type keeps products such as 64 * kMiB, which is 67108864, out of int arithmetic.
constexpr uint64_t kMiB = 1048576ull;

// Covers the complete path twice on one renderer: first cold, with the loading notices, pixels and
// log order checked, then warm, to see which caches answer.
TEST_F(RenderAttemptTest, ACertifiedFrameIsEditedInsideTheFaceCropOnlyAndEveryStageIsLogged) {
    FaceRender face;
    auto& [renderer, source, output] = face;
    LogLines log;

    const ServedRender served = Serve(renderer, FinalRender(), source, output, {{"smile", 1.0}});
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    EXPECT_EQ(served.observed, 1) << "the certified render is approved";
    // The cold runtime loaded in the foreground with a progress bar that ended with the load.
    bool progressStarted = false;
    bool progressEnded = false;
    // Notices of other channels may be mixed in, so the loop filters by channel and collects two
    // flags. They record that a start and an end were posted, not their order.
    for (const RenderNotice& notice : served.notices) {
        if (notice.channel != "velmora.loading") continue;
        progressStarted = progressStarted ||
                          (notice.kind == kRenderNoticeProgressStart &&
                           notice.text == "Velmora is loading auto models. The first render can take several seconds.");
        progressEnded = progressEnded || notice.kind == kRenderNoticeProgressEnd;
    }
    EXPECT_TRUE(progressStarted);
    EXPECT_TRUE(progressEnded);

    // The 512 working crop is 2.3 face extents wide around the face; the face square's centre is
    // (324, 324) and its side 96, so no edit may reach beyond 2.3 x 96 x sqrt(2) ~ 313 pixels
    // around the centre. Every pixel outside that box must be the source, bit for bit.
    const int reach = 320;
    size_t changedInside = 0;
    size_t changedOutside = 0;
    for (int y = 0; y < 640; ++y) {
        for (int x = 0; x < 640; ++x) {
            const float* out = output.At(x, y);
            const float* in = source.At(x, y);
            bool same = true;
            // Compares the floats for equality and without a tolerance, alpha included: a pixel
            // outside the crop that went through a conversion and came back slightly different
            // would count as changed.
            for (int c = 0; c < 4; ++c) same = same && out[c] == in[c];
            // The reach is the full width of the box, so half of it applies to either side:
            // columns and rows 164 to 484 count as near. The estimate of 313 pixels needs 157 a
            // side, which leaves a margin of about 3.
            const bool near = std::abs(x - 324) <= reach / 2 && std::abs(y - 324) <= reach / 2;
            if (!same && near) ++changedInside;
            if (!same && !near) ++changedOutside;
        }
    }
    EXPECT_GT(changedInside, 0u) << "the smile changed the face";
    EXPECT_EQ(changedOutside, 0u) << "nothing outside the face crop changed";

    const std::vector<std::string> lines = log.Lines();
    // One expected log line: the text it starts with, and fragments it must also hold. Values that
    // vary between runs stay out of both.
    struct Step {
        std::string prefix;
        std::vector<std::string> parts;
    };
    const Step steps[] = {
        {"render begin ", {" sequential=true "}},
        {"render detections=1", {}},
        {"render landmarks refined=203", {}},
        {"render source prepared cache=miss", {}},
        {"render decoded lazy neutral", {}},
        {"render stage=decode tier=full-edited ", {}},
        {"render stage=commit tier=full ", {" accepted=true reason=current "}},
        {"render stage=paste-back ", {" decoded_dimension=512"}},
        {"render complete backend=cpu tier=full ", {" uhd_detail=base512 "}},
        {"render stage=host-conversion-summary ", {"primary_count=1 "}},
        {"render_hot_path_summary ", {" disposition=completed"}},
    };
    size_t from = 0;
    for (const Step& step : steps) {
        // The search resumes one past the previous match, so the table demands its order as well
        // as its lines. A step that was logged too early is reported as missing, while extra lines
        // in between are accepted.
        const long at = Find(lines, from, step.prefix, step.parts);
        ASSERT_GE(at, 0) << "missing in order: " << step.prefix;
        from = static_cast<size_t>(at) + 1;
    }
    EXPECT_FALSE(AnyLine(std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end()), "render "))
        << "the hot-path summary is the attempt's last line";

    // The decode was published and remembered: the same frame with another grain mix (a setting
    // of the composite, not of the decode) is a cache hit everywhere below the composite.
    HostFrame again(640, 640, 4, 9.0f);
    LogLines second;
    ASSERT_TRUE(Serve(renderer, FinalRender(), source, again, {{"smile", 1.0}, {"plate_grain_mix", 0.5}}).status.ok());
    EXPECT_EQ(again.pixels, output.pixels) << "the same edit gives the same frame";
    const std::vector<std::string> secondLines = second.Lines();
    EXPECT_TRUE(AnyLine(secondLines, "render source prepared cache=hit"));
    // Two caches answer differently here. The completed result includes the composite and so
    // misses on the new grain mix, while the result cache below it still holds the decoded face
    // and hits.
    EXPECT_TRUE(AnyLine(secondLines, "render stage=completed-result-cache event=miss"));
    EXPECT_TRUE(AnyLine(secondLines, "render stage=result-cache event=hit tier=full "));
    EXPECT_FALSE(AnyLine(secondLines, "render decoded lazy neutral")) << "the neutral readiness is reused";
}

TEST_F(RenderAttemptTest, DecliningCertificationPassesEveryPixelThroughWithoutARenderLine) {
    TestRenderer renderer;
    renderer.InitializeProcessingCaches(64 * kMiB);
    // A snapshot that exists but says no, which differs from having none: the renderer has a
    // decision and must follow it.
    auto declined = std::make_shared<rights::RightsAdmissionSnapshot>();
    declined->approved = false;
    rights::ExchangeRightsAdmission(renderer.rightsAdmission, declined);
    HostFrame source = FaceFrame();
    HostFrame output(640, 640, 4, 9.0f);
    LogLines log;
    const ServedRender served = Serve(renderer, FinalRender(), source, output, {{"smile", 1.0}});
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    EXPECT_EQ(served.observed, 0);
    EXPECT_EQ(output.pixels, source.pixels);
    // The prefix has no trailing blank, so it also covers render_hot_path_summary: an attempt that
    // is not approved logs neither stages nor a summary.
    for (const std::string& line : log.Lines()) {
        EXPECT_NE(line.rfind("render", 0), 0u) << line;
    }
}

// Checks the two shortcuts that end a render before any face work. Both must copy the source
// exactly, and the summary calls them identity, not completed.
TEST_F(RenderAttemptTest, DefaultControlsAndMixZeroAreTheSourceExactly) {
    struct Case {
        const char* name;
        std::map<std::string, double> overrides;
        const char* line;
    };
    const Case cases[] = {
        {"every control at its default", {}, "render face-guide-only identity bypass"},
        {"mix zero", {{"smile", 1.0}, {"mix", 0.0}}, "render Mix-zero identity bypass"},
        {"negative mix clamps to zero", {{"smile", 1.0}, {"mix", -2.0}}, "render Mix-zero identity bypass"},
    };
    // A new renderer and output for every case keep one case from being answered by what an
    // earlier one cached or wrote.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceRender face;
        auto& [renderer, source, output] = face;
        LogLines log;
        const ServedRender served = Serve(renderer, FinalRender(), source, output, c.overrides);
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        EXPECT_EQ(output.pixels, source.pixels);
        const std::vector<std::string> lines = log.Lines();
        EXPECT_TRUE(AnyLine(lines, c.line));
        EXPECT_GE(Find(lines, 0, "render_hot_path_summary ", {" disposition=identity"}), 0);
        EXPECT_FALSE(AnyLine(lines, "render begin ")) << "no face work";
    }
}

// Every validation failure: an interactive render whose source copy was made keeps it and reports
// the failure as a persistent message; a final render, and any render that fails before the copy,
// fails with the failure's code and the host shows the persistent message as its text. A setting
// checked only after the identity bypasses fails nothing on a frame that one of them passes through.
TEST_F(RenderAttemptTest, ValidationFailuresTable) {
    // A row gives one bad setting and the expected failure. In the rows with a bypass, the same
    // bad value must go unnoticed, so their code is Ok and their message is empty and unused.
    struct Case {
        const char* setting;
        double value;
        StatusCode code;
        const char* message;
        // Marks a failure raised before the source copy exists. An interactive render then has no
        // picture to fall back on and returns the error like a final one; decoded_pixel_cache_mb
        // is the one row of this kind.
        bool beforeCopy = false;
        // Set over the failing setting; with `bypass` the frame passes through with that line.
        std::map<std::string, double> with = {};
        const char* bypass = nullptr;
    };
    // The rows mostly sit just outside a limit, so they pin the limit itself: keyframe_interval
    // fails at 1 and at 13, face_selection at -1 and at 4, the shutter angle at 361.
    const Case cases[] = {
        {"face_selection", 4, StatusCode::InvalidArgument, "Face to Adjust must be between the 1st and 4th face."},
        {"face_selection", -1, StatusCode::InvalidArgument, "Face to Adjust must be between the 1st and 4th face."},
        {"face_detection_crop_left", 1.5, StatusCode::InvalidArgument,
         "Face detection crop values must be between 0 and 1."},
        {"input_encoding", 6, StatusCode::InvalidArgument, "Input Encoding is out of range."},
        {"input_encoding", -1, StatusCode::InvalidArgument, "Input Encoding is out of range."},
        {"input_encoding", 6, StatusCode::Ok, "", false, {{"mix", 0.0}}, "render Mix-zero identity bypass"},
        {"input_encoding", -1, StatusCode::Ok, "", false, {{"mix", 0.0}}, "render Mix-zero identity bypass"},
        {"input_encoding", 6, StatusCode::Ok, "", false, {{"smile", 0.0}}, "render face-guide-only identity bypass"},
        {"input_encoding", 1000, StatusCode::Ok, "", false, {{"smile", 0.0}}, "render face-guide-only identity bypass"},
        {"decoded_pixel_cache_mb", 2049, StatusCode::InferenceFailed,
         "Decoded result cache must be between 0 and 2048 MiB", true},
        {"inference_backend", 4, StatusCode::InvalidArgument, "Inference backend choice index must be in [0,3]"},
        {"uhd_detail_reprojection", 3, StatusCode::InvalidArgument,
         "UHD detail reprojection mode must be Off, Auto, or Always."},
        {"uhd_detail_temporal_denoise", 4, StatusCode::InvalidArgument,
         "UHD detail temporal denoise mode must be Off, Standard, Strong, or Robust."},
        {"uhd_eye_pixels", 2, StatusCode::InferenceFailed, "UHD feature pixel policy is out of range."},
        {"mouth_motion_smoothing", 101, StatusCode::InferenceFailed, "Feature motion smoothing is out of range."},
        {"motion_blur", 3, StatusCode::InferenceFailed, "Motion blur is out of range."},
        {"motion_blur_shutter_angle", 361, StatusCode::InferenceFailed, "Motion blur is out of range."},
        {"keyframe_interval", 13, StatusCode::InferenceFailed, "Keyframe stabilizer is out of range."},
        {"keyframe_interval", 1, StatusCode::InferenceFailed, "Keyframe stabilizer is out of range."},
        {"keyframe_region_softness", 26, StatusCode::InferenceFailed, "Keyframe stabilizer is out of range."},
        {"plate_grain_mix", 1.5, StatusCode::InferenceFailed,
         "Grain Mix or Detail Placement Softness is out of range."},
        {"automatic_placement_softness", 9, StatusCode::InferenceFailed,
         "Grain Mix or Detail Placement Softness is out of range."},
        {"cuda_failure_policy", 2, StatusCode::InvalidArgument, "CUDA failure policy index must be 0 or 1"},
        {"temporal_consistency", 3, StatusCode::InvalidArgument, "Temporal Consistency index must be in [0,2]."},
        {"mask_feather", 30, StatusCode::InferenceFailed, "Invalid face mask settings."},
        {"detail_consistency", 3, StatusCode::InferenceFailed, "Detail Consistency is out of range."},
        {"preview_policy", 4, StatusCode::InferenceFailed, "Preview Policy or Manual Preview Tier is out of range."},
        {"manual_preview_tier", 3, StatusCode::InferenceFailed,
         "Preview Policy or Manual Preview Tier is out of range."},
    };
    for (const bool interactive : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.setting) + "=" + std::to_string(c.value) +
                         (interactive ? " interactive" : " final"));
            FaceRender face;
            auto& [renderer, source, output] = face;
            ProductionRenderArguments arguments = FinalRender();
            arguments.interactive = interactive;
            arguments.sequential = !interactive;
            LogLines log;
            // Temporal Stabilize on keeps the temporal settings as sampled.
            std::map<std::string, double> settings = {
                {"smile", 1.0}, {"temporal_stabilize", 1.0}, {c.setting, c.value}};
            // Applied after the row's own setting and with assignment, so it replaces the smile of
            // 1.0 set above. That is how the rows with smile 0 reach the bypass although the base
            // settings contain an edit.
            for (const auto& [name, value] : c.with) settings[name] = value;
            const ServedRender served = Serve(renderer, arguments, source, output, settings);
            if (c.bypass != nullptr) {
                ASSERT_TRUE(served.status.ok()) << served.status.message;
                EXPECT_EQ(output.pixels, source.pixels);
                // A bypassed frame must not show the user an error either: the value that would
                // fail elsewhere leaves no persistent message behind.
                for (const RenderNotice& notice : served.notices) {
                    EXPECT_NE(notice.kind, kRenderNoticeDeferredMessage) << notice.text;
                }
                const std::vector<std::string> lines = log.Lines();
                EXPECT_TRUE(AnyLine(lines, c.bypass));
                EXPECT_GE(Find(lines, 0, "render_hot_path_summary ", {" disposition=identity"}), 0);
                continue;
            }
            const std::string failure = std::string("Velmora render failed: ") + c.message;
            // The two outcomes of one failure. An interactive render reports Ok and shows the
            // source; the others return the row's code. Row decoded_pixel_cache_mb takes the
            // second branch in both modes.
            if (interactive && !c.beforeCopy) {
                EXPECT_TRUE(served.status.ok()) << served.status.message;
                EXPECT_EQ(output.pixels, source.pixels) << "the interactive frame keeps the source copy";
            } else {
                EXPECT_EQ(served.status.code, c.code);
                EXPECT_EQ(served.status.message, failure);
            }
            bool posted = false;
            for (const RenderNotice& notice : served.notices) {
                // Looks for one notice that matches in kind, channel and text together. The text
                // is the same string as the status message, prefix included.
                posted = posted || (notice.kind == kRenderNoticeDeferredMessage && notice.channel == "velmora.render" &&
                                    notice.text == failure);
            }
            EXPECT_TRUE(posted) << "the failure is posted as a persistent message";
            const std::vector<std::string> lines = log.Lines();
            const long conversion = Find(lines, 0, "render stage=host-conversion-summary ");
            const long failed = Find(lines, 0, failure);
            const long summary = Find(lines, 0, "render_hot_path_summary ", {" disposition=failed"});
            // Only the first index needs an explicit check. Find gives a negative number for a
            // missing line, so once conversion is at least 0, the two comparisons below also prove
            // that the other lines exist.
            ASSERT_GE(conversion, 0);
            EXPECT_GT(failed, conversion) << "the failure line follows the host-conversion summary";
            EXPECT_GT(summary, failed) << "the hot-path summary comes last";
        }
    }
}

// Purges while attempts run: each attempt finds the analysis cache invalidated after its cadence and
// asks for another; the loop restarts up to its limit and then gives up.
TEST_F(RenderAttemptTest, RepeatedPurgesRestartAndThenAbandonTheRender) {
    // The limit counts attempts, the first one included. When it is reached, a sequential render
    // fails, whereas an interactive one ends Ok with the source on screen.
    struct Case {
        bool sequential;
        int limit;
        bool fails;
    };
    for (const Case& c : {Case{false, 2, false}, Case{true, 3, true}}) {
        SCOPED_TRACE(c.sequential ? "sequential" : "interactive");
        FaceRender face;
        auto& [renderer, source, output] = face;
        ProductionRenderArguments arguments = FinalRender();
        arguments.sequential = c.sequential;
        arguments.interactive = !c.sequential;
        LogLines log;
        const ServedRender served = Serve(renderer, arguments, source, output, {{"smile", 1.0}},
                                          [&renderer](RenderRequestKind kind, RenderExchange&, RenderDataResponse&) {
                                              // Purging on the source image request hits every
                                              // attempt anew, because a restarted attempt asks for
                                              // the image again. A purge made once before the
                                              // render would not exhaust the limit.
                                              if (kind == RenderRequestKind::SourceImage) renderer.Purge();
                                          });
        const std::vector<std::string> lines = log.Lines();
        size_t restarts = 0;
        for (const std::string& line : lines) {
            if (line.rfind("render restarting after a purge or admission change attempt=", 0) == 0) {
                ++restarts;
                // The line names what changed. Here it has to be the cache alone, since the hook
                // purges but leaves the admission untouched.
                EXPECT_TRUE(Contains(line, " prepared_cache=changed ")) << line;
                EXPECT_TRUE(Contains(line, " admission=same ")) << line;
                EXPECT_TRUE(Contains(line, " open_before=1")) << line;
            }
        }
        // A limit of 2 allows one restart and a limit of 3 allows two; the first attempt is not a
        // restart.
        EXPECT_EQ(restarts, static_cast<size_t>(c.limit - 1));
        // Restart lines carry the number of the attempt they lead to, so with a limit of 3 one of
        // them must read attempt=3.
        EXPECT_GE(
            Find(lines, 0, "render restarting after a purge or admission change attempt=" + std::to_string(c.limit)),
            0);
        EXPECT_GE(
            Find(lines, 0,
                 "render abandoned after repeated purges or admission changes attempts=" + std::to_string(c.limit)),
            0);
        EXPECT_GE(Find(lines, 0, "render abandoned after cadence because a source/cache epoch changed"), 0);
        EXPECT_EQ(output.pixels, source.pixels) << "an abandoned render leaves the source copy";
        if (c.fails) {
            EXPECT_EQ(served.status.code, StatusCode::InferenceFailed);
            EXPECT_EQ(served.status.message,
                      "Velmora could not finish this frame because its runtime was repeatedly purged or reloaded. "
                      "Render it again.")
                << "the host shows the persistent message in place of the status text";
        } else {
            EXPECT_TRUE(served.status.ok()) << served.status.message;
        }
    }
}

// The host side failing or cancelling while the attempt waits for it.
TEST_F(RenderAttemptTest, HostFailuresAndCancellationWhileAwaitingData) {
    // The error and the cancellation arrive through the same request, and the rows separate them
    // by log line, disposition and status: a cancelled render ends Ok, a refused one fails.
    struct Case {
        const char* name;
        bool cancel;
        bool interactive;
        const char* line;
        const char* disposition;
        bool ok;
    };
    const Case cases[] = {
        {"host refuses the settings", false, true, "render OFX suite exception", " disposition=failed", false},
        {"host refuses the settings, final render", false, false, "render OFX suite exception", " disposition=failed",
         false},
        {"host cancels", true, true, "render cancelled while awaiting host or model data", " disposition=cancelled",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceRender face;
        auto& [renderer, source, output] = face;
        ProductionRenderArguments arguments = FinalRender();
        arguments.interactive = c.interactive;
        arguments.sequential = !c.interactive;
        LogLines log;
        const ServedRender served =
            Serve(renderer, arguments, source, output, {{"smile", 1.0}},
                  [&c](RenderRequestKind kind, RenderExchange& exchange, RenderDataResponse& response) {
                      // Other requests are served normally, so the attempt stops at its settings
                      // and at nothing later.
                      if (kind != RenderRequestKind::Settings) return;
                      // The cancelling row also sets the error below. It must still end as
                      // cancelled and with an Ok status, which shows that cancellation takes
                      // precedence over a failed answer.
                      if (c.cancel) exchange.Cancel();
                      response.error = "settings unavailable";
                  });
        EXPECT_EQ(served.status.ok(), c.ok) << served.status.message;
        const std::vector<std::string> lines = log.Lines();
        const long conversion = Find(lines, 0, "render stage=host-conversion-summary ");
        const long handler = Find(lines, 0, c.line);
        ASSERT_GE(conversion, 0);
        // Find yields a negative index for an absent line and conversion is at least 0 by now, so
        // this proves both that the handler's line is there and that it follows the summary of
        // conversions.
        EXPECT_GT(handler, conversion);
        EXPECT_GT(Find(lines, 0, "render_hot_path_summary ", {c.disposition}), handler);
        for (const RenderNotice& notice : served.notices) {
            EXPECT_NE(notice.kind, kRenderNoticeDeferredMessage) << "no persistent message: " << notice.text;
        }
    }
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// The rights decision follows the admission the instance publishes: a snapshot replaced before the
// re-check leaves the source copy unapproved; one replaced after it lets the attempt finish, and the
// backstop puts the source back over the window at the exit.
TEST_F(RenderAttemptTest, RightsChangedDuringTheAttemptNeverLeaveEditedPixels) {
    // A row says at which host request the admission is replaced and whether the face had been
    // pasted by then. The pixels must be the source in both rows; the paste-back line shows how
    // far the attempt got.
    struct Case {
        const char* name;
        RenderRequestKind revokeAt;
        int settingsSeen;  // revoke on this settings request (counted from 1); 0 for an image request
        bool facePasted;
    };
    const Case cases[] = {
        {"before the re-check", RenderRequestKind::SourceImage, 0, false},
        {"after the re-check, before the commit", RenderRequestKind::Settings, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceRender face;
        auto& [renderer, source, output] = face;
        LogLines log;
        int settings = 0;
        const ServedRender served =
            Serve(renderer, FinalRender(), source, output, {{"smile", 1.0}},
                  [&](RenderRequestKind kind, RenderExchange&, RenderDataResponse&) {
                      if (kind == RenderRequestKind::Settings) ++settings;
                      // With settingsSeen 0, any request of the given kind triggers the change.
                      // With 3, the first two settings requests pass untouched and the third
                      // triggers it.
                      const bool now = kind == c.revokeAt && (c.settingsSeen == 0 || settings == c.settingsSeen);
                      // The decision is tied to the snapshot object and not to its content, so
                      // even a renewed approval makes the running render end unapproved.
                      if (now) renderer.Certify();  // the same approval in a new snapshot object
                  });
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        EXPECT_EQ(served.observed, 0) << "the render ends unapproved";
        EXPECT_EQ(output.pixels, source.pixels) << "no edited pixel survives";
        const std::vector<std::string> lines = log.Lines();
        // In the second row the edit had already been pasted into the frame, so the equality of
        // the pixels above can only come from putting the source back.
        EXPECT_EQ(AnyLine(lines, "render stage=paste-back "), c.facePasted);
    }
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// Without installed models the runtime never loads: the failure names the model pack, and only an
// interactive render, whose output holds the source copy, returns the frame.
class RenderWithoutModelsTest : public runtime::testing::RuntimeRegistryTest {
protected:
    // The base class prepares first, then the directory source is pointed at an empty scratch
    // directory, so that the model lookup does not depend on what is installed on the machine
    // running the test.
    void SetUp() override {
        RuntimeRegistryTest::SetUp();
        platform::SetDirectorySource(std::make_shared<runtime::testing::ScratchDirectories>(scratch_.path()));
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp. The source built on the scratch path is dropped
        // here, while scratch_ still exists; the member itself is destroyed later, together with
        // the fixture.
        platform::SetDirectorySource(nullptr);
        RuntimeRegistryTest::TearDown();
    }
    // Belongs to the fixture, so the directory stays available for the whole test body and both of
    // its renders.
    inference::testing::ScratchDirectory scratch_;
};

// The wording before the hint is left open, because it comes from the load failure; the test fixes
// the prefix, the hint at the end and the readiness line.
TEST_F(RenderWithoutModelsTest, AMissingModelPackFailsWithTheRepairHint) {
    for (const bool interactive : {true, false}) {
        SCOPED_TRACE(interactive ? "interactive" : "final");
        FaceRender face;
        auto& [renderer, source, output] = face;
        ProductionRenderArguments arguments = FinalRender();
        arguments.interactive = interactive;
        arguments.sequential = !interactive;
        LogLines log;
        const ServedRender served = Serve(renderer, arguments, source, output, {{"smile", 1.0}});
        const std::vector<std::string> lines = log.Lines();
        const long failed = Find(lines, 0, "Velmora render failed: ");
        ASSERT_GE(failed, 0);
        const std::string& line = lines[static_cast<size_t>(failed)];
        const std::string hint = " Repair or reinstall the Velmora model pack.";
        // Needed before the subtraction below: the sizes are unsigned, and a line shorter than the
        // hint would make substr start far past the end and throw.
        ASSERT_GE(line.size(), hint.size());
        EXPECT_EQ(line.substr(line.size() - hint.size()), hint) << line;
        EXPECT_GE(Find(lines, 0, "render stage=runtime-readiness ", {" ready=false"}), 0);
        if (interactive) {
            EXPECT_TRUE(served.status.ok()) << served.status.message;
        } else {
            EXPECT_EQ(served.status.code, StatusCode::ModelUnavailable);
        }
        // Holds for the final render too: it returns ModelUnavailable, yet its output contains the
        // source and not the initial fill.
        EXPECT_EQ(output.pixels, source.pixels);
    }
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// An edit arriving while a render of an older generation runs: an interactive render drops its
// decode and leaves the source, a sequential one commits regardless of the generation. The queued
// attempt adopts the edit made before it reached the runtime; the edits made while it re-reads its
// settings arrive after that and supersede it.
TEST_F(RenderAttemptTest, ANewerEditSupersedesOnlyRendersThatAreNotSequential) {
    // The same late edits are applied to both modes. The row tells which line proves the decision,
    // how the summary names it and whether the output may differ from the source.
    struct Case {
        bool sequential;
        const char* line;
        const char* disposition;
        bool edited;
    };
    const Case cases[] = {
        {false, "render stage=decode event=drop reason=dispatch-tier-or-generation-changed", " disposition=obsolete",
         false},
        {true, "render complete backend=cpu tier=full ", " disposition=completed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sequential ? "sequential" : "interactive");
        FaceRender face;
        auto& [renderer, source, output] = face;
        ProductionRenderArguments arguments = FinalRender();
        arguments.sequential = c.sequential;
        arguments.interactive = !c.sequential;
        LogLines log;
        int settingsRequests = 0;
        const ServedRender served =
            Serve(renderer, arguments, source, output, {{"smile", 1.0}},
                  [&renderer, &settingsRequests](RenderRequestKind kind, RenderExchange&, RenderDataResponse&) {
                      // The && short-circuits, so the counter moves on settings requests alone.
                      // The first of them gives 1 and false, which leaves the initial sampling
                      // undisturbed; the second and later ones count as a re-read.
                      const bool reread = kind == RenderRequestKind::Settings && ++settingsRequests > 1;
                      if (kind == RenderRequestKind::SourceImage || reread) {
                          // Advances the tracker's generation. A render admitted at an earlier
                          // generation can then see that it is out of date when its decode is
                          // about to be used.
                          renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true);
                      }
                  });
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        const std::vector<std::string> lines = log.Lines();
        EXPECT_GE(Find(lines, 0, c.line), 0);
        EXPECT_GE(Find(lines, 0, "render_hot_path_summary ", {c.disposition}), 0);
        // One comparison serves both rows: the pixels must differ when the sequential render
        // commits, and must be equal when the interactive one drops its decode.
        EXPECT_EQ(output.pixels != source.pixels, c.edited);
        EXPECT_FALSE(AnyLine(lines, "render restarting")) << "a newer edit ends the render without a restart";
    }
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// The renderer lives for this one call, so consecutive renders share no cache that belongs to it.
// Tests that need something remembered by the renderer have to construct a ReadyRenderer
// themselves and call Serve.
ServedRender CertifiedRender(HostFrame& source, HostFrame& output, const ProductionRenderArguments& arguments,
                             const std::map<std::string, double>& overrides) {
    ReadyRenderer renderer;
    return Serve(renderer, arguments, source, output, overrides);
}

// All three fields must match within the same notice; the right text on another channel or with
// another kind does not count.
bool Posted(const ServedRender& served, int32_t kind, const std::string& channel, const std::string& text) {
    for (const RenderNotice& notice : served.notices) {
        if (notice.kind == kind && notice.channel == channel && notice.text == text) return true;
    }
    return false;
}

// No face to edit: the frame passes through with a warning, or the render fails when No Face
// Behavior asks for it.
TEST_F(RenderAttemptTest, NoFaceTable) {
    const std::string noneDetected =
        "Face 1 was requested, but no eligible faces were detected inside the Face Detectable Region. Select an "
        "available face or widen the detection crop.";
    const std::string secondOfOne =
        "Face 2 was requested, but only 1 eligible face was detected inside the Face Detectable Region. Select an "
        "available face or widen the detection crop.";
    const std::string emptyRegion =
        "Face Detectable Region is empty: Left and Right crops must total less than 1. Lower one of the crop values.";
    // The row gives the log line and message for one reason that no face can be edited, and the
    // code used when that reason counts as a failure. The code is NoFace for an empty region and
    // InferenceFailed for the other two.
    struct Case {
        const char* name;
        bool withFace;
        std::map<std::string, double> overrides;
        std::string line;
        std::string message;
        StatusCode failure;
    };
    // face_selection counts from 0 while the message counts from 1, so value 1 is reported as Face
    // 2. In the last row the crops add up to 0.6 + 0.4 = 1, which is already empty because the
    // total must stay below 1.
    const Case cases[] = {
        {"no face in the frame",
         false,
         {},
         "render face unavailable reason=",
         noneDetected,
         StatusCode::InferenceFailed},
        {"the second face of one",
         true,
         {{"face_selection", 1}},
         "render face unavailable reason=",
         secondOfOne,
         StatusCode::InferenceFailed},
        {"an empty detection region",
         true,
         {{"face_detection_crop_left", 0.6}, {"face_detection_crop_right", 0.4}},
         "render face region unavailable reason=",
         emptyRegion,
         StatusCode::NoFace},
    };
    for (const Case& c : cases) {
        // Value 0 passes the frame through with a warning, value 1 turns the same reason into a
        // failed status. The log line is expected in both.
        for (const int behaviour : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (behaviour == 0 ? " pass-through" : " failure"));
            HostFrame source = c.withFace ? FaceFrame() : HostFrame(640, 640, 4, 0.25f);
            HostFrame output(640, 640, 4, 9.0f);
            std::map<std::string, double> overrides = c.overrides;
            overrides["smile"] = 1.0;
            overrides["no_face_behavior"] = behaviour;
            LogLines log;
            const ServedRender served = CertifiedRender(source, output, FinalRender(), overrides);
            const std::vector<std::string> lines = log.Lines();
            EXPECT_GE(Find(lines, 0, c.line + c.message), 0);
            // Checked before the branches on purpose: a render that fails for want of a face has
            // also left the source in the output.
            EXPECT_EQ(output.pixels, source.pixels);
            if (behaviour == 0) {
                EXPECT_TRUE(served.status.ok()) << served.status.message;
                EXPECT_TRUE(Posted(served, kRenderNoticeWarning, "velmora.face-selection", c.message));
                EXPECT_GE(Find(lines, 0, "render_hot_path_summary ", {" disposition=no-face"}), 0);
            } else {
                EXPECT_EQ(served.status.code, c.failure);
                EXPECT_EQ(served.status.message, "Velmora render failed: " + c.message);
            }
        }
    }
}

// The Face Detectable Region guide tints everything outside the region in an interactive render and
// is never drawn into a final one.
TEST_F(RenderAttemptTest, DetectionRegionGuideOnlyOutsideTheRegionOfInteractiveRenders) {
    // Both modes use identical settings, so the interactive flag and its sequential counterpart
    // are the only difference between a tinted frame and an untouched one.
    for (const bool sequential : {false, true}) {
        SCOPED_TRACE(sequential ? "final" : "interactive");
        HostFrame source = FaceFrame();
        HostFrame output(640, 640, 4, 9.0f);
        ProductionRenderArguments arguments = FinalRender();
        arguments.sequential = sequential;
        arguments.interactive = !sequential;
        // Every control at its default: the frame is its own result, apart from the guide.
        const ServedRender served = CertifiedRender(
            source, output, arguments, {{"show_face_detectable_region", 1}, {"face_detection_crop_left", 0.5}});
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        size_t tintedLeft = 0;
        size_t changedRight = 0;
        for (int y = 0; y < 640; ++y) {
            for (int x = 0; x < 640; ++x) {
                // Compares the four channels of a pixel at once, so a tint in any one of them
                // marks the pixel as changed.
                const bool same = std::equal(output.At(x, y), output.At(x, y) + 4, source.At(x, y));
                if (x < 320 && !same) ++tintedLeft;
                if (x >= 320 && !same) ++changedRight;
            }
        }
        EXPECT_EQ(changedRight, 0u) << "inside the region nothing changes";
        // A left crop of 0.5 puts the border at column 320 of 640. In the interactive render all
        // 320 x 640 = 204800 pixels to its left must change, so a guide with gaps or a shifted
        // edge fails the test.
        EXPECT_EQ(tintedLeft, sequential ? 0u : 320u * 640u);
    }
}

// Masked Region (Alpha): the output is premultiplied by the face-region matte, so everything far
// from the face becomes transparent, with an edit or with the face geometry alone.
TEST_F(RenderAttemptTest, MatteOutputLeavesOnlyTheFaceRegion) {
    // The matte is needed in two situations: after a decode, and with default controls, where the
    // usual shortcut to the source would be wrong because the output still has to be cut to the
    // face.
    struct Case {
        const char* name;
        double smile;
        const char* line;
    };
    const Case cases[] = {
        {"edited face", 1.0, "render complete backend=cpu "},
        {"default controls", 0.0, "render default controls: face geometry only, no decode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostFrame source = FaceFrame();
        HostFrame output(640, 640, 4, 9.0f);
        LogLines log;
        const ServedRender served =
            CertifiedRender(source, output, FinalRender(), {{"smile", c.smile}, {"mask_mode", 1}, {"mask_output", 1}});
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        EXPECT_GE(Find(log.Lines(), 0, c.line), 0);
        // Three points are corners or close to one, and all four lie well over 200 pixels from the
        // face centre at (324, 324) on both axes. Premultiplied by a matte of 0, colour has to
        // vanish together with alpha.
        for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {639, 639}, {20, 600}, {600, 20}}) {
            const float* p = output.At(x, y);
            EXPECT_EQ(p[3], 0.0f) << x << "," << y;
            EXPECT_EQ(p[0], 0.0f) << x << "," << y;
        }
        // The point lies inside the face square, which spans 276 to 372. Without this check an
        // entirely transparent frame would pass.
        EXPECT_GT(output.At(324, 340)[3], 0.0f) << "the face itself stays";
    }
}

// Input Encoding Auto takes the host's encoding, or sRGB with a once-only warning when the host names
// none; the same choice is logged once.
TEST_F(RenderAttemptTest, AutomaticInputEncodingIsLoggedOnceAndWarnedOnce) {
    // Both counters run across the two renders. CertifiedRender builds a new renderer each time,
    // so the memory of what was already logged or warned about must outlive a renderer.
    size_t warnings = 0;
    LogLines log;
    for (int render = 0; render < 2; ++render) {
        HostFrame source = FaceFrame();
        HostFrame output(640, 640, 4, 9.0f);
        ProductionRenderArguments arguments = FinalRender();
        // A name that maps to no known encoding, so the choice falls to sRGB and the log marks it
        // as assumed. Being used nowhere else here, it makes the line recognisable.
        arguments.hostColourspace = "test-colourspace-unnamed";
        const ServedRender served = CertifiedRender(source, output, arguments, {{"input_encoding", 0}});
        ASSERT_TRUE(served.status.ok()) << served.status.message;
        for (const RenderNotice& notice : served.notices) {
            if (notice.channel == "velmora.input-encoding") ++warnings;
        }
    }
    size_t lines = 0;
    for (const std::string& line : log.Lines()) {
        // The whole line is compared, so a second line with another wording or encoding would not
        // be counted.
        if (line == "render input encoding auto colourspace=test-colourspace-unnamed encoding=srgb assumed=srgb")
            ++lines;
    }
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(warnings, 1u) << "no other test of this program leaves the encoding to the host";
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// An interactive render of the current edit commits through the edit tracker like a final one.
TEST_F(RenderAttemptTest, AnInteractiveRenderOfTheCurrentEditIsCommitted) {
    ReadyRenderer renderer;
    // Made before the render starts, so the attempt adopts this edit: the tracker stands at
    // generation 1 when the settings are sampled and still does at the commit.
    renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true);
    HostFrame source = FaceFrame();
    HostFrame output(640, 640, 4, 9.0f);
    ProductionRenderArguments arguments = FinalRender();
    arguments.sequential = false;
    arguments.interactive = true;
    LogLines log;
    const ServedRender served = Serve(renderer, arguments, source, output, {{"smile", 1.0}});
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    EXPECT_NE(output.pixels, source.pixels);
    const std::vector<std::string> lines = log.Lines();
    // Establishes that the attempt really started as interactive and at generation 1. The commit
    // line below then shows admitted and latest generation equal, which is the condition for
    // accepting it.
    EXPECT_GE(Find(lines, 0, "render begin ", {" interactive=true ", " change_generation=1"}), 0);
    EXPECT_GE(Find(lines, 0, "render stage=commit tier=full admitted_generation=1 latest_generation=1 accepted=true"),
              0);
    EXPECT_GE(Find(lines, 0, "render_hot_path_summary ", {" disposition=completed"}), 0);
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// Failures at the attempt's very entry, before any host image is taken: both fail even an
// interactive render, and neither writes the host-conversion line.
TEST_F(RenderAttemptTest, FailuresAtTheEntryFailEveryRender) {
    // One row leaves the renderer without its caches, the other sets the shutdown flag on a
    // complete renderer, so each failure has a single cause.
    struct Case {
        const char* name;
        bool initialize;
        bool shuttingDown;
        std::string message;
    };
    const Case cases[] = {
        {"the runtime is shutting down", true, true, "The Velmora runtime is shutting down"},
        {"the renderer has no caches", false, false, "The Velmora renderer is not initialized."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRenderer renderer;
        if (c.initialize) renderer.InitializeProcessingCaches(64 * kMiB);
        renderer.Certify();
        HostFrame source = FaceFrame();
        HostFrame output(640, 640, 4, 9.0f);
        ProductionRenderArguments arguments = FinalRender();
        arguments.interactive = true;
        arguments.sequential = false;
        LogLines log;
        // The flag is shared by the whole process. It is raised directly around the call and
        // cleared before the first check, so neither the next row nor a later test starts in the
        // shutdown state.
        runtime::RuntimeShutdownRequested().store(c.shuttingDown);
        const ServedRender served = Serve(renderer, arguments, source, output, {{"smile", 1.0}});
        runtime::RuntimeShutdownRequested().store(false);
        EXPECT_EQ(served.status.code, StatusCode::InferenceFailed);
        EXPECT_EQ(served.status.message, "Velmora render failed: " + c.message);
        const std::vector<std::string> lines = log.Lines();
        EXPECT_GE(Find(lines, 0, "Velmora render failed: " + c.message), 0);
        // A negative index means that the line is absent. The attempt stopped before it took any
        // image, so there are no conversions to sum up, though the hot-path summary below is still
        // written.
        EXPECT_LT(Find(lines, 0, "render stage=host-conversion-summary "), 0);
        EXPECT_GE(Find(lines, 0, "render_hot_path_summary ", {" disposition=failed"}), 0);
        // Compares with a fresh output holding the same fill: nothing was written, not even the
        // source copy that an interactive render normally falls back on.
        EXPECT_EQ(output.pixels, HostFrame(640, 640, 4, 9.0f).pixels) << "no image was taken, so nothing was written";
    }
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// The same road at a small frame, as the test clip of the demo has it: 320 x 180, the face a
// 48-pixel square, which the detector sees letterboxed at twice the size.
TEST_F(RenderAttemptTest, ASmallLetterboxedFrameIsEditedAroundItsFaceOnly) {
    ReadyRenderer renderer;
    HostFrame source(320, 180, 4, 0.25f);
    // Centred on (162, 92): at twice the size and 140 network rows of padding that is the centre of
    // an anchor cell of the detector's finest stride.
    source.Square(162 - 24, 92 - 24, 48, 1.0f);
    HostFrame output(320, 180, 4, 9.0f);
    ProductionRenderArguments arguments = FinalRender();
    // The window has to follow the smaller frame; it is set explicitly and not left at what
    // FinalRender supplies for the other tests.
    arguments.renderWindow = RenderRect{0, 0, 320, 180};
    LogLines log;
    const ServedRender served = Serve(renderer, arguments, source, output, {{"smile", 1.0}});
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    // 2.3 face extents of about 48 pixels, turned at most 45 degrees: within 80 pixels of the centre.
    size_t changedNear = 0;
    size_t changedFar = 0;
    for (int y = 0; y < 180; ++y) {
        for (int x = 0; x < 320; ++x) {
            const bool same = std::equal(output.At(x, y), output.At(x, y) + 4, source.At(x, y));
            // Half of 2.3 x 48 x sqrt(2) is about 78, rounded up to 80. On the vertical axis this
            // leaves rows 12 to 172, so most far pixels lie to the left and right of the face.
            const bool near = std::abs(x - 162) <= 80 && std::abs(y - 92) <= 80;
            if (!same) ++(near ? changedNear : changedFar);
        }
    }
    EXPECT_GT(changedNear, 0u);
    EXPECT_EQ(changedFar, 0u);
    EXPECT_GE(Find(log.Lines(), 0, "render detections=1"), 0);
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// A change of the host clip drops the per-clip analysis; the first clip, and a render that names
// none, change nothing.
TEST_F(RenderAttemptTest, AnotherHostClipDropsThePerClipAnalysis) {
    TestRenderer renderer;
    renderer.InitializeProcessingCaches(64 * kMiB);
    const auto face = std::make_shared<const inference::LivePortraitDecodeResult>();
    // Plants one settled face so that there is something to lose. Its content does not matter; the
    // lookup after each step asks with the same frame, time and identity and merely tests whether
    // it is still there.
    renderer.lastVisible->StoreSettled(0, "frame", 0.0, {}, CropTransform{}, 1, face, {}, 0.0, 0.0, true);
    struct Step {
        const char* clip;
        bool dropped;
    };
    // The steps share one renderer, so their order matters. The third step repeats clip-a after a
    // render without a name: if the empty name had been remembered, clip-a would look like a
    // change. Only clip-b is one.
    for (const Step& step : {Step{"clip-a", false}, Step{"", false}, Step{"clip-a", false}, Step{"clip-b", true}}) {
        SCOPED_TRACE(step.clip);
        HostFrame source = FaceFrame();
        HostFrame output(640, 640, 4, 9.0f);
        ProductionRenderArguments arguments = FinalRender();
        arguments.hostClipIdentity = step.clip;
        LogLines log;
        ASSERT_TRUE(Serve(renderer, arguments, source, output, {}).status.ok());
        EXPECT_EQ(Find(log.Lines(), 0, "render host clip changed: per-clip analysis dropped") >= 0, step.dropped);
        // The log line and the lookup are checked against the same flag, so a message without an
        // actual drop, or a silent drop, fails.
        EXPECT_EQ(renderer.lastVisible->Lookup(0, "frame", 0.0, {}).has_value(), !step.dropped);
    }
}

}  // namespace
}  // namespace velmora::native

namespace velmora::native {
namespace {

// Takes the final render's arguments and flips the two mode flags together, so that a render is
// not marked as both sequential and interactive.
ProductionRenderArguments InteractiveRender() {
    ProductionRenderArguments arguments = FinalRender();
    arguments.sequential = false;
    arguments.interactive = true;
    return arguments;
}

// With the overlay on, a render that changes only the matte's feather composites the remembered
// face again: it looks the face up instead of decoding, and the face is still edited.
TEST_F(RenderAttemptTest, AMaskFeatherChangeReplaysTheSettledFace) {
    ReadyRenderer renderer;
    // Sets the edit generation that both renders are admitted under. No edit follows, so the
    // second render is current and its replay may complete.
    renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true);
    HostFrame source = FaceFrame();
    const ProductionRenderArguments arguments = InteractiveRender();

    HostFrame first(640, 640, 4, 9.0f);
    // Separate logs keep the lines of the two renders apart; the decode of the first would
    // otherwise hide whether the second one decoded.
    LogLines firstLog;
    const ServedRender a = Serve(renderer, arguments, source, first,
                                 {{"smile", 1.0}, {"mask_mode", 1.0}, {"mask_overlay", 1.0}, {"mask_feather", 3.0}});
    ASSERT_TRUE(a.status.ok()) << a.status.message;
    const std::vector<std::string> firstLines = firstLog.Lines();
    // The first render has nothing to replay, so it misses, decodes and leaves its face behind.
    // The next render depends on that stored face.
    EXPECT_GE(Find(firstLines, 0, "render mask_preview lookup=miss"), 0);
    EXPECT_GE(Find(firstLines, 0, "render stage=decode "), 0);
    ASSERT_NE(renderer.maskPreviews->StoredFace(), nullptr) << "the committed overlay render stores its face";

    HostFrame second(640, 640, 4, 9.0f);
    LogLines secondLog;
    // The same settings apart from the feather, 12 instead of 3. The feather shapes the matte and
    // not the decoded face, so the lookup still matches.
    const ServedRender b = Serve(renderer, arguments, source, second,
                                 {{"smile", 1.0}, {"mask_mode", 1.0}, {"mask_overlay", 1.0}, {"mask_feather", 12.0}});
    ASSERT_TRUE(b.status.ok()) << b.status.message;
    const std::vector<std::string> lines = secondLog.Lines();
    EXPECT_GE(Find(lines, 0, "render mask_preview lookup=hit"), 0);
    EXPECT_LT(Find(lines, 0, "render stage=decode "), 0) << "the replay decodes nothing";
    EXPECT_GE(Find(lines, 0, "render_hot_path_summary ", {" disposition=completed"}), 0);
    EXPECT_NE(second.pixels, source.pixels) << "the remembered face is composited";
}

// A render whose edit has been superseded restores the stored overlay pixels and ends provisional.
TEST_F(RenderAttemptTest, AReplayOfASupersededEditRestoresTheStoredPixels) {
    ReadyRenderer renderer;
    renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true);
    HostFrame source = FaceFrame();
    const ProductionRenderArguments arguments = InteractiveRender();
    const std::map<std::string, double> overlay{{"smile", 1.0}, {"mask_mode", 1.0}, {"mask_overlay", 1.0}};

    HostFrame first(640, 640, 4, 9.0f);
    // Three renders with equal settings build on each other: this one decodes and stores the face,
    // the second replays it and stores the finished overlay pixels, and the third has those pixels
    // to restore.
    ASSERT_TRUE(Serve(renderer, arguments, source, first, overlay).status.ok());
    HostFrame second(640, 640, 4, 9.0f);
    ASSERT_TRUE(Serve(renderer, arguments, source, second, overlay).status.ok());
    ASSERT_NE(renderer.maskPreviews->StoredFrame(), nullptr) << "the replay stored its overlay pixels";

    HostFrame third(640, 640, 4, 9.0f);
    LogLines log;
    // The settings are sampled at generation 1; the user moves on before the images are lent.
    const ServedRender c = Serve(renderer, arguments, source, third, overlay,
                                 [&](RenderRequestKind kind, RenderExchange&, RenderDataResponse&) {
                                     // The output image is requested after the settings, so the
                                     // attempt already holds generation 1 when the tracker moves
                                     // to 2. Advancing it earlier would let the render adopt the
                                     // new edit and count as current.
                                     if (kind == RenderRequestKind::OutputImage)
                                         renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true);
                                 });
    ASSERT_TRUE(c.status.ok()) << c.status.message;
    const std::vector<std::string> lines = log.Lines();
    EXPECT_GE(Find(lines, 0, "render mask_preview lookup=hit"), 0);
    EXPECT_GE(Find(lines, 0, "render_hot_path_summary ", {" disposition=provisional"}), 0);
    // Compared with the second frame, the one whose pixels were stored. As the settings are equal,
    // a match shows the stored picture and not the plain source.
    EXPECT_EQ(third.pixels, second.pixels) << "the stored pixels are restored";
}

// The user changes the mask mode while a replay composites the remembered face: the change clears
// the mask preview between the replay's lookup and its store, so the composite of the old settings
// is not stored or shown; the frame keeps the source and the render ends obsolete.
TEST_F(RenderAttemptTest, AMaskPreviewClearedDuringItsReplayLeavesTheSource) {
    ReadyRenderer renderer;
    renderer.editTracker.NotifyUserParameterChange(true, false, 0.0, true);
    HostFrame source = FaceFrame();
    const ProductionRenderArguments arguments = InteractiveRender();
    HostFrame first(640, 640, 4, 9.0f);
    ASSERT_TRUE(Serve(renderer, arguments, source, first,
                      {{"smile", 1.0}, {"mask_mode", 1.0}, {"mask_overlay", 1.0}, {"mask_feather", 3.0}})
                    .status.ok());
    // Holding this pointer keeps the face alive after the preview is cleared, and its reference
    // count is what tells the test that the replay has fetched the face.
    const std::shared_ptr<const MaskPreviewFace> stored = renderer.maskPreviews->StoredFace();
    ASSERT_NE(stored, nullptr);
    const uint64_t epoch = renderer.maskPreviews->Epoch();

    // Once the source is lent the attempt runs to the replay without asking the host again. The
    // state mutex, taken before the answer, stops it at the checks after its composite; the change
    // arrives once the replay holds the face it looked up.
    std::thread holder;
    bool located = false;
    // The baseline is taken while no render is running. One more owner than this later means that
    // the replay has its own reference from the lookup.
    const long owners = stored.use_count();
    bool held = false;
    HostFrame second(640, 640, 4, 9.0f);
    LogLines log;
    const ServedRender served =
        Serve(renderer, arguments, source, second,
              {{"smile", 1.0}, {"mask_mode", 1.0}, {"mask_overlay", 1.0}, {"mask_feather", 12.0}},
              [&](RenderRequestKind kind, RenderExchange&, RenderDataResponse&) {
                  // The holder is started once, on the first source request. Assigning a new
                  // thread over one that is still joinable would terminate the program.
                  if (kind != RenderRequestKind::SourceImage || holder.joinable()) return;
                  std::promise<void> locked;
                  holder = std::thread([&renderer, &stored, &located, &locked, owners] {
                      // The lock is held until the parameter change has returned, so the replay
                      // cannot get past its checks before the preview is cleared. The change runs
                      // while the lock is held and is joined inside it, so it must not need this
                      // mutex itself, or both would wait forever.
                      std::lock_guard<std::mutex> state(renderer.stateMutex);
                      locked.set_value();
                      // Blocks until the replay owns the face or the wait gives up. The result
                      // goes into a plain bool, which the test reads only after joining the
                      // holder.
                      located = testing::AwaitAnotherHolder(stored, owners);
                      // The host's parameter-change call, from a thread of its own.
                      std::thread([&renderer] { renderer.NotifyParameterChange("mask_mode", 0.0); }).join();
                  });
                  // The answer to the host request is held back until the mutex is taken. Without
                  // this wait the attempt could run through its checks and store the composite
                  // before the holder gets the lock.
                  locked.get_future().wait();
                  held = true;
              });
    // Joined ahead of any ASSERT, because a failing one leaves the function and destroying a
    // joinable thread terminates the program. The test for joinable covers the case that the
    // source was never requested and no thread was started.
    if (holder.joinable()) holder.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(located) << "the replay never looked the face up";
    ASSERT_TRUE(served.status.ok()) << served.status.message;
    const std::vector<std::string> lines = log.Lines();
    // A hit here together with the obsolete ending below places the clear between lookup and
    // store. A miss would mean that the preview was gone before the replay began, which is a
    // different case.
    EXPECT_GE(Find(lines, 0, "render mask_preview lookup=hit"), 0);
    EXPECT_LT(Find(lines, 0, "render stage=decode "), 0) << "the replay decodes nothing";
    EXPECT_GE(Find(lines, 0, "render_hot_path_summary ", {" disposition=obsolete"}), 0);
    EXPECT_TRUE(second.pixels == source.pixels) << "the composite of the cleared preview is not shown";
    // The epoch recorded before the render has moved on. It marks the clear even when the preview
    // is empty afterwards, so a replay can tell that what it looked up is out of date.
    EXPECT_GT(renderer.maskPreviews->Epoch(), epoch);
    EXPECT_EQ(renderer.maskPreviews->StoredFrame(), nullptr) << "nothing was stored after the clear";
}

}  // namespace
}  // namespace velmora::native
