#pragma once

// Scratch folders, file helpers, an adjustable clock and a gate that holds the log's writer.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/DiagnosticLog.h"
#include "tests/common/Eventually.h"
#include "tests/common/ScratchDirectory.h"

namespace velmora::testing {

inline std::filesystem::path MakeScratchFolder(const std::string& name) {
    return test_support::MakeScratchFolder(name);
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A clock that moves only when the test says so.
class ManualClock {
public:
    DiagnosticLog::Clock Function() {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanoseconds_.load())); };
    }
    void Advance(std::chrono::milliseconds step) { nanoseconds_ += std::chrono::nanoseconds(step).count(); }

private:
    std::atomic<std::int64_t> nanoseconds_{1'000'000'000};
};

// The log reads its clock once per chunk write; a closed gate holds the writer there, with the
// record it has taken, so that the test can fill the queue behind it.
class WriterGate {
public:
    DiagnosticLog::Clock Function() {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
            --held_;
            return std::chrono::steady_clock::now();
        };
    }
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until the writer is held at the gate.
    void WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int held_ = 0;
};

// A path provider whose answer the test can change and whose calls it can count.
class PathSwitch {
public:
    explicit PathSwitch(std::filesystem::path path) : path_(std::move(path)) {}
    DiagnosticLog::PathProvider Function() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++calls_;
            return path_;
        };
    }
    void Set(std::filesystem::path path) {
        std::lock_guard<std::mutex> lock(mutex_);
        path_ = std::move(path);
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::filesystem::path path_;
    int calls_ = 0;
};

inline DiagnosticLog::PathProvider FixedPath(std::filesystem::path path) {
    return [path] { return path; };
}

}  // namespace velmora::testing
