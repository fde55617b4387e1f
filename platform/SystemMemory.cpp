/*
 * Reports physical memory from sysconf, and available and resident memory from two /proc files
 * that are read as text and searched by key. ReadTextFile is the default reader,
 * ParseProcKilobytes turns one line into bytes, and LinuxMemorySource joins them. The source in
 * use sits in a slot guarded by a mutex and is created when first asked for.
 */
#include "platform/SystemMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

namespace velmora::platform {
namespace {

std::mutex& SourceMutex() {
    static std::mutex* const mutex = new std::mutex;  // never destroyed: the log writer may ask at exit
    return *mutex;
}

std::shared_ptr<const MemorySource>& InstalledSource() {
    static auto* const source = new std::shared_ptr<const MemorySource>();
    return *source;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string> ReadTextFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        text.append(block, static_cast<size_t>(got));
        // Past 1 MiB reading stops and the text so far is returned as a success. The test follows
        // the append, so the result can exceed the limit by up to one 4096-byte block.
        if (text.size() > (1u << 20)) {  // no status file is this large
            break;
        }
    }
    ::close(fd);
    return text;
}

std::optional<std::uint64_t> ParseProcKilobytes(std::string_view text, std::string_view key) {
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = text.size();
        }
        std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        // The line must be longer than the key, or line[key.size()] would lie outside it.
        // Requiring the colon right after the key stops "Mem" from matching "MemTotal:".
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
            continue;
        }
        line.remove_prefix(key.size() + 1);
        while (!line.empty() && IsBlank(line.front())) {
            line.remove_prefix(1);
        }
        std::uint64_t value = 0;
        size_t digits = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
            const std::uint64_t digit = static_cast<std::uint64_t>(line[digits] - '0');
            // Checks before multiplying, since unsigned overflow would wrap unnoticed. With value
            // 1844674407370955161 a next digit 5 still fits, giving the 64-bit maximum, and a 6 is
            // refused.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                return std::nullopt;
            }
            value = value * 10 + digit;
            ++digits;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        line.remove_prefix(digits);
        while (!line.empty() && IsBlank(line.front())) {
            line.remove_prefix(1);
        }
        while (!line.empty() && (IsBlank(line.back()) || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        std::uint64_t unit = 1;
        // "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152. A number with no unit is returned
        // unchanged, and other units make the line malformed.
        if (line == "kB") {
            unit = 1024;
        } else if (!line.empty()) {
            return std::nullopt;
        }
        if (value > std::numeric_limits<std::uint64_t>::max() / unit) {
            return std::nullopt;
        }
        return value * unit;
    }
    return std::nullopt;
}

LinuxMemorySource::LinuxMemorySource() : LinuxMemorySource(&ReadTextFile) {}

LinuxMemorySource::LinuxMemorySource(TextFileReader reader)
    : reader_(reader ? std::move(reader) : TextFileReader(&ReadTextFile)) {}

std::uint64_t LinuxMemorySource::PhysicalMemoryBytes() const {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it cannot give. Refusing zero as well keeps the division
    // below from dividing by zero.
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    const auto p = static_cast<std::uint64_t>(pages);
    const auto s = static_cast<std::uint64_t>(pageSize);
    // A product too large for 64 bits is reported as the maximum instead of wrapping to a small
    // number.
    if (p > std::numeric_limits<std::uint64_t>::max() / s) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return p * s;
}

// The two files are read independently and either one sets reported, so a reported status can
// still have a 0 in the field whose file or key was missing.
ProcessMemoryStatus LinuxMemorySource::ProcessMemory() const {
    ProcessMemoryStatus status;
    if (const std::optional<std::string> meminfo = reader_("/proc/meminfo")) {
        if (const auto available = ParseProcKilobytes(*meminfo, "MemAvailable")) {
            status.reported = true;
            status.remainingLimitBytes = *available;
        }
    }
    if (const std::optional<std::string> self = reader_("/proc/self/status")) {
        if (const auto resident = ParseProcKilobytes(*self, "VmRSS")) {
            status.reported = true;
            status.footprintBytes = *resident;
        }
    }
    return status;
}

// Creation happens under the lock, so threads asking first at the same time get the same source.
std::shared_ptr<const MemorySource> CurrentMemorySource() {
    std::lock_guard<std::mutex> lock(SourceMutex());
    std::shared_ptr<const MemorySource>& source = InstalledSource();
    if (!source) {
        source = std::make_shared<LinuxMemorySource>();
    }
    return source;
}

void SetMemorySource(std::shared_ptr<const MemorySource> source) {
    std::lock_guard<std::mutex> lock(SourceMutex());
    InstalledSource() = std::move(source);
}

}  // namespace velmora::platform
