/*
 * Keeps the process-wide map from a settings digest to a shared runtime state, so that equal
 * settings meet in one NativeState. State hashes the settings before it takes a lock, then finds
 * or creates the entry under the pointer mutex and the registry mutex, stamps it with the use
 * clock and evicts idle entries. Callers receive a shared_ptr, and its reference count is what
 * tells the eviction that a state is in use.
 */
#include "runtime/RuntimeRegistry.h"

#include <atomic>
#include <exception>
#include <utility>

#include "install/Sha256.h"
#include "install/PlatformDirectories.h"
#include "runtime/RuntimeRegistryInternal.h"

namespace velmora::native::runtime {

namespace {

// Compared with the size of the whole map, so states in use count towards the limit too.
constexpr size_t kIdleStateLimit = 3;

std::atomic<uint64_t> gNextNativeStateIdentity{0};

}  // namespace

uint64_t AllocateNativeStateIdentity() {
    // fetch_add returns the old value: the first call reads 0, draws again and gets 1. The same
    // test skips 0 if the counter ever wraps.
    uint64_t identity = gNextNativeStateIdentity.fetch_add(1);
    if (identity == 0) identity = gNextNativeStateIdentity.fetch_add(1);
    return identity;
}

// Members are initialized in declaration order, and sessions is declared before the references, so
// each reference binds into a set that already exists.
NativeState::NativeState(inference::ProviderConfiguration configurationIn, std::filesystem::path modelDirectoryIn,
                         std::vector<inference::ValidationModelOverride> validationOverridesIn)
    : identity(AllocateNativeStateIdentity()),
      configuration(std::move(configurationIn)),
      modelDirectory(std::move(modelDirectoryIn)),
      validationOverrides(std::move(validationOverridesIn)),
      sessions(CreateRuntimeSessions()),
      detector(sessions->Detector()),
      refiner(sessions->Refiner()),
      temporalDetector(sessions->TemporalDetector()),
      temporalRefiner(sessions->TemporalRefiner()),
      runtime(sessions->FaceRuntime()) {}

namespace detail {

std::mutex& StatePointerMutex() {
    static auto* mutex = new std::mutex();  // never destroyed
    return *mutex;
}

RuntimeRegistry*& StatePointer() {
    static RuntimeRegistry* registry = nullptr;
    return registry;
}

// A use count of 1 means that only the registry holds the state. With idle entries last used at 4,
// 7 and 9 and keep at 10, the entry of 4 goes and three remain.
void EvictIdleRuntimeStates(RuntimeRegistry& registry, const std::string& keep) {
    while (registry.entries.size() > kIdleStateLimit) {
        auto chosen = registry.entries.end();
        for (auto it = registry.entries.begin(); it != registry.entries.end(); ++it) {
            if (it->first == keep || !it->second.state || it->second.state.use_count() != 1) continue;
            if (chosen == registry.entries.end() || it->second.lastUse < chosen->second.lastUse) chosen = it;
        }
        if (chosen == registry.entries.end()) return;  // everything else is in use
        registry.entries.erase(chosen);
    }
}

}  // namespace detail

std::string RuntimeStateKey(const inference::ProviderConfiguration& configuration,
                            const std::filesystem::path& modelDirectory,
                            const std::vector<inference::ValidationModelOverride>& overrides) {
    std::string text = inference::ProviderConfigurationInstanceKey(configuration);
    text += '|';
    text += modelDirectory.lexically_normal().string();
    // The overrides enter the text in list order, so the same set in another order yields another
    // key.
    for (const inference::ValidationModelOverride& item : overrides) {
        text += '|';
        text += item.filename;
        text += '|';
        text += item.path.lexically_normal().string();
        text += '|';
        text += item.sha256;
    }
    return inference::Sha256Hex(text);
}

std::shared_ptr<NativeState> State(const inference::ProviderConfiguration& configuration,
                                   const std::filesystem::path& modelDirectory,
                                   const std::vector<inference::ValidationModelOverride>& overrides) {
    const std::string key = RuntimeStateKey(configuration, modelDirectory, overrides);
    std::lock_guard<std::mutex> pointerLock(detail::StatePointerMutex());
    detail::RuntimeRegistry*& registry = detail::StatePointer();
    if (registry == nullptr) registry = new detail::RuntimeRegistry();
    std::lock_guard<std::mutex> registryLock(registry->mutex);
    detail::RuntimeRegistry::Entry& entry = registry->entries[key];
    if (!entry.state) entry.state = std::make_shared<NativeState>(configuration, modelDirectory, overrides);
    entry.lastUse = ++registry->useClock;
    // Copied before the eviction, so the state has a second owner by then; passing key as keep
    // protects it as well.
    std::shared_ptr<NativeState> result = entry.state;
    detail::EvictIdleRuntimeStates(*registry, key);
    return result;
}

Status ConfigureLocalValidationModels(inference::ProviderConfiguration& configuration,
                                      std::filesystem::path& modelDirectory,
                                      std::vector<inference::ValidationModelOverride>& overrides) {
    (void)configuration;
    try {
        // If this throws, modelDirectory and overrides keep their values, since both change only
        // after it has returned.
        modelDirectory = velmora::InstalledModelDirectory();
    } catch (const std::exception& error) {
        return Status(StatusCode::ModelUnavailable, error.what());
    }
    overrides.clear();
    return Status::Success();
}

}  // namespace velmora::native::runtime
