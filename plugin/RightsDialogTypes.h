#pragma once

// The small enumerations that rights dialog requests and their deferred work carry.

#include <cstdint>

// What asked for the rights certification dialog.
enum RightsDialogTrigger : int32_t {
    kRightsDialogTriggerExplicitLauncher = 0,         // "explicit-launcher"
    kRightsDialogTriggerQualifiedCreationPulse = 1,   // "qualified-creation-pulse"
    kRightsDialogTriggerInstanceCreationPulse = 2,    // "instance-creation-pulse"
};

// The text name of a trigger; "unknown" for any other value.
const char* RightsDialogTriggerName(RightsDialogTrigger trigger) noexcept;

namespace velmora::rights {

// A certification dialog's result.
enum RightsCertificationDecision : int32_t {
    kRightsCertificationDecline = 0,  // No, or the window was closed
    kRightsCertificationCertify = 1,
    kRightsCertificationNone = 2,     // no decision
};

}  // namespace velmora::rights
