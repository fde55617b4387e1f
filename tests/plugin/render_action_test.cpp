/*
 * Follows a render from its settings to its end: controls are sampled into a settings object,
 * frames are rendered through the test host, notices are turned into host calls, and the outcome
 * becomes an OFX status. The tests inject faults into single host functions and then read the
 * host's recorded messages and actions, the log and the count of live images. Notices of kind 0
 * are held back during projection and posted by ConcludeRender, which picks their message type
 * from the outcome. Faults and records live in the host and build up, so loops over cases clear
 * them between rounds.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <set>
#include <string>
#include <vector>

#include "plugin/RenderNoticeProjectionInternal.h"
#include "presets/ParameterSchema.h"
#include "tests/plugin/PluginTestSupport.h"

namespace velmora::plugintest {
namespace {

using host::HostMessage;
using native::RenderNotice;

// Gives each test a loaded plugin and one instance on a four-frame source. A fatal failure in
// SetUp keeps the test body from running, so the bodies use both pointers without a null check.
class RenderActionTest : public VelmoraHostTest {
protected:
    void SetUp() override {
        VelmoraHostTest::SetUp();
        ASSERT_TRUE(Load());
        instance_ = Create(OddSource(4));
        ASSERT_NE(instance_, nullptr);
        plugin_ = PluginOf(instance_);
        ASSERT_NE(plugin_, nullptr);
        // Loading and creating leave records of their own; with those gone, a test can expect
        // exact lists of messages and actions.
        host_->ClearRecords();
    }

    std::vector<HostMessage> Messages() const { return host_->Messages(); }

    // Holds one status per render action, in recorded order, and passes over other actions:
    // rendering frames 0 to 3 gives four entries.
    std::vector<OfxStatus> RenderStatuses() const {
        std::vector<OfxStatus> statuses;
        for (const host::ActionRecord& record : host_->Actions()) {
            if (record.action == kOfxImageEffectActionRender) statuses.push_back(record.status);
        }
        return statuses;
    }

    host::Instance* instance_ = nullptr;
    VelmoraPlugin* plugin_ = nullptr;
};

// ---- Settings sampling ---------------------------------------------------------------------

// Every control a render reads, by kind of read; 79 in all.
const std::vector<std::string> kSampledAtTime = {"mix",
                                                 "uhd_detail_reprojection_blend",
                                                 "face_detection_crop_left",
                                                 "face_detection_crop_right",
                                                 "face_detection_crop_top",
                                                 "face_detection_crop_bottom",
                                                 "mask_expand",
                                                 "mask_feather",
                                                 "mouth_motion_smoothing",
                                                 "eye_motion_smoothing",
                                                 "motion_blur_shutter_angle",
                                                 "keyframe_stabilizer",
                                                 "keyframe_manual",
                                                 "keyframe_region_expand",
                                                 "keyframe_region_softness"};
// These 39 names and the 15 above make 54, so the face schema has to add 25 different ids to reach
// 79. A new control that a render reads belongs in one of the lists, and the totals in the tests
// change with it.
const std::vector<std::string> kSampledCurrent = {"plate_grain_mix",
                                                  "automatic_placement_softness",
                                                  "show_face_detectable_region",
                                                  "mask_overlay",
                                                  "keyframe_small_faces",
                                                  "temporal_stabilize",
                                                  "generated_feature_detail",
                                                  "input_encoding",
                                                  "inference_backend",
                                                  "gpu_device",
                                                  "cuda_failure_policy",
                                                  "no_face_behavior",
                                                  "temporal_consistency",
                                                  "uhd_detail_reprojection",
                                                  "uhd_detail_temporal_denoise",
                                                  "decoded_pixel_cache_mb",
                                                  "face_selection",
                                                  "preview_policy",
                                                  "manual_preview_tier",
                                                  "detail_consistency",
                                                  "mask_mode",
                                                  "mask_eye_left",
                                                  "mask_eye_right",
                                                  "mask_brows",
                                                  "mask_nose",
                                                  "mask_mouth",
                                                  "mask_cheeks",
                                                  "mask_jaw",
                                                  "mask_forehead",
                                                  "uhd_mouth_pixels",
                                                  "automatic_mouth_source",
                                                  "uhd_eye_pixels",
                                                  "mask_output",
                                                  "motion_blur",
                                                  "keyframe_interval",
                                                  "keyframe_offset",
                                                  "frame_edge_fill",
                                                  "keyframe_placement",
                                                  "keyframe_region"};

TEST_F(RenderActionTest, SampledSettingsHoldEveryControlWithItsValue) {
    // Change a few controls of each kind away from their defaults.
    ASSERT_TRUE(instance_->SetDouble("smile", 0.4).ok());
    // Two keys make this control vary with time: 0.2 at time 0, 0.8 at time 2, and a value in
    // between at time 1.
    ASSERT_TRUE(instance_->SetKey("mix", 0.0, 0.2).ok());
    ASSERT_TRUE(instance_->SetKey("mix", 2.0, 0.8).ok());
    ASSERT_TRUE(instance_->SetDouble("face_detection_crop_left", 0.125).ok());
    ASSERT_TRUE(instance_->SetDouble("plate_grain_mix", 0.3).ok());
    ASSERT_TRUE(instance_->SetBool("show_face_detectable_region", true).ok());
    ASSERT_TRUE(instance_->SetBool("temporal_stabilize", true).ok());
    ASSERT_TRUE(instance_->SetChoice("generated_feature_detail", 1).ok());
    ASSERT_TRUE(instance_->SetChoice("mask_mode", 2).ok());
    ASSERT_TRUE(instance_->SetChoice("mask_nose", 2).ok());
    ASSERT_TRUE(instance_->SetInt("keyframe_interval", 7).ok());
    ASSERT_TRUE(instance_->SetInt("gpu_device", 3).ok());
    ASSERT_TRUE(instance_->SetInt("decoded_pixel_cache_mb", 256).ok());
    ASSERT_TRUE(instance_->SetString("generated_detail_model_pack", "/packs/detail pack").ok());
    ASSERT_TRUE(instance_->SetKey("keyframe_manual", 12.0, 0.0).ok());
    // Keys are set out of order and off a whole frame on purpose: 12.0 and 3.4 must come back as
    // the sorted frames 3 and 12.
    ASSERT_TRUE(instance_->SetKey("keyframe_manual", 3.4, 0.0).ok());
    // Manual keys are read only with placement 1, temporal_stabilize on and a stabilizer above
    // zero, so without this line the key list below would be empty.
    ASSERT_TRUE(instance_->SetChoice("keyframe_placement", 1).ok());

    std::map<std::string, double> expected;
    for (const FaceParameterSpec& face : FaceParameterSchema()) expected[face.id] = face.defaultValue;
    for (const std::string& name : kSampledAtTime) expected[name] = FindOperationalParameter(name)->defaultValue;
    for (const std::string& name : kSampledCurrent) expected[name] = FindOperationalParameter(name)->defaultValue;
    // The map merges equal names, so a name repeated across the three sources, or a control added
    // to the face schema, shows up here as a wrong size.
    ASSERT_EQ(expected.size(), 79u);
    expected["smile"] = 0.4;
    expected["face_detection_crop_left"] = 0.125;
    expected["plate_grain_mix"] = 0.3;
    expected["show_face_detectable_region"] = 1.0;
    expected["temporal_stabilize"] = 1.0;
    expected["generated_feature_detail"] = 1.0;
    expected["mask_mode"] = 2.0;
    expected["mask_nose"] = 2.0;
    expected["keyframe_interval"] = 7.0;
    expected["gpu_device"] = 3.0;
    expected["decoded_pixel_cache_mb"] = 256.0;
    expected["keyframe_placement"] = 1.0;

    for (double time : {2.0, 1.0}) {
        // The only expected value that depends on the time. Asking the host for it lets the loop
        // compare exactly without repeating how the host interpolates.
        expected["mix"] = *instance_->Double("mix", time);
        const native::RenderSettings settings = plugin_->SampleRenderSettings(time);
        std::set<std::string> names;
        for (const auto& [name, value] : settings.values) names.insert(name);
        // Together with the lookup of each expected name below, the equal size proves that no
        // unexpected control was sampled either.
        ASSERT_EQ(names.size(), 79u);
        for (const auto& [name, value] : expected) {
            ASSERT_TRUE(settings.values.count(name)) << name;
            EXPECT_EQ(settings.Number(name), value) << name << " at " << time;
        }
        EXPECT_EQ(settings.generatedDetailModelPack, "/packs/detail pack");
        EXPECT_EQ(settings.manualKeyframes, (std::vector<int64_t>{3, 12}));
    }
    // Checks "mix" against the keys themselves, since the loop took its expected value from the
    // host. At time 1 only the bounds are tested, so the shape of the curve stays open.
    EXPECT_EQ(plugin_->SampleRenderSettings(2.0).Number("mix"), 0.8);
    const double between = plugin_->SampleRenderSettings(1.0).Number("mix");
    EXPECT_GT(between, 0.2);
    EXPECT_LT(between, 0.8);
}

// The keys of "keyframe_manual" are read only where the render uses them.
TEST_F(RenderActionTest, ManualKeyframesAreSampledOnlyWhereTheRenderUsesThem) {
    ASSERT_TRUE(instance_->SetKey("keyframe_manual", 12.0, 0.0).ok());
    ASSERT_TRUE(instance_->SetKey("keyframe_manual", 3.4, 0.0).ok());
    struct Case {
        int placement;
        double stabilizer;
        bool temporalStabilize;
        bool read;
    };
    // The second row meets all three conditions and gets {3, 12}. Each other row breaks just one
    // of them, in turn placement, stabilizer and temporalStabilize, and must get an empty list.
    const Case cases[] = {
        {0, 100.0, true, false},
        {1, 100.0, true, true},
        {1, 0.0, true, false},
        {1, 100.0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("placement " + std::to_string(c.placement) + " stabilizer " + std::to_string(c.stabilizer) +
                     (c.temporalStabilize ? " stabilize on" : " stabilize off"));
        ASSERT_TRUE(instance_->SetChoice("keyframe_placement", c.placement).ok());
        ASSERT_TRUE(instance_->SetDouble("keyframe_stabilizer", c.stabilizer).ok());
        ASSERT_TRUE(instance_->SetBool("temporal_stabilize", c.temporalStabilize).ok());
        const native::RenderSettings settings = plugin_->SampleRenderSettings(0.0);
        const std::vector<int64_t> expected = c.read ? std::vector<int64_t>{3, 12} : std::vector<int64_t>{};
        EXPECT_EQ(settings.manualKeyframes, expected);
        // No key query reached the host where the keys are not used.
        host_->Faults().Inject("paramGetNumKeys", host::SuiteFault::Throw("keyframe_manual"));
        // The fault turns a key query into an exception. Seeing it thrown in the reading case
        // proves that the fault catches this query, which gives the quiet cases their meaning.
        if (c.read) {
            EXPECT_ANY_THROW(plugin_->SampleRenderSettings(0.0));
        } else {
            EXPECT_NO_THROW(plugin_->SampleRenderSettings(0.0));
        }
        // Left in place, the fault would also hit the plain sampling at the start of the next
        // round.
        host_->Faults().Clear();
    }
}

TEST_F(RenderActionTest, ASamplingFailureReachesTheCallerAndLeavesSamplingUsable) {
    // The throw comes from one control among many, so sampling breaks off partway. The second
    // call, with the fault gone, must again deliver the full set.
    host_->Faults().Inject("paramGetValue", host::SuiteFault::Throw("mask_mode"));
    EXPECT_ANY_THROW(plugin_->SampleRenderSettings(0.0));
    host_->Faults().Clear();
    EXPECT_EQ(plugin_->SampleRenderSettings(0.0).values.size(), 79u);  // the settings mutex was released
}

// ---- Renders through the host --------------------------------------------------------------

TEST_F(RenderActionTest, ARenderRunsOnAWorkerWhileEveryHostCallStaysOnTheHostThread) {
    host::MemoryFrameSink sink;
    host::RenderSettings settings;
    // More than one thread is allowed, so a host call made from the wrong thread would be counted
    // by SuiteThreadViolations.
    settings.threads = 2;
    ASSERT_TRUE(instance_->Render(0, 3, sink, settings).ok());
    const std::vector<host::FloatFrame> source = OddFrames(4, 8, 6);
    const std::map<int64_t, host::FloatFrame> frames = sink.Frames();
    ASSERT_EQ(frames.size(), 4u);
    // With these settings the output equals the source pixel for pixel. The comparison is exact,
    // with no tolerance.
    for (const auto& [frame, image] : frames) EXPECT_EQ(image.rgba, source[static_cast<size_t>(frame)].rgba) << frame;
    EXPECT_EQ(host_->SuiteThreadViolations(), 0);
    EXPECT_EQ(instance_->LiveImages(), 0u) << "every host image went back to the host";
    EXPECT_TRUE(Messages().empty());
    // The round parentheses matter: they build four equal entries, while braces would make a list
    // of the two numbers 4 and kOfxStatOK.
    EXPECT_EQ(RenderStatuses(), (std::vector<OfxStatus>(4, kOfxStatOK)));
}

TEST_F(RenderActionTest, AnAbortedRenderReturnsNormallyAndSaysNothing) {
    // An abort is not a failure: the action reports kOfxStatOK and no message is posted, but
    // images already fetched still have to go back.
    host_->SetAbort(true);
    LogReader log;
    host::MemoryFrameSink sink;
    EXPECT_TRUE(instance_->Render(1, 1, sink).ok());
    EXPECT_EQ(RenderStatuses(), (std::vector<OfxStatus>{kOfxStatOK}));
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(instance_->LiveImages(), 0u);
    EXPECT_EQ(host_->SuiteThreadViolations(), 0);
    host_->SetAbort(false);
}

TEST_F(RenderActionTest, AHostFailureWhileServingTheWorkerFailsTheRender) {
    struct Case {
        const char* name;
        host::SuiteFault fault;
        const char* line;  // expected in the log, or null
    };
    // Both rows fail the output image, once by an exception and once by a status. Only the second
    // has a log line to look for; its aborted=false tells a missing image from one refused because
    // of an abort.
    const std::vector<Case> cases = {
        {"the host throws", host::SuiteFault::Throw("Output"), nullptr},
        {"the host has no image", host::SuiteFault::Status(kOfxStatFailed, "Output"),
         "render host supplied no image kind=output aborted=false"},
    };
    for (const Case& c : cases) {
        host_->ClearRecords();
        host_->Faults().Clear();
        // The fault names the clip "Output", so requests for other clips are not its target.
        host_->Faults().Inject("clipGetImage", c.fault);
        LogReader log;
        host::MemoryFrameSink sink;
        EXPECT_FALSE(instance_->Render(2, 2, sink).ok()) << c.name;
        EXPECT_EQ(RenderStatuses(), (std::vector<OfxStatus>{kOfxStatFailed})) << c.name;
        EXPECT_TRUE(Messages().empty()) << c.name;
        // An image obtained before the failure must be released on the error path too, or it would
        // still be counted here.
        EXPECT_EQ(instance_->LiveImages(), 0u) << c.name;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains(c.line)) << c.name;
        }
    }
    host_->Faults().Clear();
}

// ---- Notice projection ---------------------------------------------------------------------

// A host message suite of its own, standing in for the one Nuke and Fusion hand out.
struct DirectCall {
    std::string function;
    void* handle = nullptr;
    std::string type;
    std::string id;
    std::string text;
};
// Global because the suite's functions are plain C pointers with no room for a test object. It
// outlives a single test, so NoticeProjectionTest clears it in SetUp.
std::vector<DirectCall> gDirectCalls;

// Follows the signature of the suite's persistent message call, where the text arrives as a
// variable argument. It reads exactly one string, so callers must pass "%s" and one text; any
// other format is reported as a test failure. The strings are copied into the record, so they need
// not outlive the call.
OfxStatus DirectSet(void* handle, const char* type, const char* id, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string formatText = format;
    const char* text = va_arg(arguments, const char*);
    va_end(arguments);
    EXPECT_EQ(formatText, "%s");
    gDirectCalls.push_back({"set", handle, type, id, text});
    return kOfxStatOK;
}

OfxStatus DirectClear(void* handle) {
    gDirectCalls.push_back({"clear", handle, "", "", ""});
    return kOfxStatOK;
}

// The first slot, the plain message function, is null, so code given this table may call only the
// functions that set and clear a persistent message.
const OfxMessageSuiteV2 kDirectSuite{nullptr, &DirectSet, &DirectClear};

// Kind selects the host call and channel becomes the message id. In these tests value is set only
// with kind 5, as the progress made so far.
RenderNotice Notice(int32_t kind, std::string channel, std::string text, double value = 0.0) {
    RenderNotice notice;
    notice.kind = kind;
    notice.channel = std::move(channel);
    notice.text = std::move(text);
    notice.value = value;
    return notice;
}

class NoticeProjectionTest : public RenderActionTest {
protected:
    void SetUp() override {
        RenderActionTest::SetUp();
        gDirectCalls.clear();
    }

    // Queues the notices as a worker would and projects what the exchange hands over.
    std::vector<RenderNotice> Project(native::RenderExchange& exchange, std::vector<RenderNotice> notices,
                                      const OfxMessageSuiteV2* direct = nullptr) {
        // The notices are moved out of the by-value vector, which lets tests pass a braced list.
        // The exchange belongs to the test, so it can be asked afterwards whether the work was
        // cancelled.
        for (RenderNotice& notice : notices) exchange.Notice(std::move(notice));
        std::vector<RenderNotice> deferred;
        ProjectRenderNotices(*plugin_, direct, exchange, exchange.TakeNotices(), deferred);
        return deferred;
    }
};

// Kind 1 becomes a persistent warning, 2 a persistent message, 3 clears the message, and 4, 5 and
// 6 start, update and end the progress display. Kind 0 makes no host call and comes back as
// deferred. An unknown kind such as 9 is treated like 2, so its text is not lost.
TEST_F(NoticeProjectionTest, EachKindReachesTheHostAsItsCall) {
    native::RenderExchange exchange;
    const std::vector<RenderNotice> deferred = Project(
        exchange, {Notice(1, "velmora.backend", "Running on the CPU."), Notice(0, "velmora.render", "Kept for later."),
                   Notice(2, "velmora.face-selection", "Face 2 is not in this frame."),
                   Notice(9, "velmora.input-encoding", "Unknown kinds are messages."), Notice(3, "", ""),
                   Notice(4, "velmora.loading", "Loading models"), Notice(5, "velmora.loading", "", 0.25),
                   Notice(6, "velmora.loading", "")});
    const std::vector<HostMessage> messages = Messages();
    // Eight notices go in and seven calls come out, in the same order; the one of kind 0 is
    // missing.
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[0].kind, HostMessage::Kind::Persistent);
    EXPECT_EQ(messages[0].type, kOfxMessageWarning);
    EXPECT_EQ(messages[0].id, "velmora.backend");
    EXPECT_EQ(messages[0].text, "Running on the CPU.");
    EXPECT_EQ(messages[1].kind, HostMessage::Kind::Persistent);
    EXPECT_EQ(messages[1].type, kOfxMessageMessage);
    EXPECT_EQ(messages[1].id, "velmora.face-selection");
    EXPECT_EQ(messages[2].type, kOfxMessageMessage);
    EXPECT_EQ(messages[2].text, "Unknown kinds are messages.");
    EXPECT_EQ(messages[3].kind, HostMessage::Kind::ClearPersistent);
    EXPECT_EQ(messages[4].kind, HostMessage::Kind::ProgressStart);
    EXPECT_EQ(messages[4].id, "velmora.loading");
    EXPECT_EQ(messages[4].text, "Loading models");
    EXPECT_EQ(messages[5].kind, HostMessage::Kind::ProgressUpdate);
    EXPECT_EQ(messages[5].progress, 0.25);
    EXPECT_EQ(messages[6].kind, HostMessage::Kind::ProgressEnd);
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(deferred[0].text, "Kept for later.");
    EXPECT_FALSE(exchange.Cancelled());
    EXPECT_TRUE(gDirectCalls.empty());
}

TEST_F(NoticeProjectionTest, AStopAnswerToProgressCancelsTheWorkersNextRequest) {
    // The reply "no" to a progress update is how the host says that the user wants to stop.
    // Projection passes this on by cancelling the exchange.
    host_->Faults().Inject("progressUpdate", host::SuiteFault::Status(kOfxStatReplyNo));
    native::RenderExchange exchange;
    Project(exchange, {Notice(4, "velmora.loading", "Loading"), Notice(5, "velmora.loading", "", 0.5)});
    EXPECT_TRUE(exchange.Cancelled());
    try {
        // Nothing in this test serves requests, so the call has to end in the cancellation error.
        // Returning normally counts as a failure too.
        exchange.Request(native::RenderRequestKind::SourceImage, 0.0);
        ADD_FAILURE() << "the request was served";
    } catch (const native::RenderAcquisitionError& error) {
        EXPECT_STREQ(error.what(), "Render acquisition was cancelled.");
    }
}

TEST_F(NoticeProjectionTest, RefusedMessagesGoToTheDirectSuiteWhenThereIsOne) {
    // Here the host refuses with a status and does not throw. That is the case in which projection
    // turns to the direct suite, for setting as well as for clearing.
    host_->Faults().Inject("setPersistentMessage", host::SuiteFault::Status(kOfxStatFailed));
    host_->Faults().Inject("clearPersistentMessage", host::SuiteFault::Status(kOfxStatFailed));
    native::RenderExchange exchange;
    // The percent sign is deliberate: used as a format, "% o" in this text would be read as a
    // conversion with no argument behind it. Passed through "%s", it arrives unchanged.
    Project(exchange,
            {Notice(1, "velmora.backend", "100% on the CPU"), Notice(2, "velmora.render", "plain"), Notice(3, "", "")},
            &kDirectSuite);
    ASSERT_EQ(gDirectCalls.size(), 3u);
    EXPECT_EQ(gDirectCalls[0].function, "set");
    EXPECT_EQ(gDirectCalls[0].handle, static_cast<void*>(plugin_->getHandle()));
    EXPECT_EQ(gDirectCalls[0].type, kOfxMessageWarning);
    EXPECT_EQ(gDirectCalls[0].id, "velmora.backend");
    EXPECT_EQ(gDirectCalls[0].text, "100% on the CPU") << "the text is never a format";
    EXPECT_EQ(gDirectCalls[1].type, kOfxMessageMessage);
    EXPECT_EQ(gDirectCalls[2].function, "clear");
    EXPECT_EQ(gDirectCalls[2].handle, static_cast<void*>(plugin_->getHandle()));

    // Without a direct suite a refused message is simply not shown.
    gDirectCalls.clear();
    LogReader log;
    // With no direct suite given, a refusal by status is dropped without the log line that an
    // exception leaves.
    Project(exchange, {Notice(1, "velmora.backend", "lost")});
    EXPECT_TRUE(gDirectCalls.empty());
    EXPECT_FALSE(log.Contains("host did not accept a render status projection"));
}

TEST_F(NoticeProjectionTest, ANoticeTheHostThrowsOnIsLoggedAndTheNextIsProjected) {
    // An exception takes another path than a refusal: it is caught for that one notice and logged,
    // and the loop goes on. The direct suite is handed in to show that it stays unused.
    host_->Faults().Inject("progressStart", host::SuiteFault::Throw());
    LogReader log;
    native::RenderExchange exchange;
    Project(exchange, {Notice(4, "velmora.loading", "Loading"), Notice(1, "velmora.render", "after")}, &kDirectSuite);
    EXPECT_TRUE(log.Contains("host did not accept a render status projection"));
    const std::vector<HostMessage> messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "after");
    EXPECT_TRUE(gDirectCalls.empty()) << "only the support library's suite refusal goes to the direct suite";
}

// ---- The end of a render -------------------------------------------------------------------

TEST_F(NoticeProjectionTest, TheOutcomeDecidesHowDeferredMessagesArePostedAndWhatTheHostHears) {
    // The rows fix these rules. Success posts the deferred notices as warnings, even during an
    // abort. A failure posts them as errors, unless the host aborted: then nothing is posted and
    // kOfxStatOK is returned. Both kinds of memory shortage report kOfxStatErrMemory, but with
    // nuke set the tested one becomes kOfxStatFailed. A cancelled status without a host abort is
    // an ordinary failure.
    struct Case {
        const char* name;
        Status status;
        bool aborted;
        bool nuke;
        OfxStatus reported;
        const char* type;  // of the posted messages, null for none
    };
    const std::vector<Case> cases = {
        {"success", Status::Success(), false, false, kOfxStatOK, kOfxMessageWarning},
        {"success while aborting", Status::Success(), true, false, kOfxStatOK, kOfxMessageWarning},
        {"out of memory", Status::Error(StatusCode::OutOfMemory, "m"), false, false, kOfxStatErrMemory,
         kOfxMessageError},
        {"GPU out of memory", Status::Error(StatusCode::GpuOutOfMemory, "m"), false, false, kOfxStatErrMemory,
         kOfxMessageError},
        {"out of memory on Nuke", Status::Error(StatusCode::OutOfMemory, "m"), false, true, kOfxStatFailed,
         kOfxMessageError},
        {"inference failure", Status::Error(StatusCode::InferenceFailed, "m"), false, false, kOfxStatFailed,
         kOfxMessageError},
        {"cancelled", Status::Error(StatusCode::Cancelled, "m"), false, false, kOfxStatFailed, kOfxMessageError},
        {"failure the host aborted", Status::Error(StatusCode::InferenceFailed, "m"), true, false, kOfxStatOK, nullptr},
    };
    // Both notices are reused by every case, and their order is checked, as they must be posted in
    // the order they were deferred.
    const std::vector<RenderNotice> deferred = {Notice(0, "velmora.render", "first"),
                                                Notice(0, "velmora.backend", "second")};
    for (const Case& c : cases) {
        host_->ClearRecords();
        EXPECT_EQ(ConcludeRender(*plugin_, nullptr, c.status, c.aborted, deferred, c.nuke), c.reported) << c.name;
        const std::vector<HostMessage> messages = Messages();
        if (c.type == nullptr) {
            EXPECT_TRUE(messages.empty()) << c.name;
            // With no messages there is nothing to index, so the checks below are skipped for this
            // row.
            continue;
        }
        ASSERT_EQ(messages.size(), 2u) << c.name;
        EXPECT_EQ(messages[0].type, c.type) << c.name;
        EXPECT_EQ(messages[0].id, "velmora.render") << c.name;
        EXPECT_EQ(messages[0].text, "first") << c.name;
        EXPECT_EQ(messages[1].type, c.type) << c.name;
        EXPECT_EQ(messages[1].text, "second") << c.name;
    }
}

TEST_F(NoticeProjectionTest, ADeferredMessageTheHostThrowsOnDoesNotStopTheNext) {
    host::SuiteFault once = host::SuiteFault::Throw();
    // Limits the fault to one call: the first message meets the exception and the second goes
    // through.
    once.count = 1;
    host_->Faults().Inject("setPersistentMessage", once);
    LogReader log;
    // The lost message does not change the result, which still comes from the Internal status:
    // kOfxStatFailed.
    EXPECT_EQ(ConcludeRender(*plugin_, nullptr, Status::Error(StatusCode::Internal, "x"), false,
                             {Notice(0, "velmora.render", "first"), Notice(0, "velmora.render", "second")}, false),
              kOfxStatFailed);
    EXPECT_TRUE(log.Contains("host did not accept a render status projection"));
    const std::vector<HostMessage> messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "second");
}

}  // namespace
}  // namespace velmora::plugintest
