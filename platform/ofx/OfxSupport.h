#pragma once

// The OFX support layer in one include: what plug-in code derives from and calls.

#include "platform/ofx/OfxApi.h"
#include "platform/ofx/OfxSupportCore.h"
#include "platform/ofx/OfxSupportEffect.h"
#include "platform/ofx/OfxSupportInteract.h"
#include "platform/ofx/OfxSupportParams.h"
