#pragma once

// A Gaussian blur of a whole plane spread over the pool in row bands. Not part of the library's
// public interface: only files of detail/ include this.

#include <opencv2/core.hpp>

namespace velmora {

// cv::GaussianBlur(source, destination, Size(0, 0), sigma, sigma, borderType), with the rows of the
// destination blurred in bands on OpenCV's parallel loop. Each band reads its rows of the source
// seen inside the whole source, so the border rule applies only at the image's edges and the result
// equals the one-call blur bit for bit, however many threads run. `destination` may be `source`.
// Throws what the image library throws.
void BandedGaussianBlur(const cv::Mat& source, cv::Mat& destination, double sigma, int borderType);

}  // namespace velmora
