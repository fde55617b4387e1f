#include "detail/UhdGeneratedCoverageSource.h"

#include <cmath>
#include <cstddef>

namespace velmora {

bool UhdGeneratedCoverageSource::valid() const {
    if (dimension < 512 || dimension > 2048) return false;
    const std::size_t side = static_cast<std::size_t>(dimension);
    return coverage.size() == side * side && std::isfinite(alignment_dx) && std::isfinite(alignment_dy);
}

}  // namespace velmora
