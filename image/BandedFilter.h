#pragma once

// Whole-plane neighbourhood filters spread over the pool in row bands.

#include <functional>

#include <opencv2/core.hpp>

namespace velmora {

// Runs `filter`(source rows, destination rows) over bands of rows on OpenCV's parallel loop, into a
// new plane of the source's size and type that then becomes `destination`. Each band's source rows
// are a view inside the whole source, so a filter that reads the real rows around a view (OpenCV's
// filters do, unless told to isolate it) applies its border rule only at the image's edges: a filter
// without running sums (a Gaussian, a dilation) then gives the one-call result bit for bit, however
// many threads run. `serial` (or a plane of a few rows) makes it one call on the calling thread.
// `destination` may be `source`. Rethrows the first exception a band threw.
void BandedFilter(const cv::Mat& source, cv::Mat& destination, bool serial,
                  const std::function<void(const cv::Mat& rows, cv::Mat& out)>& filter);

// cv::dilate(source, destination, element, Point(-1, -1), 1, borderType,
// morphologyDefaultBorderValue()), in row bands as above.
void BandedDilate(const cv::Mat& source, cv::Mat& destination, const cv::Mat& element, int borderType,
                  bool serial = false);

}  // namespace velmora
