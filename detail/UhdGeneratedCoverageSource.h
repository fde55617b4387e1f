#pragma once

// The light stand-in for a UHD detail source when only the generated-detail limit of a frame is
// needed and its photograph is not at hand: the native crop side, the face alignment and the face
// support at native resolution.

#include <vector>

namespace velmora {

struct UhdGeneratedCoverageSource {
    int dimension = 0;          // native crop side n, 512 to 2048
    double alignment_dx = 0.0;  // offset of the photograph's 512 crop, 512-grid pixels; 0 when
    double alignment_dy = 0.0;  // the alignment was not accepted
    std::vector<float> coverage;  // n x n: the face support resized to the native crop

    // The dimension is in range, the coverage holds n x n values and both offsets are finite.
    bool valid() const;
};

}  // namespace velmora
