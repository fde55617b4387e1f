#pragma once

// Restricts generated detail laid over a UHD face at native resolution to the part of the edit
// where the generated appearance is wanted.

#include <span>
#include <vector>

#include "core/Cancellation.h"
#include "core/Status.h"

namespace velmora {

// Scales every pixel of `detail` (n x n RGB floats, interleaved, rows top to bottom, n in
// 512..2048) by the ratio of the appearance support to the edit support, both 512 x 512 maps in
// [0, 1] on the generator grid with appearance <= edit + 0.000001, read with the clamped bilinear
// rule at (x, y) * 512 / n. Where the edit support is 0 the detail goes; where both supports agree
// it stays.
//
// An empty appearance support or an empty detail leaves everything unchanged (success). Any failure
// clears `detail` so that no partly limited detail can be used: code 1 when `cancel` asks to stop
// (or throws), code 7 for invalid sizes, supports or non-finite detail, code 11 when the image
// library fails.
Status ApplyUhdAppearanceSupport(std::vector<float>& detail, int n, std::span<const float> appearanceSupport,
                                 std::span<const float> editSupport, const CancelCallback& cancel);

}  // namespace velmora
