#pragma once

// Facts about the machine and the host application process: memory, the pointer button, short
// identity texts for cache and profile keys, and the host process identity used by host
// qualification. Nothing here is cached; every call reads the facts again. None of these fails:
// each falls back as described (only an allocation failure can leave the text functions).

#include <cstdint>
#include <string>

namespace velmora {

// Whether the primary (left) pointer button is down now.
bool PrimaryPointerButtonDown() noexcept;

// The machine's physical memory in bytes; 0 when unknown.
std::uint64_t PhysicalMemoryBytes() noexcept;

// Memory the process may still use: the remaining limit when the system reports one, otherwise
// physical memory minus the process footprint (0 when the footprint is larger, never wrapped); 0
// when the system cannot be asked.
std::uint64_t AvailableMemoryBytes() noexcept;

// Processor brand and machine model ("brand | model", or whichever is known);
// "unknown-apple-hardware" when neither is.
std::string HardwarePerformanceIdentity();

// "macos-" followed by the operating system's human-readable version text;
// "macos-unknown-version" when there is none.
std::string PlatformRuntimeIdentity();

struct MacosHostProcessIdentity {
    std::string executablePath;          // the host application's executable; empty when unknown
    std::string executableFilename;      // its last path component
    std::string processArchitecture;     // this build's architecture: "arm64", "x86_64" or "unknown"
    std::string operatingSystemVersion;  // "major.minor.patch"; "0.0.0" when unknown
    std::string operatingSystemBuild;    // empty when unreadable
    std::string bundleIdentifier;
    std::string marketingVersion;  // the bundle's short version string
    std::string bundleVersion;
    bool available = false;  // every text above non-empty and the architecture known
};

// Never fails: missing values stay empty and `available` false.
MacosHostProcessIdentity CurrentMacosHostProcessIdentity();

// The rule for short system texts: a text that would take fewer than 2 or more than 256 bytes with
// its terminating zero byte counts as unreadable (empty); trailing zero bytes are removed.
std::string BoundedSystemText(const std::string& raw);

// "major.minor.patch" from the leading dotted numbers of a kernel release such as
// "6.1.0-18-amd64"; missing components are 0.
std::string DottedVersionFromRelease(const std::string& release);

}  // namespace velmora
