#include "image/BandedGaussianBlur.h"

#include <opencv2/imgproc.hpp>

#include "image/BandedFilter.h"

namespace velmora {

void BandedGaussianBlur(const cv::Mat& source, cv::Mat& destination, double sigma, int borderType, bool serial) {
    BandedFilter(source, destination, serial, [&](const cv::Mat& rows, cv::Mat& out) {
        cv::GaussianBlur(rows, out, cv::Size(0, 0), sigma, sigma, borderType);
    });
}

}  // namespace velmora
