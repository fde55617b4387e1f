/*
 * Takes an flock lock by opening the lock file, checking what was opened and then polling until
 * the lock is granted, the time runs out or the caller cancels. One descriptor carries the lock:
 * Acquire stores it, HoldsFileAt compares its file with the one at a path, and the destructor
 * closes it.
 */
#include "platform/ExclusiveFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace velmora::platform {

ExclusiveFileLock::~ExclusiveFileLock() {
    if (held_) ::flock(fd_, LOCK_UN);
    if (fd_ >= 0) ::close(fd_);
}

FileLockResult ExclusiveFileLock::Acquire(const std::filesystem::path& lock_path, const FileLockTiming& timing,
                                          const CancelCallback& cancel) {
    // After TimedOut or Cancelled the descriptor stays open without the lock, so a repeated call
    // returns Failed; a retry needs a new object.
    if (fd_ >= 0) return held_ ? FileLockResult::Acquired : FileLockResult::Failed;
    // A link planted at the lock path must not make the lock create or lock a file elsewhere, and a
    // FIFO or device there is no lock file at all.
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd_ < 0) return FileLockResult::Failed;
    struct stat info;
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return FileLockResult::Failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + timing.timeout;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return FileLockResult::Acquired;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return FileLockResult::Failed;
        if (cancel && CancelRequested(cancel)) return FileLockResult::Cancelled;
        // Tested after an attempt, so even a zero timeout tries the lock once.
        if (std::chrono::steady_clock::now() >= deadline) return FileLockResult::TimedOut;
        std::this_thread::sleep_for(timing.poll_interval);
    }
}

bool ExclusiveFileLock::HoldsFileAt(const std::filesystem::path& lock_path) const {
    if (!held_) return false;
    struct stat held {
    }, at{};
    if (::fstat(fd_, &held) != 0 || ::lstat(lock_path.c_str(), &at) != 0) return false;
    // Device and inode together identify a file. lstat does not follow a link, so a link at the
    // path fails the regular file test.
    return S_ISREG(at.st_mode) && held.st_dev == at.st_dev && held.st_ino == at.st_ino;
}

std::filesystem::path CompanionLockPath(const std::filesystem::path& guarded) {
    return std::filesystem::path(guarded.native() + ".lock");
}

}  // namespace velmora::platform
