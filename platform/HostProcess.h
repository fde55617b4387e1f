#pragma once

// The host application process the plug-in runs in. A macOS host describes itself through its main
// bundle; a Linux host has none, so a host process that wants to be recognised publishes the same
// facts by exporting the C function named by kHostBundleInfoSymbol (resolved in the process's
// global symbol scope). Hosts that export nothing have empty bundle fields.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

extern "C" {

struct VelmoraHostBundleInfoRecordV1 {
    std::uint32_t structSize;      // sizeof(VelmoraHostBundleInfoRecordV1) of the publisher
    const char* bundleIdentifier;  // null or empty when the host has none
    const char* marketingVersion;  // the bundle's short version string
    const char* bundleVersion;
    // When not null, reported instead of what the platform layer reads from the system. Only for a
    // host that emulates another host's platform (the headless host's qualified-host emulation).
    const char* executablePath;
    const char* processArchitecture;
    const char* operatingSystemVersion;  // "major.minor.patch"
    const char* operatingSystemBuild;
};

// Signature of the exported function; the record must stay valid for the life of the process.
typedef const VelmoraHostBundleInfoRecordV1* (*VelmoraHostBundleInfoFunctionV1)(void);

}  // extern "C"

namespace velmora::platform {

inline constexpr const char* kHostBundleInfoSymbol = "VelmoraHostBundleInfoV1";

// Processor architecture this code was compiled for: "x86_64", "arm64" or "unknown".
constexpr std::string_view BuildArchitecture() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#else
    return "unknown";
#endif
}

struct HostProcessFacts {
    std::string executablePath;  // empty when the system gives none
    std::string bundleIdentifier;
    std::string marketingVersion;
    std::string bundleVersion;
    // Set only when the host publishes a replacement (see VelmoraHostBundleInfoRecordV1).
    std::optional<std::string> processArchitecture;
    std::optional<std::string> operatingSystemVersion;
    std::optional<std::string> operatingSystemBuild;
};

class HostProcessSource {
public:
    virtual ~HostProcessSource() = default;
    virtual HostProcessFacts Facts() const = 0;
};

// Linux form: /proc/self/exe and the record the host process publishes, if any.
class LinuxHostProcessSource final : public HostProcessSource {
public:
    HostProcessFacts Facts() const override;
};

// Combines the executable path read from the system with a published record (may be null). A record
// whose structSize is smaller than the fields it would need contributes only the fields it covers.
HostProcessFacts HostProcessFactsFrom(std::string executablePath, const VelmoraHostBundleInfoRecordV1* published);

std::shared_ptr<const HostProcessSource> CurrentHostProcessSource();
void SetHostProcessSource(std::shared_ptr<const HostProcessSource> source);  // null restores the Linux form

}  // namespace velmora::platform
