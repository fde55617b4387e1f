/*
 * Checks how the real effect reacts to clip notifications and to its first parameter change. The
 * tests take snapshots of the renderer's four cache counters around an event: a clear raises each
 * by one, while kept caches leave them all alone. Notify calls the plug-in directly, whereas
 * SetSource makes the host send the notification. Log lines and parameter values show the effects
 * that the counters do not.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/plugin/PluginTestSupport.h"

namespace velmora::plugintest {
namespace {

using Generations = native::ProductionRenderer::CacheGenerations;

class ClipChangesTest : public VelmoraHostTest {
protected:
    // A fatal failure here keeps the test body from running, so the bodies use instance_ without a
    // null test.
    void SetUp() override {
        VelmoraHostTest::SetUp();
        ASSERT_TRUE(Load());
        instance_ = Create(OddSource(4));
        ASSERT_NE(instance_, nullptr);
        plugin_ = PluginOf(instance_);
    }

    Generations Read() const { return plugin_->Renderer().ReadCacheGenerations(); }

    // Asks for exactly one step on each counter: from 3, a value of 4 passes and 5, a double
    // clear, does not.
    static bool Cleared(const Generations& before, const Generations& after) {
        return after.analysisEpoch == before.analysisEpoch + 1 &&
               after.temporalGeneration == before.temporalGeneration + 1 &&
               after.maskPreviewEpoch == before.maskPreviewEpoch + 1 &&
               after.shotSignatureGeneration == before.shotSignatureGeneration + 1;
    }
    // Not the opposite of Cleared: if only some counters moved, both are false.
    static bool Same(const Generations& a, const Generations& b) {
        return a.analysisEpoch == b.analysisEpoch && a.temporalGeneration == b.temporalGeneration &&
               a.maskPreviewEpoch == b.maskPreviewEpoch && a.shotSignatureGeneration == b.shotSignatureGeneration;
    }

    void Notify(const std::string& clip, OFX::InstanceChangeReason reason = OFX::eChangeUserEdit) {
        OFX::InstanceChangedArgs args;
        args.reason = reason;
        plugin_->changedClip(args, clip);
    }

    // Owned by host_, which the base class destroys in TearDown.
    host::Instance* instance_ = nullptr;
    VelmoraPlugin* plugin_ = nullptr;
};

TEST_F(ClipChangesTest, OnlyTheSourceClipMatters) {
    const Generations before = Read();
    const uint64_t epoch = plugin_->RightsEpoch();
    // Made after the instance, so lines from loading and creation are not counted.
    LogReader log;
    Notify("Output");
    EXPECT_TRUE(Same(before, Read()));
    EXPECT_EQ(plugin_->RightsEpoch(), epoch);
    EXPECT_TRUE(log.Lines().empty()) << "not even the rights calls run";
}

TEST_F(ClipChangesTest, AnUnchangedSourceKeepsTheCachesAfterTheFirstNotification) {
    const Generations before = Read();
    LogReader log;
    Notify("Source");  // the first notification always clears: nothing was seen before
    const Generations first = Read();
    EXPECT_TRUE(Cleared(before, first));
    // Another reason with the same source shows that the reason alone does not clear anything.
    Notify("Source", OFX::eChangePluginEdit);
    EXPECT_TRUE(Same(first, Read()));
    const std::vector<std::string> lines = log.Lines();
    // Only the second notification kept the caches, hence 1; the deferred prompt below is logged
    // for both, hence 2.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "source clip notification kept caches reason=unchanged-binding"),
              1);
    // Without a source binding the automatic prompt waits; the rights state is still synchronised.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "rights automatic source wakeup deferred source_ready=false wakeup=changed-clip"),
              2);
    EXPECT_FALSE(plugin_->rightsCertificationApproved());
    EXPECT_EQ(plugin_->RightsEpoch(), 0u) << "an empty binding never changes";
}

TEST_F(ClipChangesTest, ANewFrameRangeClearsTheCaches) {
    // Lets the plug-in see the four-frame source first, so that the next clear is due to the new
    // range.
    Notify("Source");
    const Generations before = Read();
    ASSERT_TRUE(instance_->SetSource(OddSource(6)).ok());  // the host reports the change of "Source"
    EXPECT_TRUE(Cleared(before, Read()));
    const Generations after = Read();
    // A new source object with equal frames, so the object's identity does not matter.
    ASSERT_TRUE(instance_->SetSource(OddSource(6)).ok());
    EXPECT_TRUE(Same(after, Read())) << "the same range and binding again";
    ASSERT_TRUE(instance_->SetSource(nullptr).ok());  // disconnected
    EXPECT_TRUE(Cleared(after, Read()));
}

TEST_F(ClipChangesTest, PendingHostInitialisationRunsOnce) {
    EXPECT_TRUE(plugin_->PendingHostInitialization());
    LogReader log;
    TouchParameter(instance_);
    EXPECT_FALSE(plugin_->PendingHostInitialization());
    // The second change must not refresh again, so the count below stays at 1.
    TouchParameter(instance_);
    EXPECT_EQ(log.CountStartingWith("preset library refreshed "), 1u);
    EXPECT_EQ(instance_->String("keyframe_status"),
              "No manual keyframes. Add keyframes on Manual Keyframes at the frames to use.");
    EXPECT_EQ(instance_->String("generated_detail_pack_status"), "Off");
}

TEST_F(ClipChangesTest, StoredSelectionKeepsOnlyBuiltInPresets) {
    struct Case {
        int stored;
        int selected;
        std::string name;
    };
    // Stored 1 and 2 survive with their names; stored 3 falls back to 0 with an empty name, the
    // same result as stored 0.
    const Case cases[] = {{2, 2, "Max Responsiveness Preview"}, {1, 1, "Max Quality Preview"}, {3, 0, ""}, {0, 0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const host::ProjectState project =
            Project({{"preset_selection", kOfxParamTypeChoice, std::to_string(c.stored), {}}});
        host::Instance* instance = Create(OddSource(), &project);
        ASSERT_NE(instance, nullptr);
        // The stored value is still there before the first parameter change, so the fallback
        // checked below comes from TouchParameter and not from creation.
        ASSERT_EQ(instance->Int("preset_selection"), c.stored);
        TouchParameter(instance);
        EXPECT_EQ(instance->Int("preset_selection"), c.selected);
        EXPECT_EQ(instance->String("preset_name"), c.name);
    }
}

}  // namespace
}  // namespace velmora::plugintest
