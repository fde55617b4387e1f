/*
 * Reads a file through a single descriptor: open, check, then read to the end. Once the file is
 * open, every return goes through one closure that closes it and empties the output on failure, so
 * callers never see partial content.
 */
#include "platform/RegularFileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::platform {

RegularFileRead ReadRegularFile(const std::string& path, std::string& bytes, uint64_t maxBytes) {
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return RegularFileRead::CannotOpen;
    const auto finish = [&](RegularFileRead result) {
        ::close(fd);
        if (result != RegularFileRead::Ok) bytes.clear();
        return result;
    };
    struct stat info;
    // Asks about the open descriptor, not the path, so the file checked is the file read even if
    // the path is renamed meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return finish(RegularFileRead::NotRegular);
    if (static_cast<uint64_t>(info.st_size) > maxBytes) return finish(RegularFileRead::TooLarge);
    bytes.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return finish(RegularFileRead::ReadFailed);
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        if (bytes.size() > maxBytes) return finish(RegularFileRead::TooLarge);  // it grew while being read
    }
    return finish(RegularFileRead::Ok);
}

}  // namespace velmora::platform
