/*
 * Cuts a range of rows into contiguous pieces for a callback, either block by block with a chance
 * to stop between blocks, or all in one parallel call.
 */
#include "core/ParallelRows.h"

#include <algorithm>

#include <opencv2/core.hpp>

namespace velmora {

bool ForEachRowBlock(int rows, int width, const std::function<void(int, int)>& body, const CancelCallback& cancel,
                     const ParallelRowOptions& options) {
    if (rows <= 0) return true;
    const int block = std::max(1, options.blockRows);
    // The product is taken in 64 bits so that large sizes cannot overflow int; a negative width
    // counts as zero pixels.
    const bool serial = options.serial || static_cast<int64_t>(rows) * std::max(0, width) < options.serialBelowPixels;
    for (int begin = 0; begin < rows; begin += block) {
        if (CancelRequested(cancel)) return false;
        const int end = std::min(rows, begin + block);
        if (serial) {
            body(begin, end);
        } else {
            // Returns once the whole block is done, so blocks finish in order, though OpenCV may
            // split one into several body calls.
            cv::parallel_for_(cv::Range(begin, end), [&](const cv::Range& range) { body(range.start, range.end); });
        }
    }
    return true;
}

void ForRowBands(int rows, int bandsPerThread, const std::function<void(int, int)>& body) {
    if (rows <= 0) return;
    // With 8 threads and 2 bands per thread, 100 rows give min(16, 12) = 12 bands; fewer than 16
    // rows give one.
    const int bands = std::clamp(std::max(1, bandsPerThread) * cv::getNumThreads(), 1, std::max(1, rows / 8));
    cv::parallel_for_(
        cv::Range(0, bands),
        [&](const cv::Range& range) {
            for (int band = range.start; band < range.end; ++band) {
                // Each band ends where the next begins, so no row is skipped or repeated: 100 rows
                // in 12 bands start at 0, 8, 16, 25.
                const int begin = static_cast<int>(static_cast<int64_t>(rows) * band / bands);
                const int end = static_cast<int>(static_cast<int64_t>(rows) * (band + 1) / bands);
                body(begin, end);
            }
        },
        bands);
}

}  // namespace velmora
