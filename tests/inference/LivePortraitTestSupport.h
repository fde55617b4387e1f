#pragma once

// Shared fixtures of the face generation runtime tests: scratch folders with copies of the
// synthetic LivePortrait graphs (optionally with one file swapped for a variant), an allowlist that
// approves exactly those copies, and access to the runtime's internal state.

#include "tests/common/TestPaths.h"
#include <stdlib.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "inference/LivePortraitRuntime.h"
#include "inference/LivePortraitRuntimeImplInternal.h"
#include "install/Sha256.h"
#include "install/ModelIntegrity.h"
#include "tests/common/ScratchDirectory.h"

namespace velmora::inference {

// Reaches the state behind a runtime (declared a friend by LivePortraitRuntime).
struct LivePortraitRuntimeTestAccess {
    static LivePortraitRuntime::Impl& State(LivePortraitRuntime& runtime) { return *runtime.impl_; }
    static bool HasState(const LivePortraitRuntime& runtime) { return runtime.impl_ != nullptr; }
};

namespace testing {

namespace fs = std::filesystem;

inline const char* const kPreparationFiles[] = {"appearance_feature_extractor.onnx", "motion_extractor.onnx",
                                                "stitching.onnx", "retarget_eye.onnx", "retarget_lip.onnx"};
inline const char* const kFullDecoderFiles[] = {"warping_module.onnx", "spade_generator.onnx"};

inline fs::path ModelDirectory() { return fs::path(VELMORA_TEST_MODEL_DIR); }
inline fs::path VariantFile(std::string_view variant, std::string_view file) {
    return ModelDirectory() / "liveportrait-variants" / std::string(variant) / std::string(file);
}

inline std::string ReadBytes(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& path, std::string_view bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!stream) throw std::runtime_error("cannot write " + path.string());
}

inline std::string FileSha256(const fs::path& path) { return Sha256Hex(ReadBytes(path)); }

// A fresh folder below the build's scratch root, removed at the end of the test.
class ScratchDirectory : public test_support::ScratchDirectory {
public:
    ScratchDirectory() : test_support::ScratchDirectory("liveportrait") {}
};

// Replaces the approved-model allowlist for the lifetime of the object.
class ScopedAllowlist {
public:
    explicit ScopedAllowlist(std::vector<ApprovedModelRow> rows)
        : previous_(ReplaceApprovedModelAllowlistForTesting(std::move(rows))) {}
    ~ScopedAllowlist() { ReplaceApprovedModelAllowlistForTesting(previous_); }
    ScopedAllowlist(const ScopedAllowlist&) = delete;
    ScopedAllowlist& operator=(const ScopedAllowlist&) = delete;

private:
    std::vector<ApprovedModelRow> previous_;
};

// A model folder holding copies of the seven graphs (or a chosen subset), with the allowlist
// approving exactly the files in it.
class ModelFolder {
public:
    explicit ModelFolder(bool withFullDecoder = true) {
        for (const char* file : kPreparationFiles) Copy(ModelDirectory() / file, file);
        if (withFullDecoder) {
            for (const char* file : kFullDecoderFiles) Copy(ModelDirectory() / file, file);
        }
        Approve();
    }

    const fs::path& path() const { return scratch_.path(); }

    // Swaps one graph for a variant and approves the new file.
    void UseVariant(std::string_view variant, std::string_view file) {
        Copy(VariantFile(variant, file), file);
        Approve();
    }
    void Copy(const fs::path& from, std::string_view file) {
        const fs::path target = scratch_ / file;
        // A new file (new identity) rather than an overwrite, so no earlier verification applies.
        fs::remove(target);
        fs::copy_file(from, target);
    }
    void Remove(std::string_view file) { fs::remove(scratch_ / file); }
    // Approves the files present now (missing ones keep their earlier approval).
    void Approve() {
        for (const fs::directory_entry& entry : fs::directory_iterator(scratch_.path())) {
            const std::string name = entry.path().filename().string();
            bool replaced = false;
            ApprovedModelRow row{name, static_cast<uint64_t>(fs::file_size(entry.path())), FileSha256(entry.path())};
            for (ApprovedModelRow& existing : rows_) {
                if (existing.name == name) {
                    existing = row;
                    replaced = true;
                }
            }
            if (!replaced) rows_.push_back(row);
        }
        allowlist_.reset();
        allowlist_ = std::make_unique<ScopedAllowlist>(rows_);
    }
    // An exact-identity override for a file of this folder or any other path.
    static ValidationModelOverride OverrideFor(std::string_view filename, const fs::path& path) {
        return ValidationModelOverride{std::string(filename), path, static_cast<uint64_t>(fs::file_size(path)),
                                       FileSha256(path)};
    }

private:
    ScratchDirectory scratch_;
    std::vector<ApprovedModelRow> rows_;
    std::unique_ptr<ScopedAllowlist> allowlist_;
};

// A 256 x 256 RGB crop: a soft radial face shape over a ramp, values in [0, 1].
inline std::vector<float> FaceCrop(float brightness = 0.6f) {
    std::vector<float> crop(256 * 256 * 3);
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            const float dx = (x - 128) / 128.0f;
            const float dy = (y - 120) / 128.0f;
            const float face = std::exp(-(dx * dx + dy * dy) * 3.0f);
            const size_t i = static_cast<size_t>(y * 256 + x) * 3;
            crop[i + 0] = brightness * face + 0.1f * x / 255.0f;
            crop[i + 1] = 0.8f * brightness * face + 0.1f;
            crop[i + 2] = 0.5f * brightness * face + 0.2f * y / 255.0f;
        }
    }
    return crop;
}

// Cancellation that answers true from the nth question on (1-based).
inline CancelCallback CancelFromCall(int n) {
    auto calls = std::make_shared<int>(0);
    return [calls, n] { return ++*calls >= n; };
}

inline uint64_t Fnv1a64(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace testing
}  // namespace velmora::inference
