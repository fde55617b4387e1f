#pragma once

// Bit-for-bit comparison of images for tests whose results must not change by a single bit.

#include <cstring>

#include <opencv2/core.hpp>

namespace velmora::test_support {

// Same type, same size and the same bytes in every row, NaN included; row padding is not compared.
inline bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
    }
    return true;
}

}  // namespace velmora::test_support
