// velmora-install-runtime MODEL_DIR SUPPORT_DIR BUNDLE_DIR
//
// Installs the model set this build approves: checks each file in MODEL_DIR against the compiled
// allowlist (name, exact size, SHA-256) and refuses naming the first that differs, lays the files
// out below SUPPORT_DIR (".../Orrenby/Velmora") as the installed runtime ("models/v1/",
// "model-manifest.json" and the empty "model-packs", "accelerators" and "notices" folders), writes
// BUNDLE_DIR/Contents/Resources/runtime-integrity.sha256 for exactly that tree, and checks the tree
// against it as the plug-in will. A build that approves no model installs nothing. Another
// installation into the same support folder or bundle is waited for. Exit status 0 when installed
// and reported, 1 when nothing was installed or the report could not be written, 2 for a wrong
// command line.

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#ifdef VELMORA_INSTALLER_TEST_STOPS
#include <signal.h>
#include <stdlib.h>
#endif

#include "install/ModelIntegrity.h"
#include "install/RuntimeInstallerInternal.h"
#include "install/RuntimeIntegrityManifest.h"
#include "platform/StandardStreams.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

constexpr const char* kProgram = "velmora-install-runtime";

// The support folder the plug-in reads in this environment (the first absolute entry of
// XDG_DATA_DIRS, else /usr/local/share, followed by Orrenby/Velmora), or empty.
fs::path SupportFolderThePluginReads() {
    try {
        return fs::absolute(inference::InstalledRuntimeSupportDirectory()).lexically_normal();
    } catch (...) {
        return {};
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!platform::OpenClosedStandardStreams()) return 1;
    if (argc != 4) {
        std::cerr << "usage: " << kProgram << " MODEL_DIR SUPPORT_DIR BUNDLE_DIR\n";
        return 2;
    }
    inference::RuntimeInstallation installation;
    installation.model_directory = argv[1];
    installation.support_directory = argv[2];
    installation.bundle_directory = argv[3];
    installation.models = inference::CompiledApprovedModels();
    installation.model_set_sha256 = inference::CompiledModelSetSha256();
    installation.synthetic = inference::CompiledModelSetIsSynthetic();
    installation.lock_wait_notice = [](const fs::path& lock) {
        std::cerr << kProgram << ": waiting for another installation to finish (it holds " << lock.native() << ")\n";
    };
#ifdef VELMORA_INSTALLER_TEST_STOPS
    // The tests' build of the program: killed at the step VELMORA_TEST_KILL_AT_STEP names, as a
    // power cut or a kill -9 would stop it.
    if (const char* stop = ::getenv("VELMORA_TEST_KILL_AT_STEP")) {
        installation.step_observer = [stop = std::string(stop)](const std::string& step) {
            if (step == stop) ::raise(SIGKILL);
        };
    }
    // With VELMORA_TEST_WITHOUT_EXCHANGE set it moves the runtime entries as on a file system that
    // can neither exchange two of them nor refuse to replace one.
    if (::getenv("VELMORA_TEST_WITHOUT_EXCHANGE") != nullptr)
        installation.entry_rename = inference::RenameWithoutExchange;
#endif
    const Status installed = inference::InstallRuntime(installation);
    inference::ShutdownModelIntegrityVerification();
    if (!installed.ok()) {
        std::cerr << kProgram << ": " << installed.message << "; nothing was installed\n";
        return 1;
    }

    fs::path support = fs::absolute(installation.support_directory).lexically_normal();
    if (support.filename().empty()) support = support.parent_path();
    std::cout << kProgram << ": " << installation.models.size() << " approved"
              << (installation.synthetic ? " synthetic" : "") << " models installed in " << support.native()
              << ", runtime manifest "
              << inference::RuntimeManifestPathInBundle(fs::absolute(installation.bundle_directory)).native() << "\n";
    const fs::path read = SupportFolderThePluginReads();
    std::error_code error;
    if (read.empty() || !fs::equivalent(read, support, error)) {
        std::cout << kProgram << ": the plug-in reads its runtime from " << read.native()
                  << " in this environment; give the host XDG_DATA_DIRS="
                  << support.parent_path().parent_path().native() << " to use this one\n";
    }
    std::cout.flush();
    if (!std::cout) {
        std::cerr << kProgram << ": the runtime is installed, but its report cannot be written to standard output\n";
        return 1;
    }
    return 0;
}
