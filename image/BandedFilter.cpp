#include "image/BandedFilter.h"

#include <exception>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "core/ParallelRows.h"

namespace velmora {
namespace {

// Planes this short are filtered in one call: a band would hold hardly more rows than the kernel.
constexpr int kSingleCallMaxRows = 63;

}  // namespace

void BandedFilter(const cv::Mat& source, cv::Mat& destination, bool serial,
                  const std::function<void(const cv::Mat& rows, cv::Mat& out)>& filter) {
    if (serial || source.rows <= kSingleCallMaxRows) {
        cv::Mat filtered;
        filter(source, filtered);
        destination = filtered;
        return;
    }
    cv::Mat filtered(source.size(), source.type());
    std::mutex failureMutex;
    std::exception_ptr failure;
    ForRowBands(source.rows, 2, [&](int begin, int end) {
        try {
            // A row range keeps its parent, so the filter reads the real rows across the band's edges.
            cv::Mat out = filtered.rowRange(begin, end);
            filter(source.rowRange(begin, end), out);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failureMutex);
            if (!failure) failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
    destination = filtered;
}

void BandedDilate(const cv::Mat& source, cv::Mat& destination, const cv::Mat& element, int borderType, bool serial) {
    BandedFilter(source, destination, serial, [&](const cv::Mat& rows, cv::Mat& out) {
        cv::dilate(rows, out, element, cv::Point(-1, -1), 1, borderType, cv::morphologyDefaultBorderValue());
    });
}

}  // namespace velmora
