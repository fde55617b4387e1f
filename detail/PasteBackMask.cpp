/*
 * Combines two masks by multiplication, so a zero in either wins; layout is checked first, and
 * contents are scanned only on matching planes.
 */
#include "detail/PasteBackMaskInternal.h"
#include "detail/UhdDetailSourceInternal.h"

namespace velmora {

cv::Mat CombinedDetailPasteBackMask(const cv::Mat& a, const cv::Mat& b) {
    if (a.empty() || a.type() != CV_32FC1 || b.type() != CV_32FC1 || a.size() != b.size()) return cv::Mat();
    if (!uhd_source::FiniteMatrix(a) || !uhd_source::FiniteMatrix(b)) return cv::Mat();
    cv::Mat product;
    cv::multiply(a, b, product);
    return product;
}

}  // namespace velmora
