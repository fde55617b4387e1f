#include "core/ParallelRows.h"

#include <algorithm>

#include <opencv2/core.hpp>

namespace velmora {

bool ForEachRowBlock(int rows, int width, const std::function<void(int, int)>& body, const CancelCallback& cancel,
                     const ParallelRowOptions& options) {
    if (rows <= 0) return true;
    const int block = std::max(1, options.blockRows);
    const bool serial = options.serial || static_cast<int64_t>(rows) * std::max(0, width) < options.serialBelowPixels;
    for (int begin = 0; begin < rows; begin += block) {
        if (CancelRequested(cancel)) return false;
        const int end = std::min(rows, begin + block);
        if (serial) {
            body(begin, end);
        } else {
            cv::parallel_for_(cv::Range(begin, end), [&](const cv::Range& range) { body(range.start, range.end); });
        }
    }
    return true;
}

}  // namespace velmora
