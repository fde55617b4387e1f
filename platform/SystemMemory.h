#pragma once

// Physical memory and the calling process's memory situation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// What the kernel tells about the calling process's memory.
struct ProcessMemoryStatus {
    bool reported = false;                  // false: the query failed and nothing below is known
    std::uint64_t remainingLimitBytes = 0;  // memory the process may still take; 0 when none is reported
    std::uint64_t footprintBytes = 0;       // physical memory the process uses now
};

class MemorySource {
public:
    virtual ~MemorySource() = default;
    virtual std::uint64_t PhysicalMemoryBytes() const = 0;  // 0 when unknown
    virtual ProcessMemoryStatus ProcessMemory() const = 0;
};

// Reads a whole text file; nothing when it cannot be read.
using TextFileReader = std::function<std::optional<std::string>(const std::string& path)>;

// Linux form: physical memory from sysconf (pages times page size); the remaining limit is
// "MemAvailable" of /proc/meminfo and the footprint "VmRSS" of /proc/self/status.
class LinuxMemorySource final : public MemorySource {
public:
    LinuxMemorySource();
    explicit LinuxMemorySource(TextFileReader reader);

    std::uint64_t PhysicalMemoryBytes() const override;
    ProcessMemoryStatus ProcessMemory() const override;

private:
    TextFileReader reader_;
};

// The value of a "Key:   123 kB" line of a /proc status file, in bytes. Nothing when the key is
// absent, the number is malformed or the byte count would not fit in 64 bits.
std::optional<std::uint64_t> ParseProcKilobytes(std::string_view text, std::string_view key);

// Reads a file below /proc or /sys (whose reported sizes are 0) completely.
std::optional<std::string> ReadTextFile(const std::string& path);

std::shared_ptr<const MemorySource> CurrentMemorySource();
void SetMemorySource(std::shared_ptr<const MemorySource> source);  // null restores the Linux form

}  // namespace velmora::platform
