/*
 * Blurs an image with a Gaussian in parallel stripes of 32 rows, or in one call for serial work
 * and small images, each time into a fresh matrix that reaches the destination only after success.
 */
#include "motion/KeyframeImageLoopsInternal.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include <opencv2/imgproc.hpp>

namespace velmora {
namespace {

constexpr int kStripeRows = 32;
constexpr int kSingleCallMaxRows = 63;

}  // namespace

void StripeGaussianBlur(const cv::Mat& source, cv::Mat& destination, double sigma, int borderType,
                        const KeyframeExecutionOptions& options) {
    if (options.serial || source.rows <= kSingleCallMaxRows) {
        cv::Mat blurred;
        cv::GaussianBlur(source, blurred, cv::Size(0, 0), sigma, sigma, borderType);
        destination = blurred;
        return;
    }
    cv::Mat blurred(source.size(), source.type());
    // Rounded up so that a short last stripe is kept: 100 rows give 4 stripes, the last with rows
    // 96 to 99.
    const int stripes = (source.rows + kStripeRows - 1) / kStripeRows;
    std::mutex failureMutex;
    std::exception_ptr failure;
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
        for (int stripe = range.start; stripe < range.end; ++stripe) {
            const int begin = stripe * kStripeRows;
            const int end = std::min(source.rows, begin + kStripeRows);
            try {
                // A row range of the source keeps its parent, so the filter reads the real neighbour
                // rows across the stripe boundary.
                cv::Mat out = blurred.rowRange(begin, end);
                // `out` already has the stripe's size and type, so the filter writes straight into
                // `blurred` instead of allocating.
                cv::GaussianBlur(source.rowRange(begin, end), out, cv::Size(0, 0), sigma, sigma, borderType);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failureMutex);
                // The first exception is kept and thrown again once the parallel loop has ended.
                if (!failure) failure = std::current_exception();
            }
        }
    });
    if (failure) std::rethrow_exception(failure);
    destination = blurred;
}

}  // namespace velmora
