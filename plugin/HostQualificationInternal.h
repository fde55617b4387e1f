#pragma once

// Which application hosts the plug-in, decided once per process. A handful of behaviours (background
// model loading, the automatic rights prompt, the interactive cadence, direct host messages) depend
// on the host; the probes below decide each once, on first use from any thread, and keep the
// value for the life of the process (not reset by unloading and reloading the module). Each
// qualification probe writes one diagnostic line with everything it looked at.
//
// The rules and evaluators are pure so that every condition can be checked with synthetic host
// descriptions and process identities; the probes feed them the real host description, process
// identity and diagnostic log.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "install/MachineIdentity.h"
#include "platform/ofx/OfxSupportCore.h"
#include "render/InteractiveCadence.h"

namespace velmora {

inline constexpr int32_t kQualificationPlatformMacos = 2;

// A record of views: text fields point into the host description and into a
// MacosHostProcessIdentity that outlives the rule call. Unfilled fields are empty views.
struct RuntimeLoadingHostQualification {
    int32_t platform = 0;
    std::string_view hostName;
    std::string_view hostLabel;
    int32_t hostVersionMajor = 0;
    int32_t hostVersionMinor = 0;
    int32_t hostVersionMicro = 0;
    std::string_view processArchitecture;
    std::string_view operatingSystemVersion;
    std::string_view operatingSystemBuild;
    std::string_view executableFilename;
    std::string_view bundleIdentifier;
    std::string_view marketingVersion;
    std::string_view bundleVersion;
};

// ---- Rules (pure) ----------------------------------------------------------------------------

// Platform 2 and the macOS DaVinci Resolve 21 family on Apple silicon under macOS 15 or later.
bool IsQualifiedRuntimeLoadingHost(const RuntimeLoadingHostQualification& host) noexcept;
// The family test alone.
bool IsQualifiedMacosRuntimeLoadingHost(const RuntimeLoadingHostQualification& host) noexcept;
// The family, and not a background renderer.
bool IsQualifiedMacosAutomaticRightsPromptHost(const RuntimeLoadingHostQualification& host,
                                               bool hostIsBackground) noexcept;
// ReportMoving for Nuke 8 and later; only hostName and hostVersionMajor are read.
InteractiveCadenceMode SelectInteractiveCadenceMode(const RuntimeLoadingHostQualification& host) noexcept;

// ---- Evaluators: a probe's decision from its inputs, with the line it writes ----------------

struct HostProbeDecision {
    bool value = false;
    std::string line;
};

using HostProcessIdentityFunction = std::function<MacosHostProcessIdentity()>;

// `host` is null when the host description is missing; the identity is asked only when it is not.
HostProbeDecision EvaluateRuntimeLoadingHost(const OFX::ImageEffectHostDescription* host,
                                             const HostProcessIdentityFunction& identity);
HostProbeDecision EvaluateRightsAutomaticPromptHost(const OFX::ImageEffectHostDescription* host,
                                                    const MacosHostProcessIdentity& identity);
InteractiveCadenceMode EvaluateHostInteractiveCadenceMode(const OFX::ImageEffectHostDescription* host) noexcept;
bool EvaluateHostIsNuke(const OFX::ImageEffectHostDescription* host) noexcept;
bool EvaluateHostTakesDirectMessages(const OFX::ImageEffectHostDescription* host) noexcept;
bool EvaluateHostImageIdentifierNamesContent(const OFX::ImageEffectHostDescription* host) noexcept;
// The suite `fetch` returns when the host takes direct messages; null otherwise or when the fetch
// throws. `fetch` is not called for other hosts.
const OfxMessageSuiteV2* EvaluateDirectMessageSuite(bool hostTakesDirectMessages,
                                                    const std::function<void*()>& fetch) noexcept;

// ---- Probes (once per process) ---------------------------------------------------------------

bool QualifiedRuntimeLoadingHost();
bool QualifiedRightsAutomaticPromptHost();
// The automatic-prompt value; shares its computation and writes nothing of its own.
bool QualifiedRightsNotificationHost();
InteractiveCadenceMode HostInteractiveCadenceMode();
bool HostIsNuke();
bool HostTakesDirectMessages();
// The host's message suite version 2 for Nuke and Fusion, or null.
const OfxMessageSuiteV2* DirectMessageSuite();
// Whether the host's image identifiers may serve as content identifiers (all hosts but Fusion).
bool HostImageIdentifierNamesContent();

// Writes "host does not support clearing persistent messages" the first time it is called in the
// process and nothing afterwards. For the clearing code once both ways of clearing have failed.
void ReportPersistentMessageClearingUnsupported();

}  // namespace velmora

// For other source files of the plug-in (the main entry): the values of
// velmora::QualifiedRuntimeLoadingHost and velmora::QualifiedRightsAutomaticPromptHost.
bool VelmoraRuntimeLoadingHostQualified();
bool VelmoraAutomaticRightsPromptHostQualified();
