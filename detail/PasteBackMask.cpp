#include "detail/PasteBackMaskInternal.h"

namespace velmora {

cv::Mat CombinedDetailPasteBackMask(const cv::Mat& a, const cv::Mat& b) {
    if (a.empty() || a.type() != CV_32FC1 || b.type() != CV_32FC1 || a.size() != b.size()) return cv::Mat();
    if (!cv::checkRange(a) || !cv::checkRange(b)) return cv::Mat();
    cv::Mat product;
    cv::multiply(a, b, product);
    return product;
}

}  // namespace velmora
