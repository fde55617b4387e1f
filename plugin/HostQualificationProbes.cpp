// The once-per-process host probes: function-local statics over the real host description, the
// host process identity and the diagnostic log. Thread-safe one-time initialisation makes
// concurrent first callers block until the value is stored; afterwards a call is one load.

#include "diagnostics/DiagnosticLog.h"
#include "plugin/HostQualificationInternal.h"

#include <mutex>

namespace velmora {
namespace {

const OFX::ImageEffectHostDescription* HostDescription() noexcept { return OFX::getImageEffectHostDescription(); }

}  // namespace

bool QualifiedRuntimeLoadingHost() {
    // The log write sits inside the initialiser, which is what limits it to one line per process.
    // If the lambda throws, the static stays uninitialised and the next call runs the whole probe
    // again.
    static const bool qualified = [] {
        const HostProbeDecision decision =
            EvaluateRuntimeLoadingHost(HostDescription(), [] { return CurrentMacosHostProcessIdentity(); });
        WriteDiagnosticLogLine(decision.line);
        return decision.value;
    }();
    return qualified;
}

bool QualifiedRightsAutomaticPromptHost() {
    static const bool qualified = [] {
        const OFX::ImageEffectHostDescription* host = HostDescription();
        // The identity is read up front here, even when the host description is null. It stays a
        // named local because the evaluator may work on text views into it, so it has to outlive
        // the call.
        const MacosHostProcessIdentity identity = CurrentMacosHostProcessIdentity();
        const HostProbeDecision decision = EvaluateRightsAutomaticPromptHost(host, identity);
        WriteDiagnosticLogLine(decision.line);
        return decision.value;
    }();
    return qualified;
}

bool QualifiedRightsNotificationHost() { return QualifiedRightsAutomaticPromptHost(); }

InteractiveCadenceMode HostInteractiveCadenceMode() {
    static const InteractiveCadenceMode mode = EvaluateHostInteractiveCadenceMode(HostDescription());
    return mode;
}

bool HostIsNuke() {
    static const bool nuke = EvaluateHostIsNuke(HostDescription());
    return nuke;
}

bool HostTakesDirectMessages() {
    // Nuke settles the answer by itself, so the second evaluator runs only for other hosts. The
    // nested statics initialise in one direction, suite to direct messages to Nuke; a call back
    // the other way would re-enter a static still being initialised, which is undefined.
    static const bool direct = HostIsNuke() || EvaluateHostTakesDirectMessages(HostDescription());
    return direct;
}

const OfxMessageSuiteV2* DirectMessageSuite() {
    // A null result is stored like any other, so a suite that could not be fetched the first time
    // is not asked for again.
    static const OfxMessageSuiteV2* const suite = EvaluateDirectMessageSuite(
        HostTakesDirectMessages(), [] { return OFX::fetchSuite(kOfxMessageSuite, 2, true); });
    return suite;
}

bool HostImageIdentifierNamesContent() {
    static const bool namesContent = EvaluateHostImageIdentifierNamesContent(HostDescription());
    return namesContent;
}

void ReportPersistentMessageClearingUnsupported() {
    static std::once_flag reported;
    // If the log write throws, the flag stays unset and the next call tries again.
    std::call_once(reported, [] { WriteDiagnosticLogLine("host does not support clearing persistent messages"); });
}

}  // namespace velmora

bool VelmoraRuntimeLoadingHostQualified() { return velmora::QualifiedRuntimeLoadingHost(); }

bool VelmoraAutomaticRightsPromptHostQualified() { return velmora::QualifiedRightsAutomaticPromptHost(); }
