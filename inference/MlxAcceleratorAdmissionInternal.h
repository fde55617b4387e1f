#pragma once

// Whether the optional MLX decoders may serve the decode tiers, and with which files. MLX is used
// only when the backend request was Auto and resolved to Core ML, when the machine has enough
// memory, and when the accelerator directory carries an approved manifest and exactly the declared
// file set, every file with its released size and SHA-256. Admission then loads up to three
// decoder runtimes (full, preview, economy). Every refusal leaves the face runtime on its ONNX
// decoders.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "inference/MlxDecoderRuntimeInternal.h"
#include "install/ModelIntegrity.h"
#include "runtime/ProviderConfiguration.h"

namespace velmora {

// The installed directory when its "accelerator-manifest.json" is a regular file (following
// links), else the per-user one when its manifest is, else the installed one.
std::filesystem::path SelectMlxAcceleratorDirectory(const std::filesystem::path& installed,
                                                    const std::filesystem::path& user);

}  // namespace velmora

namespace velmora::inference {

// The admitted artifact set.
enum class MlxAcceleratorIdentity : uint8_t { V1 = 0, V4 = 2 };

// Released size and digest of one accelerator file.
struct MlxAcceleratorFileRelease {
    std::string name;
    uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal characters
};

// The release data of one artifact set. A set whose digest is not 64 lower-case hexadecimal
// characters is not released in this build and is never admitted.
struct MlxArtifactSetRelease {
    std::string setSha256;
    std::vector<MlxAcceleratorFileRelease> files;  // every declared file except the manifest
};

struct MlxAcceleratorRelease {
    MlxArtifactSetRelease v1;
    MlxArtifactSetRelease v4;
};

// The release data built into this program. This build carries no released MLX artifact set, so
// nothing is ever admitted from it.
const MlxAcceleratorRelease& CompiledMlxAcceleratorRelease();

// What admission reads about the machine and where it looks.
struct MlxAdmissionEnvironment {
    std::function<uint64_t()> physicalMemoryBytes;
    std::function<uint64_t()> availableMemoryBytes;
    std::function<std::filesystem::path()> installedDirectory;  // may throw the platform's lookup failure
    std::function<std::filesystem::path()> userDirectory;
    MlxAcceleratorRelease release;
};

// The platform's memory figures and directories and the compiled release data.
MlxAdmissionEnvironment DefaultMlxAdmissionEnvironment();

// The outcome of a successful admission, indexed by tier (0 full, 1 preview, 2 economy).
struct MlxAdmission {
    MlxAcceleratorIdentity identity = MlxAcceleratorIdentity::V1;
    std::array<std::shared_ptr<MlxDecoderRuntime>, 3> runtimes;  // loaded runtimes; empty where none
    std::array<MlxDecoderPaths, 3> paths;                        // economy paths are empty for the v1 set
    std::array<MlxDecoderLimits, 3> limits;
    std::array<std::string, 3> healthKeys;      // descriptor identity texts of the health records
    std::array<uint64_t, 3> graphIdentities{};  // FNV-1a 64 of each function file's released digest
    uint64_t runtimeSetIdentity = 1;            // FNV-1a 64 of the set's released digest
    std::array<std::string, 3> errors;          // why a tier has no runtime; empty for a loaded tier
    // The files each tier's load opens, with their released sizes and digests; they are verified
    // again right before every load of the tier (the integrity service remembers unchanged files).
    std::array<std::vector<IntegrityExpectation>, 3> loadFiles;
};

// Runs every gate and loads the admitted tiers. Success only when at least one runtime loaded;
// admission is filled only on success. Code 1 when cancelled; the directory functions' lookup
// failures propagate as exceptions.
Status AdmitMlxAccelerator(const MlxAdmissionEnvironment& environment, const ProviderSelection& selection,
                           const CancelCallback& cancel, MlxAdmission& admission);

// Verifies the tier's files again, then loads the runtime; a file that changed since admission
// fails verification and is never loaded.
Status LoadAdmittedMlxDecoder(MlxDecoderRuntime& runtime, const MlxDecoderPaths& paths, const MlxDecoderLimits& limits,
                              const std::vector<IntegrityExpectation>& files, const CancelCallback& cancel);

// True when every field of the v4 manifest table holds, with the given set digest.
bool MlxV4ManifestAdmitted(std::string_view manifest, std::string_view setSha256);
// The same against the compiled release data.
bool LivePortraitMlxV4ManifestAdmittedForCurrentBuild(std::string_view manifest);

}  // namespace velmora::inference
