#pragma once

// The small enumerations that rights dialog requests and their deferred work carry. They are the
// rights subsystem's own values, named here at global scope for the registry and ticket code.

#include <cstdint>

#include "rights/RightsDialogTypes.h"

using velmora::rights::kRightsDialogTriggerExplicitLauncher;
using velmora::rights::kRightsDialogTriggerInstanceCreationPulse;
using velmora::rights::kRightsDialogTriggerQualifiedCreationPulse;
using velmora::rights::RightsDialogTrigger;

// The text name of a trigger; "unknown" for any other value.
const char* RightsDialogTriggerName(RightsDialogTrigger trigger) noexcept;
