/*
 * Decides which plug-in features suit the host application. The evaluators copy the OFX host
 * description, and for two of them the identity of the running process, into a
 * RuntimeLoadingHostQualification record and hand it to the rules, which only compare fields. The
 * runtime loading and automatic prompt evaluators also return a diagnostic line with the values
 * they saw. The remaining ones look at the host description alone. Nothing is cached here, so each
 * call judges its arguments afresh.
 */
#include "plugin/HostQualificationInternal.h"

#include <limits>

namespace velmora {
namespace {

// These names are compared whole and with case: a host name of "DaVinci Resolve Studio" does not
// match "DaVinci Resolve".
constexpr std::string_view kResolveHostName = "DaVinci Resolve";
constexpr std::string_view kResolveExecutable = "Resolve";
constexpr std::string_view kResolveBundleIdentifier = "com.blackmagic-design.DaVinciResolve";
constexpr std::string_view kNukeHostName = "uk.co.thefoundry.nuke";
constexpr std::string_view kFusionHostName = "com.blackmagicdesign.Fusion";

// Accepts ASCII digits only, whatever the locale, and is defined for negative char values too.
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Digits separated by single dots ("21", "21.0.1"). On success `major` is the first component; on
// failure it stays -1. Empty components, a trailing dot, any other character and a first
// component above the signed 32-bit range all fail.
bool ParseNumericDottedVersionMajor(std::string_view text, int& major) noexcept {
    major = -1;
    if (text.empty()) return false;
    std::size_t position = 0;
    int32_t value = 0;
    while (position < text.size() && text[position] != '.') {
        const char c = text[position];
        if (!IsDigit(c)) return false;
        const int32_t digit = c - '0';
        // Tests before multiplying, so the signed value cannot overflow. With value 214748364,
        // digit 7 passes because (2147483647 - 7) / 10 is 214748364, while digit 8 lowers the
        // limit to 214748363 and fails.
        if (value > (std::numeric_limits<int32_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
        ++position;
    }
    // Catches text that begins with a dot, such as ".1".
    if (position == 0) return false;
    while (position < text.size()) {
        // On each pass the position stands on a dot: the first loop stops only there or at the
        // end, and the last test of this loop lets nothing else through.
        ++position;  // the dot
        const std::size_t componentStart = position;
        while (position < text.size() && IsDigit(text[position])) ++position;
        // Rejects "21." and "21..1". Later components are checked for digits only, not for size,
        // because their values are never used.
        if (position == componentStart) return false;
        if (position < text.size() && text[position] != '.') return false;
    }
    // Assigned only once the whole text has passed, so "21.x" leaves -1 although its first
    // component was read.
    major = value;
    return true;
}

// Every condition must hold; they are tested in this order.
bool IsAdmittedMacosResolve21Family(const RuntimeLoadingHostQualification& host) noexcept {
    if (host.platform != kQualificationPlatformMacos) return false;
    if (host.processArchitecture != "arm64") return false;
    int osMajor = -1;
    // "15.3.1" parses to 15 and passes; "14.7" is too low, and a text that does not parse is
    // refused whatever it starts with.
    if (!ParseNumericDottedVersionMajor(host.operatingSystemVersion, osMajor) || osMajor < 15) return false;
    // The build, like the bundle version below, only has to be present; its content is not judged
    // but does appear in the diagnostic lines.
    if (host.operatingSystemBuild.empty()) return false;
    // Either the name or the label is enough; the host is refused only when both differ.
    if (host.hostName != kResolveHostName && host.hostLabel != kResolveHostName) return false;
    // The major version must be exactly 21, so a later one is refused too. The negative tests turn
    // away the -1 that stands for an unknown version.
    if (host.hostVersionMajor != 21 || host.hostVersionMinor < 0 || host.hostVersionMicro < 0) return false;
    if (host.executableFilename != kResolveExecutable) return false;
    if (host.bundleIdentifier != kResolveBundleIdentifier) return false;
    int marketingMajor = -1;
    // The version in the application bundle must agree with the one the host reports: a host
    // claiming 21.0.1 from a bundle marked "20.3" is refused.
    if (!ParseNumericDottedVersionMajor(host.marketingVersion, marketingMajor) || marketingMajor != 21) return false;
    if (host.bundleVersion.empty()) return false;
    return true;
}

// Does not carry over identity.available, so the rules cannot see it; each evaluator that uses the
// identity has to test it beside the rule.
void FillIdentity(RuntimeLoadingHostQualification& record, const MacosHostProcessIdentity& identity) noexcept {
    record.processArchitecture = identity.processArchitecture;
    record.operatingSystemVersion = identity.operatingSystemVersion;
    record.operatingSystemBuild = identity.operatingSystemBuild;
    record.executableFilename = identity.executableFilename;
    record.bundleIdentifier = identity.bundleIdentifier;
    record.marketingVersion = identity.marketingVersion;
    record.bundleVersion = identity.bundleVersion;
}

const char* Bool(bool value) noexcept { return value ? "true" : "false"; }

// Values are appended as they are, without quotes: a value may contain spaces, as in
// "host_name=DaVinci Resolve", and an empty one leaves "key=" with nothing after it.
void AppendField(std::string& line, std::string_view key, std::string_view value) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
}

std::string VersionText(int32_t major, int32_t minor, int32_t micro) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
}

// A missing description matches no name, so callers need no null test of their own.
bool HostNamed(const OFX::ImageEffectHostDescription* host, std::string_view name) noexcept {
    return host != nullptr && host->hostName == name;
}

}  // namespace

// ---- Rules -------------------------------------------------------------------------------------

bool IsQualifiedRuntimeLoadingHost(const RuntimeLoadingHostQualification& host) noexcept {
    // Gives the same answer as the macOS rule below, since the family rule tests the platform
    // itself.
    return host.platform == kQualificationPlatformMacos && IsAdmittedMacosResolve21Family(host);
}

bool IsQualifiedMacosRuntimeLoadingHost(const RuntimeLoadingHostQualification& host) noexcept {
    return IsAdmittedMacosResolve21Family(host);
}

bool IsQualifiedMacosAutomaticRightsPromptHost(const RuntimeLoadingHostQualification& host,
                                               bool hostIsBackground) noexcept {
    // The same family rule as for runtime loading, with one more condition: a host running in the
    // background never qualifies for the prompt.
    return !hostIsBackground && IsAdmittedMacosResolve21Family(host);
}

InteractiveCadenceMode SelectInteractiveCadenceMode(const RuntimeLoadingHostQualification& host) noexcept {
    // Nuke 7 gets Settle and Nuke 8 ReportMoving. Every other host gets Settle, in which the
    // viewer refresh after a moving preview is not used.
    return host.hostName == kNukeHostName && host.hostVersionMajor >= 8 ? InteractiveCadenceMode::ReportMoving
                                                                        : InteractiveCadenceMode::Settle;
}

// ---- Evaluators --------------------------------------------------------------------------------

HostProbeDecision EvaluateRuntimeLoadingHost(const OFX::ImageEffectHostDescription* host,
                                             const HostProcessIdentityFunction& identity) {
    HostProbeDecision decision;
    // Returns before the identity function is called, so the process is not probed when there is
    // no host to judge.
    if (host == nullptr) {
        decision.line = "runtime loading host qualified=false reason=missing-host-description platform=macos";
        return decision;
    }
    const MacosHostProcessIdentity process = identity ? identity() : MacosHostProcessIdentity{};
    RuntimeLoadingHostQualification record;
    record.platform = kQualificationPlatformMacos;
    record.hostName = host->hostName;
    record.hostLabel = host->hostLabel;
    record.hostVersionMajor = host->versionMajor;
    record.hostVersionMinor = host->versionMinor;
    record.hostVersionMicro = host->versionMicro;
    FillIdentity(record, process);
    // An unavailable identity refuses the host whatever the record contains.
    decision.value = process.available && IsQualifiedRuntimeLoadingHost(record);

    // The line is built for refused hosts as well. It includes the version label and the
    // executable path, which the rule does not look at.
    std::string& line = decision.line;
    line = "runtime loading host platform=macos";
    AppendField(line, "host_name", host->hostName);
    AppendField(line, "host_label", host->hostLabel);
    AppendField(line, "host_version", VersionText(host->versionMajor, host->versionMinor, host->versionMicro));
    AppendField(line, "version_label", host->versionLabel);
    AppendField(line, "process_architecture", process.processArchitecture);
    AppendField(line, "operating_system_version", process.operatingSystemVersion);
    AppendField(line, "operating_system_build", process.operatingSystemBuild);
    AppendField(line, "executable_path", process.executablePath);
    AppendField(line, "executable_filename", process.executableFilename);
    AppendField(line, "executable_bundle_identifier", process.bundleIdentifier);
    AppendField(line, "executable_marketing_version", process.marketingVersion);
    AppendField(line, "executable_bundle_version", process.bundleVersion);
    AppendField(line, "identity_available", Bool(process.available));
    AppendField(line, "qualified", Bool(decision.value));
    return decision;
}

HostProbeDecision EvaluateRightsAutomaticPromptHost(const OFX::ImageEffectHostDescription* host,
                                                    const MacosHostProcessIdentity& identity) {
    RuntimeLoadingHostQualification record;
    record.platform = kQualificationPlatformMacos;
    // Starting at -1 makes a missing description fail the version test and show as "-1.-1.-1" in
    // the line, where it cannot be mistaken for a real version 0.0.0.
    record.hostVersionMajor = -1;
    record.hostVersionMinor = -1;
    record.hostVersionMicro = -1;
    // Unlike the runtime loading evaluator, this one does not stop at a missing description: the
    // result is false, but the line still reports the process identity.
    if (host != nullptr) {
        record.hostName = host->hostName;
        record.hostLabel = host->hostLabel;
        record.hostVersionMajor = host->versionMajor;
        record.hostVersionMinor = host->versionMinor;
        record.hostVersionMicro = host->versionMicro;
    }
    FillIdentity(record, identity);
    // A missing description is logged as background=false; the null test in the decision is what
    // refuses it.
    const bool background = host != nullptr && host->hostIsBackground;

    HostProbeDecision decision;
    decision.value =
        host != nullptr && identity.available && IsQualifiedMacosAutomaticRightsPromptHost(record, background);

    std::string& line = decision.line;
    line = "rights automatic host qualified=";
    line += Bool(decision.value);
    line += " platform=macos";
    AppendField(line, "host_name", host != nullptr ? record.hostName : std::string_view("unavailable"));
    AppendField(line, "host_label", host != nullptr ? record.hostLabel : std::string_view("unavailable"));
    AppendField(line, "host_version",
                VersionText(record.hostVersionMajor, record.hostVersionMinor, record.hostVersionMicro));
    AppendField(line, "process_architecture", identity.processArchitecture);
    AppendField(line, "operating_system_version", identity.operatingSystemVersion);
    AppendField(line, "operating_system_build", identity.operatingSystemBuild);
    AppendField(line, "executable_filename", identity.executableFilename);
    AppendField(line, "executable_bundle_identifier", identity.bundleIdentifier);
    AppendField(line, "executable_marketing_version", identity.marketingVersion);
    AppendField(line, "executable_bundle_version", identity.bundleVersion);
    AppendField(line, "identity_available", Bool(identity.available));
    AppendField(line, "background", Bool(background));
    return decision;
}

InteractiveCadenceMode EvaluateHostInteractiveCadenceMode(const OFX::ImageEffectHostDescription* host) noexcept {
    if (host == nullptr) return InteractiveCadenceMode::Settle;
    RuntimeLoadingHostQualification record;
    // The cadence rule reads only the host name and major version, so no platform is claimed and
    // no process identity is needed.
    record.platform = 0;
    record.hostName = host->hostName;
    record.hostVersionMajor = host->versionMajor;
    record.hostVersionMinor = host->versionMinor;
    record.hostVersionMicro = host->versionMicro;
    return SelectInteractiveCadenceMode(record);
}

bool EvaluateHostIsNuke(const OFX::ImageEffectHostDescription* host) noexcept { return HostNamed(host, kNukeHostName); }

bool EvaluateHostTakesDirectMessages(const OFX::ImageEffectHostDescription* host) noexcept {
    return HostNamed(host, kNukeHostName) || HostNamed(host, kFusionHostName);
}

// True for every host but Fusion, and also when there is no description, because HostNamed answers
// false for null.
bool EvaluateHostImageIdentifierNamesContent(const OFX::ImageEffectHostDescription* host) noexcept {
    return !HostNamed(host, kFusionHostName);
}

const OfxMessageSuiteV2* EvaluateDirectMessageSuite(bool hostTakesDirectMessages,
                                                    const std::function<void*()>& fetch) noexcept {
    // The suite is not even requested from a host that does not take direct messages.
    if (!hostTakesDirectMessages || !fetch) return nullptr;
    // An exception from the fetch must not leave this noexcept function, which would end the
    // process. It becomes null, so callers have to expect null even from a host that takes direct
    // messages.
    try {
        return static_cast<const OfxMessageSuiteV2*>(fetch());
    } catch (...) {
        return nullptr;
    }
}

}  // namespace velmora
