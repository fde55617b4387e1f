#include "inference/GeneratedFeaturePack.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <opencv2/core.hpp>

#include "install/PlatformDirectories.h"

namespace velmora::inference {

namespace {

Status PackError(std::string message) {
    return Status::Error(StatusCode::ModelUnavailable, std::move(message));
}

bool LowerHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool UsableDirectory(const std::filesystem::path& directory) {
    if (directory.empty()) return false;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(directory, error);
    if (!error) return std::filesystem::exists(status);
    // A folder whose status cannot be read is still chosen; reading its "pack.json" reports why.
    return error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
}

// The file clock's tick count of the model file's last write, in decimal.
std::string FileClockCountIdentity(const std::filesystem::path& path) {
    const auto count = std::filesystem::last_write_time(path).time_since_epoch().count();
    return std::to_string(count);
}

Status ReadArtifact(const cv::FileNode& section, const char* sectionKey, const char* fileName,
                    const std::filesystem::path& directory, FeatureModelArtifact& artifact, std::string& identity) {
    const cv::FileNode file = section.isMap() ? section["file"] : cv::FileNode();
    const cv::FileNode digest = section.isMap() ? section["sha256"] : cv::FileNode();
    const cv::FileNode size = section.isMap() ? section["bytes"] : cv::FileNode();
    if (!section.isMap() || !file.isString() || static_cast<std::string>(file) != fileName || !digest.isString() ||
        !(size.isInt() || size.isReal())) {
        return PackError(std::string("Missing or malformed optional artifact: ") + sectionKey);
    }
    artifact.path = directory / fileName;
    const double bytes = size.isInt() ? static_cast<double>(static_cast<int>(size)) : static_cast<double>(size);
    if (!std::isfinite(bytes) || bytes != std::floor(bytes) || bytes < 1024.0 || bytes > 1073741824.0) {
        return PackError("Invalid optional artifact byte count.");
    }
    artifact.bytes = static_cast<uint64_t>(bytes);
    artifact.sha256 = static_cast<std::string>(digest);
    std::error_code error;
    const bool regular = std::filesystem::is_regular_file(artifact.path, error);
    const uint64_t actual = regular ? std::filesystem::file_size(artifact.path, error) : 0;
    if (!LowerHexDigest(artifact.sha256) || !regular || error || actual != artifact.bytes) {
        return PackError(std::string("Optional artifact is missing or has changed: ") + fileName);
    }
    identity += "\n" + FileClockCountIdentity(artifact.path);
    return Status::Success();
}

}  // namespace

std::filesystem::path NormalizeGeneratedFeaturePackPath(const std::filesystem::path& path) {
    return path;
}

std::filesystem::path SelectGeneratedFeaturePackPath(const std::filesystem::path& configured,
                                                     const std::filesystem::path& installedDirectory,
                                                     const std::filesystem::path& userDirectory) {
    if (UsableDirectory(installedDirectory)) return installedDirectory / "pack.json";
    if (UsableDirectory(userDirectory)) return userDirectory / "pack.json";
    return configured;
}

Status ReadGeneratedFeaturePack(const std::filesystem::path& packJson, int mode, GeneratedFeaturePack& pack) {
    pack = GeneratedFeaturePack{};
    if (mode == 0) return Status::Success();
    if (mode != 1) return PackError("Invalid generated detail choice.");
    try {
        std::error_code error;
        if (packJson.empty() || !std::filesystem::is_regular_file(packJson, error) ||
            std::filesystem::file_size(packJson, error) > kMaximumPackDescriptionBytes || error) {
            return PackError("Generated detail model pack is missing or invalid.");
        }
        std::ifstream in(packJson, std::ios::binary);
        if (!in) return PackError("Cannot open the selected Generated Detail Model Pack.");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

        cv::FileStorage storage;
        try {
            storage.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_JSON);
        } catch (const cv::Exception&) {
            return PackError("Unsupported generated detail pack schema.");
        }
        const cv::FileNode schema = storage.isOpened() ? storage["schema"] : cv::FileNode();
        if (!storage.isOpened() || !schema.isString() ||
            static_cast<std::string>(schema) != kGeneratedDetailPackSchema) {
            return PackError("Unsupported generated detail pack schema.");
        }

        GeneratedFeaturePack read;
        read.identity = std::filesystem::weakly_canonical(packJson).generic_string() + "\n" + text;
        Status status = ReadArtifact(storage["realesrgan"], "realesrgan", kRealEsrganModelFileName,
                                     packJson.parent_path(), read.realesrgan, read.identity);
        if (!status.ok()) return status;
        pack = std::move(read);
        return Status::Success();
    } catch (const std::exception& error) {
        pack = GeneratedFeaturePack{};
        return PackError(std::string("Cannot read generated detail model pack: ") + error.what());
    }
}

Status ReadAvailableGeneratedFeaturePack(const std::filesystem::path& configured, int mode,
                                         GeneratedFeaturePack& pack) {
    if (mode == 0) {
        pack = GeneratedFeaturePack{};
        return Status::Success();
    }
    std::filesystem::path selected;
    try {
        selected = SelectGeneratedFeaturePackPath(NormalizeGeneratedFeaturePackPath(configured),
                                                  InstalledGeneratedDetailDirectory(), UserGeneratedDetailDirectory());
    } catch (const std::exception& error) {
        pack = GeneratedFeaturePack{};
        return PackError(std::string("Cannot locate generated detail models: ") + error.what());
    }
    if (selected.empty()) {
        pack = GeneratedFeaturePack{};
        return PackError("Generated detail models are not installed. Repair the Velmora model installation.");
    }
    return ReadGeneratedFeaturePack(selected, mode, pack);
}

}  // namespace velmora::inference
