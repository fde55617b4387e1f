/*
 * Measures how the edited 512 x 512 generation moved against the neutral one, and how the neutral
 * generation lies against the photographed face. The flow functions check their inputs and hand
 * the pair to an estimator, either in colour or as grey images. ResolveUhdFaceAlignment uses the
 * first source that applies: a supplied measurement, the face landmarks, or the reference image
 * compared with the neutral one.
 */
#include "detail/UhdEditMotion.h"

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "detail/RefinedDetailFlow.h"
#include "detail/UhdDetailSourceInternal.h"
#include "image/CropTransform.h"
#include "motion/DenseFlowPairs.h"
#include "tracking/FaceAlignment.h"

namespace velmora {
namespace {

constexpr int kFaceLandmarkCount = 203;
// The limit holds per axis, so a shift of (3.0, -3.0) passes with a length of about 4.24 pixels,
// while (3.1, 0) does not.
constexpr double kLargestPlausibleShift = 3.0;
constexpr double kSmallestPlausibleResponse = 0.9;

bool IsGeneration(const cv::Mat& image) {
    return image.dims == 2 && image.type() == CV_32FC3 && image.rows == uhd_source::kGrid &&
           image.cols == uhd_source::kGrid;
}

// cvtColor writes to a new matrix, so scaling it in place leaves the caller's image unchanged.
cv::Mat Grey255(const cv::Mat& rgb) {
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    grey *= 255.0;
    return grey;
}

// The view borrows the pixels, so the image must outlive it and must hold three float channels.
// step1() counts the stride in floats, not bytes.
FloatImageView View(const cv::Mat& image) {
    FloatImageView view;
    view.data = reinterpret_cast<const float*>(image.data);
    view.width = image.cols;
    view.height = image.rows;
    view.channels = 3;
    view.rowStride = static_cast<int64_t>(image.step1());
    return view;
}

// A measurement carried in from elsewhere is trusted only for small, confidently matched shifts.
bool Plausible(const NeutralAlignmentResult& a) {
    return std::isfinite(a.dx) && std::isfinite(a.dy) && std::abs(a.dx) <= kLargestPlausibleShift &&
           std::abs(a.dy) <= kLargestPlausibleShift && std::isfinite(a.response) &&
           a.response >= kSmallestPlausibleResponse;
}

// The registration reads the inner face: the face contour (108..144) and landmarks 197 and 198 are
// left out.
bool AlignmentLandmark(int index) { return index < 108 || (index > 144 && index < 197) || index > 198; }

}  // namespace

Status EstimateUhdEditFlow(const cv::Mat& edited, const cv::Mat& neutral, bool refined, cv::Mat& forward,
                           cv::Mat& backward, const CancelCallback& cancel) {
    forward.release();
    backward.release();
    if (!IsGeneration(edited) || !IsGeneration(neutral)) {
        return uhd_source::Invalid("UHD edit motion needs 512 x 512 RGB generations.");
    }
    if (refined) return EstimateRefinedDetailFlow(edited, neutral, forward, backward, cancel);
    return EstimateDenseFlowPair(Grey255(edited), Grey255(neutral), forward, backward, cancel);
}

Status EstimateUhdEditForwardFlow(const cv::Mat& edited, const cv::Mat& neutral, cv::Mat& forward,
                                  const CancelCallback& cancel) {
    forward.release();
    if (!IsGeneration(edited) || !IsGeneration(neutral)) {
        return uhd_source::Invalid("UHD edit motion needs 512 x 512 RGB generations.");
    }
    return EstimateDenseFlow(Grey255(edited), Grey255(neutral), forward, cancel);
}

namespace uhd_source {

Status ResolveUhdFaceAlignment(const cv::Mat& frame, const CropTransform& crop, std::span<const Point2d> landmarks,
                               const cv::Mat& neutral, const cv::Mat& reference,
                               const UhdDetailExecutionOptions& options, NeutralAlignmentResult& result) {
    if (IsCancelled(options)) return Cancelled();
    // A supplied measurement ends the search even when it is implausible: the result then becomes
    // the default one and the call still succeeds.
    if (options.alignment != nullptr) {
        result = *options.alignment;
        if (!Plausible(result)) result = {};
        return Status::Success();
    }
    if (landmarks.size() != static_cast<size_t>(kFaceLandmarkCount)) {
        return EstimateNeutralAlignment(View(reference), View(neutral), result);
    }
    cv::Mat warped;
    // This header points at the crop's own array, which warpPerspective only reads. Without
    // WARP_INVERSE_MAP that function expects a source-to-destination matrix and inverts it itself.
    const cv::Mat imageToCrop(3, 3, CV_64F, const_cast<double*>(crop.imageToCrop.data()));
    cv::warpPerspective(frame, warped, imageToCrop, cv::Size(kGrid, kGrid), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0.0));
    std::vector<Point2d> mapped;
    mapped.reserve(landmarks.size());
    // Of the 203 landmarks, 108 + 52 + 4 = 164 are kept, in index order and in the same crop
    // coordinates as the warped frame.
    for (int i = 0; i < kFaceLandmarkCount; ++i) {
        if (AlignmentLandmark(i)) mapped.push_back(TransformPoint(crop.imageToCrop, landmarks[static_cast<size_t>(i)]));
    }
    return EstimateGeneratedFaceAlignment(View(warped), View(neutral), mapped, result);
}

}  // namespace uhd_source
}  // namespace velmora
