#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velmora {

// How the part of a face crop that falls outside the frame is filled from a reference frame.
// Immutable once made and shared through std::shared_ptr<const FrameEdgeFillPlan>; face tracking
// carries it with the landmarks refined on a filled crop and folds `identity` into the identity of
// the frame's geometry.
struct FrameEdgeFillPlan {
    int64_t frame = 0;                             // the reference frame
    std::string frameKey;                          // identity of the reference frame's host image
    std::array<double, 9> referenceToCurrent{};    // row-major, reference pixels to current pixels
    std::array<float, 3> gains{1.0f, 1.0f, 1.0f};  // per-channel gain on the reference pixels
    double strength = 0.0;                         // 0 to 1
    int32_t distance = 0;                          // frames between the reference and the centre frame
    double residual = 0.0;                         // fit residual in face widths
    uint64_t identity = 0;                         // equal identities fill a crop identically
};

}  // namespace velmora
