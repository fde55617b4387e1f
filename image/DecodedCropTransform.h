#pragma once

#include <array>

#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

// The row-major matrix that maps pixels of an n x n decoded face (256 <= n <= 2048), which stands
// for the 512 working crop, to frame pixels. Smaller decodes get a half-pixel centring shift.
// The output is zeroed first and stays zero on failure.
Status DecodedCropToOriginalMatrix(const CropTransform& crop, int n, std::array<double, 9>& matrix);

}  // namespace velmora
