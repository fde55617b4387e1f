/*
 * Resamples a frame into the working crop and shrinks that crop to the model size, cloning
 * whenever OpenCV's result isn't one unbroken block.
 */
#include "image/WorkingCrop.h"

#include <opencv2/imgproc.hpp>

namespace velmora {

cv::Mat SampleWorkingCrop(const cv::Mat& frame, const CropTransform& crop) {
    cv::Mat sampled;
    // Without WARP_INVERSE_MAP OpenCV inverts the matrix itself, so the forward image-to-crop
    // matrix belongs here.
    cv::warpPerspective(frame, sampled, cv::Matx33d(crop.imageToCrop.data()),
                        cv::Size(kWorkingCropSize, kWorkingCropSize), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    if (!sampled.isContinuous()) sampled = sampled.clone();
    return sampled;
}

cv::Mat ModelInputOfWorkingCrop(const cv::Mat& working) {
    cv::Mat small;
    cv::resize(working, small, cv::Size(kModelInputSide, kModelInputSide), 0.0, 0.0, cv::INTER_AREA);
    if (!small.isContinuous()) small = small.clone();
    return small;
}

}  // namespace velmora
