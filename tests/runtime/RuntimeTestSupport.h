#pragma once

#include "tests/common/TestPaths.h"
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ProviderConfiguration.h"
#include "runtime/RuntimeDiagnostics.h"
#include "tests/common/ScratchDirectory.h"

namespace velmora::inference::testing {

// A fresh folder below the build's scratch root, removed again at the end of the test.
class ScratchDirectory : public test_support::ScratchDirectory {
public:
    ScratchDirectory() : test_support::ScratchDirectory("runtime") {}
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

// The captured lines that start with `prefix`, in order.
inline std::vector<std::string> LinesStartingWith(const DiagnosticCapture& capture, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : capture.Lines()) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// Settings that ask for `backend` on `device` and leave everything else at its default.
inline ProviderConfiguration Configuration(InferenceBackendRequest backend, int device = 0) {
    ProviderConfiguration configuration;
    configuration.backend = backend;
    configuration.device = device;
    return configuration;
}

inline std::filesystem::path ModelPath(std::string_view name) {
    return std::filesystem::path(VELMORA_TEST_MODEL_DIR) / std::string(name);
}

}  // namespace velmora::inference::testing
