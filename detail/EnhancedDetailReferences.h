#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

struct EnhancedDetailReference {
    int32_t offset = 0;  // reference frame minus current frame
    float weight = 0.0f;
};

// The grid frames whose enhanced detail a frame borrows under Detail Consistency: period 2
// (Standard) or 4 (Strong); a frame on the grid references itself. Other modes reference nothing.
std::vector<EnhancedDetailReference> SelectEnhancedDetailReferences(int64_t frame, int mode);

}  // namespace velmora
