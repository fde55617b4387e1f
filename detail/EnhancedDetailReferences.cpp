#include "detail/EnhancedDetailReferences.h"

namespace velmora {

std::vector<EnhancedDetailReference> SelectEnhancedDetailReferences(int64_t frame, int mode) {
    if (mode != 1 && mode != 2) return {};
    const int64_t p = mode == 2 ? 4 : 2;
    const int64_t h = ((frame % p) + p) % p;
    if (h == 0) return {{0, 1.0f}};
    const float share = static_cast<float>(h) / static_cast<float>(p);
    return {{static_cast<int32_t>(-h), 1.0f - share}, {static_cast<int32_t>(p - h), share}};
}

}  // namespace velmora
