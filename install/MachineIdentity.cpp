/*
 * Reads facts about the machine and the host process from the platform sources and turns each into
 * a value with a fixed fallback. Exceptions from the memory and system sources are caught here:
 * the memory functions answer 0, the identity texts a fixed word, and the host identity leaves the
 * affected texts empty or at a default. BoundedSystemText and DottedVersionFromRelease hold the
 * text rules that the identity functions apply.
 */
#include "install/MachineIdentity.h"

#include <filesystem>
#include <optional>

#include "platform/HostProcess.h"
#include "platform/PointerButton.h"
#include "platform/SystemInfo.h"
#include "platform/SystemMemory.h"

namespace velmora {
namespace {

constexpr size_t kSystemTextMinimumSize = 2;    // terminating zero included
constexpr size_t kSystemTextMaximumSize = 256;  // terminating zero included

std::string BoundedOptionalText(const std::optional<std::string>& raw) {
    return raw ? velmora::BoundedSystemText(*raw) : std::string();
}

}  // namespace

std::string BoundedSystemText(const std::string& raw) {
    // An empty text counts 1 and is refused, 255 characters count 256 and pass, and 256 characters
    // are refused. The size is taken before trailing zero bytes are removed, so those count too.
    const size_t reportedSize = raw.size() + 1;
    if (reportedSize < kSystemTextMinimumSize || reportedSize > kSystemTextMaximumSize) {
        return {};
    }
    std::string text = raw;
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

std::string DottedVersionFromRelease(const std::string& release) {
    std::uint64_t parts[3] = {0, 0, 0};
    size_t at = 0;
    // "6.1.0-18-amd64" gives 6, 1 and 0 and stops after the third number. "14.5" has no second dot
    // and gives 14.5.0, and a text without leading digits gives 0.0.0.
    for (int index = 0; index < 3; ++index) {
        if (index > 0) {
            if (at >= release.size() || release[at] != '.') {
                break;
            }
            ++at;
        }
        size_t digits = 0;
        std::uint64_t value = 0;
        while (at < release.size() && release[at] >= '0' && release[at] <= '9') {
            // Once the value has 18 digits, further ones are dropped but still consumed, so the
            // scan reaches the next dot.
            if (value < 100000000000000000ull) {  // keeps the value within 64 bits
                value = value * 10 + static_cast<std::uint64_t>(release[at] - '0');
            }
            ++at;
            ++digits;
        }
        if (digits == 0) {
            break;
        }
        parts[index] = value;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

bool PrimaryPointerButtonDown() noexcept { return platform::PrimaryPointerButtonState(); }

std::uint64_t PhysicalMemoryBytes() noexcept {
    try {
        return platform::CurrentMemorySource()->PhysicalMemoryBytes();
    } catch (...) {
        return 0;
    }
}

std::uint64_t AvailableMemoryBytes() noexcept {
    try {
        const std::shared_ptr<const platform::MemorySource> source = platform::CurrentMemorySource();
        const platform::ProcessMemoryStatus status = source->ProcessMemory();
        if (!status.reported) {
            return 0;
        }
        // Zero leads to the estimate below: 16 GiB of physical memory and a footprint of 2 GiB
        // give 14 GiB. The footprint is compared first because the unsigned subtraction would
        // wrap.
        if (status.remainingLimitBytes != 0) {
            return status.remainingLimitBytes;
        }
        const std::uint64_t physical = source->PhysicalMemoryBytes();
        return status.footprintBytes > physical ? 0 : physical - status.footprintBytes;
    } catch (...) {
        return 0;
    }
}

std::string HardwarePerformanceIdentity() {
    // An exception from either reading drops both texts and leads to the fixed text at the end.
    try {
        const std::shared_ptr<const platform::SystemInfoSource> source = platform::CurrentSystemInfoSource();
        const std::string brand = BoundedOptionalText(source->ProcessorBrand());
        const std::string model = BoundedOptionalText(source->MachineModel());
        if (!brand.empty() && !model.empty()) {
            return brand + " | " + model;
        }
        if (!brand.empty()) {
            return brand;
        }
        if (!model.empty()) {
            return model;
        }
    } catch (...) {
    }
    return "unknown-apple-hardware";
}

std::string PlatformRuntimeIdentity() {
    try {
        const std::optional<platform::OperatingSystemRelease> os =
            platform::CurrentSystemInfoSource()->OperatingSystem();
        if (os) {
            std::string text = os->name;
            // An empty part is left out together with its space, so a release without a version
            // leaves no trailing blank.
            for (const std::string* part : {&os->release, &os->version}) {
                if (!part->empty()) {
                    if (!text.empty()) {
                        text += ' ';
                    }
                    text += *part;
                }
            }
            if (!text.empty()) {
                return "macos-" + text;
            }
        }
    } catch (...) {
    }
    return "macos-unknown-version";
}

MacosHostProcessIdentity CurrentMacosHostProcessIdentity() {
    MacosHostProcessIdentity identity;
    try {
        platform::HostProcessFacts facts;
        // Each source has its own try block, so a failure of one still leaves the facts of the
        // other.
        try {
            facts = platform::CurrentHostProcessSource()->Facts();
        } catch (...) {
        }
        std::optional<platform::OperatingSystemRelease> os;
        try {
            os = platform::CurrentSystemInfoSource()->OperatingSystem();
        } catch (...) {
        }

        identity.executablePath = facts.executablePath;
        identity.executableFilename = facts.executablePath.empty()
                                          ? std::string()
                                          : std::filesystem::path(facts.executablePath).filename().string();
        identity.processArchitecture =
            facts.processArchitecture ? *facts.processArchitecture : std::string(platform::BuildArchitecture());
        // The host's own report wins; the kernel release, cut to three numbers, stands in when
        // there is none.
        if (facts.operatingSystemVersion) {
            identity.operatingSystemVersion = *facts.operatingSystemVersion;
        } else {
            identity.operatingSystemVersion = os ? DottedVersionFromRelease(os->release) : std::string("0.0.0");
        }
        if (facts.operatingSystemBuild) {
            identity.operatingSystemBuild = *facts.operatingSystemBuild;
        } else if (os) {
            identity.operatingSystemBuild = BoundedSystemText(os->version);
        }
        identity.bundleIdentifier = facts.bundleIdentifier;
        identity.marketingVersion = facts.marketingVersion;
        identity.bundleVersion = facts.bundleVersion;
        // Computed last, from the finished texts. One empty text is enough for false, for example
        // a process without a bundle identifier, while the texts that were found stay filled.
        identity.available = !identity.executablePath.empty() && !identity.executableFilename.empty() &&
                             !identity.operatingSystemVersion.empty() && !identity.operatingSystemBuild.empty() &&
                             !identity.bundleIdentifier.empty() && !identity.marketingVersion.empty() &&
                             !identity.bundleVersion.empty() && identity.processArchitecture != "unknown";
    } catch (...) {
        identity.available = false;
    }
    return identity;
}

}  // namespace velmora
