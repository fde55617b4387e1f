// The rights certification of the real instance, end to end through the headless host standing in
// for the qualified host application: the certification button and the automatic prompt reach the
// process's dialog presenter on the main queue, the decision comes back through the hidden
// decision trigger inside the instance's own edit block, and the host's sync-private-data action
// confirms what was staged.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/HostSyncInternal.h"
#include "platform/ui/MainQueue.h"
#include "platform/ui/RightsDialogPresenter.h"
#include "plugin/VelmoraFactoryInternal.h"
#include "rights/RightsParametersInternal.h"
#include "tests/plugin/PluginTestSupport.h"

// Nothing else in this program names the plug-in's factory (and through it the main entry), which
// the exported entry points need; this keeps them linked in.
void (*volatile gLinkTheVelmoraFactory)(OFX::PluginFactoryArray&) = &OFX::Plugin::getPluginIDs;

namespace velmora {
namespace {

using platform::RightsDialogInput;
using platform::RightsDialogInputKind;
using plugintest::LogReader;
using plugintest::OddFrames;

// The order matters to the scripted user: the checkbox is ticked first, then Yes is pressed. Tests
// append this before the dialog can open.
const std::vector<RightsDialogInput> kCertify = {{RightsDialogInputKind::ToggleCheckbox, {}},
                                                 {RightsDialogInputKind::PressYes, {}}};
// Declining needs no tick, so No is the whole script.
const std::vector<RightsDialogInput> kDecline = {{RightsDialogInputKind::PressNo, {}}};

// Counts lines that begin with the prefix. rfind with position 0 can match at the start alone, so
// "x rights" does not count for the prefix "rights". An empty prefix would count every line.
size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Compares whole lines, so a line with anything extra at its end does not match. Use CountPrefix
// where the tail varies, such as a revision number.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Unlike a fixture that loads its host in SetUp, this one leaves loading to each test through
// LoadQualified, because tests differ in dialog suite and creation page. The presenter is
// installed without a script, so a test appends the answers it wants before the dialog is due.
class QualifiedRightsTest : public plugintest::VelmoraHostTest {
protected:
    void SetUp() override {
        VelmoraHostTest::SetUp();
        previousPresenter_ = platform::InstallRightsDialogPresenter(&presenter_);
    }
    void TearDown() override {
        // The host and its instances go while the queue and presenter still exist; then pending
        // callbacks are dropped, and last the earlier presenter is put back before presenter_ is
        // destroyed.
        host_.reset();
        queue_.Clear();
        platform::InstallRightsDialogPresenter(previousPresenter_);
    }

    // Returns whether the host loaded, so callers wrap it in ASSERT_TRUE. With no page given, the
    // host has none to pass on at creation, which the instance logs as "unavailable". Passing
    // false for the dialog suite makes the dialog run from the main queue instead.
    bool LoadQualified(bool dialogSuite = true, std::optional<std::string> page = std::nullopt) {
        host::HostOptions options;
        options.emulateQualifiedHost = true;
        options.dialogSuite = dialogSuite;
        options.resolvePage = std::move(page);
        options.mainQueue = &queue_;
        return Load(options);
    }

    // A source clip whose frames stand for a media file that really exists, so that the host can
    // name it and the instance can bind its certification to it.
    std::shared_ptr<host::MemoryFrameSource> SourceWithFile(const std::string& name) {
        // The name becomes a file in this process's scratch folder, and its text includes the
        // name, so two sources with different names differ in both path and content.
        const std::filesystem::path file = plugintest::ProcessScratch() / "media" / name;
        plugintest::WriteWholeFile(file, "media bytes of " + name);
        return std::make_shared<host::MemoryFrameSource>(OddFrames(2, 8, 6), 0, file.string());
    }
    // Frames without a file: the certification is bound to the instance, and no automatic prompt
    // can name the source.
    std::shared_ptr<host::MemoryFrameSource> SourceWithoutFile() {
        return std::make_shared<host::MemoryFrameSource>(OddFrames(2, 8, 6));
    }

    // Runs the main queue while the virtual clock moves on by `ms`, each callback at its due time.
    void RunFor(int64_t ms) { plugintest::RunMainQueueFor(queue_, clock_, ms); }

    static std::string Status(host::Instance* instance) {
        return instance->String(std::string(rights::kRightsParamStatus)).value_or("<none>");
    }
    static bool YesEnabled(host::Instance* instance) {
        return instance->ParamProperties(std::string(rights::kRightsParamYes))->GetInt(kOfxParamPropEnabled) != 0;
    }

    // The clock must stay above queue_, whose initialiser uses it. Time passes when a test calls
    // RunFor, so delays of seconds cost no real waiting.
    platform::VirtualClock clock_;
    platform::PumpedMainQueue queue_{clock_};
    platform::ScriptedRightsDialogPresenter presenter_;

private:
    platform::RightsDialogPresenter* previousPresenter_ = nullptr;
};

TEST_F(QualifiedRightsTest, TheCreationPageComesFromTheCreateArgumentsAndDecidesTheEditPageFlag) {
    struct Case {
        std::optional<std::string> page;
        std::string shown;
        bool editPage;
    };
    // The match with "Edit" is exact: a lower-case "edit" and "Edit " with a trailing space both
    // give a false flag, though the log still shows the page as it was received.
    const Case cases[] = {
        {std::nullopt, "unavailable", false},   {std::string("Edit"), "Edit", true},
        {std::string("edit"), "edit", false},   {std::string("Edit "), "Edit ", false},
        {std::string("Color"), "Color", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // Each case loads a new host, since the page is a host option fixed at load time.
        ASSERT_TRUE(LoadQualified(true, c.page));
        LogReader log;
        ASSERT_NE(Create(SourceWithoutFile()), nullptr);
        const std::string flag = c.editPage ? "true" : "false";
        const std::vector<std::string> lines = log.Lines();
        const std::vector<std::string> expected = {
            "rights create context resolve_page=" + c.shown + " edit_page=" + flag,
            "rights automatic creation context edit_page=" + flag + " eligible=true deferred=true",
            "post-create deferred callbacks automatic_rights=true",
        };
        // Checks order without demanding that the lines be adjacent. next moves on when the
        // awaited line turns up and other lines are skipped. If the second expected line never
        // comes, next stays at 1 even when the third is logged, and the failure message names
        // expected[1].
        size_t next = 0;
        for (const std::string& line : lines) {
            if (next < expected.size() && line == expected[next]) ++next;
        }
        EXPECT_EQ(next, expected.size()) << "missing or out of order: "
                                         << (next < expected.size() ? expected[next] : "");
        // The flag is a global that outlives the create action. Left set by the "Edit" case, it
        // would leak into the creation of a later instance.
        EXPECT_FALSE(gRightsCreateOnResolveEditPage) << "the flag is restored after the action";
        // Creation leaves deferred callbacks on the queue. The instance is destroyed first and the
        // callbacks dropped next, so none of them runs during the following case.
        host_.reset();
        queue_.Clear();
    }
}

// A host built on the standard's host library with its defaults answers keyframe queries with
// kOfxStatErrMissingHostFeature. A certified render reads the keys of "keyframe_manual" only where
// the stabilizer uses them, at manual placement: otherwise it renders what a host that answers renders, and at manual
// placement it fails and says which host feature is missing.
TEST_F(QualifiedRightsTest, AHostWithoutKeyframeQueriesRendersUnlessManualPlacementNeedsThem) {
    ASSERT_TRUE(LoadQualified());
    const std::vector<host::FloatFrame> frames = OddFrames(2, 8, 6);
    host::Instance* instance = Create(std::make_shared<host::MemoryFrameSource>(frames));
    ASSERT_NE(instance, nullptr);
    presenter_.AppendScript(kCertify);
    ASSERT_TRUE(instance->PressButton(std::string(rights::kRightsParamOpenNotice)).ok());
    // Zero milliseconds runs what is already due without moving the clock. The dialog and its
    // decision must both finish here, because the approval is asserted on the next line.
    RunFor(0);
    ASSERT_TRUE(PluginOf(instance)->rightsCertificationApproved());
    ASSERT_TRUE(instance->SetKey("keyframe_manual", 1.0, 0.0).ok());
    // Temporal Stabilize on: at manual placement the stabilizer then uses the keys.
    ASSERT_TRUE(instance->SetBool("temporal_stabilize", true).ok());
    // The region guide on: the host renders the frames rather than taking the source.
    ASSERT_TRUE(instance->SetBool("show_face_detectable_region", true).ok());
    ASSERT_TRUE(instance->SetDouble("face_detection_crop_left", 0.5).ok());

    // The reference render, made while the host still answers keyframe queries. The later render
    // without them is compared with these pixels.
    host::MemoryFrameSink answered;
    LogReader first;
    ASSERT_TRUE(instance->Render(0, 1, answered).ok());
    // The render action ran (the guide keeps the host from taking the source as the result).
    EXPECT_EQ(first.CountStartingWith("render face-guide-only identity bypass"), 2u);
    ASSERT_EQ(answered.Frames().size(), 2u);

    // Makes both key queries fail with the missing-feature status. The setup above needs the host
    // working normally, so the faults go in after the key is set and the reference is rendered.
    const auto refuse = [this] {
        for (const char* function : {"paramGetNumKeys", "paramGetKeyTime"}) {
            host_->Faults().Inject(function, host::SuiteFault::Status(kOfxStatErrMissingHostFeature));
        }
    };
    refuse();
    const std::string refusedLine =
        "host offers no keyframe queries status=kOfxStatErrMissingHostFeature param=keyframe_manual";
    {
        // Placement is still at its default here, so the faults are active but must stay
        // unnoticed: same pixels, no host message and no log line about refused queries.
        LogReader log;
        host_->ClearRecords();
        host::MemoryFrameSink refused;
        ASSERT_TRUE(instance->Render(0, 1, refused).ok());
        ASSERT_EQ(refused.Frames().size(), answered.Frames().size());
        for (const auto& [frame, image] : refused.Frames()) {
            EXPECT_EQ(image.rgba, answered.Frames().at(frame).rgba) << "frame " << frame;
        }
        EXPECT_TRUE(host_->Messages().empty());
        EXPECT_FALSE(log.Contains(refusedLine)) << "no key was asked for";
    }

    // Choice 1 is manual placement, the one change between the render that succeeded and the one
    // that must now fail.
    ASSERT_TRUE(instance->SetChoice("keyframe_placement", 1).ok());
    LogReader log;
    host_->ClearRecords();
    host::MemoryFrameSink manual;
    EXPECT_FALSE(instance->Render(0, 1, manual).ok());
    std::vector<std::string> errors;
    // Keeps just the persistent error messages, so other kinds of message the host may have
    // recorded do not disturb the text comparison.
    for (const host::HostMessage& message : host_->Messages()) {
        if (message.kind == host::HostMessage::Kind::Persistent && message.type == kOfxMessageError) {
            errors.push_back(message.text);
        }
    }
    const std::string expected =
        "Velmora render failed: Manual Keyframe Placement needs keyframe queries, which this host does not offer "
        "(kOfxStatErrMissingHostFeature). Choose Every N Frames, set Keyframe Stabilizer to 0 or turn Temporal "
        "Stabilize off.";
    // Without this check the loop below would pass on an empty list. The number of errors is left
    // open, but each must carry the full text.
    ASSERT_FALSE(errors.empty());
    for (const std::string& text : errors) EXPECT_EQ(text, expected);
    EXPECT_EQ(log.CountStartingWith(refusedLine), 1u) << "said once, however often the keys are asked for";
    // The faults are lifted before teardown destroys the instance, so its last calls meet a host
    // that answers normally.
    host_->Faults().Clear();
}

TEST_F(QualifiedRightsTest, CertifyingThroughTheButtonApprovesRecordsAndSyncs) {
    ASSERT_TRUE(LoadQualified());
    host::Instance* instance = Create(SourceWithoutFile());
    ASSERT_NE(instance, nullptr);
    VelmoraPlugin* plugin = PluginOf(instance);
    // Two virtual seconds let the callbacks deferred at creation run before the button is pressed.
    // The dialog that opens later can then be put down to the button alone.
    RunFor(2000);
    EXPECT_EQ(presenter_.OpenCount(), 0) << "without a source file there is nothing to prompt for";
    EXPECT_EQ(Status(instance), rights::kRightsStatusRequired);

    presenter_.AppendScript(kCertify);
    LogReader log;
    // Drops what creation recorded, so the edit blocks examined below come from the button press
    // and what follows it.
    instance->ClearRecords();
    ASSERT_TRUE(instance->PressButton(std::string(rights::kRightsParamOpenNotice)).ok());
    RunFor(0);

    EXPECT_EQ(host_->DialogRequests().size(), 1u) << "the request went to the host's dialog suite";
    ASSERT_EQ(presenter_.OpenCount(), 1);
    EXPECT_TRUE(plugin->rightsCertificationApproved());
    EXPECT_TRUE(plugin->Renderer().RightsApproved()) << "the renderer sees the approval";
    EXPECT_EQ(Status(instance), rights::kRightsStatusCertified);
    EXPECT_EQ(instance->Int(std::string(rights::kRightsParamDecision)), rights::kRightsDecisionCertified);
    EXPECT_FALSE(instance->String(std::string(rights::kRightsParamReceipt)).value_or("").empty());
    EXPECT_FALSE(plugin->AutomaticPromptNeeded());

    // The decision was recorded in one closed edit block of the instance's own.
    const std::vector<host::EditBlock> blocks = instance->EditBlocks();
    // The block is found by its name, because the instance may have opened others since the
    // records were cleared.
    const auto block = std::find_if(blocks.begin(), blocks.end(), [](const host::EditBlock& b) {
        return b.name == "Record Velmora rights decision";
    });
    ASSERT_NE(block, blocks.end());
    EXPECT_TRUE(block->closed);
    EXPECT_NE(std::find(block->params.begin(), block->params.end(), "rights_receipt"), block->params.end());

    // Saving the project confirms the staged decision once; a second save has nothing to sync.
    EXPECT_EQ(host::SyncPrivateDataIfRequested(*instance), kOfxStatOK);
    EXPECT_EQ(host::SyncPrivateDataIfRequested(*instance), kOfxStatReplyDefault);
    const std::vector<std::string> lines = log.Lines();
    // Exactly one staging and one confirmation for two syncs shows that the second sync found
    // nothing pending and did not confirm the same revision again.
    EXPECT_EQ(CountPrefix(lines, "rights persistence staged revision="), 1u);
    EXPECT_EQ(CountPrefix(lines, "rights persistence sync confirmed revision="), 1u);
    EXPECT_EQ(CountPrefix(lines, "rights persistence discarded"), 0u) << "the instance's own edit block is no replay";
    EXPECT_TRUE(plugin->rightsCertificationApproved());
}

TEST_F(QualifiedRightsTest, DecliningLeavesTheSourcePassedThrough) {
    ASSERT_TRUE(LoadQualified());
    const std::vector<host::FloatFrame> frames = OddFrames(2, 8, 6);
    host::Instance* instance = Create(std::make_shared<host::MemoryFrameSource>(frames));
    ASSERT_NE(instance, nullptr);
    presenter_.AppendScript(kDecline);
    ASSERT_TRUE(instance->PressButton(std::string(rights::kRightsParamOpenNotice)).ok());
    RunFor(0);
    ASSERT_EQ(presenter_.OpenCount(), 1);
    EXPECT_FALSE(PluginOf(instance)->rightsCertificationApproved());
    EXPECT_EQ(Status(instance), rights::kRightsStatusDeclined);
    // A refusal is stored as a decision of its own, distinct from the "required" status of an
    // instance that was never asked.
    EXPECT_EQ(instance->Int(std::string(rights::kRightsParamDecision)), rights::kRightsDecisionDeclined);

    host::MemoryFrameSink sink;
    ASSERT_TRUE(instance->Render(0, 1, sink).ok());
    // A declined instance still renders successfully; what it delivers is the source, pixel for
    // pixel.
    for (const auto& [frame, image] : sink.Frames()) EXPECT_EQ(image.rgba, frames[static_cast<size_t>(frame)].rgba);
}

TEST_F(QualifiedRightsTest, WithoutADialogSuiteTheDialogRunsFromTheMainQueue) {
    ASSERT_TRUE(LoadQualified(false));
    host::Instance* instance = Create(SourceWithoutFile());
    ASSERT_NE(instance, nullptr);
    presenter_.AppendScript(kCertify);
    ASSERT_TRUE(instance->PressButton(std::string(rights::kRightsParamOpenNotice)).ok());
    RunFor(0);
    // No request reached the host, yet the presenter opened once. Together the two counts show
    // which route the dialog took.
    EXPECT_TRUE(host_->DialogRequests().empty());
    EXPECT_EQ(presenter_.OpenCount(), 1);
    EXPECT_TRUE(PluginOf(instance)->rightsCertificationApproved());
    EXPECT_EQ(Status(instance), rights::kRightsStatusCertified);
}

TEST_F(QualifiedRightsTest, AHostReplayOfTheReceiptDiscardsTheStagedPersistence) {
    ASSERT_TRUE(LoadQualified());
    host::Instance* instance = Create(SourceWithoutFile());
    ASSERT_NE(instance, nullptr);
    presenter_.AppendScript(kCertify);
    ASSERT_TRUE(instance->PressButton(std::string(rights::kRightsParamOpenNotice)).ok());
    RunFor(0);
    // The precondition for the rest: a decision is staged but not yet synced. Without it there
    // would be nothing for the replay to discard.
    ASSERT_TRUE(PluginOf(instance)->Rights().pending_persistence().has_value());

    // An undo puts the receipt back as the host stored it before: a change the instance did not make.
    LogReader log;
    ASSERT_TRUE(instance->SetString(std::string(rights::kRightsParamReceipt), "").ok());
    EXPECT_FALSE(PluginOf(instance)->Rights().pending_persistence().has_value());
    EXPECT_FALSE(PluginOf(instance)->rightsCertificationApproved()) << "the undone receipt approves nothing";
    // The host still carries out the sync and gets kOfxStatOK, but the log must show no
    // confirmation, since the staged decision is already gone.
    EXPECT_EQ(host::SyncPrivateDataIfRequested(*instance), kOfxStatOK);
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(CountPrefix(lines, "rights persistence discarded revision="), 1u);
    // The first decision of a new instance is revision 1, and the reason given tells a host replay
    // apart from other causes of a discard.
    EXPECT_TRUE(Contains(lines, "rights persistence discarded revision=1 reason=host-rights-parameter-replay"));
    EXPECT_EQ(CountPrefix(lines, "rights persistence sync confirmed"), 0u);
}

TEST_F(QualifiedRightsTest, TheAutomaticPromptAsksOnceForTheNamedSourceAndTriggersAreConsumedOnce) {
    ASSERT_TRUE(LoadQualified());
    LogReader log;
    // Scripted before the instance exists, because this prompt opens without a button press and
    // the answers must be waiting for it.
    presenter_.AppendScript(kCertify);
    host::Instance* instance = Create(SourceWithFile("automatic.mov"));
    ASSERT_NE(instance, nullptr);
    VelmoraPlugin* plugin = PluginOf(instance);
    EXPECT_FALSE(plugin->CurrentRightsFallbackClaimScope().empty()) << "the host names the source file";
    RunFor(3000);

    ASSERT_EQ(presenter_.OpenCount(), 1) << "the prompt appeared unasked, once";
    EXPECT_TRUE(plugin->rightsCertificationApproved());
    EXPECT_EQ(Status(instance), rights::kRightsStatusCertified);
    EXPECT_FALSE(plugin->AutomaticPromptNeeded());

    // The host delivers both trigger changes a second time: nothing is armed any more.
    const int trigger = instance->Int(std::string(rights::kRightsParamAutoTrigger)).value_or(0);
    const int decisionTrigger = instance->Int(std::string(rights::kRightsParamAutoDecisionTrigger)).value_or(0);
    EXPECT_GT(trigger, 0);
    EXPECT_GT(decisionTrigger, 0);
    const size_t blocksBefore = instance->EditBlocks().size();
    OFX::InstanceChangedArgs again;
    again.reason = OFX::eChangePluginEdit;
    // Calls the plug-in directly instead of setting the parameters, so the values stay as they are
    // and just the notification is repeated. The reason is a plug-in edit, which is how the
    // instance's own trigger writes are reported and which the log prints as reason=1.
    plugin->changedParam(again, std::string(rights::kRightsParamAutoTrigger));
    plugin->changedParam(again, std::string(rights::kRightsParamAutoDecisionTrigger));
    RunFor(1000);
    EXPECT_EQ(presenter_.OpenCount(), 1);
    EXPECT_EQ(instance->EditBlocks().size(), blocksBefore) << "no second decision was recorded";
    EXPECT_TRUE(plugin->rightsCertificationApproved());

    const std::vector<std::string> lines = log.Lines();
    // The repeated trigger still carries its old value, but armed=0 means that no prompt is
    // waiting for it, so it is ignored.
    EXPECT_TRUE(
        Contains(lines, "rights automatic trigger ignored reason=1 observed=" + std::to_string(trigger) + " armed=0"));
    EXPECT_TRUE(Contains(lines, "rights deferred decision callback reason=1 observed=" +
                                    std::to_string(decisionTrigger) + " capability_match=false"));
    // One consumed ticket across both deliveries: the first took it and the repeat found no match.
    EXPECT_EQ(CountPrefix(lines, "rights deferred decision callback consumed ticket_present=true decision=1"), 1u);
}

TEST_F(QualifiedRightsTest, TickingTheCheckboxIsUndoneAtOnce) {
    ASSERT_TRUE(LoadQualified());
    host::Instance* instance = Create(SourceWithoutFile());
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(instance->SetBool(std::string(rights::kRightsParamCheckbox), true).ok());
    // The checkbox is read back as an integer, where 0 is unticked. No callback has to run first,
    // so the reset happens within the change itself.
    EXPECT_EQ(instance->Int(std::string(rights::kRightsParamCheckbox)), 0);
    EXPECT_FALSE(YesEnabled(instance));
    EXPECT_FALSE(PluginOf(instance)->rightsCertificationApproved()) << "only the dialog certifies";
    EXPECT_EQ(Status(instance), rights::kRightsStatusRequired);
}

TEST_F(QualifiedRightsTest, TheViewerBannerShowsUntilTheSourceIsCertified) {
    ASSERT_TRUE(LoadQualified());
    host::Instance* instance = Create(SourceWithoutFile());
    ASSERT_NE(instance, nullptr);
    platform::RecordingOverlaySink sink;
    EXPECT_EQ(instance->DrawOverlay(0.0, OfxPointD{1.0, 1.0}, sink), kOfxStatOK);
    EXPECT_EQ(sink.Batches().size(), 1u) << "the rights note";

    presenter_.AppendScript(kCertify);
    ASSERT_TRUE(instance->PressButton(std::string(rights::kRightsParamOpenNotice)).ok());
    RunFor(0);
    ASSERT_TRUE(PluginOf(instance)->rightsCertificationApproved());
    // The sink keeps what earlier draws recorded, so without clearing it the banner from before
    // the certification would still be counted.
    sink.Clear();
    // kOfxStatReplyDefault tells the host that nothing was drawn, where the uncertified instance
    // answered kOfxStatOK.
    EXPECT_EQ(instance->DrawOverlay(0.0, OfxPointD{1.0, 1.0}, sink), kOfxStatReplyDefault);
    EXPECT_TRUE(sink.Batches().empty());
}

TEST_F(QualifiedRightsTest, OpeningTheControlsStartsTheViewerPollAndClosingThemEndsIt) {
    ASSERT_TRUE(LoadQualified());
    host::Instance* instance = Create(SourceWithoutFile());
    ASSERT_NE(instance, nullptr);
    VelmoraPlugin* plugin = PluginOf(instance);
    // Lets the callbacks from creation pass first, so the pending poll seen after BeginEdit
    // belongs to the opened controls.
    RunFor(2000);
    ASSERT_EQ(instance->BeginEdit(), kOfxStatOK);
    EXPECT_TRUE(plugin->EditorOpen());
    EXPECT_TRUE(plugin->Rights().editor_open);
    EXPECT_TRUE(FindRegisteredVelmoraInstance(instance->Handle())->viewerPollPending);
    RunFor(5000);
    // Still pending after five virtual seconds, so the poll schedules itself again for as long as
    // the controls stay open. The registration is looked up anew each time by the instance's
    // handle.
    EXPECT_TRUE(FindRegisteredVelmoraInstance(instance->Handle())->viewerPollPending) << "polls while open";

    ASSERT_EQ(instance->EndEdit(), kOfxStatOK);
    EXPECT_FALSE(plugin->EditorOpen());
    EXPECT_FALSE(plugin->Rights().editor_open);
    // Closing does not withdraw a poll that is already queued. The clock has to move on until that
    // poll comes due, finds the controls closed and does not schedule another; checking right
    // after EndEdit could still find it pending.
    RunFor(2000);
    EXPECT_FALSE(FindRegisteredVelmoraInstance(instance->Handle())->viewerPollPending) << "the next poll stopped";
}

}  // namespace
}  // namespace velmora
