#pragma once

// The join of the native detail layer across the seam of the source pull. Where the pull field
// reads the photograph at only a partial weight, the detail carried along the pull displacement
// meets the native detail around it and the two patterns would double or cancel; the join re-blends
// the native detail there band by band, so that fine detail passes smoothly across the seam.

#include <span>
#include <vector>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"
#include "detail/UhdDetailSource.h"

namespace velmora {

// What one join changed. All zero when no join took place.
struct UhdDetailBandJoinDiagnostics {
    int roi_left = 0;  // join rectangle in native pixels
    int roi_top = 0;
    int roi_right = 0;         // exclusive
    int roi_bottom = 0;        // exclusive
    int levels = 0;            // pyramid depth asked of the multiband blend: 4 or 5
    double mean_change = 0.0;  // mean absolute change of the detail values inside the rectangle
};

// Re-blends `detail` (n x n x 3 floats, the native detail layer of `source`, rewritten in place)
// where the photograph weight of `pull` (the reprojection's pull field, 6 or 10 floats per pixel of
// the 512 pull grid) is partial and generated detail may go (`limit`, a 512 map on the generator
// grid). `alignment` is the offset between the grids: generator position = pull position minus it.
// The diagnostics (may be null) are zeroed first and filled on success.
// Status 7 for invalid or non-finite inputs, 1 when cancelled, 11 for image-library errors and a
// non-finite result, and the multiband blend's own failures unchanged. On every failure `detail`
// is left exactly as it was. Allocation failures are not caught.
Status JoinUhdDetailBands(const UhdDetailSource& source, std::span<const float> pull, std::span<const float> limit,
                          Point2d alignment, std::vector<float>& detail, UhdDetailBandJoinDiagnostics* diagnostics,
                          const CancelCallback& cancel);

}  // namespace velmora
