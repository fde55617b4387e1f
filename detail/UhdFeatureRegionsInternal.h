#pragma once

// Building blocks of the UHD feature geometry shared by its source files (masks, warps, visibility
// and fits). Not part of the library's public interface: only files of detail/ include this.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "detail/UhdFeatureRegions.h"

namespace velmora::feature_geometry {

inline constexpr int kGrid = 512;
inline constexpr int kFeatureCount = 3;
inline constexpr int kMouthFeature = 2;
inline constexpr const char* kInvalidGeometryMessage = "Invalid UHD feature geometry or field.";
inline constexpr const char* kCancelledMessage = "UHD feature visibility cancelled.";

inline Status InvalidGeometry() { return Status(StatusCode::InvalidArgument, kInvalidGeometryMessage); }
inline Status Cancelled() { return Status(StatusCode::Cancelled, kCancelledMessage); }

// s(t) = t^2 (3 - 2t) of t clamped to [0, 1].
inline double SmoothUnit(double t) {
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    return t * t * (3.0 - 2.0 * t);
}

// smoothstep(a, b, x) = s((x - a) / (b - a)); nanResult when the ratio is not a number.
inline double Smoothstep(double a, double b, double x, double nanResult) {
    const double t = (x - a) / (b - a);
    return std::isnan(t) ? nanResult : SmoothUnit(t);
}

// The longest distance between two points of a contour: an eye's span from corner to corner.
inline double ContourSpan(const std::vector<cv::Point2f>& contour) {
    double span = 0.0;
    for (std::size_t i = 0; i < contour.size(); ++i) {
        for (std::size_t j = i + 1; j < contour.size(); ++j) {
            span = std::max(span, std::hypot(static_cast<double>(contour[i].x - contour[j].x),
                                             static_cast<double>(contour[i].y - contour[j].y)));
        }
    }
    return span;
}

// The share of an eye's mean height (its area over its span, corner to corner) that the edit takes
// from its open contour to its edited one; 0 when the open area is 4 square grid pixels or less, a
// measure is not a number or the edited eye is the taller. A head turn narrows an eye it carries
// towards the face's side and keeps its height: its area falls, but it loses no height.
inline double EyeHeightLost(const std::vector<cv::Point2f>& open, const std::vector<cv::Point2f>& edited) {
    if (open.size() < 3 || edited.size() < 3) return 0.0;
    const double openArea = cv::contourArea(open);
    const double openSpan = ContourSpan(open);
    const double editedSpan = ContourSpan(edited);
    if (!(openArea > 4.0) || !(openSpan > 0.0) || !(editedSpan > 0.0)) return 0.0;
    const double editedHeight = cv::contourArea(edited) / editedSpan;
    if (std::isnan(editedHeight)) return 0.0;
    return 1.0 - std::min(editedHeight / (openArea / openSpan), 1.0);
}

// How far an edit closes an eye: the height it loses, graded from kEyeClosingStart to full at
// kEyeClosingFull.
inline constexpr double kEyeClosingStart = 0.15;
inline constexpr double kEyeClosingFull = 0.35;
inline double EyeClosing(const std::vector<cv::Point2f>& open, const std::vector<cv::Point2f>& edited) {
    return Smoothstep(kEyeClosingStart, kEyeClosingFull, EyeHeightLost(open, edited), 0.0);
}

// The iris radius of an eye as a share of its corner distance.
inline constexpr double kIrisRadiusShare = 0.16;

// How far outside an open eye's contour (grid pixels) a point of a lid that the edit closes over
// it still counts as the open eye: the photographed lash line lies on the contour, which a
// landmark model places to a pixel or two, and its fine detail spreads two to three pixels beyond
// the line. Full up to kLidFullOutside outside the contour, none from kLidReachOutside.
inline constexpr double kLidReachOutside = -5.0;
inline constexpr double kLidFullOutside = -3.0;

// Distance between two points, measured in double precision.
inline double Distance(const cv::Point2f& a, const cv::Point2f& b) {
    const double dx = static_cast<double>(b.x) - a.x;
    const double dy = static_cast<double>(b.y) - a.y;
    return std::sqrt(dx * dx + dy * dy);
}

// One feature read from one landmark set.
struct Feature {
    std::vector<cv::Point2f> outline;  // 24 eye points or the 36 outer mouth points
    std::vector<cv::Point2f> inner;    // the same 24 eye points, or the 24 inner-lip points
    cv::Point2f centre{0.0f, 0.0f};    // midpoint of the two corners
    cv::Point2f pupil{0.0f, 0.0f};     // eyes only
    float width = 0.0f;                // corner distance
    float opening = 0.0f;              // largest opening across the corner axis
    float pupilScore = 0.0f;           // eyes only: how clearly the pupil lies inside an open eye
    float reliability = 0.0f;
    UhdShapeGate gate = UhdShapeGate::None;
    bool usable = false;    // reliability > 0
    bool measured = false;  // all points valid and the size checks passed
};

// One feature seen in all landmark sets of a geometry, with its masks and decision values.
struct Region {
    Feature source;
    Feature neutral;
    Feature edited;
    Feature transported;  // read from source + edited - neutral by the source-only masks
    cv::Mat mask;         // 512 x 512 CV_8UC1: 255 inside the dilated feature polygons; read-only,
                          // shared with the region geometry cache
    cv::Mat envelope;     // 512 x 512 CV_32FC1: the feathered mask scaled by strength
    bool active = false;
    bool weighted = false;
    float weight = 0.0f;
    UhdShapeGate gate = UhdShapeGate::None;
    float strength = 0.0f;
};

using RegionSet = std::array<Region, kFeatureCount>;

// Reads feature k (0, 1 eyes; 2 mouth) from a 203-point landmark set; a default feature for any
// other count.
Feature ReadFeature(std::span<const Point2d> landmarks, int k);

// Fills the four features (not `transported`), `mask`, `weighted`, `weight` and `gate` of feature k.
// Code 7 when the source feature cannot be measured. A geometry built lately for the same landmark
// sets, held reliabilities and feature is handed out again (its mask shared) instead of rebuilt.
Status RegionGeometry(const UhdFeatureGeometry& geometry, int k, Region& region);

// Forgets every cached region geometry (tests).
void ClearRegionGeometryCache();

// The three regions with their change envelopes between two 512 x 512 CV_32FC3 generated faces.
Status Regions(const UhdFeatureGeometry& geometry, const cv::Mat& first, const cv::Mat& second, RegionSet& regions,
               const CancelCallback& cancel);

// A 512 x 512 CV_8UC1 image with the polygon filled with 255; empty (all zero) below 3 points.
cv::Mat Mask(const std::vector<cv::Point2f>& polygon);

// 1 on and inside the mask, falling smoothly to 0 at `width` pixels outside it (512 x 512 CV_32FC1).
cv::Mat OutwardFeather(const cv::Mat& mask, float width);

// Whether the photographed face contour (landmarks 108..144) is usable: 203 source points and an
// absolute contour area of at least 400 square pixels.
bool HasCheekGeometry(const UhdFeatureGeometry& geometry);

// Whether a feature takes photographed pixels only: the eyes when `eyes` is 1, the mouth unless
// `mouth` is the generated legacy blend.
inline bool SourceOnlyFeatureSelected(const UhdFeaturePixelPolicy& policy, int k) {
    return k < kMouthFeature ? policy.eyes == 1 : policy.mouth != 2;
}

inline bool ValidPixelPolicy(const UhdFeaturePixelPolicy& policy) {
    return policy.mouth >= 0 && policy.mouth <= 2 && (policy.eyes == 0 || policy.eyes == 1);
}

}  // namespace velmora::feature_geometry
