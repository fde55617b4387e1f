#pragma once

// The OFX support layer in one include: what plug-in code derives from and calls.

#include "platform/ofx/OfxApi.h"
#include "platform/ofx/OfxSupportCore.h"
#include "platform/ofx/OfxSupportEffectInternal.h"
#include "platform/ofx/OfxSupportInteractInternal.h"
#include "platform/ofx/OfxSupportParamsInternal.h"
