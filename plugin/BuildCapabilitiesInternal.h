#pragma once

// Constant texts that say what the bundle was built with, exported beside the OFX entry points.
// Each is one or more records "<schema>-v<n>:" followed by "key=value;" fields, NUL-terminated,
// with static storage; callable before load and from any thread. Nothing in the plug-in calls them.
// The build capability text is also the whole content of the module's "__vlcaps" section, so it can
// be read without loading the bundle.

extern "C" {
const char* VelmoraCompiledRuntimeContract(void);
const char* VelmoraCompiledMacosAcceleratorCapability(void);
const char* VelmoraCompiledMacosBuildCapability(void);
}

namespace velmora::build {

inline constexpr const char* kBuildCapabilitySection = "__vlcaps";

}  // namespace velmora::build
