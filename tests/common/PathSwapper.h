#pragma once

// Keeps exchanging two files' names on a thread of its own while it lives, resting a pause after
// each exchange, so that whatever is at one path flips between two files at unforeseen moments.
// SlowDown doubles the pause (up to a tenth of a second), for callers whose work never finishes
// between two exchanges (a slow build such as a sanitizer's).

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::testing {

class PathSwapper {
public:
    PathSwapper(std::filesystem::path first, std::filesystem::path second, std::chrono::microseconds pause)
        : first_(std::move(first)), second_(std::move(second)), pause_(pause) {
        if (!Exchange()) throw std::runtime_error("this file system cannot exchange names");
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_) {
                lock.unlock();
                Exchange();
                lock.lock();
                stopped_.wait_for(lock, pause_, [this] { return stop_; });
            }
        });
    }
    ~PathSwapper() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();
    }
    PathSwapper(const PathSwapper&) = delete;
    PathSwapper& operator=(const PathSwapper&) = delete;

    uint64_t Swaps() const { return swaps_.load(); }

    void SlowDown() {
        std::lock_guard<std::mutex> lock(mutex_);
        pause_ = std::min<std::chrono::microseconds>(pause_ * 2 + std::chrono::microseconds(1),
                                                     std::chrono::milliseconds(100));
    }

private:
    bool Exchange() {
        if (::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE) != 0) return false;
        swaps_.fetch_add(1);
        return true;
    }

    const std::filesystem::path first_;
    const std::filesystem::path second_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::chrono::microseconds pause_;
    std::atomic<uint64_t> swaps_{0};
    std::thread thread_;
};

}  // namespace velmora::testing
