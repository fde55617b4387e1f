#pragma once

// A Gaussian blur of a whole plane spread over the pool in row bands.

#include <opencv2/core.hpp>

namespace velmora {

// cv::GaussianBlur(source, destination, Size(0, 0), sigma, sigma, borderType), with the rows of the
// destination blurred in bands on OpenCV's parallel loop. Each band reads its rows of the source
// seen inside the whole source, so the border rule applies only at the image's edges and the result
// equals the one-call blur bit for bit, however many threads run. `serial` (or a plane of a few rows)
// makes it one call on the calling thread. `destination` may be `source`. Throws what the image
// library throws.
void BandedGaussianBlur(const cv::Mat& source, cv::Mat& destination, double sigma, int borderType, bool serial = false);

}  // namespace velmora
