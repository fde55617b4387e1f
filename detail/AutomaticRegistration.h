#pragma once

// Registration of the photograph's fine detail for the Auto mouth source. On the 512 x 512 working
// grid, a registration field holds for every pixel of the edited generation the displacement (x, y
// in grid pixels) to the place in the neutral generation, which is aligned with the photograph,
// whose content matches: edited(p) ~ neutral(p + field(p)). It starts from the edit motion, is
// corrected around the mouth, refined by an optical flow between the edited generation and the
// neutral one pulled along the start, and regularised so that flat skin follows its textured
// surroundings. A new mouth opening takes its registration from the pull around it.

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "detail/UhdFeatureRegions.h"

namespace velmora {

// The registration field (512 x 512 CV_32FC2) of the `edited` generation onto the `neutral` one
// (both 512 x 512 CV_32FC3), starting from the edit motion (`forward`: edited to neutral,
// `backward`: neutral to edited, 512 x 512 CV_32FC2) of a face whose native crop is
// `nativeDimension` (at least 512) pixels wide. All four images must be finite. The output is
// released first and written only on success. Code 7 for invalid input; code 1 when cancelled;
// code 11 when the registration is not finite, for an image-library error or when memory runs out;
// the statuses of the feature envelope, visibility and source-only warp pass through.
Status EstimateUhdAutomaticRegistration(const UhdFeatureGeometry& geometry, const cv::Mat& edited,
                                        const cv::Mat& neutral, const cv::Mat& forward, const cv::Mat& backward,
                                        int nativeDimension, cv::Mat& field, const CancelCallback& cancel);

// Replaces the displacements of the generated cells of `field` (the interior cells whose `cells`
// value is above 0.999) by the harmonic fill of the matched displacements around them: in-place
// Gauss-Seidel sweeps of the four-neighbour mean, at most 400, until a sweep changes nothing.
// `field` is a square continuous CV_32FC2 image and `cells` a CV_32FC1 map of its size; any other
// pair leaves the field as it is. The border row and column never change. Returns false only when
// the callback stops the work (checked on entry and before every 50th sweep); the field may then be
// partly filled.
bool FillGeneratedPullCells(cv::Mat& field, const cv::Mat& cells, const CancelCallback& cancel);

// Lets flat skin take the registration of its textured surroundings: where the grey gradient of
// `edited` (512 x 512 CV_32FC3; the gradient blurred with sigma `softness` when that is above 0) is
// weak, the registration (512 x 512 CV_32FC2, changed in place) becomes its confidence-weighted
// smoothing over a sigma of 12 pixels. Code 7 for invalid images or a softness that is not finite
// or negative (-0 counts as 0); code 11 with the image library's text for its errors. A failed
// allocation is thrown to the caller.
Status RegularizeAutomaticRegistration(const cv::Mat& edited, double softness, cv::Mat& registration);

// The same regularisation applied to the correction that the registration makes to the field it
// started from (`reference`, 512 x 512 CV_32FC2): registration = reference + the regularised
// (registration - reference). Flat skin then follows its textured surroundings' correction while
// keeping the start's own displacement, so that a start which varies quickly beside a feature (the
// corners of a smile move far while its middle stays) is not averaged across the feature's edge into
// a fold that reads the photographed edge twice. Codes as RegularizeAutomaticRegistration, code 7
// also for an invalid reference; the registration is unchanged on failure.
Status RegularizeAutomaticCorrection(const cv::Mat& edited, double softness, const cv::Mat& reference,
                                     cv::Mat& registration);

// How far the fine structure of two equal-size CV_32FC3 images agrees, per pixel (CV_32FC1, 0..1):
// 1 where the local luma structure correlates or either image is too flat for the correlation to
// mean anything, and the pixel's contrast-matched deviation from its 31 x 31 mean is small. The
// output is released first. Code 7 for images that are empty, not three-channel float or of
// different sizes; code 11 with the image library's text for its errors.
Status AutomaticDetailAgreement(const cv::Mat& a, const cv::Mat& b, cv::Mat& agreement);

}  // namespace velmora
