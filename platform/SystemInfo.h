#pragma once

// Facts about the machine and its operating system, as raw texts. Callers apply their own rules
// (length limits, fallbacks) to them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SystemMemory.h"

namespace velmora::platform {

// The kernel's own description of itself (uname).
struct OperatingSystemRelease {
    std::string name;     // "Linux"
    std::string release;  // "6.1.0-18-amd64"
    std::string version;  // "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)"
};

class SystemInfoSource {
public:
    virtual ~SystemInfoSource() = default;
    // Processor brand text, or nothing when the system does not say.
    virtual std::optional<std::string> ProcessorBrand() const = 0;
    // Machine model text, or nothing.
    virtual std::optional<std::string> MachineModel() const = 0;
    // Nothing when the kernel cannot be asked.
    virtual std::optional<OperatingSystemRelease> OperatingSystem() const = 0;
};

// Linux form: the first "model name" of /proc/cpuinfo; the DMI product name
// (/sys/devices/virtual/dmi/id/product_name), else the device-tree model (/proc/device-tree/model);
// uname for the kernel.
class LinuxSystemInfoSource final : public SystemInfoSource {
public:
    LinuxSystemInfoSource();
    explicit LinuxSystemInfoSource(TextFileReader reader);

    std::optional<std::string> ProcessorBrand() const override;
    std::optional<std::string> MachineModel() const override;
    std::optional<OperatingSystemRelease> OperatingSystem() const override;

private:
    TextFileReader reader_;
};

// The value of the first "model name" line of /proc/cpuinfo text, blanks around it removed.
std::optional<std::string> ParseCpuinfoModelName(std::string_view cpuinfo);

std::shared_ptr<const SystemInfoSource> CurrentSystemInfoSource();
void SetSystemInfoSource(std::shared_ptr<const SystemInfoSource> source);  // null restores the Linux form

}  // namespace velmora::platform
