// A host built on the standard's host library with its defaults answers keyframe queries with
// kOfxStatErrMissingHostFeature. The plug-in bundle, loaded into the headless host on the
// installed geometric runtime, edits a certified frame on such a host exactly as on a host that
// answers them, as long as the keyframe placement does not need the keys; at manual placement the
// render fails and names the missing host feature.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/FrameFilesInternal.h"
#include "host/FrameSourcesInternal.h"
#include "host/HostFaultsInternal.h"
#include "host/TestClipFaceInternal.h"
#include "host/internal/Host.h"
#include "platform/ui/RightsDialogPresenter.h"
#include "tests/common/ScratchDirectory.h"
#include "tests/demo/DemoHostRunsInternal.h"
#include "tests/render/DrawnFaceMeasures.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct RestorePresenter {
    platform::RightsDialogPresenter* previous;
    ~RestorePresenter() { platform::InstallRightsDialogPresenter(previous); }
};

TEST(KeyframeQueriesThroughTheHost, AHostWithoutThemEditsAsAHostWithThemUnlessPlacementIsManual) {
    const test_support::ScratchDirectory scratch("keyframe-queries-host");
    test_support::UseDemoRuntime(scratch);
    const std::string pattern = (scratch / "in_%04d.png").string();
    ASSERT_TRUE(host::WriteSyntheticFaceClip(pattern, 0, 0, 640, 360).ok());

    // The qualified host asks for the certification of a new instance by itself; it is given.
    platform::ScriptedRightsDialogPresenter presenter;
    presenter.AppendScript(
        {{platform::RightsDialogInputKind::ToggleCheckbox, {}}, {platform::RightsDialogInputKind::PressYes, {}}});
    const RestorePresenter restore{platform::InstallRightsDialogPresenter(&presenter)};

    host::HostOptions options;
    options.emulateQualifiedHost = true;
    host::Host host(options);
    ASSERT_TRUE(host.LoadBundle(VELMORA_DEMO_BUNDLE).ok());
    host::InstanceSetup setup;
    setup.source = std::make_shared<host::FileFrameSource>(pattern, 0, 0);
    host.SetCurrentTime(0.0);
    host::Instance* instance = nullptr;
    ASSERT_TRUE(host.CreateInstance(instance, setup).ok());
    ASSERT_TRUE(instance->SetParamText("smile", "1").ok());
    // Temporal Stabilize on, with a manual key: at manual placement the stabilizer would use it.
    ASSERT_TRUE(instance->SetParamText("temporal_stabilize", "on").ok());
    ASSERT_TRUE(instance->SetKey("keyframe_manual", 0.0, 0.0).ok());

    host::MemoryFrameSink answered;
    const Status first = instance->Render(0, 0, answered);
    ASSERT_TRUE(first.ok()) << first.message;
    ASSERT_EQ(presenter.OpenCount(), 1) << "certified through the automatic prompt";
    ASSERT_EQ(answered.Frames().size(), 1u);

    // The frame is the smile's edit: both mouth corners are raised.
    host::FloatFrame source;
    ASSERT_TRUE(host::ReadImageFile(host::FramePath(pattern, 0), source).ok());
    const host::FloatFrame edited = answered.Frames().at(0);
    const host::TestFacePlacement placement = host::TestFaceOnFrame(0, source.width, source.height);
    const test_support::FacePicture was{source.rgba.data(), source.width, source.height, placement};
    const test_support::FacePicture now{edited.rgba.data(), edited.width, edited.height, placement};
    test_support::ExpectMouthCornersRaised(was, now);

    for (const char* function : {"paramGetNumKeys", "paramGetKeyTime"}) {
        host.Faults().Inject(function, host::SuiteFault::Status(kOfxStatErrMissingHostFeature));
    }
    // Nothing remembered from the first render stands in for the second.
    ASSERT_EQ(instance->PurgeCaches(), kOfxStatOK);
    host.ClearRecords();
    host::MemoryFrameSink refused;
    const Status second = instance->Render(0, 0, refused);
    ASSERT_TRUE(second.ok()) << second.message;
    ASSERT_EQ(refused.Frames().size(), 1u);
    EXPECT_TRUE(refused.Frames().at(0).rgba == edited.rgba) << "the frame of the host that answers";
    // The purge let the runtime go: the host sees it load again, and no warning or error.
    for (const host::HostMessage& message : host.Messages()) {
        EXPECT_NE(message.type, kOfxMessageError) << message.text;
        EXPECT_NE(message.type, kOfxMessageWarning) << message.text;
    }

    ASSERT_TRUE(instance->SetParamText("keyframe_placement", "1").ok());
    host.ClearRecords();
    host::MemoryFrameSink manual;
    EXPECT_FALSE(instance->Render(0, 0, manual).ok());
    std::vector<std::string> errors;
    for (const host::HostMessage& message : host.Messages()) {
        if (message.kind == host::HostMessage::Kind::Persistent && message.type == kOfxMessageError) {
            errors.push_back(message.text);
        }
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "Velmora render failed: Manual Keyframe Placement needs keyframe queries, which this host does not "
              "offer (kOfxStatErrMissingHostFeature). Choose Every N Frames, set Keyframe Stabilizer to 0 or turn "
              "Temporal Stabilize off.");

    host.Faults().Clear();
    host.DestroyInstance(instance);
    ASSERT_TRUE(host.Unload().ok());
}

}  // namespace
}  // namespace velmora
