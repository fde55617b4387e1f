#pragma once

// Inspection and repair of the automatic mouth sampling field of the UHD source-only warp: where the
// field folds, how much it stretches or squeezes the photograph, relaxation of folds in growing
// passes, tolerance of a few folds away from the lips, and hand-over of the rest to the generated
// face. Internal to detail/.
//
// A sampling field is a CV_32FC2 image of offsets in pixels (output pixel p takes the photograph at
// p + field(p)); a cell (x, y) is the unit square with top-left corner (x, y). Float maps are
// CV_32FC1 and 8-bit masks CV_8UC1, all of the field's size; maps documented as optional may be
// empty.

#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"

namespace velmora::feature_geometry {

struct AutomaticMouthQuality {
    // Top-left corners of the cells where the inspected field folds.
    std::vector<cv::Point> folds;
    // 99th percentile of the per-cell distortion (the worse of stretching and squeezing); 1 when no
    // cell was sampled.
    float distortion = 1.0f;
};

// Inspects the cells of `rect` of `field` against `reference` (the field the automatic map started
// from; empty counts as a zero field). `generated` (optional) is the share already handed to the
// generated face; cells mostly generated are skipped. Distortion is sampled where `weight` is at
// least 0.5 at all corners and, when `lipBand` is given, inside the lip band.
AutomaticMouthQuality InspectAutomaticMouthMap(const cv::Mat& field, const cv::Mat& weight, const cv::Mat& generated,
                                               const cv::Mat& reference, cv::Rect rect, const cv::Mat& lipBand);

// Repairs the folds of `quality` in up to four passes of growing radius (4, 8, 16, 32): folds next
// to pixels already mostly generated are handed to the generated face (counted in `handedCells`),
// the others are relaxed away, keeping protected pixels and, in the first pass, the exact surfaces
// and pinned pixels. Refreshes `quality` after each pass. Returns true when no folds remain; false
// when folds remain after the last pass or the relaxation was cancelled.
bool RepairAutomaticMouthMap(cv::Mat& field, const cv::Mat& weight, cv::Mat& generated, const cv::Mat& reference,
                             cv::Rect rect, const cv::Mat& surface, const cv::Mat& pinned, const cv::Mat& protect,
                             const cv::Mat& lipBand, AutomaticMouthQuality& quality, int& handedCells,
                             const CancelCallback& cancel);

// True when there are no folds, or at most 8 none of which touches the lip band (which must be
// given).
bool ResidualFoldsAcceptable(const AutomaticMouthQuality& quality, const cv::Mat& lipBand);

// Hands fold cells to the generated face: their corners, dilated by a 7 x 7 ellipse and feathered by
// a Gaussian of sigma 1.5, raise `generated` (created as a zero 512 x 512 map when empty). Returns the
// number of folds.
int HandFoldsToGenerated(const std::vector<cv::Point>& folds, cv::Mat& generated);

// Spreads a share handed to the generated face (CV_32FC1, changed in place) as folds are spread:
// dilated with a 7 x 7 ellipse and combined by maximum with its Gaussian blur of sigma 1.5.
void SpreadHandedShare(cv::Mat& share);

}  // namespace velmora::feature_geometry
