/*
 * Builds the product's fixed paths by appending folder names to a base directory from
 * platform::SystemDirectory. Functions for installed content start from the local domain and those
 * for per-user content from the user domain. BaseDirectory rejects a missing base before Below
 * appends anything, and no state is kept between calls.
 */
#include "install/PlatformDirectories.h"

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "platform/UserDirectories.h"

namespace velmora {
namespace {

using platform::DirectoryDomain;
using platform::DirectoryKind;

std::filesystem::path BaseDirectory(DirectoryKind kind, DirectoryDomain domain, const char* label) {
    std::filesystem::path base = platform::SystemDirectory(kind, domain);
    // Appending to an empty base would give a relative path such as Orrenby/Velmora/models/v1,
    // which would resolve against the current directory.
    if (base.empty()) {
        throw std::runtime_error(std::string("macOS ") + label + " lookup failed");
    }
    return base;
}

std::filesystem::path LocalApplicationSupport() {
    return BaseDirectory(DirectoryKind::ApplicationSupport, DirectoryDomain::Local, "local Application Support");
}

std::filesystem::path UserApplicationSupport() {
    return BaseDirectory(DirectoryKind::ApplicationSupport, DirectoryDomain::User, "user Application Support");
}

// Components must be relative, because operator/= discards what was built so far when given an
// absolute one.
std::filesystem::path Below(std::filesystem::path base, std::initializer_list<const char*> components) {
    for (const char* component : components) {
        base /= component;
    }
    return base;
}

}  // namespace

// InstallRuntime stages models in models/v1/ and accepts only a support folder ending in
// Orrenby/Velmora, so these components must change together with it.
std::filesystem::path InstalledModelDirectory() {
    return Below(LocalApplicationSupport(), {"Orrenby", "Velmora", "models", "v1"});
}

std::filesystem::path InstalledMlxAcceleratorDirectory() {
    return Below(LocalApplicationSupport(), {"Orrenby", "Velmora", "accelerators", "mlx", "v1"});
}

std::filesystem::path InstalledGeneratedDetailDirectory() {
    return Below(LocalApplicationSupport(), {"Orrenby", "Velmora", "model-packs", "generated-detail-v1"});
}

std::filesystem::path UserMlxAcceleratorDirectory() {
    return Below(UserApplicationSupport(), {"Orrenby", "Velmora", "accelerators", "mlx", "v1"});
}

std::filesystem::path UserGeneratedDetailDirectory() {
    return Below(UserApplicationSupport(), {"Orrenby", "Velmora", "model-packs", "generated-detail-v1"});
}

// CheckNotTheAccountsOwnFolder takes this file's parent as the account's data folder, so the file
// must stay directly inside Orrenby/Velmora.
std::filesystem::path UserPresetFile() {
    return Below(UserApplicationSupport(), {"Orrenby", "Velmora", "presets-v1.json"});
}

std::filesystem::path UserRightsLedgerFile() {
    return Below(UserApplicationSupport(), {"Orrenby", "Velmora", "rights-ledger-v1.txt"});
}

// Starts from Library, not Application Support, so Logs is the first component here.
std::filesystem::path UserLogFile() {
    return Below(BaseDirectory(DirectoryKind::Library, DirectoryDomain::User, "user Library"),
                 {"Logs", "Orrenby", "Velmora", "Velmora.log"});
}

std::filesystem::path UserCacheDirectory() {
    return Below(BaseDirectory(DirectoryKind::Caches, DirectoryDomain::User, "user caches"), {"com.orrenby.Velmora"});
}

}  // namespace velmora
