/*
 * Exercises the parameters of a live pass-through plug-in instance: edits, keys, saved projects,
 * button presses and injected suite failures. The fixture loads the bundle and creates an instance
 * before each test; a test then changes a parameter, the plug-in reacts through the host's suites,
 * and the test reads back values, actions, writes and messages. The main queue runs on a virtual
 * clock, so delayed work happens only after a test advances the clock and pumps the queue. Calling
 * Start again replaces both host and instance, so pointers taken from the earlier ones must not be
 * used afterwards.
 */
#include <gtest/gtest.h>

#include "host/HostPropertySetInternal.h"
#include "host/internal/Host.h"
#include "tests/host/HostTestSupport.h"

namespace velmora::host {
namespace {

using testing::OddFrames;
using testing::PassThroughBundle;

class HostParamsTest : public ::testing::Test {
protected:
    void SetUp() override { Start(HostOptions{}); }
    // Builds a new host and instance, optionally restoring a project, which is passed by pointer
    // and must stay alive during the call. The fixture's queue replaces any queue set in the
    // options.
    void Start(HostOptions options, const ProjectState* project = nullptr, bool clearRecords = true) {
        instance_ = nullptr;
        // The old host goes first, so the new one does not load the bundle while the old one still
        // holds it.
        host_.reset();
        options.mainQueue = &queue_;
        host_ = std::make_unique<Host>(options);
        ASSERT_TRUE(host_->LoadBundle(PassThroughBundle()).ok());
        InstanceSetup setup;
        setup.source = std::make_shared<MemoryFrameSource>(OddFrames(2, 4, 4));
        setup.project = project;
        ASSERT_TRUE(host_->CreateInstance(instance_, setup).ok());
        // Loading and creating leave records of their own. Clearing them lets a test count from
        // zero, for example exactly two writes after one edit.
        if (clearRecords) {
            host_->ClearRecords();
            instance_->ClearRecords();
        }
    }
    // Keeps only the instance-changed actions, in recorded order, so that other actions do not
    // disturb the counts and indexes in the tests.
    std::vector<ActionRecord> ChangeActions() const {
        std::vector<ActionRecord> changes;
        for (const ActionRecord& record : host_->Actions()) {
            if (record.action == kOfxActionInstanceChanged) changes.push_back(record);
        }
        return changes;
    }

    // The order of these members matters: the queue uses the clock and the host uses the queue,
    // and destruction runs in reverse, so the host goes before the queue and the queue before the
    // clock.
    platform::VirtualClock clock_;
    platform::PumpedMainQueue queue_{clock_};
    std::unique_ptr<Host> host_;
    Instance* instance_ = nullptr;
};

TEST_F(HostParamsTest, PluginWriteInsideAChangeIsReportedBeforeTheWriteReturns) {
    ASSERT_TRUE(instance_->SetDouble("gain", 2.0).ok());
    // The plug-in writes this text itself while it handles the change of gain, so it shows that
    // the new value was already readable at that point.
    EXPECT_EQ(instance_->String("note"), std::optional<std::string>("gain edited to 2.000000"));
    const std::vector<ActionRecord> changes = ChangeActions();
    ASSERT_EQ(changes.size(), 2u);
    // Actions are recorded when they start, not when they end: the outer change of gain comes
    // first although the nested change of note finishes before it.
    EXPECT_EQ(changes[0].detail, "param gain OfxChangeUserEdited");
    EXPECT_EQ(changes[0].depth, 0);
    EXPECT_EQ(changes[1].detail, "param note OfxChangePluginEdited");
    EXPECT_EQ(changes[1].depth, 1);  // nested inside the first change
    const std::vector<ParamWrite> writes = instance_->ParamWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_FALSE(writes[0].byPlugin);
    EXPECT_TRUE(writes[1].byPlugin);
    EXPECT_EQ(writes[1].value, "gain edited to 2.000000");
}

TEST_F(HostParamsTest, UserEditsAreCheckedAndClampedLikeAHostInterface) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        const char* message;
    };
    // The refused rows cover an unknown name, text of the wrong kind for each parameter type, and
    // a page, which has no value to set. "2.5" is refused rather than rounded.
    const Case cases[] = {
        {"nope", "1", false, "unknown parameter 'nope'"},
        {"gain", "fast", false, "parameter 'gain' takes a number, not 'fast'"},
        {"identity", "maybe", false, "parameter 'identity' takes true or false, not 'maybe'"},
        {"fail_frame", "2.5", false, "parameter 'fail_frame' takes a whole number, not '2.5'"},
        {"Controls", "x", false, "parameter 'Controls' holds no value"},
        {"gain", "50", true, ""},
        {"identity", "on", true, ""},
    };
    for (const Case& c : cases) {
        const Status result = instance_->SetParamText(c.name, c.text);
        EXPECT_EQ(result.ok(), c.ok) << c.name << "=" << c.text;
        if (!c.ok) {
            EXPECT_EQ(result.message, c.message);
        }
    }
    // An edit out of range is accepted and clamped: 50 is stored as 10. The display maximum of 2
    // that the plug-in declares does not limit the stored value.
    EXPECT_EQ(instance_->Double("gain"), std::optional<double>(10.0));  // the hard maximum
    // "on" is accepted as true, and a boolean is read back through Int as 1.
    EXPECT_EQ(instance_->Int("identity"), std::optional<int>(1));
}

TEST_F(HostParamsTest, KeysInterpolateAndPlainEditsKeyAnAnimatedParameter) {
    ASSERT_TRUE(instance_->SetKey("gain", 0.0, 1.0).ok());
    ASSERT_TRUE(instance_->SetKey("gain", 10.0, 2.0).ok());
    // Time 5 is halfway between the keys at 0 and 10, so the value is 1 + 0.5 * (2 - 1) = 1.5.
    // Outside the keys the nearest one holds: 1 at time -3 and 2 at time 30.
    EXPECT_EQ(instance_->Double("gain", 5.0), std::optional<double>(1.5));
    EXPECT_EQ(instance_->Double("gain", -3.0), std::optional<double>(1.0));
    EXPECT_EQ(instance_->Double("gain", 30.0), std::optional<double>(2.0));
    // SetDouble takes no time, so on a parameter that has keys the edit lands at the current time.
    // That adds a key at 4 between those at 0 and 10.
    host_->SetCurrentTime(4.0);
    ASSERT_TRUE(instance_->SetDouble("gain", 3.0).ok());
    EXPECT_EQ(instance_->KeyTimes("gain"), (std::vector<double>{0.0, 4.0, 10.0}));
    EXPECT_FALSE(instance_->SetKey("identity", 1.0, 1.0).ok());  // booleans do not animate here
    ASSERT_TRUE(instance_->DeleteAllKeys("gain").ok());
    // Once the last key is gone the flag must drop to 0, or a plug-in reading it would still take
    // the parameter for animated.
    EXPECT_EQ(instance_->ParamProperties("gain")->GetInt(kOfxParamPropIsAnimating), 0);
}

// The interpolation type of numbers, as a plug-in reads it through the property suite on a
// parameter instance: what the descriptor held (this plug-in sets none, so the standard's default,
// linear), read only there; other kinds do not carry it.
TEST_F(HostParamsTest, NumbersCarryTheirInterpolationTypeReadOnlyOnTheInstance) {
    // The checks go through the C suite because the status codes a plug-in would get are what
    // matters here.
    const OfxPropertySuiteV1& suite = PropertySet::Suite();
    struct Case {
        const char* name;
        bool carries;
    };
    const Case cases[] = {
        {"gain", true},
        {"fail_frame", true},
        {"identity", false},
        {"note", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PropertySet* props = instance_->ParamProperties(c.name);
        ASSERT_NE(props, nullptr);
        char* value = nullptr;
        const OfxStatus read = suite.propGetString(props->Handle(), kOfxParamInterpType, 0, &value);
        if (!c.carries) {
            // For the other kinds the property is absent, which is an error status and not an
            // empty string.
            EXPECT_EQ(read, kOfxStatErrUnknown);
            continue;
        }
        ASSERT_EQ(read, kOfxStatOK);
        EXPECT_STREQ(value, "OfxParamInterpTypeLinear");
        for (const char* other : {kOfxParamInterpTypeSmooth, kOfxParamInterpTypeConstantStep}) {
            EXPECT_EQ(suite.propSetString(props->Handle(), kOfxParamInterpType, 0, other), kOfxStatErrValue) << other;
        }
        EXPECT_EQ(suite.propReset(props->Handle(), kOfxParamInterpType), kOfxStatErrValue);
        // A refused write or reset must also leave the value alone, so it is read again and not
        // judged by the status only.
        ASSERT_EQ(suite.propGetString(props->Handle(), kOfxParamInterpType, 0, &value), kOfxStatOK);
        EXPECT_STREQ(value, "OfxParamInterpTypeLinear");
        EXPECT_EQ(host_->ParamDescriptorProperties(c.name)->GetString(kOfxParamInterpType), "OfxParamInterpTypeLinear");
    }
}

TEST_F(HostParamsTest, ProjectKeepsHiddenStateAndKeysBetweenRuns) {
    // This edit makes the plug-in write "gain edited to 0.250000" into note, which the restored
    // instance is checked for below.
    ASSERT_TRUE(instance_->SetKey("gain", 3.0, 0.25).ok());
    ASSERT_TRUE(instance_->SetInt("fail_frame", 7).ok());  // a secret parameter
    const ProjectState saved = instance_->CaptureProject();
    const std::string folder = testing::MakeScratchFolder();
    ASSERT_TRUE(WriteProjectFile(folder + "/state.vhp", saved).ok());
    ProjectState loaded;
    ASSERT_TRUE(ReadProjectFile(folder + "/state.vhp", loaded).ok());

    // The records are kept this time: the last two checks look for edits reported while the
    // instance was being created, and clearing would make them pass whatever happened.
    Start(HostOptions{}, &loaded, false);
    EXPECT_EQ(instance_->Int("fail_frame"), std::optional<int>(7));
    EXPECT_EQ(instance_->String("note"), std::optional<std::string>("gain edited to 0.250000"));
    EXPECT_EQ(instance_->KeyTimes("gain"), (std::vector<double>{3.0}));
    EXPECT_EQ(instance_->Double("gain", 3.0), std::optional<double>(0.25));
    EXPECT_EQ(instance_->ParamProperties("gain")->GetInt(kOfxParamPropIsAnimating), 1);
    // Restoring a project is not an edit.
    EXPECT_TRUE(instance_->ParamWrites().empty());
    EXPECT_TRUE(ChangeActions().empty());
}

TEST_F(HostParamsTest, ButtonPressReachesMessagesProgressAndTheMainQueue) {
    platform::RecordingOverlaySink sink;
    ASSERT_EQ(instance_->DrawOverlay(0.0, OfxPointD{2.0, 2.0}, sink), kOfxStatOK);
    // ASSERT stops the test here if a vector is shorter than expected, since the lines below index
    // into it.
    ASSERT_EQ(sink.Batches().size(), 1u);
    ASSERT_EQ(sink.Batches()[0].size(), 1u);
    EXPECT_DOUBLE_EQ(sink.Batches()[0][0].corners[2].x, 20.0);  // drawn by the bundle into our sink

    ASSERT_TRUE(instance_->PressButton("announce").ok());
    const std::vector<HostMessage> messages = host_->Messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].kind, HostMessage::Kind::Persistent);
    EXPECT_EQ(messages[0].type, kOfxMessageWarning);
    EXPECT_EQ(messages[0].text, "announced");
    EXPECT_EQ(messages[1].kind, HostMessage::Kind::ProgressStart);
    EXPECT_EQ(messages[1].id, "velmora.test");
    EXPECT_EQ(messages[2].progress, 0.5);
    EXPECT_EQ(messages[3].kind, HostMessage::Kind::ProgressEnd);

    // The bundle posted its redraw to this test's queue, 150 ms ahead.
    EXPECT_EQ(instance_->OverlayRedrawRequests(), 0);
    // At 149 ms the redraw is not yet due and pumping must not run it. One more millisecond
    // reaches 150 exactly, which is enough, and the pump then reports one task run.
    clock_.AdvanceMilliseconds(149);
    host_->PumpMainQueue();
    EXPECT_EQ(instance_->OverlayRedrawRequests(), 0);
    clock_.AdvanceMilliseconds(1);
    EXPECT_EQ(host_->PumpMainQueue(), 1u);
    EXPECT_EQ(instance_->OverlayRedrawRequests(), 1);
}

TEST_F(HostParamsTest, InjectedSuiteFailuresReachThePlugin) {
    // A reply of "no" to a progress update asks the plug-in to stop. That is a normal outcome, so
    // the button press still succeeds and the plug-in notes the stop.
    host_->Faults().Inject("progressUpdate", SuiteFault::Status(kOfxStatReplyNo));
    ASSERT_TRUE(instance_->PressButton("announce").ok());
    EXPECT_EQ(instance_->String("note"), std::optional<std::string>("progress stopped"));

    // Removes the progress fault, so the second press is affected only by the one injected next.
    host_->Faults().Clear();
    // The throw must come back as a failed Status carrying kOfxStatFailed, not as an exception
    // leaving PressButton.
    host_->Faults().Inject("setPersistentMessage", SuiteFault::Throw());
    const Status refused = instance_->PressButton("announce");
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.message, "the instance did not accept the change of announce: kOfxStatFailed");
    EXPECT_EQ(host_->Faults().Triggered().back(), "setPersistentMessage:velmora.test");
}

TEST_F(HostParamsTest, OverlayEntryFollowsTheHostsOverlaySupport) {
    EXPECT_NE(host_->EffectDescriptorProperties()->GetPointer(kOfxImageEffectPluginPropOverlayInteractV1), nullptr);
    HostOptions options;
    options.supportsOverlays = false;
    // The plug-in describes itself again to a new host, so the entry seen before the restart is
    // not carried over.
    Start(options);
    EXPECT_EQ(host_->EffectDescriptorProperties()->GetPointer(kOfxImageEffectPluginPropOverlayInteractV1), nullptr);
    platform::RecordingOverlaySink sink;
    // Without an overlay entry, drawing gets the default reply and nothing reaches the sink.
    EXPECT_EQ(instance_->DrawOverlay(0.0, OfxPointD{1.0, 1.0}, sink), kOfxStatReplyDefault);
    EXPECT_TRUE(sink.Batches().empty());
}

}  // namespace
}  // namespace velmora::host
