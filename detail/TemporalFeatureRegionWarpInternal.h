#pragma once

// The local warp that makes the decoded face follow stabilised eye and mouth landmarks: each
// changed feature becomes a region (the hull of its outline before and after the correction, with
// a feather around it), the regions combine into one dense displacement field on the 512 x 512
// grid, a fraction of that field is tested for folds, landmark invertibility and feature shape,
// and the accepted fraction resamples the decoded image and its 64 x 64 occlusion map. Everything
// runs on the calling thread. Not part of the library's public interface: only files of detail/
// (and their tests) include this.
//
// A field value at pixel (x, y) is the offset to the sampling position: with a fraction t, output
// pixel (x, y) takes the input at (x, y) + t x field(x, y). Regions store negated corrections, so
// content moves by the correction.

#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Types.h"
#include "detail/TemporalFeatureCorrectionsInternal.h"

namespace velmora::temporal_feature {

// One changed feature's warp region.
struct RegionWarp {
    int32_t feature = 0;                  // 0 and 1 eyes, 2 mouth
    bool withPupil = false;               // eye whose last target is the pupil landmark
    std::vector<cv::Point2f> hull;        // outline before and after the correction
    std::vector<cv::Point2f> eyeContour;  // the 24 corrected eye points; empty for the mouth
    std::vector<Point2d> targets;         // corrected position of every landmark of the list
    std::vector<Point2d> sampleOffsets;   // the negated corrections, same order as targets
    double feather = 0.0;                 // fade width outside the hull, pixels
    cv::Rect bounds;                      // the only pixels the region may change
};

// The region of feature k for `corrections` (one per entry of `indices`) applied to the `edited`
// landmarks; `reference` is the feature read from `edited` and sets the feather.
RegionWarp BuildRegionWarp(int k, std::span<const int> indices, std::span<const Point2d> edited,
                           const CorrectionList& corrections, const Feature& reference);

// The combined field of the regions as F (512 x 512 CV_32FC2) and the same values in double
// precision as Fd (CV_64FC2). Each pixel follows the region with the strongest fade (the earlier
// one on ties). False when the cancel callback asked to stop; the fields are then incomplete.
bool BuildFeatureWarpField(std::span<const RegionWarp> regions, cv::Mat& field, cv::Mat& fieldDouble,
                           const CancelCallback& cancel);

// Whether the fraction t of `field` is acceptable: no cell folds or stretches beyond [0.3, 3], every
// in-range edited landmark can be carried through the warp to within 1.5 px of where it was, and no
// region's feature changes its shape too much. Writes t x field into `scaled` and the carried
// landmarks into `moved` (starting from `working`, which holds the full corrections). A cancel
// callback that fires raises `stop` and returns false.
bool FeatureWarpAcceptable(double t, const cv::Mat& field, std::span<const Point2d> working,
                           std::span<const Point2d> edited, std::span<const RegionWarp> regions,
                           const CancelCallback& cancel, bool& stop, cv::Mat& scaled, std::vector<Point2d>& moved);

// What ApplyFeatureWarp changed.
struct FeatureWarpChange {
    uint64_t changedPixels = 0;    // image pixels resampled
    double maxDisplacement = 0.0;  // longest applied offset, pixels
};

// Resamples `image` (512 x 512 CV_32FC3) and `occlusion` (64 x 64 CV_32FC1) through the fraction t
// of the field into `outImage` and `outOcclusion`, which arrive as copies of the inputs; pixels
// where `scaled` is zero keep their copy. False when the cancel callback asked to stop.
bool ApplyFeatureWarp(double t, const cv::Mat& scaled, const cv::Mat& fieldDouble, const cv::Mat& image,
                      const cv::Mat& occlusion, cv::Mat& outImage, cv::Mat& outOcclusion, const CancelCallback& cancel,
                      FeatureWarpChange& change);

}  // namespace velmora::temporal_feature
