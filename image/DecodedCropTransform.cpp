#include "image/DecodedCropTransform.h"

#include <cmath>

namespace velmora {

Status DecodedCropToOriginalMatrix(const CropTransform& crop, int n, std::array<double, 9>& matrix) {
    matrix.fill(0.0);
    bool valid = n >= 256 && n <= 2048 && crop.size == 512;
    for (double v : crop.cropToImage) valid = valid && std::isfinite(v);
    if (!valid) return Status::Error(StatusCode::InvalidArgument, "Decoded paste-back transform is invalid.");
    std::array<double, 9> m = crop.cropToImage;
    const double g = 512.0 / n;
    if (n < 512) {
        // Align pixel centres when a smaller decode is stretched over the 512 crop.
        for (int r = 0; r < 3; ++r) m[r * 3 + 2] += (m[r * 3] + m[r * 3 + 1]) * (g - 1.0) / 2.0;
    }
    for (int r = 0; r < 3; ++r) {
        m[r * 3] *= g;
        m[r * 3 + 1] *= g;
    }
    matrix = m;
    return Status::Success();
}

}  // namespace velmora
