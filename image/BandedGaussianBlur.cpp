#include "image/BandedGaussianBlur.h"

#include <exception>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "core/ParallelRows.h"

namespace velmora {
namespace {

// Planes this short are blurred in one call: a band would hold hardly more rows than the kernel.
constexpr int kSingleCallMaxRows = 63;

}  // namespace

void BandedGaussianBlur(const cv::Mat& source, cv::Mat& destination, double sigma, int borderType, bool serial) {
    if (serial || source.rows <= kSingleCallMaxRows) {
        cv::Mat blurred;
        cv::GaussianBlur(source, blurred, cv::Size(0, 0), sigma, sigma, borderType);
        destination = blurred;
        return;
    }
    cv::Mat blurred(source.size(), source.type());
    std::mutex failureMutex;
    std::exception_ptr failure;
    ForRowBands(source.rows, 2, [&](int begin, int end) {
        try {
            // A row range keeps its parent, so the filter reads the real rows across the band's edges.
            cv::Mat out = blurred.rowRange(begin, end);
            cv::GaussianBlur(source.rowRange(begin, end), out, cv::Size(0, 0), sigma, sigma, borderType);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failureMutex);
            if (!failure) failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
    destination = blurred;
}

}  // namespace velmora
