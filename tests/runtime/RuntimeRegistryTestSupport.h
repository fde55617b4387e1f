#pragma once

// Support for the runtime registry tests: an installed model tree of the synthetic models in a
// scratch folder, approved through the allowlist seam, with the per-user folders redirected there;
// a clean admission state for each test; and a bounded wait for work of other threads. Runtime
// states hold the face runtime's sessions, which the face generation library binds; the renderer
// does that in the product, these tests through BindFaceRuntimeSessions.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inference/RuntimeSessionBinding.h"
#include "install/Sha256.h"
#include "install/ModelIntegrity.h"
#include "install/PlatformDirectories.h"
#include "platform/UserDirectories.h"
#include "runtime/RuntimeLifecycle.h"
#include "runtime/RuntimeLoading.h"
#include "runtime/RuntimeReset.h"
#include "runtime/ResidentArenaTrim.h"
#include "RuntimeTestSupport.h"
#include "tests/common/Eventually.h"

namespace velmora::native::runtime::testing {

namespace fs = std::filesystem;

// The nine files of a runtime, as the generated model folder holds them.
inline const std::vector<std::string>& RuntimeModelFiles() {
    static const std::vector<std::string> files = {
        "face_detection_yunet_2026may.onnx",
        "landmark.onnx",
        "appearance_feature_extractor.onnx",
        "motion_extractor.onnx",
        "warping_module.onnx",
        "spade_generator.onnx",
        "stitching.onnx",
        "retarget_eye.onnx",
        "retarget_lip.onnx",
    };
    return files;
}

using test_support::Eventually;

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class ScratchDirectories final : public platform::DirectorySource {
public:
    explicit ScratchDirectories(fs::path root) : root_(std::move(root)) {}
    fs::path Directory(platform::DirectoryKind kind, platform::DirectoryDomain domain) const override {
        const char* domainName = domain == platform::DirectoryDomain::Local ? "local" : "user";
        return root_ / domainName / std::to_string(static_cast<int>(kind));
    }

private:
    fs::path root_;
};

// The synthetic runtime installed into a scratch tree: the nine models in the installed model
// directory, "model-manifest.json" two levels up, the allowlist approving exactly these files and
// the check of the installed runtime answering success (a test process has no signed bundle).
class InstalledSyntheticRuntime {
public:
    InstalledSyntheticRuntime() {
        platform::SetDirectorySource(std::make_shared<ScratchDirectories>(scratch_.path()));
        modelDirectory_ = velmora::InstalledModelDirectory();
        fs::create_directories(modelDirectory_);
        std::vector<inference::ApprovedModelRow> rows;
        for (const std::string& name : RuntimeModelFiles()) {
            const std::string bytes = ReadFile(inference::testing::ModelPath(name));
            if (bytes.empty()) ADD_FAILURE() << "synthetic model missing: " << name;
            WriteFile(modelDirectory_ / name, bytes);
            rows.push_back({name, bytes.size(), inference::Sha256Hex(bytes)});
        }
        WriteFile(ManifestPath(), "{\"models\":\"synthetic\"}\n");
        previousAllowlist_ = inference::ReplaceApprovedModelAllowlistForTesting(std::move(rows));
        SetInstalledRuntimeIntegrityCheckForTesting([] { return Status::Success(); });
    }
    ~InstalledSyntheticRuntime() {
        SetInstalledRuntimeIntegrityCheckForTesting({});
        inference::ReplaceApprovedModelAllowlistForTesting(std::move(previousAllowlist_));
        platform::SetDirectorySource(nullptr);
    }
    InstalledSyntheticRuntime(const InstalledSyntheticRuntime&) = delete;
    InstalledSyntheticRuntime& operator=(const InstalledSyntheticRuntime&) = delete;

    const fs::path& ModelDirectory() const { return modelDirectory_; }
    fs::path ManifestPath() const { return modelDirectory_.parent_path().parent_path() / "model-manifest.json"; }
    const fs::path& Root() const { return scratch_.path(); }

private:
    inference::testing::ScratchDirectory scratch_;
    fs::path modelDirectory_;
    std::vector<inference::ApprovedModelRow> previousAllowlist_;
};

// Every registry test starts with admission open, no registry, no coordinator and no trim worker,
// and leaves the process that way for the next one.
class RuntimeRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ResetRuntimeProcessState(); }
    void TearDown() override {
        ShutdownRuntimeOwnership();
        SetRuntimeLoadBodyForTesting({});
        SetCudaAdmissionPrecheckForTesting({});
        SetArenaTrimPassForTesting({});
        RemoveManualArenaTrimClockForTesting();
        OpenRuntimeAdmission();
    }

    static void ResetRuntimeProcessState() {
        inference::BindFaceRuntimeSessions();
        ShutdownRuntimeOwnership();
        OpenRuntimeAdmission();
    }
};

}  // namespace velmora::native::runtime::testing
