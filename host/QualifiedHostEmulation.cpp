/*
 * Presents a fixed host identity when emulation is switched on. Plug-ins see it through the host
 * options and the create-instance arguments, while other modules in the process get a constant
 * record from an exported C function. That record is gated by its own flag, so setting the option
 * alone does not publish it here.
 */
#include "host/QualifiedHostEmulationInternal.h"

#include <atomic>

#include "platform/HostProcess.h"

namespace velmora::host {
namespace {

// Starts as false, so the exported function returns null until the identity is published. Atomic,
// so one thread may ask while another switches it.
std::atomic<bool> g_published{false};

// The initializers go by position and must keep the order of the struct's fields, its own size
// first. Static storage keeps a pointer already handed out valid after the identity is withdrawn.
const VelmoraHostBundleInfoRecordV1 kQualifiedRecord = {
    sizeof(VelmoraHostBundleInfoRecordV1),          QualifiedHostIdentity::kBundleIdentifier,
    QualifiedHostIdentity::kMarketingVersion,       QualifiedHostIdentity::kBundleVersion,
    QualifiedHostIdentity::kExecutablePath,         QualifiedHostIdentity::kProcessArchitecture,
    QualifiedHostIdentity::kOperatingSystemVersion, QualifiedHostIdentity::kOperatingSystemBuild,
};

}  // namespace

void ApplyQualifiedHostOptions(HostOptions& options) {
    // With emulation on, any name or version the caller set is overwritten.
    if (!options.emulateQualifiedHost) return;
    options.hostName = QualifiedHostIdentity::kHostName;
    options.hostLabel = QualifiedHostIdentity::kHostName;
    options.versionMajor = QualifiedHostIdentity::kVersionMajor;
    options.versionMinor = QualifiedHostIdentity::kVersionMinor;
    options.versionMicro = QualifiedHostIdentity::kVersionMicro;
    options.versionLabel = QualifiedHostIdentity::kVersionLabel;
}

std::unique_ptr<PropertySet> QualifiedHostCreateInstanceArguments(const HostOptions& options) {
    if (!options.emulateQualifiedHost || !options.resolvePage) return nullptr;
    auto arguments = std::make_unique<PropertySet>();
    arguments->DefineString(kOfxImageEffectPropResolvePage, 1, {*options.resolvePage}, true);
    return arguments;
}

void PublishQualifiedHostIdentity(bool enabled) { g_published.store(enabled); }

const VelmoraHostBundleInfoRecordV1* PublishedQualifiedHostRecord() {
    return g_published.load() ? &kQualifiedRecord : nullptr;
}

}  // namespace velmora::host

// Read by the platform layer of every module loaded into this process (see platform/HostProcess.h).
extern "C" __attribute__((visibility("default"))) const VelmoraHostBundleInfoRecordV1* VelmoraHostBundleInfoV1(void) {
    return velmora::host::PublishedQualifiedHostRecord();
}
