#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/RuntimeDiagnostics.h"

namespace velmora::inference::testing {

// A fresh folder below the build's scratch root, removed again at the end of the test.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::filesystem::create_directories(VELMORA_TEST_TMP_DIR);
        std::string pattern = std::string(VELMORA_TEST_TMP_DIR) + "/runtime-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code error;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     error);
        std::filesystem::remove_all(path_, error);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Collects the runtime's diagnostic lines while it lives.
class DiagnosticCapture {
public:
    DiagnosticCapture() {
        SetRuntimeDiagnosticObserverForTesting([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~DiagnosticCapture() { SetRuntimeDiagnosticObserverForTesting({}); }
    DiagnosticCapture(const DiagnosticCapture&) = delete;
    DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t CountStartingWith(std::string_view prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t count = 0;
        for (const std::string& line : lines_) {
            if (line.rfind(prefix, 0) == 0) ++count;
        }
        return count;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::filesystem::path ModelPath(std::string_view name) {
    return std::filesystem::path(VELMORA_TEST_MODEL_DIR) / std::string(name);
}

}  // namespace velmora::inference::testing
