#pragma once

// The revision the bundle was built from. The plug-in's build sets it, so it is defined with the
// plug-in; the fixed product version and build identity are in core/BuildIdentity.h.

namespace velmora::build {

// The 40-digit revision of the sources the bundle was built from, set by the plug-in's build (the
// checked-out revision, or VELMORA_SOURCE_REVISION).
const char* SourceRevision() noexcept;

}  // namespace velmora::build
