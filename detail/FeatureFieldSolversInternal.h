#pragma once

// The two dense-field solvers of the UHD feature geometry: a regularized thin-plate spline that
// interpolates displacements given at scattered anchors, and a coarse-to-fine harmonic fill that
// replaces free pixels of a field by a smooth interpolation of the fixed pixels around them.
// Internal to detail/.

#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"

namespace velmora::feature_geometry {

// Interpolates `values` (pixels) given at `anchors` (normalized: (p - centre) / scale), followed by
// the ring anchors whose values are `ringValues` where given and (0, 0) beyond their end, and
// evaluates the spline over `rect` of a copy of `base` (CV_32FC2) into `out`. Returns true when `out`
// was written and holds only finite values. Returns false with `out` untouched when the system
// cannot be solved, its solution is not finite or the inputs do not fit together; false with `out`
// partly evaluated when the cancellation callback (asked on rows that are multiples of 16) stops it.
bool SolveFeatureMap(std::vector<cv::Point2d> anchors, std::vector<cv::Point2d> values,
                     const std::vector<cv::Point2d>& ringAnchors, cv::Point2d centre, double scale, cv::Rect rect,
                     const cv::Mat& base, cv::Mat& out, const CancelCallback& cancel,
                     const std::vector<cv::Point2d>& ringValues);

// Solves the Laplace equation over the pixels of `field` (CV_32FC2, changed in place) where `freeMask`
// (CV_8UC1 of the same size) is non-zero, the other pixels being fixed. Returns false only when
// cancelled (or when the field and mask do not fit together); the field is then to be discarded.
bool SolveHarmonic(cv::Mat& field, const cv::Mat& freeMask, const CancelCallback& cancel);

// Red-black successive over-relaxation of the free interior pixels of `field`, at most `iterations`
// iterations, stopping early once the largest change of an iteration is below 0.0001. The callback
// is asked before iterations 0, 16, 32, ...; returns false only when it stops the work (or when the
// field and mask do not fit together).
bool RelaxHarmonic(cv::Mat& field, const cv::Mat& freeMask, int iterations, double omega, const CancelCallback& cancel);

}  // namespace velmora::feature_geometry
