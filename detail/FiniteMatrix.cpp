// The finite-values check every UHD detail step runs on its planes; a file of its own so that the
// steps using it call nothing of each other through it.

#include <atomic>
#include <cfloat>
#include <cstddef>

#include <opencv2/core.hpp>

#include "core/ParallelRows.h"
#include "detail/UhdDetailSourceInternal.h"

namespace velmora {

namespace uhd_source {

bool FiniteMatrix(const cv::Mat& m) {
    // Below this many values one scan on the calling thread is quicker than handing out bands.
    constexpr std::size_t kBandedValues = std::size_t{1} << 18;
    const auto finite = [](const cv::Mat& part) { return cv::checkRange(part, true, nullptr, -DBL_MAX, DBL_MAX); };
    if (m.empty()) return true;
    if (m.dims != 2 || m.total() * static_cast<std::size_t>(m.channels()) < kBandedValues) return finite(m);
    std::atomic<bool> all{true};
    ForRowBands(m.rows, 2, [&](int begin, int end) {
        if (all.load(std::memory_order_relaxed) && !finite(m.rowRange(begin, end))) {
            all.store(false, std::memory_order_relaxed);
        }
    });
    return all.load();
}

}  // namespace uhd_source

}  // namespace velmora
