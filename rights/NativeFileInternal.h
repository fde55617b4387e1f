#pragma once

// Small owners and records of POSIX file state shared by the source identity and the rights
// ledger. Internal to the rights library.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace velmora::rights::internal {

// Owns one read descriptor (-1 when none) and closes it when destroyed.
struct NativeReadHandle {
    int fd = -1;

    NativeReadHandle() = default;
    explicit NativeReadHandle(int descriptor) : fd(descriptor) {}
    ~NativeReadHandle() { Close(); }
    NativeReadHandle(const NativeReadHandle&) = delete;
    NativeReadHandle& operator=(const NativeReadHandle&) = delete;
    NativeReadHandle(NativeReadHandle&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    NativeReadHandle& operator=(NativeReadHandle&& other) noexcept {
        if (this != &other) {
            Close();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    void Close() noexcept {
        if (fd >= 0) ::close(std::exchange(fd, -1));
    }
};

struct NativeTime {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;

    bool operator==(const NativeTime&) const = default;
};

// What one fstat says of an open regular file. Equal states agree in all seven numbers.
struct NativeFileState {
    int64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    NativeTime modified;  // last data modification
    NativeTime changed;   // last status change

    bool operator==(const NativeFileState&) const = default;
};

inline NativeFileState NativeFileStateFrom(const struct stat& info) noexcept {
    NativeFileState state;
    state.device = static_cast<int64_t>(info.st_dev);
    state.inode = static_cast<uint64_t>(info.st_ino);
    state.size = static_cast<int64_t>(info.st_size);
#if defined(__APPLE__)
    state.modified = {static_cast<int64_t>(info.st_mtimespec.tv_sec), static_cast<int64_t>(info.st_mtimespec.tv_nsec)};
    state.changed = {static_cast<int64_t>(info.st_ctimespec.tv_sec), static_cast<int64_t>(info.st_ctimespec.tv_nsec)};
#else
    state.modified = {static_cast<int64_t>(info.st_mtim.tv_sec), static_cast<int64_t>(info.st_mtim.tv_nsec)};
    state.changed = {static_cast<int64_t>(info.st_ctim.tv_sec), static_cast<int64_t>(info.st_ctim.tv_nsec)};
#endif
    return state;
}

}  // namespace velmora::rights::internal
