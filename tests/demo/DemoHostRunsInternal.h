#pragma once

// What the demo checks share: the plug-in's runtime and per-user folders for the child processes,
// one drawn-face frame written and rendered through velmora-host, and the smile's raised corners.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/FrameFilesInternal.h"
#include "host/TestClipFaceInternal.h"
#include "tests/common/RunProgram.h"
#include "tests/common/ScratchDirectory.h"
#include "tests/render/DrawnFaceMeasures.h"

namespace velmora::test_support {

// The plug-in reads its machine-wide runtime from the first XDG data folder and keeps its user
// files and caches in the scratch folder, through the environment that child processes inherit.
inline void UseRuntimeIn(const std::filesystem::path& dataFolder, const ScratchDirectory& scratch) {
    setenv("XDG_DATA_DIRS", dataFolder.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        std::filesystem::create_directories(scratch / name);
        setenv(name, (scratch / name).c_str(), 1);
    }
}

// The runtime the demo build installs.
inline void UseDemoRuntime(const ScratchDirectory& scratch) {
    UseRuntimeIn(std::filesystem::path(VELMORA_DEMO_RUNTIME_DIR) / "system", scratch);
}

// A source frame and its edit, as read back from the files velmora-host wrote.
struct HostRenderedFrame {
    host::FloatFrame source;
    host::FloatFrame edited;
    host::TestFacePlacement placement;
    FacePicture Was() const { return {source.rgba.data(), source.width, source.height, placement}; }
    FacePicture Now() const { return {edited.rgba.data(), edited.width, edited.height, placement}; }
};

// Writes frame 0 of the drawn-face clip at `size` ("WxH") into `scratch` and renders it through
// `bundle` on the emulated qualified host, certified, with each "NAME=VALUE" of `settings` set.
inline void RenderDrawnFaceFrame(const ScratchDirectory& scratch, const std::string& bundle, const std::string& size,
                                 const std::vector<std::string>& settings, HostRenderedFrame& frame) {
    const std::string source = (scratch / "in_%04d.png").string();
    const std::string edited = (scratch / "out_%04d.png").string();
    ASSERT_EQ(
        RunProgram({VELMORA_HOST_PROGRAM, "--generate-test-clip", source, "--face", "--frames", "0:0", "--size", size}),
        0);
    std::vector<std::string> render = {VELMORA_HOST_PROGRAM,
                                       "--bundle",
                                       bundle,
                                       "--input",
                                       source,
                                       "--output",
                                       edited,
                                       "--frames",
                                       "0:0",
                                       "--project",
                                       (scratch / "render.vhp").string(),
                                       "--emulate-qualified-host",
                                       "--rights-dialog",
                                       "certify"};
    for (const std::string& setting : settings) {
        render.push_back("--set");
        render.push_back(setting);
    }
    ASSERT_EQ(RunProgram(render), 0);
    ASSERT_TRUE(host::ReadImageFile(host::FramePath(source, 0), frame.source).ok());
    ASSERT_TRUE(host::ReadImageFile(host::FramePath(edited, 0), frame.edited).ok());
    ASSERT_EQ(frame.edited.width, frame.source.width);
    ASSERT_EQ(frame.edited.height, frame.source.height);
    frame.placement = host::TestFaceOnFrame(0, frame.source.width, frame.source.height);
}

// Smile 1 raises both mouth corners by more than 0.02 face units (y grows downwards).
inline void ExpectMouthCornersRaised(const FacePicture& was, const FacePicture& now) {
    for (const double side : {-1.0, 1.0}) {
        SCOPED_TRACE(side < 0 ? "screen-left corner" : "screen-right corner");
        EXPECT_LT(MouthCorner(now, side).v, MouthCorner(was, side).v - 0.02);
    }
}

}  // namespace velmora::test_support
