#pragma once

#include <cstdint>
#include <functional>

#include "core/Cancellation.h"

namespace velmora {

inline constexpr int kParallelRowBlock = 64;
inline constexpr int64_t kParallelMinimumPixels = 65536;

struct ParallelRowOptions {
    int blockRows = kParallelRowBlock;
    // Jobs with fewer pixels than this run on the calling thread.
    int64_t serialBelowPixels = kParallelMinimumPixels;
    // Forces the serial path regardless of size.
    bool serial = false;
};

// Runs body(rowBegin, rowEnd) over [0, rows) in blocks of blockRows. Before each block the
// cancellation callback is evaluated on the calling thread; when it asks to stop no further block
// starts and the function returns false. Within a block rows are spread over OpenCV's parallel
// loop unless the job is small (rows x width below serialBelowPixels) or serial is set.
// Returns true when every block ran.
bool ForEachRowBlock(int rows, int width, const std::function<void(int, int)>& body, const CancelCallback& cancel = {},
                     const ParallelRowOptions& options = {});

// Runs body(rowBegin, rowEnd) over [0, rows) in one call of OpenCV's parallel loop, cut into
// `bandsPerThread` bands per pool thread (at most one band per eight rows). For passes that write
// each row from their inputs alone, so that where the bands fall changes nothing, and that are too
// short to split into several calls without leaving the pool's threads spinning between them.
void ForRowBands(int rows, int bandsPerThread, const std::function<void(int, int)>& body);

}  // namespace velmora
