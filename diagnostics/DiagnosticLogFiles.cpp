// File side of the diagnostic log: lazy open, the per-file size limit, rotation into three older
// generations, tail trimming, the rotation block and the failure latch. Runs on the writer thread
// only (the two session setters excepted) and never holds the queue lock.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include "diagnostics/DiagnosticLogImplInternal.h"

namespace velmora {
namespace {

// Shared by every log in the process; the first value used is 1.
std::atomic<std::uint64_t> temporary_file_counter{0};

enum class PathState { Missing, Regular, Link, Other, Unknown };

struct PathInfo {
    PathState state = PathState::Unknown;
    std::uint64_t size = 0;
};

// A file that has another name besides the log's (a hard link) is some other file as much as the
// log's: lines appended to it, or a trim of it, would reach whoever holds that other name.
bool HasAnotherName(const struct stat& st) { return st.st_nlink > 1; }

// What the name itself is: a symbolic link is reported as one, never as the file it points to, since
// the log never writes or reads through a link; so is a file that has another name.
PathInfo Inspect(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && HasAnotherName(st))) {
            return {PathState::Link, 0};
        }
        if (S_ISREG(st.st_mode)) {
            return {PathState::Regular, static_cast<std::uint64_t>(st.st_size)};
        }
        return {PathState::Other, 0};
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return {PathState::Missing, 0};
    }
    return {PathState::Unknown, 0};
}

void RemoveQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

std::mutex& OpenObserverMutex() {
    static auto* mutex = new std::mutex;  // never destroyed: a writer may still open at exit
    return *mutex;
}

std::function<void(const std::filesystem::path&)>& OpenObserver() {
    static auto* observer = new std::function<void(const std::filesystem::path&)>;
    return *observer;
}

// Opens the log file itself, never a file a link at its name points to or that has another name:
// with O_NOFOLLOW a symbolic link planted there after the names were checked fails the open, and a
// hard link made in that moment is closed again untouched, instead of receiving the lines. O_TRUNC
// in `mode` is applied only after those checks, so that it cuts no other file either. `size`, when
// given, receives the opened file's size.
int OpenLogFile(const std::filesystem::path& path, int mode, std::uint64_t* size = nullptr) {
    {
        std::lock_guard<std::mutex> lock(OpenObserverMutex());
        if (OpenObserver()) OpenObserver()(path);
    }
    const bool truncate = (mode & O_TRUNC) != 0;
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (mode & ~O_TRUNC), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || HasAnotherName(st) || (truncate && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return -1;
    }
    if (size != nullptr) *size = truncate ? 0 : static_cast<std::uint64_t>(st.st_size);
    return fd;
}

void CloseFile(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t put = ::write(fd, data, length);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point now,
                                                    std::int64_t milliseconds) {
    using Duration = std::chrono::steady_clock::duration;
    const std::int64_t ticksPerMillisecond = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(1)).count();
    std::int64_t delta = 0;
    if (__builtin_mul_overflow(milliseconds, ticksPerMillisecond, &delta)) {
        delta = std::numeric_limits<std::int64_t>::max();
    }
    std::int64_t at = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(now.time_since_epoch().count()), delta, &at)) {
        at = std::numeric_limits<std::int64_t>::max();
    }
    return std::chrono::steady_clock::time_point(Duration(at));
}

}  // namespace

void SetLogFileOpenObserverForTesting(std::function<void(const std::filesystem::path&)> observer) {
    std::lock_guard<std::mutex> lock(OpenObserverMutex());
    OpenObserver() = std::move(observer);
}

bool DiagnosticLog::Impl::WriteChunkNow(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    TimePoint now{};
    try {
        now = clock();
    } catch (...) {
        return false;
    }
    try {
        if (!EnsureOpenLocked(now)) {
            return false;
        }
        const size_t length = std::min(text.size(), kDiagnosticChunkBytes);
        if (activeSize + length > kDiagnosticFileLimitBytes && !RotateLocked(now)) {
            return false;
        }
        if (!WriteAll(fd, text.data(), length)) {
            RecordFailureLocked(now);
            return false;
        }
        activeSize += length;
        return true;
    } catch (...) {
        RecordFailureLocked(now);
        return false;
    }
}

bool DiagnosticLog::Impl::EnsureOpenLocked(TimePoint now) {
    if (fd >= 0) {
        return true;
    }
    if (failureLatched && now < retryAt) {
        return false;
    }
    std::filesystem::path path;
    try {
        path = pathProvider();
        if (path.has_parent_path()) {
            std::filesystem::create_directories(path.parent_path());
        }
        if (!NormalizeFilesLocked(path, true)) {
            RecordFailureLocked(now);
            return false;
        }
        fd = OpenLogFile(path, O_APPEND, &activeSize);
        if (fd < 0) {
            RecordFailureLocked(now);
            return false;
        }
        activePath = path;
    } catch (...) {
        RecordFailureLocked(now);
        return false;
    }
    failureLatched = false;
    return true;
}

bool DiagnosticLog::Impl::RotateLocked(TimePoint now) {
    if (activePath.empty()) {
        return false;
    }
    CloseFile(fd);

    const PathInfo active = Inspect(activePath);
    bool ok = active.state != PathState::Unknown;
    if (ok && active.state != PathState::Missing && active.state != PathState::Link) {
        ok = PreserveActiveLocked(activePath);
    }
    ok = ok && NormalizeFilesLocked(activePath, false);
    if (ok) {
        fd = OpenLogFile(activePath, O_TRUNC | O_APPEND);
        ok = fd >= 0;
    }
    if (!ok) {
        RecordFailureLocked(now);
        return false;
    }
    activeSize = 0;
    WriteSessionHeaderLocked();
    return true;
}

void DiagnosticLog::Impl::RecordFailureLocked(TimePoint now) {
    CloseFile(fd);
    failureLatched = true;
    retryAt = SaturatingAdd(now, retryInterval);
}

void DiagnosticLog::Impl::CloseLocked() {
    CloseFile(fd);
    activePath.clear();
    activeSize = 0;
    failureLatched = false;
    retryAt = TimePoint{};
}

std::filesystem::path DiagnosticLog::Impl::RotatedPath(const std::filesystem::path& path, int generation) {
    return std::filesystem::path(path.native() + "." + std::to_string(generation));
}

bool DiagnosticLog::Impl::NormalizeFilesLocked(const std::filesystem::path& path, bool preserve) {
    for (int generation = 0; generation <= kDiagnosticRotatedGenerations; ++generation) {
        const std::filesystem::path file = generation == 0 ? path : RotatedPath(path, generation);
        const PathInfo info = Inspect(file);
        if (info.state == PathState::Other || info.state == PathState::Unknown) {
            return false;
        }
        if (info.state == PathState::Link) {
            // Whatever a link at one of the log's names points to is not the log's to write, trim or
            // read; removing the link touches no file, and the log carries on in a file of its own.
            RemoveQuietly(file);
            if (Inspect(file).state != PathState::Missing) {
                return false;
            }
            continue;
        }
        if (info.state == PathState::Missing || info.size <= kDiagnosticFileLimitBytes) {
            continue;
        }
        if (generation == 0) {
            // At open the oversize active file moves to generation 1 (and is trimmed there when the
            // loop reaches it); during a rotation it has been preserved already.
            if (preserve && !PreserveActiveLocked(file)) {
                return false;
            }
        } else {
            std::uint64_t copied = 0;
            if (CopyTailLocked(file, file, copied) && copied > 0) {
                continue;
            }
        }
        RemoveQuietly(file);
        PathInfo after = Inspect(file);
        if (generation == 0 && after.state == PathState::Regular) {
            int truncated = OpenLogFile(file, O_TRUNC);
            CloseFile(truncated);
            after = Inspect(file);
        }
        if (after.state == PathState::Missing) {
            continue;
        }
        if (after.state != PathState::Regular || after.size > kDiagnosticFileLimitBytes) {
            return false;
        }
    }
    return true;
}

bool DiagnosticLog::Impl::PreserveActiveLocked(const std::filesystem::path& path) {
    ShiftRotatedGenerationsLocked(path);
    const std::filesystem::path first = RotatedPath(path, 1);
    if (RenameFile(path, first)) {
        return true;
    }
    std::uint64_t copied = 0;
    return CopyTailLocked(path, first, copied);
}

void DiagnosticLog::Impl::ShiftRotatedGenerationsLocked(const std::filesystem::path& path) {
    const std::filesystem::path first = RotatedPath(path, 1);
    const std::filesystem::path second = RotatedPath(path, 2);
    const std::filesystem::path third = RotatedPath(path, 3);
    if (Inspect(first).state == PathState::Missing) {
        return;
    }
    if (Inspect(second).state != PathState::Missing) {
        RemoveQuietly(third);
        if (!RenameFile(second, third)) {
            RemoveQuietly(second);
        }
    }
    if (!RenameFile(first, second)) {
        RemoveQuietly(first);
    }
}

bool DiagnosticLog::Impl::CopyTailLocked(const std::filesystem::path& source, const std::filesystem::path& destination,
                                         std::uint64_t& copied) {
    copied = 0;
    const std::filesystem::path temporary(destination.native() + ".partial-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(temporary_file_counter.fetch_add(1) + 1));

    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (in < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(in, &st) != 0 || st.st_size < 0) {
        ::close(in);
        return false;
    }
    const auto length = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t start = 0;
    bool skippingToLineStart = false;
    if (length > kDiagnosticFileLimitBytes) {
        start = length - kDiagnosticFileLimitBytes;
        skippingToLineStart = true;
    }
    if (::lseek(in, static_cast<off_t>(start), SEEK_SET) < 0) {
        ::close(in);
        return false;
    }

    // A name planted at the temporary path (a symbolic link, say) must not redirect the copy.
    ::unlink(temporary.c_str());
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        ::unlink(temporary.c_str());
        return false;
    }

    std::vector<char> block(kDiagnosticCopyBlockBytes);
    std::uint64_t skipped = 0;  // bytes passed over while looking for the first line start
    bool endOfFile = false;
    bool good = true;
    for (;;) {
        const ssize_t got = ::read(in, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (got == 0) {
            endOfFile = true;
            break;
        }
        const char* data = block.data();
        size_t available = static_cast<size_t>(got);
        if (skippingToLineStart) {
            const size_t window =
                static_cast<size_t>(std::min<std::uint64_t>(available, kDiagnosticFileLimitBytes - skipped));
            const void* newline = std::memchr(data, '\n', window);
            if (newline != nullptr) {
                const size_t through = static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
                data += through;
                available -= through;
                skippingToLineStart = false;
            } else {
                data += window;
                available -= window;
                skipped += window;
                if (skipped >= kDiagnosticFileLimitBytes) {
                    skippingToLineStart = false;  // no line start in the tail: nothing of it is kept
                }
            }
        }
        if (available > 0) {
            if (!WriteAll(out, data, available)) {
                good = false;
                break;
            }
            copied += available;
        }
    }
    if (::close(out) != 0) {
        good = false;
    }
    ::close(in);
    if (endOfFile && good && RenameFile(temporary, destination)) {
        return true;
    }
    ::unlink(temporary.c_str());
    return false;
}

void DiagnosticLog::Impl::WriteSessionHeaderLocked() {
    try {
        std::string block;
        {
            std::lock_guard<std::mutex> lock(headerMutex);
            if (sessionHeader.empty()) {
                return;
            }
            block.append(kDiagnosticRotationBanner);
            block.append(sessionHeader);
            for (const std::string& backend : sessionBackends) {
                const size_t lineLength = 8 + backend.size() + 1;  // "session " + backend + "\n"
                if (block.size() + lineLength > kDiagnosticRotationBlockBytes) {
                    continue;
                }
                block.append("session ");
                block.append(backend);
                block.push_back('\n');
            }
        }
        if (WriteAll(fd, block.data(), block.size())) {
            activeSize += block.size();
        }
    } catch (...) {
    }
}

void DiagnosticLog::Impl::SetSessionHeader(std::string_view text) {
    try {
        std::string header(text.substr(0, kDiagnosticSessionHeaderTextBytes));
        if (!header.empty() && header.back() != '\n') {
            header.push_back('\n');
        }
        std::lock_guard<std::mutex> lock(headerMutex);
        sessionHeader.swap(header);
    } catch (...) {
    }
}

void DiagnosticLog::Impl::SetSessionBackend(std::string_view text) {
    try {
        std::string backend(text.substr(0, kDiagnosticBackendTextBytes));
        std::replace(backend.begin(), backend.end(), '\n', ' ');
        std::replace(backend.begin(), backend.end(), '\r', ' ');
        std::lock_guard<std::mutex> lock(headerMutex);
        sessionBackends.erase(std::remove(sessionBackends.begin(), sessionBackends.end(), backend),
                              sessionBackends.end());
        sessionBackends.push_back(std::move(backend));
        if (sessionBackends.size() > kDiagnosticRememberedBackends) {
            sessionBackends.erase(sessionBackends.begin());
        }
    } catch (...) {
    }
}

}  // namespace velmora
