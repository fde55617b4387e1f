#pragma once

// The installed runtime's integrity check. The installer puts the shared runtime files (models,
// model packs, accelerator files, notices and "model-manifest.json") into one machine-wide support
// directory and ships inside the plug-in bundle a manifest, "runtime-integrity.sha256", that lists
// each of them with its size and SHA-256 and names the exact plug-in build it belongs to. Every
// listed file must be present, unchanged and reached without symbolic links, and nothing unlisted
// may lie in the four runtime folders.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <string>
#include <vector>

#include "core/Status.h"

namespace velmora::inference {

// Checks the installed tree against the bundle's manifest: code 0 with an empty message when it
// matches, otherwise code 6 "Velmora installation integrity failed: <reason>. Reinstall the signed
// Velmora installer.". The manifest is read once per process (found through the loaded module:
// Velmora.ofx.bundle/Contents/<architecture>/Velmora.ofx); the tree is checked on every call.
Status VerifyMacInstalledRuntimeIntegrity();

// ---- The pieces of the check, for the entry point and its tests -------------------------------

struct RuntimeManifestEntry {
    std::filesystem::path path;  // relative to the support directory
    uint64_t size = 0;
    std::string sha256;
};

struct [[nodiscard]] RuntimeIntegrityManifest {
    Status status;                              // code 0 when the manifest was accepted
    std::vector<RuntimeManifestEntry> entries;  // in file order
};

// The manifest's first line as this build expects it, byte for byte (four TAB-separated fields:
// label, product version, build number, source revision).
const std::string& RuntimeIntegrityManifestHeader();

// The machine-wide support directory the manifest describes.
std::filesystem::path InstalledRuntimeSupportDirectory();

// Where the runtime manifest of the bundle `bundle_directory` lies.
std::filesystem::path RuntimeManifestPathInBundle(const std::filesystem::path& bundle_directory);

// Reads the manifest of the bundle that holds `module_file` (the plug-in's own executable).
RuntimeIntegrityManifest ReadRuntimeIntegrityManifest(const std::filesystem::path& module_file);

// Parses a manifest's bytes exactly as the bundle's manifest file is parsed (the installer checks the
// manifest it is about to put into the bundle, as read back from disk, before it does).
RuntimeIntegrityManifest ParseRuntimeIntegrityManifest(std::string_view bytes);

// Checks `support_directory` against an accepted manifest (returns the manifest's failure as is).
Status VerifyInstalledRuntimeTree(const RuntimeIntegrityManifest& manifest,
                                  const std::filesystem::path& support_directory);

}  // namespace velmora::inference
