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

}  // namespace

std::filesystem::path TemporaryPathBeside(const std::filesystem::path& target) {
    std::string name = target.native();
    name += ".tmp.";
    name += std::to_string(static_cast<long long>(::getpid()));
    name += ".";
    name += std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    name += ".";
    name += std::to_string(TemporaryNameCounter().fetch_add(1));
    return std::filesystem::path(name);
}

Status WriteNewFileDurably(const std::filesystem::path& path, std::string_view bytes, unsigned permissions) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          static_cast<mode_t>(permissions));
    if (fd < 0) return Failed(errno);
    // From here on the file is this call's own, so removing it on failure harms no one.
    const auto fail = [&](int error) {
        ::unlink(path.c_str());
        return Failed(error);
    };
    size_t written = 0;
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
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    if (::close(fd) != 0) return fail(errno);
    return Status::Success();
}

Status ReplaceFileDurably(const std::filesystem::path& target, std::string_view bytes, unsigned permissions,
                          const std::function<bool(const std::filesystem::path& written)>& verify) {
    const std::filesystem::path temporary = TemporaryPathBeside(target);
    if (Status written = WriteNewFileDurably(temporary, bytes, permissions); !written.ok()) return written;
    if (verify && !verify(temporary)) {
        ::unlink(temporary.c_str());
        return Status::Error(StatusCode::Internal, "the written file did not read back as written");
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Failed(error);
    }
    return Status::Success();
}

}  // namespace velmora::platform
