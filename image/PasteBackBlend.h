#pragma once

#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

struct WarpedPasteBackBlendOptions {
    double amount = 1.0;  // must be finite; clamped to [0, 1]
    HostEncoding encoding = HostEncoding::Auto;
    bool serial = false;       // run on the calling thread whatever the size
    bool maskOverlay = false;  // tint the masked area green after blending
};

struct WarpedPasteBackBlendDiagnostics {
    bool parallel = false;
};

// Mixes the warped sRGB face into the host pixels of a ROI by mask x amount, in the host
// encoding. The output may be the plate's own memory.
Status BlendWarpedPasteBackRoi(const FloatImageView& plate, const FloatImageView& warped, const FloatImageView& mask,
                               const MutableFloatImageView& output, const WarpedPasteBackBlendOptions& options,
                               WarpedPasteBackBlendDiagnostics* diagnostics = nullptr);

// Multiplies an output rectangle by a matte (clamped to [0, 1]) into a premultiplied matte output.
Status ApplyPremultipliedMatteRoi(const MutableFloatImageView& output, const FloatImageView& matte, HostAlpha alpha);

}  // namespace velmora
