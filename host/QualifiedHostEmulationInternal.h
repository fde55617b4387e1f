#pragma once

#include <memory>

#include "host/HostPropertySetInternal.h"
#include "host/internal/Host.h"

struct VelmoraHostBundleInfoRecordV1;

namespace velmora::host {

// Identity facts of the one host application that qualifies for background runtime loading, the
// certification dialog and the automatic rights prompt. The headless host presents them when its
// emulation switch is on, so those paths can run on a platform where no real host qualifies.
struct QualifiedHostIdentity {
    static constexpr const char* kHostName = "DaVinci Resolve";
    static constexpr int kVersionMajor = 21;
    static constexpr int kVersionMinor = 0;
    static constexpr int kVersionMicro = 0;
    static constexpr const char* kVersionLabel = "21.0.0";
    static constexpr const char* kBundleIdentifier = "com.blackmagic-design.DaVinciResolve";
    static constexpr const char* kMarketingVersion = "21.0";
    static constexpr const char* kBundleVersion = "21.0.0";
    static constexpr const char* kExecutablePath =
        "/Applications/DaVinci Resolve/DaVinci Resolve.app/Contents/MacOS/Resolve";
    static constexpr const char* kProcessArchitecture = "arm64";
    static constexpr const char* kOperatingSystemVersion = "15.0.0";
    static constexpr const char* kOperatingSystemBuild = "24A335";
};

// With emulation on, the host's OFX identity (name, label, version) becomes the qualified host's.
void ApplyQualifiedHostOptions(HostOptions& options);

// The arguments of create-instance: the qualified host passes the page the instance is created on
// ("OfxImageEffectPropResolvePage"); without emulation, or without a page, there are none (null).
std::unique_ptr<PropertySet> QualifiedHostCreateInstanceArguments(const HostOptions& options);

// Publishes (or withdraws) the qualified host's process identity through the record the platform
// layer reads from the process.
void PublishQualifiedHostIdentity(bool enabled);
const VelmoraHostBundleInfoRecordV1* PublishedQualifiedHostRecord();

}  // namespace velmora::host
