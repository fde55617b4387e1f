#pragma once

// What the bundle was built as: fixed when it is compiled and the same everywhere it is shown (the
// capability exports, the diagnostic session header and the adaptive preview profiles' identity).

#define VELMORA_PRODUCT_VERSION "1.0.0"
// The build number is the plug-in's OFX minor version.
#define VELMORA_BUILD_NUMBER "136"
#define VELMORA_RELEASE_LABEL "release"
#define VELMORA_BUILD_IDENTITY VELMORA_PRODUCT_VERSION "." VELMORA_BUILD_NUMBER "-" VELMORA_RELEASE_LABEL

namespace velmora::build {

inline constexpr const char* kProductVersion = VELMORA_PRODUCT_VERSION;
inline constexpr const char* kBuildNumber = VELMORA_BUILD_NUMBER;
inline constexpr const char* kBuildIdentity = VELMORA_BUILD_IDENTITY;

}  // namespace velmora::build
