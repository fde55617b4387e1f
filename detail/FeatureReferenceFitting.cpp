#include "detail/FeatureReferenceFittingInternal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "detail/AutomaticMouthMapInternal.h"
#include "detail/FeatureFieldSolversInternal.h"
#include "detail/LipApertureInternal.h"
#include "detail/SourceOnlyFeatureMasksInternal.h"
#include "detail/SourceOnlyWarpInternal.h"
#include "detail/UhdDetailSourceInternal.h"

namespace velmora::feature_geometry {
namespace {

constexpr int kEyePoints = 24;
constexpr int kOuterLipPoints = 36;
constexpr int kOuterFirst = 48;
constexpr int kOuterCount = 36;
constexpr int kInnerFirst = 84;
constexpr int kInnerCount = 24;
constexpr int kLeftCorner = 48;
constexpr int kRightCorner = 66;
constexpr int kInnerLeftCorner = 84;
constexpr int kInnerRightCorner = 96;
constexpr int kFirstPupil = 197;
constexpr int kRingPoints = 16;
constexpr int kPoseAngles = 32;
constexpr int kCancelPeriod = 16;
constexpr double kMinimumAxis = 4.0;
// How much room, in multiples of the iris's motion relative to the lids, a rim point of a moved
// iris needs from the eye's outline: the field between them then changes by at most a pixel per
// pixel, so it neither folds the skin of the eye nor pulls the lid along.
constexpr double kLidClearance = 1.0;
constexpr double kRimStep = 0.25;  // pixels a crowded rim point is drawn in by at a time

cv::Point2d ToCv(const Point2d& p) { return {p.x, p.y}; }

cv::Point2d Apply(const cv::Matx23d& pose, const cv::Point2d& p) {
    return {pose(0, 0) * p.x + pose(0, 1) * p.y + pose(0, 2), pose(1, 0) * p.x + pose(1, 1) * p.y + pose(1, 2)};
}

// Bilinear read of a CV_32FC2 field at a position inside the grid.
cv::Point2d BilinearField(const cv::Mat& field, const cv::Point2d& p) {
    const int x0 = static_cast<int>(std::floor(std::min(p.x, static_cast<double>(kGrid - 1))));
    const int y0 = static_cast<int>(std::floor(std::min(p.y, static_cast<double>(kGrid - 1))));
    const int x1 = std::min(x0, kGrid - 2) + 1;
    const int y1 = std::min(y0, kGrid - 2) + 1;
    const double fx = p.x - x0, fy = p.y - y0;
    const cv::Vec2f& a = field.at<cv::Vec2f>(y0, x0);
    const cv::Vec2f& b = field.at<cv::Vec2f>(y0, x1);
    const cv::Vec2f& c = field.at<cv::Vec2f>(y1, x0);
    const cv::Vec2f& d = field.at<cv::Vec2f>(y1, x1);
    double out[2];
    for (int ch = 0; ch < 2; ++ch) {
        const double top = a[ch] + (b[ch] - a[ch]) * fx;
        const double bottom = c[ch] + (d[ch] - c[ch]) * fx;
        out[ch] = top + (bottom - top) * fy;
    }
    return {out[0], out[1]};
}

// The affine displacement the base field shows on two ellipses around an eye, in absolute
// coordinates; zero when too few samples are usable, all are zero or the fit is not finite.
cv::Matx23d FitPose(const cv::Mat& field, const cv::Point2d& c, const cv::Point2d& radii) {
    cv::Matx33d normal = cv::Matx33d::zeros();
    cv::Matx32d rhs = cv::Matx32d::zeros();
    int kept = 0;
    bool anyMotion = false;
    for (const double f : {1.0, 1.25}) {
        for (int j = 0; j < kPoseAngles; ++j) {
            const double a = j * std::numbers::pi / 16.0;
            const cv::Point2d p(c.x + f * radii.x * std::cos(a), c.y + f * radii.y * std::sin(a));
            if (!(p.x >= 0.0 && p.x <= kGrid - 1 && p.y >= 0.0 && p.y <= kGrid - 1)) continue;
            const cv::Point2d v = BilinearField(field, p);
            if (!std::isfinite(v.x) || !std::isfinite(v.y)) continue;
            ++kept;
            anyMotion = anyMotion || v.x != 0.0 || v.y != 0.0;
            const double basis[3] = {p.x - c.x, p.y - c.y, 1.0};
            for (int r = 0; r < 3; ++r) {
                for (int s = 0; s < 3; ++s) normal(r, s) += basis[r] * basis[s];
                rhs(r, 0) += v.x * basis[r];
                rhs(r, 1) += v.y * basis[r];
            }
        }
    }
    cv::Matx23d pose = cv::Matx23d::zeros();
    if (!anyMotion || kept < 6) return pose;
    cv::Mat solution;
    if (!cv::solve(cv::Mat(normal), cv::Mat(rhs), solution, cv::DECOMP_SVD)) return pose;
    const cv::Matx32d x(solution);
    for (int r = 0; r < 3; ++r) {
        if (!std::isfinite(x(r, 0)) || !std::isfinite(x(r, 1))) return pose;
    }
    // Column 0 of the solution holds (M00, M01, tx), column 1 (M10, M11, ty).
    for (int row = 0; row < 2; ++row) {
        const double m0 = x(0, row), m1 = x(1, row), t = x(2, row);
        pose(row, 0) = m0;
        pose(row, 1) = m1;
        pose(row, 2) = t - m0 * c.x - m1 * c.y;
    }
    return pose;
}

// Piecewise-linear reading of a profile of (key, value) pairs sorted by key; the ends extend flat.
template <typename Value>
Value Interpolate(const std::vector<std::pair<double, Value>>& profile, double key) {
    if (!(key > profile.front().first)) return profile.front().second;
    if (!(key < profile.back().first)) return profile.back().second;
    size_t hi = 1;
    while (hi < profile.size() && profile[hi].first < key) ++hi;
    const auto& [a0, v0] = profile[hi - 1];
    const auto& [a1, v1] = profile[hi];
    const double t = (key - a0) / std::max(a1 - a0, 1e-9);
    return v0 + (v1 - v0) * t;
}

template <typename Value>
void SortByKey(std::vector<std::pair<double, Value>>& entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// The landmark correspondences and ring of one fit, in the fitted feature's normalized frame.
struct FitFrame {
    const UhdFeatureGeometry& geometry;
    std::vector<Point2d> transported;
    cv::Point2d centre;
    double scale = 1.0;
    double limit = 0.0;  // largest accepted departure from the pose prediction
    cv::Matx23d pose = cv::Matx23d::zeros();
    std::vector<cv::Point2d> ringAnchors;
    std::vector<cv::Point2d> ringValues;

    cv::Point2d Transported(int i) const { return ToCv(transported[static_cast<size_t>(i)]); }
    cv::Point2d Source(int i) const { return ToCv(geometry.source[static_cast<size_t>(i)]); }
    cv::Point2d Normalized(const cv::Point2d& p) const { return (p - centre) / scale; }

    // Appends landmark i as an anchor at its transported position whose value samples the
    // photographed landmark; false when it lies off the grid or far from the pose prediction.
    bool AddCorrespondence(int i, std::vector<cv::Point2d>& anchors, std::vector<cv::Point2d>& values) const {
        const cv::Point2d at = Transported(i);
        if (!OnGrid(at.x, at.y)) return false;
        const cv::Point2d d =
            ToCv(geometry.neutral[static_cast<size_t>(i)]) - ToCv(geometry.edited[static_cast<size_t>(i)]);
        if (!(cv::norm(d - Apply(pose, at)) <= limit)) return false;
        anchors.push_back(Normalized(at));
        values.push_back(d);
        return true;
    }

    // Appends eight points on the rim of the iris around the transported pupil of eye k (on its axes
    // and diagonals), each with the pupil's own value: the iris moves whole instead of stretching
    // about its centre; with the axes alone the fit fell back towards the lids on the diagonals and a
    // moved iris came out lemon-shaped. A rim point needs room from the transported eye outline, as
    // much as the pupil moves relative to the nearest contour landmark: closer, the regularized fit
    // drags the lid along with the iris (a thin eye's lids by more than 2 pixels under a gaze of 5)
    // and the skin between them folds. Such a point is drawn in towards the pupil until it has that
    // room (the lid holds and the iris slides under it), and left out when it would come within a
    // pixel of the pupil. Appends none when a rim point lies off the grid.
    void AddIrisRim(int k, double radius, std::vector<cv::Point2d>& anchors, std::vector<cv::Point2d>& values) const {
        const int pupil = kFirstPupil + k;
        const cv::Point2d at = Transported(pupil);
        const cv::Point2d d = Displacement(pupil);
        const double diagonal = std::sqrt(0.5);
        const std::array<cv::Point2d, 8> directions{cv::Point2d(1.0, 0.0),
                                                    cv::Point2d(-1.0, 0.0),
                                                    cv::Point2d(0.0, 1.0),
                                                    cv::Point2d(0.0, -1.0),
                                                    cv::Point2d(diagonal, diagonal),
                                                    cv::Point2d(-diagonal, diagonal),
                                                    cv::Point2d(diagonal, -diagonal),
                                                    cv::Point2d(-diagonal, -diagonal)};
        for (const cv::Point2d& u : directions) {
            const cv::Point2d p = at + radius * u;
            if (!OnGrid(p.x, p.y)) return;
        }
        std::vector<cv::Point2f> outline;
        for (int i = kEyePoints * k; i < kEyePoints * (k + 1); ++i) {
            const cv::Point2d t = Transported(i);
            outline.emplace_back(static_cast<float>(t.x), static_cast<float>(t.y));
        }
        const auto roomy = [&](const cv::Point2d& p) {
            int nearest = kEyePoints * k;
            for (int i = kEyePoints * k; i < kEyePoints * (k + 1); ++i) {
                if (cv::norm(Transported(i) - p) < cv::norm(Transported(nearest) - p)) nearest = i;
            }
            const double room = kLidClearance * cv::norm(d - Displacement(nearest));
            return PolygonSignedDistance(outline, p.x, p.y) >= room;
        };
        for (const cv::Point2d& u : directions) {
            double r = radius;
            while (r >= 1.0 && !roomy(at + r * u)) r -= kRimStep;
            if (r < 1.0) continue;
            anchors.push_back(Normalized(at + r * u));
            values.push_back(d);
        }
    }

    // The correspondence value of landmark i: neutral - edited.
    cv::Point2d Displacement(int i) const { return DecodesMotion(geometry, i); }
};

bool ContourCorrespondences(const FitFrame& frame, int k, const Region& region, std::vector<cv::Point2d>& anchors,
                            std::vector<cv::Point2d>& values) {
    std::vector<int> landmarks;
    if (k < kMouthFeature) {
        for (int i = kEyePoints * k; i < kEyePoints * (k + 1); i += 3) landmarks.push_back(i);
        const double score = std::min({region.source.pupilScore, region.neutral.pupilScore, region.edited.pupilScore});
        if (score > 0.5) landmarks.push_back(kFirstPupil + k);
    } else {
        for (int i = kOuterFirst; i < kOuterFirst + kOuterCount; i += 3) landmarks.push_back(i);
        const double ratio = static_cast<double>(region.edited.opening) / region.neutral.opening;
        if (region.source.opening > 2.0f && region.neutral.opening > 2.0f && ratio > 0.5 && ratio < 2.0) {
            for (int i = kInnerFirst; i < kInnerFirst + kInnerCount; i += 4) landmarks.push_back(i);
        }
    }
    for (const int i : landmarks) {
        if (!frame.AddCorrespondence(i, anchors, values)) return false;
    }
    // A single pupil point moves the iris as a bump that fades from its centre: the photographed
    // iris stretches towards the gaze and its rim stays where it was. The rim of an iris whose pupil
    // joins the fit (the radius the feature visibility gives it) moves with the pupil, also in an
    // eye whose lid the gaze lowers: under Pupil Y -15 the eyes lose 27 to 29 % of their height, and
    // without the rim the pupil came out squashed to an oval with a sliver of its photographed top
    // left under the lid. Rim points the lids crowd are drawn in or left out. Between every third
    // contour landmark the regularized fit would then pull the lids along with the iris (2 pixels
    // under a gaze of 5 in a thin eye): the contour landmarks between them hold the lids too.
    if (k < kMouthFeature && landmarks.back() == kFirstPupil + k) {
        const double radius = kIrisRadiusShare * std::min(region.source.width, region.edited.width);
        if (radius > 1.0) {
            for (int i = kEyePoints * k; i < kEyePoints * (k + 1); ++i) {
                if ((i - kEyePoints * k) % 3 != 0 && !frame.AddCorrespondence(i, anchors, values)) return false;
            }
            frame.AddIrisRim(k, radius, anchors, values);
        }
    }
    return true;
}

// An eye whose every correspondence departs from the face's motion no more than the two decodes'
// landmarks do where nothing but the face moves them is left in place by the edit: carried by such
// a departure, the photographed eye would be read between its pixels and come out soft for no
// motion at all. Its values become the pose prediction, and the fit (which reproduces an affine
// motion exactly) carries the photographed eye with the face and nothing else.
void HoldStillEye(const FitFrame& frame, double tolerance, const std::vector<cv::Point2d>& anchors,
                  std::vector<cv::Point2d>& values) {
    std::vector<cv::Point2d> predicted;
    predicted.reserve(values.size());
    for (size_t i = 0; i < anchors.size(); ++i) {
        const cv::Point2d at = frame.centre + anchors[i] * frame.scale;
        predicted.push_back(Apply(frame.pose, at));
        if (!(cv::norm(values[i] - predicted.back()) <= tolerance)) return;
    }
    values = std::move(predicted);
}

// The two-lip fit of an opening mouth; `standard` is the single map to blend in with
// 1 - weight (ignored when weight is 1).
bool FitLipEdgeMaps(const FitFrame& frame, const Region& region, cv::Rect rect, const cv::Mat& field,
                    const cv::Mat& standard, double weight, cv::Mat& map, const CancelCallback& cancel) {
    const cv::Point2d left = frame.Transported(kLeftCorner);
    const cv::Point2d right = frame.Transported(kRightCorner);
    const double length = cv::norm(right - left);
    if (!(length >= kMinimumAxis)) return false;
    const cv::Point2d u = (right - left) / length;
    const cv::Point2d n(-u.y, u.x);
    const cv::Point2d middle = (left + right) * 0.5;
    const auto axis = [&](const cv::Point2d& p) { return u.dot(p - middle); };
    const auto normal = [&](const cv::Point2d& p) { return n.dot(p - middle); };
    const auto sumNormal = [&](int first, int last) {
        double sum = 0.0;
        for (int i = first; i <= last; ++i) sum += normal(frame.Transported(i));
        return sum;
    };
    const double outerFirst = sumNormal(49, 65), outerSecond = sumNormal(67, 83);
    const double innerFirst = sumNormal(85, 95), innerSecond = sumNormal(97, 107);
    const bool firstSideLower = outerSecond < outerFirst;
    const bool flip = (innerSecond < innerFirst) != firstSideLower;

    std::vector<int> halfOne, halfTwo;
    for (int i = kInnerFirst; i <= kInnerRightCorner; ++i) halfOne.push_back(i);
    for (int i = kInnerRightCorner; i < kInnerFirst + kInnerCount; ++i) halfTwo.push_back(i);
    halfTwo.push_back(kInnerLeftCorner);
    const std::vector<int>& firstList = flip ? halfTwo : halfOne;
    const std::vector<int>& secondList = flip ? halfOne : halfTwo;
    const std::array<const std::vector<int>*, 2> passes{&firstList, &secondList};

    const std::vector<cv::Point2f> edge = PhotographedLipEdge(region);
    if (edge.size() != static_cast<size_t>(kInnerCount)) return false;
    const auto edgePoint = [&](int i) {
        const cv::Point2f& p = edge[static_cast<size_t>(i - kInnerFirst)];
        return cv::Point2d(p.x, p.y);
    };

    std::array<cv::Mat, 2> lipMaps;
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<int>& list = *passes[static_cast<size_t>(pass)];
        // The inner-edge points are checked before they key the profile: a point off the grid or
        // too far from its photographed landmark fails the fit either way.
        std::vector<std::pair<double, cv::Point2d>> profile;
        for (const int i : list) {
            const cv::Point2d e = edgePoint(i);
            const cv::Point2d value = frame.Source(i) - e;
            if (!OnGrid(e.x, e.y) || !(cv::norm(value) <= frame.limit)) return false;
            profile.emplace_back(axis(e), value);
        }
        SortByKey(profile);

        std::vector<cv::Point2d> anchors, values;
        // The opposite outer half follows this pass's inner lip edge; the own half and the corners
        // keep their landmarks.
        const int drivenFirst = pass == 0 ? 19 : 1;
        const int drivenLast = pass == 0 ? 35 : 17;
        for (int j = 0; j < kOuterCount; ++j) {
            const int i = kOuterFirst + j;
            if (j >= drivenFirst && j <= drivenLast) {
                const cv::Point2d t = frame.Transported(i);
                if (!OnGrid(t.x, t.y)) return false;
                anchors.push_back(frame.Normalized(t));
                values.push_back(Interpolate(profile, axis(t)));
            } else if (!frame.AddCorrespondence(i, anchors, values)) {
                return false;
            }
        }
        for (const int i : list) {
            const cv::Point2d e = edgePoint(i);
            anchors.push_back(frame.Normalized(e));
            values.push_back(frame.Source(i) - e);
        }
        if (!SolveFeatureMap(std::move(anchors), std::move(values), frame.ringAnchors, frame.centre, frame.scale, rect,
                             field, lipMaps[static_cast<size_t>(pass)], cancel, {})) {
            return false;
        }
    }

    std::vector<std::pair<double, double>> centreLine;
    for (const int i : {kInnerLeftCorner, kInnerRightCorner}) {
        const cv::Point2d t = frame.Transported(i);
        centreLine.emplace_back(axis(t), normal(t));
    }
    for (int i = 85; i <= 95; ++i) {
        const cv::Point2d mid = (frame.Transported(i) + frame.Transported(192 - i)) * 0.5;
        centreLine.emplace_back(axis(mid), normal(mid));
    }
    for (const auto& [a, b] : centreLine) {
        if (!std::isfinite(a) || !std::isfinite(b)) return false;
    }
    SortByKey(centreLine);
    const float h = static_cast<float>(LipJoinHalfWidth(region));
    const bool blendStandard = weight > 0.0 && weight < 1.0;

    map = field.clone();
    for (int y = rect.y; y < rect.y + rect.height; ++y) {
        if (y % kCancelPeriod == 0 && CancelRequested(cancel)) return false;
        cv::Vec2f* out = map.ptr<cv::Vec2f>(y);
        const cv::Vec2f* first = lipMaps[0].ptr<cv::Vec2f>(y);
        const cv::Vec2f* second = lipMaps[1].ptr<cv::Vec2f>(y);
        const cv::Vec2f* single = blendStandard ? standard.ptr<cv::Vec2f>(y) : nullptr;
        for (int x = rect.x; x < rect.x + rect.width; ++x) {
            const cv::Point2d p(x, y);
            const double b0 = Interpolate(centreLine, axis(p));
            const double v = firstSideLower ? normal(p) - b0 : b0 - normal(p);
            const float t = (static_cast<float>(v) + h) / (2.0f * h);
            float alpha = 0.0f;
            if (!std::isnan(t)) {
                const float c = std::clamp(t, 0.0f, 1.0f);
                alpha = c * c * (3.0f - 2.0f * c);
            }
            const cv::Vec2f joined = (1.0f - alpha) * second[x] + alpha * first[x];
            if (blendStandard) {
                const float w = static_cast<float>(weight);
                out[x] = w * joined + (1.0f - w) * single[x];
            } else {
                out[x] = joined;
            }
        }
    }
    return uhd_source::FiniteMatrix(map);
}

// How far the mouth's ring must grow (1 or more, keeping its shape) so that every point of the
// edited (transported) outline keeps, on both axes, room from it in proportion to how far the point
// reads the photograph away from itself. The ring pins the mouth's field to zero displacement: a
// field falling from d to zero over L pixels squeezes a cell to 1 - d / L of its size, and an
// accepted field keeps every cell above a fifth, so the room is 1.25 d. Around the corners a smile
// lifts the ring through the outlines' extents plus the margin leaves less: a lifted corner 2
// pixels inside it stretched the skin over it beyond those bounds (the field was rejected and the
// mouth generated: Smile 1 at 2160p), and one a little further bent each end of the carried mouth
// down into a hook. A point the edit leaves in place needs no room, so a mouth the edit does not
// move keeps the ring as it is.
constexpr double kRingRoomPerDisplacement = 1.25;

double RingRoom(const Region& region, const FitFrame& frame, const cv::Point2d& radii) {
    if (!region.transported.usable) return 1.0;
    double largest = 1.0;
    for (int i = kLeftCorner; i < kLeftCorner + kOuterLipPoints; ++i) {
        const cv::Point2d p = frame.Transported(i);
        const double room = kRingRoomPerDisplacement * cv::norm(frame.Source(i) - p);
        const double u = (std::abs(p.x - frame.centre.x) + room) / radii.x;
        const double v = (std::abs(p.y - frame.centre.y) + room) / radii.y;
        if (std::isfinite(u) && std::isfinite(v)) largest = std::max(largest, std::hypot(u, v));
    }
    return largest;
}

}  // namespace

double LipEdgeWeight(int k, const Region& region) {
    if (k != kMouthFeature || !region.weighted || !region.source.usable || !region.transported.usable) {
        return 0.0;
    }
    const double o = region.transported.opening;
    const double g = o - region.source.opening;
    const auto factor = [](double t) { return std::isnan(t) ? 0.0 : SmoothUnit(t); };
    return factor(g - 1.0) * factor((g / std::max(1.0, o) - 0.3) / 0.3);
}

double LipJoinHalfWidth(const Region& region) {
    const double h = 0.25 * region.transported.opening;
    return std::isnan(h) ? 1.0 : std::clamp(h, 1.0, 4.0);
}

bool FitFeatureReference(const UhdFeatureGeometry& geometry, int k, const Region& region, cv::Rect rect,
                         const cv::Mat& field, cv::Mat& map, const CancelCallback& cancel, bool automatic,
                         cv::Matx23d* pose) {
    if (pose != nullptr) *pose = cv::Matx23d::zeros();
    if (automatic && k == kMouthFeature) {
        return FitAutomaticMouthMap(geometry, region, rect, field, {}, {}, map, nullptr, cancel);
    }
    if (k < 0 || k >= kFeatureCount || field.rows != kGrid || field.cols != kGrid || field.type() != CV_32FC2 ||
        geometry.source.size() != static_cast<size_t>(kLandmarkCount)) {
        return false;
    }
    FitFrame frame{geometry, TransportedLandmarks(geometry), {}, 1.0, 0.0, {}, {}, {}};
    if (frame.transported.size() != static_cast<size_t>(kLandmarkCount)) return false;
    rect &= cv::Rect(0, 0, kGrid, kGrid);

    const Feature& source = region.source;
    frame.centre = cv::Point2d(source.centre.x, source.centre.y);
    frame.scale = source.width;
    const double w = frame.scale;
    cv::Point2d extent(0.0, 0.0);
    for (const Feature* feature : {&region.source, &region.transported}) {
        if (!feature->usable) continue;
        for (const cv::Point2f& p : feature->outline) {
            extent.x = std::max(extent.x, std::abs(p.x - frame.centre.x));
            extent.y = std::max(extent.y, std::abs(p.y - frame.centre.y));
        }
    }
    const double margin = 0.08 * w < 3.0 ? 8.0 : std::min(0.08 * w, 32.0) + 5.0;
    cv::Point2d radii(margin + extent.x, margin + extent.y);
    if (k == kMouthFeature) radii *= RingRoom(region, frame, radii);

    if (k < kMouthFeature) frame.pose = FitPose(field, frame.centre, radii);
    if (pose != nullptr) *pose = frame.pose;
    frame.limit = std::min(0.65 * w, 64.0);

    for (int i = 0; i < kRingPoints; ++i) {
        const double a = i * std::numbers::pi / 8.0;
        const cv::Point2d offset(std::cos(a) * radii.x, std::sin(a) * radii.y);
        frame.ringAnchors.push_back(offset / w);
        frame.ringValues.push_back(Apply(frame.pose, frame.centre + offset));
    }

    const double weight = LipEdgeWeight(k, region);
    cv::Mat standard;
    if (weight < 1.0) {
        std::vector<cv::Point2d> anchors, values;
        if (!ContourCorrespondences(frame, k, region, anchors, values)) return false;
        if (k < kMouthFeature)
            HoldStillEye(frame, DecodeAgreement(geometry, frame.transported, field), anchors, values);
        if (!SolveFeatureMap(std::move(anchors), std::move(values), frame.ringAnchors, frame.centre, w, rect, field,
                             standard, cancel, frame.ringValues)) {
            return false;
        }
        if (weight <= 0.0) {
            map = std::move(standard);
            return true;
        }
    }
    return FitLipEdgeMaps(frame, region, rect, field, standard, weight, map, cancel);
}

}  // namespace velmora::feature_geometry
