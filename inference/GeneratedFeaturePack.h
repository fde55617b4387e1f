#pragma once

// The generated-detail model pack: a folder with a small description "pack.json" and the
// Real-ESRGAN model file it names. The installed pack comes first, then the user's, then the path
// a project names in "generated_detail_model_pack". Reading a pack checks its description and that
// the model file is present with the declared size; the model's digest is verified when the model
// is loaded for inference, never here.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/Status.h"

namespace velmora::inference {

inline constexpr const char* kGeneratedDetailPackSchema = "velmora.generated-detail.v1";
inline constexpr const char* kRealEsrganModelFileName = "realesr-general-x4v3.onnx";
inline constexpr uint64_t kMaximumPackDescriptionBytes = 65536;

struct FeatureModelArtifact {
    std::filesystem::path path;  // the folder of "pack.json" joined with the declared file name
    uint64_t bytes = 0;          // expected size of the model file
    std::string sha256;          // expected digest, 64 lower-case hexadecimal digits
};

struct GeneratedFeaturePack {
    FeatureModelArtifact realesrgan;
    // The canonical path of "pack.json", its text and the model file's modification time, so that
    // editing the description or touching the model changes it.
    std::string identity;
};

// The path unchanged.
std::filesystem::path NormalizeGeneratedFeaturePackPath(const std::filesystem::path& path);

// The "pack.json" to read: the installed folder's when that folder is usable, else the user
// folder's, else the configured path unchanged (possibly empty). A folder is usable when its path is
// not empty and it exists or its status cannot be read for a reason other than its absence.
std::filesystem::path SelectGeneratedFeaturePackPath(const std::filesystem::path& configured,
                                                     const std::filesystem::path& installedDirectory,
                                                     const std::filesystem::path& userDirectory);

// Mode is the "generated_feature_detail" choice: 0 off (empty pack, success), 1 Real-ESRGAN. Every
// failure is code 6 and leaves the pack empty.
Status ReadGeneratedFeaturePack(const std::filesystem::path& packJson, int mode, GeneratedFeaturePack& pack);

// Selects the pack from the installed and user folders and the configured path, then reads it.
Status ReadAvailableGeneratedFeaturePack(const std::filesystem::path& configured, int mode, GeneratedFeaturePack& pack);

}  // namespace velmora::inference
