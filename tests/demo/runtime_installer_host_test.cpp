// The release road on the demo's approved set: the geometric models held in a folder of their own
// outside the build, velmora-install-runtime into a data folder beside them and into a bundle of
// the plug-in, then a certified render through velmora-host that reads its runtime from that tree.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "host/FrameFilesInternal.h"
#include "host/TestClipFaceInternal.h"
#include "install/ModelIntegrity.h"
#include "tests/common/RunProgram.h"
#include "tests/demo/DemoHostRunsInternal.h"
#include "tests/common/ScratchDirectory.h"
#include "tests/render/DrawnFaceMeasures.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using test_support::RunProgram;

// A fresh folder of the system's temporary folder, removed with everything in it.
class FolderOutsideTheBuild {
public:
    FolderOutsideTheBuild() {
        std::string pattern = (fs::temp_directory_path() / "velmora-held-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~FolderOutsideTheBuild() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    FolderOutsideTheBuild(const FolderOutsideTheBuild&) = delete;
    FolderOutsideTheBuild& operator=(const FolderOutsideTheBuild&) = delete;
    fs::path operator/(const fs::path& child) const { return path_ / child; }

private:
    fs::path path_;
};

// The plug-in's files in a bundle of the test's own, so that the manifest written into it is the
// test's alone.
fs::path CopyOfThePluginBundle(const fs::path& folder) {
    const fs::path from = fs::path(VELMORA_DEMO_BUNDLE) / "Contents" / "Linux-x86-64";
    const fs::path bundle = folder / "Velmora.ofx.bundle";
    fs::create_directories(bundle / "Contents" / "Linux-x86-64");
    for (const char* file : {"Velmora.ofx", "libonnxruntime.so.1"}) {
        std::error_code linked;
        fs::create_hard_link(from / file, bundle / "Contents" / "Linux-x86-64" / file, linked);
        if (linked) fs::copy_file(from / file, bundle / "Contents" / "Linux-x86-64" / file);
    }
    return bundle;
}

TEST(InstalledRuntime, TheInstallerOnAHeldCopyOfTheSetGivesACertifiedRenderThroughTheHost) {
    const FolderOutsideTheBuild outside;
    const test_support::ScratchDirectory scratch("installer-road");
    const fs::path held = outside / "velmora-models";
    fs::create_directories(held);
    const std::vector<inference::ApprovedModelRow> approved = inference::CompiledApprovedModels();
    ASSERT_EQ(approved.size(), 9u);
    for (const inference::ApprovedModelRow& row : approved) {
        fs::copy_file(fs::path(VELMORA_TEST_MODEL_DIR) / "geometric" / row.name, held / row.name);
    }
    const fs::path data = outside / "share";
    const fs::path bundle = CopyOfThePluginBundle(scratch / "plugins");
    ASSERT_EQ(RunProgram({VELMORA_INSTALL_RUNTIME_PROGRAM, held.native(), (data / "Orrenby" / "Velmora").native(),
                          bundle.native()}),
              0);
    ASSERT_TRUE(fs::is_regular_file(bundle / "Contents" / "Resources" / "runtime-integrity.sha256"));

    // The host reads the machine-wide runtime from the first XDG data folder.
    test_support::UseRuntimeIn(data, scratch);
    test_support::HostRenderedFrame frame;
    ASSERT_NO_FATAL_FAILURE(
        test_support::RenderDrawnFaceFrame(scratch, bundle.native(), "640x360", {"smile=1"}, frame));
    // A runtime the plug-in refused would leave the frame as it was: the smile shows it loaded.
    test_support::ExpectMouthCornersRaised(frame.Was(), frame.Now());
}

}  // namespace
}  // namespace velmora
