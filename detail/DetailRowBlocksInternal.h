#pragma once

// How the temporal detail passes spread their row loops. Not part of the library's public
// interface: only files of detail/ include this.

#include <functional>

#include "core/Cancellation.h"
#include "core/ParallelRows.h"

namespace velmora {

// Rows in blocks of 64, each spread over OpenCV's parallel loop however small the job, with the
// callback asked before every block. False when it asked to stop.
inline bool DetailRowBlocks(int rows, int width, const CancelCallback& cancel,
                            const std::function<void(int, int)>& body) {
    ParallelRowOptions options;
    options.blockRows = 64;
    options.serialBelowPixels = 0;
    return ForEachRowBlock(rows, width, body, cancel, options);
}

}  // namespace velmora
