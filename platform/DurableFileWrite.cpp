/*
 * Replaces a file by writing the new content under a temporary name and renaming it over the
 * target. ReplaceFileDurably opens the target's folder, and ReplaceFileDurablyAt does the work
 * inside it: write, sync, read back if a check was given, rename. A failure up to and including
 * the rename leaves the target as it was, and the temporary file is unlinked. WriteNewFileDurably
 * uses the writing step alone and fails if the name is taken.
 */
#include "platform/DurableFileWrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace velmora::platform {

namespace {

Status Failed(int error) { return Status::Error(StatusCode::Internal, std::strerror(error)); }

std::atomic<unsigned long long>& TemporaryNameCounter() {
    static auto* counter = new std::atomic<unsigned long long>(0);  // never destroyed: usable until exit
    return *counter;
}

// Creates `name` below the folder `folder` (AT_FDCWD: the name is a path of its own) as
// WriteNewFileDurably describes.
Status WriteNewFileAt(int folder, const char* name, std::string_view bytes, unsigned permissions) {
    // O_EXCL makes the call fail if the name exists in any form, a symbolic link included. The
    // umask may take bits away from `permissions`.
    const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                            static_cast<mode_t>(permissions));
    if (fd < 0) return Failed(errno);
    // From here on the file is this call's own, so removing it on failure harms no one.
    const auto fail = [&](int error) {
        ::unlinkat(folder, name, 0);
        return Failed(error);
    };
    size_t written = 0;
    // A write may take fewer bytes than offered, so the loop goes on from `written`; a call
    // interrupted before it took any is repeated.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing without an error is a full device all the same.
            const int error = n < 0 ? errno : ENOSPC;
            ::close(fd);
            return fail(error);
        }
        written += static_cast<size_t>(n);
    }
    // Synced before the caller renames, so that the target's name is not moved onto data still
    // waiting in memory. errno is saved because close may change it.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    // close can report a late write error, so it decides the result too.
    if (::close(fd) != 0) return fail(errno);
    return Status::Success();
}

// Reads back at most `limit` + 1 bytes of the file just written, so that one that grew shows.
bool ReadBackAt(int folder, const char* name, size_t limit, std::string& bytes) {
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    bytes.clear();
    char buffer[65536];
    bool ok = true;
    // At exactly `limit` bytes one more read is made: it returns 0 at the end of the file, or
    // further bytes if it grew.
    while (bytes.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

}  // namespace

// The process id sets processes apart, and the counter sets calls within one process apart even in
// the same clock tick.
std::string TemporaryNameBeside(const std::string& targetName, size_t maxNameBytes) {
    std::string suffix = ".tmp.";
    suffix += std::to_string(static_cast<long long>(::getpid()));
    suffix += ".";
    suffix += std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    suffix += ".";
    suffix += std::to_string(TemporaryNameCounter().fetch_add(1));
    size_t kept = targetName.size();
    // The suffix stays whole and the target's name gives way: with a limit of 255 and a suffix of
    // 30 bytes, at most 225 bytes of the name remain.
    if (kept + suffix.size() > maxNameBytes) {
        kept = maxNameBytes > suffix.size() ? maxNameBytes - suffix.size() : 0;
        // Not inside a UTF-8 sequence: its continuation bytes are 10xxxxxx.
        while (kept > 0 && (static_cast<unsigned char>(targetName[kept]) & 0xC0) == 0x80) --kept;
    }
    return targetName.substr(0, kept) + suffix;
}

std::filesystem::path TemporaryPathBeside(const std::filesystem::path& target) {
    return target.parent_path() / TemporaryNameBeside(target.filename().string());
}

Status WriteNewFileDurably(const std::filesystem::path& path, std::string_view bytes, unsigned permissions) {
    return WriteNewFileAt(AT_FDCWD, path.c_str(), bytes, permissions);
}

Status ReplaceFileDurably(const std::filesystem::path& target, std::string_view bytes, unsigned permissions,
                          const std::function<bool(std::string_view readBack)>& verify,
                          const TemporaryNameSource& names) {
    const std::string targetName = target.filename().string();
    if (targetName.empty() || targetName == "." || targetName == "..") return Failed(EISDIR);
    const std::filesystem::path parent = target.parent_path();
    // The open descriptor ties the later steps to this one folder, even if its path is renamed
    // meanwhile. A bare file name has an empty parent, hence ".".
    const int folder = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (folder < 0) return Failed(errno);
    Status replaced = ReplaceFileDurablyAt(folder, targetName, bytes, permissions, verify, names);
    ::close(folder);
    return replaced;
}

Status ReplaceFileDurablyAt(int folder, const std::string& targetName, std::string_view bytes, unsigned permissions,
                            const std::function<bool(std::string_view readBack)>& verify,
                            const TemporaryNameSource& names) {
    if (targetName.empty() || targetName == "." || targetName == ".." || targetName.find('/') != std::string::npos) {
        return Failed(EINVAL);
    }
    size_t nameLimit = 255;
    // fpathconf returns -1 on an error or when there is no limit; 255 then stays.
    if (const long limit = ::fpathconf(folder, _PC_NAME_MAX); limit > 0) nameLimit = static_cast<size_t>(limit);
    const std::string temporary = names ? names(targetName) : TemporaryNameBeside(targetName, nameLimit);
    if (temporary.empty() || temporary.find('/') != std::string::npos) return Failed(EINVAL);
    if (Status written = WriteNewFileAt(folder, temporary.c_str(), bytes, permissions); !written.ok()) {
        return written;
    }
    if (verify) {
        std::string readBack;
        if (!ReadBackAt(folder, temporary.c_str(), bytes.size(), readBack) || !verify(readBack)) {
            ::unlinkat(folder, temporary.c_str(), 0);
            return Status::Error(StatusCode::Internal, "the written file did not read back as written");
        }
    }
    // Both names lie in one folder, so the rename replaces an existing target in one step, and
    // other processes find either the old file or the new one.
    if (::renameat(folder, temporary.c_str(), folder, targetName.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        return Failed(error);
    }
    return Status::Success();
}

}  // namespace velmora::platform
