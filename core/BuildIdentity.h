#pragma once

// What the bundle was built as: fixed when it is compiled and the same everywhere it is shown (the
// capability exports, the diagnostic session header and the adaptive preview profiles' identity).

#define VELMORA_PRODUCT_VERSION "1.0.0"
// The build number is the plug-in's OFX minor version.
#define VELMORA_BUILD_NUMBER "136"
#define VELMORA_RELEASE_LABEL "release"
#define VELMORA_BUILD_IDENTITY VELMORA_PRODUCT_VERSION "." VELMORA_BUILD_NUMBER "-" VELMORA_RELEASE_LABEL

// The operating system and processor the bundle is compiled for, as "<system>-<processor>".
#if defined(__APPLE__)
#define VELMORA_BUILD_SYSTEM "macos"
#elif defined(__linux__)
#define VELMORA_BUILD_SYSTEM "linux"
#else
#define VELMORA_BUILD_SYSTEM "unknown"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define VELMORA_BUILD_PROCESSOR "x86-64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define VELMORA_BUILD_PROCESSOR "arm64"
#else
#define VELMORA_BUILD_PROCESSOR "unknown"
#endif
#define VELMORA_BUILD_PLATFORM VELMORA_BUILD_SYSTEM "-" VELMORA_BUILD_PROCESSOR

namespace velmora::build {

inline constexpr const char* kProductVersion = VELMORA_PRODUCT_VERSION;
inline constexpr const char* kBuildNumber = VELMORA_BUILD_NUMBER;
inline constexpr const char* kBuildIdentity = VELMORA_BUILD_IDENTITY;
inline constexpr const char* kPlatform = VELMORA_BUILD_PLATFORM;

}  // namespace velmora::build
