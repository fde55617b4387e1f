#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/Status.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using ProbeFunction = int (*)(char* message, size_t capacity, int* loaded, int* backend);

struct ProbeResult {
    int code = -1;
    std::string message;
    bool loaded = false;
    int backend = 0;
};

// Points the XDG folders into the build tree, as the demo does, so that the machine-wide support
// folder is the one the demo build installed.
void UseDemoFolders() {
    const std::string root = VELMORA_DEMO_RUNTIME_DIR;
    setenv("XDG_DATA_DIRS", (root + "/system").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/user/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root + "/user/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/user/cache").c_str(), 1);
}

ProbeResult RunProbe(const fs::path& bundle) {
    ProbeResult result;
    const fs::path module = bundle / "Contents" / "Linux-x86-64" / "Velmora.ofx";
    void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        ADD_FAILURE() << "cannot load " << module << ": " << dlerror();
        return result;
    }
    auto probe = reinterpret_cast<ProbeFunction>(dlsym(library, "VelmoraDemoRuntimeProbe"));
    if (probe == nullptr) {
        ADD_FAILURE() << "the probe module exports no probe";
        return result;
    }
    char message[1024];
    int loaded = 0;
    result.code = probe(message, sizeof(message), &loaded, &result.backend);
    result.message = message;
    result.loaded = loaded != 0;
    // The module stays loaded: its runtime has shut down, and unloading ONNX Runtime users is unsafe.
    return result;
}

TEST(InstalledRuntime, TheDemoTreeAndTheBundlesManifestLoadTheRuntime) {
    UseDemoFolders();
    // The probe's bundle carries the manifest the build wrote into the plug-in's bundle, byte for byte.
    const fs::path resources = fs::path(VELMORA_PROBE_SIGNED_BUNDLE) / "Contents" / "Resources";
    fs::create_directories(resources);
    fs::copy_file(VELMORA_DEMO_BUNDLE_MANIFEST, resources / "runtime-integrity.sha256",
                  fs::copy_options::overwrite_existing);
    ASSERT_TRUE(fs::is_regular_file(fs::path(VELMORA_DEMO_RUNTIME_DIR) / "system/Orrenby/Velmora/model-manifest.json"));

    const ProbeResult result = RunProbe(VELMORA_PROBE_SIGNED_BUNDLE);
    EXPECT_EQ(result.code, 0) << result.message;
    EXPECT_TRUE(result.loaded);
    EXPECT_EQ(result.backend, static_cast<int>(inference::ResolvedInferenceBackend::Cpu));
}

TEST(InstalledRuntime, WithoutTheBundlesManifestTheRuntimeDoesNotLoad) {
    UseDemoFolders();
    const ProbeResult result = RunProbe(VELMORA_PROBE_UNSIGNED_BUNDLE);
    EXPECT_EQ(result.code, static_cast<int>(StatusCode::ModelUnavailable));
    EXPECT_NE(result.message.find("Velmora installation integrity failed: signed runtime manifest is absent or unsafe"),
              std::string::npos)
        << result.message;
    EXPECT_FALSE(result.loaded);
}

}  // namespace
}  // namespace velmora
