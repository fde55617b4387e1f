#pragma once

// A check of raw float buffers (model outputs, crops) before they are used.

#include <cmath>
#include <cstddef>

namespace velmora {

// Whether every one of the `count` values is finite (true when count is 0).
inline bool AllFinite(const float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) return false;
    }
    return true;
}

}  // namespace velmora
