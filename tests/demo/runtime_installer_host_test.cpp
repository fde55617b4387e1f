// The release road on the demo's approved set: the geometric models held in a folder of their own
// outside the build, velmora-install-runtime into a data folder beside them and into a bundle of
// the plug-in, then a certified render through velmora-host that reads its runtime from that tree.
// Then the installer program as a user meets it: several at once, killed part-way, over a user's
// own files, with its standard streams full or closed.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "host/FrameFilesInternal.h"
#include "host/TestClipFaceInternal.h"
#include "install/ModelIntegrity.h"
#include "install/RuntimeIntegrityManifest.h"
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

// A folder holding the approved set and nothing else, as a user holds it.
void HoldTheApprovedSet(const fs::path& held) {
    fs::create_directories(held);
    const std::vector<inference::ApprovedModelRow> approved = inference::CompiledApprovedModels();
    ASSERT_EQ(approved.size(), 9u);
    for (const inference::ApprovedModelRow& row : approved) {
        fs::copy_file(fs::path(VELMORA_TEST_MODEL_DIR) / "geometric" / row.name, held / row.name);
    }
}

TEST(InstalledRuntime, TheInstallerOnAHeldCopyOfTheSetGivesACertifiedRenderThroughTheHost) {
    const FolderOutsideTheBuild outside;
    const test_support::ScratchDirectory scratch("installer-road");
    const fs::path held = outside / "velmora-models";
    ASSERT_NO_FATAL_FAILURE(HoldTheApprovedSet(held));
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

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How a child's standard streams are set up: a file for descriptor 1 and 2 each (empty: inherited),
// or closed.
struct Streams {
    std::string out = "/dev/null", err;
    bool closed = false;
};

// Starts the program; its process id, or -1.
pid_t Start(const std::vector<std::string>& arguments, const Streams& streams = {}) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.closed) {
        for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    }
    if (!streams.out.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, streams.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!streams.err.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, streams.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit code of a started program; -1 when it did not end normally (killed).
int Finish(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A held approved set, a copy of the plug-in's bundle and a data folder to install into.
class ProgramInstallation {
public:
    ProgramInstallation() : scratch_("installer-program") {
        HoldTheApprovedSet(held());
        bundle_ = CopyOfThePluginBundle(scratch_ / "plugins");
    }
    fs::path held() const { return scratch_ / "held-models"; }
    fs::path support() const { return scratch_ / "share" / "Orrenby" / "Velmora"; }
    fs::path bundle() const { return bundle_; }
    fs::path file(const std::string& name) const { return scratch_ / name; }
    std::vector<std::string> Command(const char* program = VELMORA_INSTALL_RUNTIME_PROGRAM) const {
        return {program, held().native(), support().native(), bundle().native()};
    }
    int Install(const Streams& streams = {}) const { return Finish(Start(Command(), streams)); }

    // The plug-in's own check of the installed tree against the bundle's manifest.
    Status PluginCheck() const {
        return inference::VerifyInstalledRuntimeTree(
            inference::ReadRuntimeIntegrityManifest(bundle_ / "Contents" / "Linux-x86-64" / "Velmora.ofx"), support());
    }

    // Staging folders and manifest copies an installation left.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> left;
        for (const fs::path& folder : {support(), bundle_ / "Contents" / "Resources"}) {
            std::error_code error;
            for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                const std::string name = it->path().filename().native();
                if (name.starts_with(".install-") || name.find(".tmp.") != std::string::npos) left.push_back(name);
            }
        }
        return left;
    }

private:
    test_support::ScratchDirectory scratch_;
    fs::path bundle_;
};

// Installers started together over a good installation, one of each round killed part-way: each
// that ran to its end installed, and after every round the runtime is whole and loadable.
TEST(RuntimeInstallerProgram, InstallersRunTogetherLeaveAWholeLoadableRuntime) {
    ProgramInstallation installation;
    ASSERT_EQ(installation.Install(), 0);
    const std::vector<std::string> kill_points = {"placed models", "placed notices", "read back"};
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<pid_t> running;
        for (int i = 0; i < 4; ++i) running.push_back(Start(installation.Command()));
        // The killed one is started through the environment of this process alone.
        setenv("VELMORA_TEST_KILL_AT_STEP", kill_points[round % kill_points.size()].c_str(), 1);
        const pid_t killed = Start(installation.Command(VELMORA_INSTALL_RUNTIME_TEST_STOPS_PROGRAM),
                                   {"/dev/null", installation.file("killed-stderr.txt").native()});
        unsetenv("VELMORA_TEST_KILL_AT_STEP");
        for (pid_t pid : running) EXPECT_EQ(Finish(pid), 0);
        EXPECT_EQ(Finish(killed), -1) << "the stopping build was not stopped";
        const Status checked = installation.PluginCheck();
        EXPECT_TRUE(checked.ok()) << checked.message;
        for (const char* entry : {"models", "model-packs", "accelerators", "notices", "model-manifest.json"}) {
            EXPECT_TRUE(fs::exists(installation.support() / entry)) << entry;
        }
    }
    ASSERT_EQ(installation.Install(), 0);
    EXPECT_TRUE(installation.Leftovers().empty()) << ::testing::PrintToString(installation.Leftovers());
    const Status checked = installation.PluginCheck();
    EXPECT_TRUE(checked.ok()) << checked.message;
}

// Killed at each step of putting the runtime in place: a loadable runtime stays, and the next run
// installs and removes the staging folder and manifest copy the killed one left.
TEST(RuntimeInstallerProgram, AKilledInstallationLeavesALoadableRuntimeAndTheNextRunCleansUp) {
    for (const char* step : {"journal", "placed models", "placed model-packs", "placed accelerators", "placed notices",
                             "placed model-manifest.json", "read back", "complete"}) {
        SCOPED_TRACE(step);
        ProgramInstallation installation;
        ASSERT_EQ(installation.Install(), 0);
        setenv("VELMORA_TEST_KILL_AT_STEP", step, 1);
        const int killed = Finish(Start(installation.Command(VELMORA_INSTALL_RUNTIME_TEST_STOPS_PROGRAM)));
        unsetenv("VELMORA_TEST_KILL_AT_STEP");
        EXPECT_EQ(killed, -1);
        EXPECT_FALSE(installation.Leftovers().empty()) << "the killed run left nothing to clean up";
        const Status loadable = installation.PluginCheck();
        EXPECT_TRUE(loadable.ok()) << loadable.message;

        ASSERT_EQ(installation.Install(), 0);
        EXPECT_TRUE(installation.Leftovers().empty()) << ::testing::PrintToString(installation.Leftovers());
        const Status checked = installation.PluginCheck();
        EXPECT_TRUE(checked.ok()) << checked.message;
    }
}

TEST(RuntimeInstallerProgram, RefusesToDeleteAUsersOwnPackAndNamesIt) {
    ProgramInstallation installation;
    ASSERT_EQ(installation.Install(), 0);
    const fs::path pack = installation.support() / "model-packs" / "generated-detail-v1" / "my-pack.bin";
    fs::create_directories(pack.parent_path());
    std::ofstream(pack, std::ios::binary) << "the user's own pack";
    const fs::path err = installation.file("stderr.txt");
    EXPECT_EQ(installation.Install({"/dev/null", err.native()}), 1);
    EXPECT_NE(ReadAll(err).find(pack.native() + " is a file that no earlier installation put there"), std::string::npos)
        << ReadAll(err);
    EXPECT_EQ(ReadAll(pack), "the user's own pack");
}

// Killed between its exchanges into a bundle without a runtime manifest (so that the next run
// undoes it), then a user's files put into the runtime: the next run refuses, naming one, and keeps
// them, with or without exchange; moved out, it installs.
TEST(RuntimeInstallerProgram, AfterAKilledInstallationAUsersFilesInTheRuntimeAreKept) {
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "with exchange" : "without exchange");
        ProgramInstallation installation;
        ASSERT_EQ(installation.Install(), 0);
        fs::remove(installation.bundle() / "Contents" / "Resources" / "runtime-integrity.sha256");
        setenv("VELMORA_TEST_KILL_AT_STEP", "placed notices", 1);
        if (!exchange) setenv("VELMORA_TEST_WITHOUT_EXCHANGE", "1", 1);
        const int killed = Finish(Start(installation.Command(VELMORA_INSTALL_RUNTIME_TEST_STOPS_PROGRAM)));
        unsetenv("VELMORA_TEST_KILL_AT_STEP");
        unsetenv("VELMORA_TEST_WITHOUT_EXCHANGE");
        ASSERT_EQ(killed, -1);
        const fs::path notice = installation.support() / "notices" / "read-me.txt";
        const fs::path pack = installation.support() / "model-packs" / "generated-detail-v1" / "my-pack.bin";
        fs::create_directories(pack.parent_path());
        std::ofstream(notice, std::ios::binary) << "the user's own notice";
        std::ofstream(pack, std::ios::binary) << "the user's own pack";

        const fs::path err = installation.file("stderr.txt");
        EXPECT_EQ(installation.Install({"/dev/null", err.native()}), 1);
        const std::string said = ReadAll(err);
        EXPECT_TRUE(said.find(notice.native() + " is a file that no earlier installation put there") !=
                        std::string::npos ||
                    said.find(pack.native() + " is a file that no earlier installation put there") != std::string::npos)
            << said;
        EXPECT_EQ(ReadAll(notice), "the user's own notice");
        EXPECT_EQ(ReadAll(pack), "the user's own pack");

        fs::remove(notice);
        fs::remove_all(pack.parent_path());
        ASSERT_EQ(installation.Install(), 0);
        EXPECT_TRUE(installation.Leftovers().empty()) << ::testing::PrintToString(installation.Leftovers());
        const Status checked = installation.PluginCheck();
        EXPECT_TRUE(checked.ok()) << checked.message;
    }
}

// Killed with a folder moved aside where two entries cannot be exchanged: the next run puts it
// back or finishes, and the runtime is whole.
TEST(RuntimeInstallerProgram, KilledWithAFolderMovedAsideTheNextRunRepairsTheRuntime) {
    for (const char* step : {"moved aside models", "moved aside notices"}) {
        SCOPED_TRACE(step);
        ProgramInstallation installation;
        ASSERT_EQ(installation.Install(), 0);
        setenv("VELMORA_TEST_KILL_AT_STEP", step, 1);
        setenv("VELMORA_TEST_WITHOUT_EXCHANGE", "1", 1);
        const int killed = Finish(Start(installation.Command(VELMORA_INSTALL_RUNTIME_TEST_STOPS_PROGRAM)));
        unsetenv("VELMORA_TEST_KILL_AT_STEP");
        unsetenv("VELMORA_TEST_WITHOUT_EXCHANGE");
        ASSERT_EQ(killed, -1) << "the stopping build was not stopped";
        const std::string folder = std::string(step).substr(std::string("moved aside ").size());
        EXPECT_FALSE(fs::exists(installation.support() / folder));

        ASSERT_EQ(installation.Install(), 0);
        EXPECT_TRUE(installation.Leftovers().empty()) << ::testing::PrintToString(installation.Leftovers());
        const Status checked = installation.PluginCheck();
        EXPECT_TRUE(checked.ok()) << checked.message;
    }
}

// A folder of the user's that begins like a staging folder is no staging folder: it stays.
TEST(RuntimeInstallerProgram, AUsersInstallFolderInTheSupportFolderStays) {
    ProgramInstallation installation;
    ASSERT_EQ(installation.Install(), 0);
    const fs::path notes = installation.support() / ".install-notes" / "todo.txt";
    fs::create_directories(notes.parent_path());
    std::ofstream(notes, std::ios::binary) << "the user's own notes";
    EXPECT_EQ(installation.Install(), 0);
    EXPECT_EQ(ReadAll(notes), "the user's own notes");
    const Status checked = installation.PluginCheck();
    EXPECT_TRUE(checked.ok()) << checked.message;
}

TEST(RuntimeInstallerProgram, AReportThatCannotBeWrittenFailsAndClosedStreamsAreGuarded) {
    struct Case {
        const char* what;
        Streams streams;
        int code;
        const char* said;  // on standard error, when it is a file
    };
    for (const Case& c : {Case{"standard output on a full device",
                               {"/dev/full", "stderr.txt"},
                               1,
                               "the runtime is installed, but its report cannot be written to standard output"},
                          Case{"standard streams closed", {"", "", true}, 0, nullptr}}) {
        SCOPED_TRACE(c.what);
        ProgramInstallation installation;
        Streams streams = c.streams;
        if (!streams.err.empty()) streams.err = installation.file(streams.err).native();
        EXPECT_EQ(installation.Install(streams), c.code);
        if (c.said) {
            EXPECT_NE(ReadAll(streams.err).find(c.said), std::string::npos) << ReadAll(streams.err);
        }
        const Status checked = installation.PluginCheck();
        EXPECT_TRUE(checked.ok()) << checked.message;
    }
}

TEST(RuntimeInstallerProgram, ASupportFolderThatIsALinkIsNamedInTheRefusal) {
    ProgramInstallation installation;
    const fs::path real = installation.file("real") / "Orrenby" / "Velmora";
    fs::create_directories(real);
    fs::create_directories(installation.support().parent_path());
    fs::create_directory_symlink(real, installation.support());
    const fs::path err = installation.file("stderr.txt");
    EXPECT_EQ(installation.Install({"/dev/null", err.native()}), 1);
    EXPECT_NE(ReadAll(err).find(installation.support().native() + " is a symbolic link"), std::string::npos)
        << ReadAll(err);
    EXPECT_TRUE(fs::is_empty(real));
}

}  // namespace
}  // namespace velmora
