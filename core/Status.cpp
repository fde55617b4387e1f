/*
 * Turns a failure class into a string literal, which the caller can keep without copying or
 * freeing.
 */
#include "core/Status.h"

namespace velmora {

const char* FailureClassName(FailureClass value) noexcept {
    switch (value) {
        case FailureClass::Unclassified: return "unclassified";
        case FailureClass::Cancelled: return "cancelled";
        case FailureClass::GpuOutOfMemory: return "gpu-out-of-memory";
        case FailureClass::HostOutOfMemory: return "host-out-of-memory";
        case FailureClass::FatalDevice: return "fatal-device";
        case FailureClass::Incompatible: return "incompatible";
        case FailureClass::IntegrityOrConfiguration: return "integrity-or-configuration";
        case FailureClass::Other: return "other";
    }
    // Reached only by a value cast from outside the enumerators; without a default case, compilers
    // can warn when a new class has no name.
    return "invalid";
}

}  // namespace velmora
