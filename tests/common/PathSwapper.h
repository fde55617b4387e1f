#pragma once

// Keeps exchanging two files' names on a thread of its own while it lives, resting `pause` after
// each exchange, so that whatever is at one path flips between two files at unforeseen moments.

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace velmora::testing {

class PathSwapper {
public:
    PathSwapper(std::filesystem::path first, std::filesystem::path second, std::chrono::microseconds pause)
        : first_(std::move(first)), second_(std::move(second)) {
        if (::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE) != 0) {
            throw std::runtime_error("this file system cannot exchange names");
        }
        swaps_.store(1);
        thread_ = std::thread([this, pause] {
            while (!stop_.load()) {
                if (::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE) == 0) {
                    swaps_.fetch_add(1);
                }
                std::this_thread::sleep_for(pause);
            }
        });
    }
    ~PathSwapper() {
        stop_.store(true);
        thread_.join();
    }
    PathSwapper(const PathSwapper&) = delete;
    PathSwapper& operator=(const PathSwapper&) = delete;

    uint64_t Swaps() const { return swaps_.load(); }

private:
    std::filesystem::path first_;
    std::filesystem::path second_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> swaps_{0};
    std::thread thread_;
};

}  // namespace velmora::testing
