#pragma once

// An exclusive advisory lock that several processes take on one lock file (a companion such as
// "store.json.lock" beside the file it guards), so that their read-change-write cycles on the
// guarded file follow one another. The lock file itself holds nothing and is never removed.

#include <chrono>
#include <filesystem>

#include "core/Cancellation.h"

namespace velmora::platform {

struct FileLockTiming {
    std::chrono::milliseconds poll_interval{10};  // between attempts while another process holds it
    std::chrono::milliseconds timeout{3000};      // give up after this long
};

enum class FileLockResult { Acquired, Failed, TimedOut, Cancelled };

// Held from a successful Acquire until destruction, which releases it and closes the file.
class ExclusiveFileLock {
public:
    ExclusiveFileLock() = default;
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // Opens (creating it if needed) the lock file and waits for the lock, polling without
    // blocking: Failed when the file cannot be opened or locked or the path is a link or anything
    // but a regular file, TimedOut past the timeout,
    // Cancelled when cancel asks for it between attempts. Call once per object.
    FileLockResult Acquire(const std::filesystem::path& lock_path, const FileLockTiming& timing,
                           const CancelCallback& cancel = {});

    bool Held() const noexcept { return held_; }

    // Whether the held lock is on the file now at `lock_path` (not a link). A holder that removes a
    // lock file leaves its waiters holding a lock on a file no one else opens: they check this and
    // take the lock anew.
    bool HoldsFileAt(const std::filesystem::path& lock_path) const;

private:
    int fd_ = -1;
    bool held_ = false;
};

// The companion lock file of a guarded file: its path with ".lock" appended.
std::filesystem::path CompanionLockPath(const std::filesystem::path& guarded);

}  // namespace velmora::platform
