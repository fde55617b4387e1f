// What the host tells an instance about its source file, and the sync-private-data action it runs
// before saving when the instance asked for it.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/internal/Host.h"
#include "host/HostSyncInternal.h"
#include "tests/host/HostTestSupport.h"

namespace velmora::host {
namespace {

using testing::OddFrames;
using testing::PassThroughBundle;

// Builds a fresh host for each Start call and counts the sync actions that the host recorded.
class HostSyncTest : public ::testing::Test {
protected:
    // The old host is destroyed first; assigning the new one directly would construct it while the
    // old one was still alive. Callers must be done with an instance from an earlier Start before
    // they call this again.
    Instance* Start(bool emulate, std::shared_ptr<const FrameSource> source) {
        host_.reset();
        HostOptions options;
        options.emulateQualifiedHost = emulate;
        options.mainQueue = &queue_;
        host_ = std::make_unique<Host>(options);
        EXPECT_TRUE(host_->LoadBundle(PassThroughBundle()).ok());
        InstanceSetup setup;
        setup.source = std::move(source);
        Instance* instance = nullptr;
        EXPECT_TRUE(host_->CreateInstance(instance, setup).ok());
        return instance;
    }
    size_t SyncActions() const {
        // Held in a local so that begin and end come from the same vector.
        const std::vector<ActionRecord> actions = host_->Actions();
        return static_cast<size_t>(std::count_if(actions.begin(), actions.end(), [](const ActionRecord& a) {
            return a.action == kOfxActionSyncPrivateData;
        }));
    }

    // The order of these members matters. The queue is built from the clock, and the host receives
    // a pointer to the queue, so the host comes last and is destroyed first.
    platform::VirtualClock clock_;
    platform::PumpedMainQueue queue_{clock_};
    std::unique_ptr<Host> host_;
};

TEST_F(HostSyncTest, OnlyTheQualifiedHostNamesTheSourceFileAndFollowsSourceChanges) {
    auto named = std::make_shared<MemoryFrameSource>(OddFrames(1, 4, 4), 0, "/media/a.mov");
    Instance* plain = Start(false, named);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->ClipProperties("Source")->Has(kHostSourceFilePathProperty));

    Instance* qualified = Start(true, named);
    ASSERT_NE(qualified, nullptr);
    // The pointer is kept across both SetSource calls, so the checks below also require that the
    // host updates this property set in place.
    PropertySet* clip = qualified->ClipProperties("Source");
    EXPECT_EQ(clip->GetString(kHostSourceFilePathProperty), "/media/a.mov");
    ASSERT_TRUE(qualified->SetSource(std::make_shared<MemoryFrameSource>(OddFrames(1, 4, 4), 0, "/media/b.mov")).ok());
    EXPECT_EQ(clip->GetString(kHostSourceFilePathProperty), "/media/b.mov");
    // Going from a named source to an unnamed one must clear the old path; otherwise the clip
    // would still point to b.mov.
    ASSERT_TRUE(qualified->SetSource(std::make_shared<MemoryFrameSource>(OddFrames(1, 4, 4))).ok());
    EXPECT_EQ(clip->GetString(kHostSourceFilePathProperty), "") << "frames without a file name none";
    EXPECT_TRUE(qualified->ClipProperties("Output")->GetString(kHostSourceFilePathProperty).empty());

    // The pattern is filled in with the first frame number: 7 under %04d gives 0007.
    EXPECT_EQ(FileFrameSource("in/f_%04d.png", 7, 9).FilePath(), "in/f_0007.png") << "the first frame's file";
}

TEST_F(HostSyncTest, TheSyncActionRunsOnlyWhenAskedAndOncePerRequest) {
    Instance* instance = Start(false, std::make_shared<MemoryFrameSource>(OddFrames(1, 4, 4)));
    ASSERT_NE(instance, nullptr);
    // With no request pending, the call answers kOfxStatReplyDefault and the plug-in is not
    // called, as the count of 0 confirms.
    EXPECT_EQ(SyncPrivateDataIfRequested(*instance), kOfxStatReplyDefault);
    EXPECT_EQ(SyncActions(), 0u);

    // What the instance does through the property suite when it staged private data.
    instance->Properties().SetInt(kHostParamSetNeedsSyncingProperty, 1);
    EXPECT_EQ(SyncPrivateDataIfRequested(*instance), kOfxStatOK);
    EXPECT_EQ(SyncActions(), 1u);
    // The host clears the flag after the action. That is why the second call finds nothing to do
    // and the count stays at 1 until the instance sets the flag again.
    EXPECT_EQ(instance->Properties().GetInt(kHostParamSetNeedsSyncingProperty), 0);
    EXPECT_EQ(SyncPrivateDataIfRequested(*instance), kOfxStatReplyDefault);
    EXPECT_EQ(SyncActions(), 1u);
}

}  // namespace
}  // namespace velmora::host
