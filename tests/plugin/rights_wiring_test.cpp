// The rights wiring of the real instance on a host that does not qualify for the certification
// dialog or the automatic prompt (the emulated qualified host has a test program of its own,
// tests/plugin_qualified): the instance passes its source through and says why, and its
// certification button reports that no dialog can be shown.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/MainQueue.h"
#include "platform/ui/OverlaySink.h"
#include "platform/ui/RightsDialogPresenter.h"
#include "rights/RightsParametersInternal.h"
#include "tests/plugin/PluginTestSupport.h"

namespace velmora {
namespace {

using plugintest::LogReader;
using plugintest::OddFrames;

// Every test starts with a loaded host and a presenter whose script would certify. An open count
// of 0 together with a missing approval therefore shows that no dialog was reached, not that the
// presenter lacked an answer.
class UnqualifiedRightsTest : public plugintest::VelmoraHostTest {
protected:
    void SetUp() override {
        VelmoraHostTest::SetUp();
        // Installing hands back the presenter that was active before. TearDown needs that pointer,
        // because presenter_ dies with the fixture while the installation outlives it.
        previousPresenter_ = platform::InstallRightsDialogPresenter(&presenter_);
        presenter_.AppendScript(
            {{platform::RightsDialogInputKind::ToggleCheckbox, {}}, {platform::RightsDialogInputKind::PressYes, {}}});
        host::HostOptions options;
        options.mainQueue = &queue_;
        ASSERT_TRUE(Load(options));
    }
    void TearDown() override {
        // The host goes first, while the queue and presenter it was set up with still exist.
        // Clearing the queue then drops callbacks still waiting for an instance that is gone, and
        // the old presenter comes back last.
        host_.reset();
        queue_.Clear();
        platform::InstallRightsDialogPresenter(previousPresenter_);
    }
    void RunFor(int64_t ms) { plugintest::RunMainQueueFor(queue_, clock_, ms); }
    static std::string Status(host::Instance* instance) {
        return instance->String(std::string(rights::kRightsParamStatus)).value_or("<none>");
    }

    // Declared before queue_, which is built from it: members are initialised in declaration order
    // and destroyed in reverse.
    platform::VirtualClock clock_;
    platform::PumpedMainQueue queue_{clock_};
    platform::ScriptedRightsDialogPresenter presenter_;

private:
    platform::RightsDialogPresenter* previousPresenter_ = nullptr;
};

TEST_F(UnqualifiedRightsTest, ANewInstancePassesItsSourceThroughAndSaysWhy) {
    const std::vector<host::FloatFrame> frames = OddFrames(2, 8, 6);
    host::Instance* instance = Create(std::make_shared<host::MemoryFrameSource>(frames, 0, "/no/such/clip.mov"));
    ASSERT_NE(instance, nullptr);
    // Five virtual seconds give a deferred prompt time to come due; without moving the clock, an
    // open count of 0 would prove little.
    RunFor(5000);
    EXPECT_EQ(presenter_.OpenCount(), 0) << "no automatic prompt on this host";
    EXPECT_EQ(Status(instance), rights::kRightsStatusRequired);
    VelmoraPlugin* plugin = PluginOf(instance);
    EXPECT_FALSE(plugin->rightsCertificationApproved());
    EXPECT_TRUE(plugin->CurrentRightsFallbackClaimScope().empty()) << "this host names no source file";

    host::MemoryFrameSink sink;
    ASSERT_TRUE(instance->Render(0, 1, sink).ok());
    // The source starts at frame 0, so a rendered frame number is also the index into the source
    // frames. The pixels must be equal exactly, with no tolerance.
    for (const auto& [frame, image] : sink.Frames()) {
        EXPECT_EQ(image.rgba, frames[static_cast<size_t>(frame)].rgba) << "frame " << frame;
    }
    platform::RecordingOverlaySink overlay;
    EXPECT_EQ(instance->DrawOverlay(0.0, OfxPointD{1.0, 1.0}, overlay), kOfxStatReplyDefault)
        << "the rights banner belongs to the qualified host";
}

TEST_F(UnqualifiedRightsTest, TheCertificationButtonReportsThatNoDialogCanBeShown) {
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    LogReader log;
    ASSERT_TRUE(instance->PressButton(std::string(rights::kRightsParamOpenNotice)).ok());
    RunFor(1000);
    EXPECT_EQ(Status(instance), rights::kRightsStatusDialogUnavailable);
    // The refused request must also leave the Yes control disabled, so the status text is not the
    // sole sign that nothing can be certified here.
    EXPECT_EQ(instance->ParamProperties(std::string(rights::kRightsParamYes))->GetInt(kOfxParamPropEnabled), 0);
    EXPECT_TRUE(host_->DialogRequests().empty());
    EXPECT_EQ(presenter_.OpenCount(), 0);
    EXPECT_FALSE(PluginOf(instance)->rightsCertificationApproved());
    EXPECT_EQ(log.CountStartingWith("rights dialog request trigger="), 0u) << "refused before any request";
}

}  // namespace
}  // namespace velmora
