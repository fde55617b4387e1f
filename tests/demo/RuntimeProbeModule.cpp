// A module laid out like the plug-in's own executable (Velmora.ofx.bundle/Contents/Linux-x86-64/
// Velmora.ofx) that runs one foreground load of the installed runtime the way a render does:
// the face runtime's sessions bound, admission opened, the installed model folder, the registered
// state, the load coordinator.

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "inference/RuntimeSessionBinding.h"
#include "runtime/RuntimeLifecycle.h"
#include "runtime/RuntimeLoadOperations.h"
#include "runtime/RuntimeRegistry.h"

extern "C" __attribute__((visibility("default"))) int VelmoraDemoRuntimeProbe(char* message, size_t capacity,
                                                                              int* loaded, int* backend) {
    using namespace velmora;
    using namespace velmora::native::runtime;
    inference::BindFaceRuntimeSessions();
    OpenRuntimeAdmission();
    inference::ProviderConfiguration configuration;
    configuration.backend = inference::InferenceBackendRequest::Auto;
    std::filesystem::path directory;
    std::vector<inference::ValidationModelOverride> overrides;
    Status status = ConfigureLocalValidationModels(configuration, directory, overrides);
    *loaded = 0;
    *backend = 0;
    if (status.ok()) {
        const std::string key = RuntimeStateKey(configuration, directory, overrides);
        const std::shared_ptr<NativeState> state = State(configuration, directory, overrides);
        status = EnsureLoadedThroughCoordinator(*state, key, {}, nullptr);
        std::lock_guard<std::mutex> lock(state->mutex);
        *loaded = state->loaded ? 1 : 0;
        *backend = static_cast<int>(state->selection.backend);
    }
    ShutdownRuntimeOwnership();
    std::strncpy(message, status.message.c_str(), capacity - 1);
    message[capacity - 1] = '\0';
    return static_cast<int>(status.code);
}
